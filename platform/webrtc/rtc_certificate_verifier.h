#pragma once

// Included only by the layer's own .cpp files: it shows the native library's types.

#include <QByteArray>
#include <memory>
#include <optional>
#include <rtc_base/ssl_certificate.h>

typedef struct x509_store_st X509_STORE;

namespace zembra {

// Checks a TURN server's certificate (TURN over TLS) against the system's store or the team's
// configured authorities. The stack's own check knows only a few roots compiled into it and asks
// this verifier for the certificate where its chain broke; it checks the host name itself.
class RtcCertificateVerifier : public rtc::SSLCertificateVerifier {
public:
    // PEM authorities, or none for the system's store; empty trusts nothing.
    explicit RtcCertificateVerifier(const std::optional<QByteArray>& authorities);
    ~RtcCertificateVerifier() override;

    // True when `certificate` is valid now and chains to a trusted authority.
    bool Verify(const rtc::SSLCertificate& certificate) override;

private:
    X509_STORE* _store;
};

}  // namespace zembra
