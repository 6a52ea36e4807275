// The clients' HTTPS through nginx with the repository's deployment site, in front of the real
// backend, with certificates of the test's own authority.
#include "platform/errors/errors.h"
#include "platform/http/json_http_client.h"
#include "platform/http/streamed_http_client.h"
#include "platform/http/tls_trust.h"
#include "tests/support/backend_process.h"
#include "tests/support/run_task.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_proxy_process.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace zembra::test {
namespace {

using namespace std::chrono_literals;

class TlsTrustTest : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(_folder.isValid());
        BackendConfig config = BackendConfig::standard();
        // nginx reaches it from 127.0.0.1 and names each client in X-Forwarded-For.
        config.arguments = {QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1")};
        backend = BackendProcess::start(config);
        authority = certificates.authority(QStringLiteral("Zembra Test CA"));
        good = certificates.server(authority, QStringLiteral("good"), {QStringLiteral("127.0.0.1")});
        TlsTrust::configure(authority.certificate);
    }

    void TearDown() override { TlsTrust::configure({}); }

    // nginx showing `certificate`; null (and a failure) when it does not come up.
    std::unique_ptr<TlsProxyProcess> proxy(const CertificateFiles& certificate)
    {
        auto started = std::make_unique<TlsProxyProcess>();
        if (!started->start({.backendPort = backend->port(), .certificate = certificate})) {
            ADD_FAILURE() << started->error().toStdString();
            return nullptr;
        }
        return started;
    }

    JsonReply post(const TlsProxyProcess& through, const QString& path, const Json& body,
                   std::vector<HttpHeader> headers = {})
    {
        JsonHttpClient client;
        return runTask(client.send({.url = QUrl(through.baseUrl() + path), .body = body, .headers = std::move(headers)}));
    }

    // The text a failed health check through `through` ends with; empty when it got through.
    QString refusal(const TlsProxyProcess& through)
    {
        JsonHttpClient client;
        try {
            runTask(client.send({.method = JsonRequest::Method::get, .url = QUrl(through.baseUrl() + "/health")}));
        } catch (const HttpConnectionError& error) {
            return error.message();
        }
        return {};
    }

    QString path(const QString& name) const { return _folder.filePath(name); }

    QTemporaryDir _folder;
    TestCertificates certificates{_folder.path()};
    std::unique_ptr<BackendProcess> backend;
    CertificateFiles authority;
    CertificateFiles good;
};

const QString untrusted =
    QStringLiteral("Connessione rifiutata: il certificato di 127.0.0.1 non è rilasciato da un'autorità attendibile.");

TEST_F(TlsTrustTest, TheConfiguredAuthorityLetsEveryClientThrough)
{
    auto through = proxy(good);
    ASSERT_TRUE(through);
    const JsonReply enrolled =
        post(*through, QStringLiteral("/zembra_device_enroll_with_package"),
             {{"packageId", backend->packageId().toStdString()},
              {"packageToken", backend->packageToken().toStdString()},
              {"displayName", "PC"}});
    EXPECT_EQ(enrolled.status, 200) << enrolled.body.toStdString() << through->log().toStdString();
    const JsonReply signedIn = post(*through,
                                    QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=k"),
                                    {{"email", backend->operatorEmail().toStdString()},
                                     {"password", backend->operatorPassword().toStdString()},
                                     {"returnSecureToken", true}});
    EXPECT_EQ(signedIn.status, 200) << signedIn.body.toStdString();
    StreamedHttpClient streamed;
    StreamedReply health = runTask(streamed.send({.url = QUrl(through->baseUrl() + "/health")}));
    EXPECT_EQ(health.status(), 200);

    // The system's store does not know the team's authority, nor does another authority.
    TlsTrust::configure({});
    EXPECT_EQ(refusal(*through), untrusted);
    const CertificateFiles other = certificates.authority(QStringLiteral("Other CA"));
    TlsTrust::configure(other.certificate);
    EXPECT_EQ(refusal(*through), untrusted);
    StreamedHttpClient refusedStream;
    try {
        runTask(refusedStream.send({.url = QUrl(through->baseUrl() + "/health")}));
        ADD_FAILURE() << "the streamed client got through";
    } catch (const HttpConnectionError& error) {
        EXPECT_EQ(error.message(), untrusted);
    }
}

TEST_F(TlsTrustTest, AWrongOrExpiredCertificateIsRefusedWithItsText)
{
    const CertificateFiles other = certificates.authority(QStringLiteral("Other CA"));
    struct Case {
        const char* name;
        CertificateFiles certificate;
        QString text;
    };
    const std::vector<Case> cases = {
        {"expired", certificates.server(authority, "expired", {"127.0.0.1"}, -48h, -24h),
         QStringLiteral("Connessione rifiutata: il certificato di 127.0.0.1 è scaduto.")},
        {"not yet valid", certificates.server(authority, "future", {"127.0.0.1"}, 24h, 48h),
         QStringLiteral("Connessione rifiutata: il certificato di 127.0.0.1 non è ancora valido.")},
        {"another name", certificates.server(authority, "elsewhere", {"zembra.example.org", "127.0.0.2"}),
         QStringLiteral("Connessione rifiutata: il certificato del server non è intestato a 127.0.0.1.")},
        {"another authority", certificates.server(other, "stranger", {"127.0.0.1"}), untrusted},
    };
    for (const Case& entry : cases) {
        auto through = proxy(entry.certificate);
        ASSERT_TRUE(through) << entry.name;
        EXPECT_EQ(refusal(*through), entry.text) << entry.name;
    }
}

TEST_F(TlsTrustTest, AnAuthorityFileThatCannotBeUsedTrustsNothing)
{
    auto through = proxy(good);
    ASSERT_TRUE(through);
    QFile empty(path(QStringLiteral("empty.pem")));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    for (const QString& file : {path(QStringLiteral("missing.pem")), path(QStringLiteral("empty.pem"))}) {
        TlsTrust::configure(file);
        EXPECT_FALSE(TlsTrust::problem().isEmpty());
        EXPECT_EQ(TlsTrust::caCertificatesPem(), QByteArray());
        EXPECT_EQ(refusal(*through), TlsTrust::problem()) << file.toStdString();
    }
    EXPECT_TRUE(TlsTrust::problem().startsWith(QStringLiteral("Il file dell'autorità configurata (")));
}

TEST_F(TlsTrustTest, BehindTheProxyAForgedForwardedHeaderGivesNoFreshAllowance)
{
    auto through = proxy(good);
    ASSERT_TRUE(through);
    // Every enrolment names another address; nginx puts the real one in its place.
    int accepted = 0;
    for (int i = 0; i < 25; ++i) {
        const QByteArray forged = "10.0.0." + QByteArray::number(i + 1);
        const JsonReply reply = post(*through, QStringLiteral("/zembra_device_enroll_with_package"),
                                     {{"packageId", backend->packageId().toStdString()},
                                      {"packageToken", backend->packageToken().toStdString()},
                                      {"displayName", "PC"}},
                                     {{"X-Forwarded-For", forged}, {"Forwarded", "for=" + forged}});
        accepted += reply.status == 200 ? 1 : 0;
    }
    EXPECT_EQ(accepted, 20);
}

}  // namespace
}  // namespace zembra::test
