/*
 * Keeps one process-wide choice of certificate authorities and turns failed TLS connections into
 * text for the user. configure() replaces that choice; sslConfiguration() and caCertificatesPem()
 * read it at each call, so a configuration already handed out keeps the authorities it was built
 * with. For a request, apply() comes before sending and watch() before the handshake, since
 * failureText() later reads what watch() stored on the reply.
 */
#include "platform/http/tls_trust.h"

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <algorithm>

namespace zembra {

namespace {

struct Trust {
    // True as soon as a file is named, even if it yields nothing; this keeps "trust nothing" apart
    // from "use the system's store".
    bool configured = false;
    QList<QSslCertificate> authorities;
    QByteArray pem;
    QString problem;
};

Trust& trust()
{
    static Trust instance;
    return instance;
}

// The dynamic property a reply keeps its certificate faults' text in.
constexpr const char* faultProperty = "zembraTlsFault";

}  // namespace

void TlsTrust::configure(const QString& caFile)
{
    // Filled from scratch and assigned whole at the end, so no authority or problem text of an
    // earlier call survives.
    Trust fresh;
    if (!caFile.isEmpty()) {
        fresh.configured = true;
        QFile file(caFile);
        if (!file.open(QIODevice::ReadOnly)) {
            // Both values go into one arg() call: a path that itself contains "%2" is then not
            // substituted again.
            fresh.problem = QStringLiteral("Impossibile leggere il certificato dell'autorità configurata (%1): %2")
                                .arg(caFile, file.errorString());
        } else {
            const QByteArray text = file.readAll();
            fresh.authorities = QSslCertificate::fromData(text, QSsl::Pem);
            if (fresh.authorities.isEmpty()) {
                fresh.problem =
                    QStringLiteral("Il file dell'autorità configurata (%1) non contiene certificati.").arg(caFile);
            } else {
                // Re-encoded from the parsed certificates, so anything else in the file, such as a
                // private key, is not passed on.
                for (const QSslCertificate& authority : fresh.authorities) {
                    fresh.pem += authority.toPem();
                }
            }
        }
    }
    trust() = fresh;
}

QSslConfiguration TlsTrust::sslConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (trust().configured) {
        // Also stops the system's store from being loaded on demand.
        configuration.setCaCertificates(trust().authorities);
    }
    return configuration;
}

std::optional<QByteArray> TlsTrust::caCertificatesPem()
{
    return trust().configured ? std::optional<QByteArray>(trust().pem) : std::nullopt;
}

QString TlsTrust::problem()
{
    return trust().problem;
}

void TlsTrust::apply(QNetworkRequest& request)
{
    if (request.url().scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0) {
        request.setSslConfiguration(sslConfiguration());
    }
}

void TlsTrust::watch(QNetworkReply* reply)
{
    const QString host = reply->url().host();
    // Recording the text does not ignore the errors, so the handshake still fails. The reply is
    // also the context object, so the connection ends with it and the captured pointer is not used
    // afterwards.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply, host](const QList<QSslError>& errors) {
        reply->setProperty(faultProperty, faultText(errors, host));
    });
}

QString TlsTrust::failureText(const QNetworkReply& reply)
{
    const QString fault = reply.property(faultProperty).toString();
    if (!fault.isEmpty()) {
        return fault;
    }
    // A handshake can fail with no text recorded by watch(); the configuration problem then
    // explains more than the network's message.
    if (reply.error() == QNetworkReply::SslHandshakeFailedError && !problem().isEmpty()) {
        return problem();
    }
    return reply.errorString();
}

QString TlsTrust::faultText(const QList<QSslError>& errors, const QString& host)
{
    // True when at least one reported error is among the given kinds, whatever their order in the
    // list.
    auto has = [&errors](std::initializer_list<QSslError::SslError> kinds) {
        return std::any_of(errors.begin(), errors.end(), [&kinds](const QSslError& error) {
            return std::find(kinds.begin(), kinds.end(), error.error()) != kinds.end();
        });
    };
    // The most telling fault first: a certificate of nobody trusted says nothing by its dates.
    if (!problem().isEmpty()) {
        return problem();
    }
    // Example: errors holding CertificateExpired and SelfSignedCertificate end here, with the
    // authority text, and the expiry goes unmentioned.
    if (has({QSslError::SelfSignedCertificate, QSslError::SelfSignedCertificateInChain,
             QSslError::UnableToGetLocalIssuerCertificate, QSslError::UnableToGetIssuerCertificate,
             QSslError::UnableToVerifyFirstCertificate, QSslError::CertificateUntrusted,
             QSslError::CertificateRejected, QSslError::InvalidCaCertificate})) {
        return QStringLiteral("Connessione rifiutata: il certificato di %1 non è rilasciato da un'autorità attendibile.")
            .arg(host);
    }
    if (has({QSslError::HostNameMismatch})) {
        return QStringLiteral("Connessione rifiutata: il certificato del server non è intestato a %1.").arg(host);
    }
    if (has({QSslError::CertificateExpired})) {
        return QStringLiteral("Connessione rifiutata: il certificato di %1 è scaduto.").arg(host);
    }
    if (has({QSslError::CertificateNotYetValid})) {
        return QStringLiteral("Connessione rifiutata: il certificato di %1 non è ancora valido.").arg(host);
    }
    if (has({QSslError::CertificateRevoked})) {
        return QStringLiteral("Connessione rifiutata: il certificato di %1 è stato revocato.").arg(host);
    }
    // Reached by kinds not matched above and by an empty list, where first() must not be called;
    // the parentheses then stay empty.
    const QString detail = errors.isEmpty() ? QString() : errors.first().errorString();
    return QStringLiteral("Connessione rifiutata: il certificato di %1 non è valido (%2).").arg(host, detail);
}

}  // namespace zembra
