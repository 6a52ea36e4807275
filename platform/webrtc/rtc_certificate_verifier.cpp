/*
 * Checks a peer's certificate for WebRTC against an OpenSSL store filled once, in the constructor.
 * Verify() only reads from that store, and each failure along the way counts as a refusal.
 */
#include "platform/webrtc/rtc_certificate_verifier.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <rtc_base/buffer.h>

namespace zembra {

RtcCertificateVerifier::RtcCertificateVerifier(const std::optional<QByteArray>& authorities) : _store(X509_STORE_new())
{
    if (!_store) {
        return;
    }
    if (!authorities) {
        X509_STORE_set_default_paths(_store);
        return;
    }
    // The buffer is read in place, not copied, so `authorities` must outlive `input`. Empty PEM
    // adds nothing, leaving a store that trusts no one.
    std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(authorities->constData(), int(authorities->size())),
                                                    &BIO_free);
    while (input) {
        X509* authority = PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr);
        if (!authority) {
            break;
        }
        // The store takes its own reference, so ours is released right after.
        X509_STORE_add_cert(_store, authority);
        X509_free(authority);
    }
}

RtcCertificateVerifier::~RtcCertificateVerifier()
{
    X509_STORE_free(_store);
}

bool RtcCertificateVerifier::Verify(const rtc::SSLCertificate& certificate)
{
    if (!_store) {
        return false;
    }
    rtc::Buffer der;
    certificate.ToDER(&der);
    // d2i_X509 advances the pointer it is given, hence a separate variable.
    const unsigned char* bytes = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &bytes, long(der.size())), &X509_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    if (!x509 || !context || X509_STORE_CTX_init(context.get(), _store, x509.get(), nullptr) != 1) {
        return false;
    }
    return X509_verify_cert(context.get()) == 1;
}

}  // namespace zembra
