/*
 * Makes X.509 certificates with OpenSSL and leaves them as PEM files. Both public methods take the
 * same path: a fresh key, a certificate body, the issuer's name, the extensions, the signature,
 * then store(). An authority is its own issuer, while server() reads its issuer back from the two
 * files it is given, so authority() has to run first. Both methods draw serial numbers from one
 * counter, and a failed check() ends them with std::runtime_error.
 */
#include "tests/support/test_certificates.h"

#include <QHostAddress>
#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace zembra::test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// Turns failure results of OpenSSL and stdio into an exception that names the step; the unique_ptr
// owners then release what was built so far.
void check(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

Key newKey()
{
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "key");
    return key;
}

// `issuer` supplies what depends on the signer: "keyid" copies the issuer's subject key
// identifier, while "hash" is computed from the certificate's own public key. That key must be set
// before this runs.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    // Position -1 appends. The certificate keeps a copy, so the extension made here still has to
    // be freed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// The result has no issuer, extensions or signature yet; the callers add them. Both times are
// offsets from now: -3600 s and 86400 s give a certificate valid since an hour ago and for one
// more day.
Certificate newCertificate(const QString& commonName, EVP_PKEY* key, long serial, std::chrono::seconds notBefore,
                           std::chrono::seconds notAfter)
{
    Certificate certificate(X509_new(), &X509_free);
    // The field counts from zero, so 2 means X.509 v3, the version that carries extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), long(notBefore.count()));
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), long(notAfter.count()));
    X509_set_pubkey(certificate.get(), key);
    // The name still belongs to the certificate and is edited in place, so it must not be freed
    // here.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const QByteArray text = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(text.constData()),
                               -1, -1, 0);
    return certificate;
}

// `writer` returns 1 on success, as the PEM_write functions do. The file is closed before that
// result is checked, so a throw does not leave it open.
void write(const QString& path, const std::function<int(FILE*)>& writer)
{
    FILE* file = std::fopen(path.toLocal8Bit().constData(), "w");
    check(file != nullptr, "open file");
    const int written = writer(file);
    std::fclose(file);
    check(written == 1, "write file");
}

// The one PEM object of `path`, read with `reader` (PEM_read_X509, PEM_read_PrivateKey).
template <typename T>
std::unique_ptr<T, void (*)(T*)> readPem(const QString& path, T* (*reader)(FILE*, T**, pem_password_cb*, void*),
                                         void (*release)(T*))
{
    FILE* file = std::fopen(path.toLocal8Bit().constData(), "r");
    check(file != nullptr, "open issuer");
    std::unique_ptr<T, void (*)(T*)> object(reader(file, nullptr, nullptr, nullptr), release);
    std::fclose(file);
    check(object != nullptr, "read issuer");
    return object;
}

CertificateFiles store(const QString& folder, const QString& fileName, X509* certificate, EVP_PKEY* key)
{
    const CertificateFiles files{.certificate = folder + QLatin1Char('/') + fileName + QStringLiteral(".pem"),
                                 .key = folder + QLatin1Char('/') + fileName + QStringLiteral(".key")};
    write(files.certificate, [certificate](FILE* file) { return PEM_write_X509(file, certificate); });
    write(files.key, [key](FILE* file) {
        // Without a cipher the key is written unencrypted, so readPem() can load it again with no
        // passphrase.
        return PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    return files;
}

}  // namespace

TestCertificates::TestCertificates(QString folder) : _folder(std::move(folder)) {}

CertificateFiles TestCertificates::authority(const QString& name)
{
    Key key = newKey();
    Certificate certificate = newCertificate(name, key.get(), _serial++, -std::chrono::hours(1), std::chrono::hours(48));
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
    addExtension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the names and extensions set above.
    // X509_sign returns the signature's size, or 0 on failure.
    check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "sign authority");
    QString fileName = name;
    return store(_folder, fileName.replace(QLatin1Char(' '), QLatin1Char('-')), certificate.get(), key.get());
}

CertificateFiles TestCertificates::server(const CertificateFiles& issuer, const QString& fileName,
                                          const QStringList& names, std::chrono::seconds notBefore,
                                          std::chrono::seconds notAfter)
{
    Certificate authority = readPem(issuer.certificate, &PEM_read_X509, &X509_free);
    Key authorityKey = readPem(issuer.key, &PEM_read_PrivateKey, &EVP_PKEY_free);
    Key key = newKey();
    Certificate certificate = newCertificate(names.value(0), key.get(), _serial++, notBefore, notAfter);
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(authority.get()));
    QStringList alternatives;
    for (const QString& name : names) {
        alternatives << (QHostAddress(name).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + name;
    }
    addExtension(certificate.get(), authority.get(), NID_subject_alt_name, alternatives.join(QLatin1Char(',')).toStdString());
    addExtension(certificate.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), authority.get(), NID_ext_key_usage, "serverAuth");
    // Takes the identifier from the authority's own subject key identifier, which is why
    // authority() adds one.
    addExtension(certificate.get(), authority.get(), NID_authority_key_identifier, "keyid");
    check(X509_sign(certificate.get(), authorityKey.get(), EVP_sha256()) > 0, "sign server");
    return store(_folder, fileName, certificate.get(), key.get());
}

}  // namespace zembra::test
