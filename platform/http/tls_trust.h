#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <optional>

class QNetworkReply;
class QNetworkRequest;

namespace zembra {

// What the process's TLS connections (the backend's HTTPS and TURN over TLS) check a server's
// certificate against: the system's store, or, for a team's private certificate, only the
// authorities of one PEM file the build names.
class TlsTrust {
public:
    // An empty path is the system's store. A file that cannot be read or holds no certificate
    // trusts nothing: no connection falls back to the system's store behind the team's back.
    static void configure(const QString& caFile);

    static QSslConfiguration sslConfiguration();
    // The configured authorities as PEM; none for the system's store, empty when nothing is trusted.
    static std::optional<QByteArray> caCertificatesPem();
    // Why the configured file trusts nothing; empty otherwise.
    static QString problem();

    // Puts the process's trust on `request` and keeps the certificate faults its reply meets.
    static void apply(QNetworkRequest& request);
    static void watch(QNetworkReply* reply);
    // The text of a reply that got no HTTP answer: a refused certificate in the user's words, else
    // the network's own.
    static QString failureText(const QNetworkReply& reply);

    // The user's words for the certificate faults of a connection to `host`.
    static QString faultText(const QList<QSslError>& errors, const QString& host);
};

}  // namespace zembra
