#pragma once

#include <QString>
#include <QStringList>
#include <chrono>

namespace zembra::test {

// A certificate and its key as PEM files.
struct CertificateFiles {
    QString certificate;
    QString key;
};

// Certificates of a test's own, made with OpenSSL in `folder`: an authority, and servers it signs.
class TestCertificates {
public:
    explicit TestCertificates(QString folder);

    // A self-signed authority named `name`; its certificate file is what a client trusts.
    CertificateFiles authority(const QString& name);
    // A server certificate for `names` (IP addresses or DNS names), signed by `issuer`, valid from
    // `notBefore` to `notAfter` from now (negative: in the past).
    CertificateFiles server(const CertificateFiles& issuer, const QString& fileName, const QStringList& names,
                            std::chrono::seconds notBefore = -std::chrono::hours(1),
                            std::chrono::seconds notAfter = std::chrono::hours(24));

private:
    QString _folder;
    long _serial = 1;
};

}  // namespace zembra::test
