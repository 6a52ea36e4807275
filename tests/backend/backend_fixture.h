#pragma once

#include "tests/backend/http_client.h"
#include "tests/backend/raw_http_connection.h"
#include "tests/support/backend_process.h"

#include <gtest/gtest.h>
#include <memory>

namespace zembra::test {

// The Google host name is the first segment of the path, not the host of the URL, so the request
// still goes to the local backend.
inline const QString passwordPath =
    QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=test-key");
inline const QString customTokenPath =
    QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signInWithCustomToken?key=test-key");
inline const QString refreshPath = QStringLiteral("/securetoken.googleapis.com/v1/token?key=test-key");

struct EnrolledDevice {
    QString id;
    QString token;
};

// One backend process per test, with the calls most tests start from.
class BackendFixture : public ::testing::Test {
public:
    void startBackend(BackendConfig config = BackendConfig::standard())
    {
        // A second call replaces the running backend. The new process is started before the
        // assignment destroys the old one, so both exist for a moment.
        backend = BackendProcess::start(std::move(config));
        // The client is bound to one base URL and has to be rebuilt whenever the backend is.
        http = std::make_unique<HttpClient>(backend->baseUrl());
    }

    void SetUp() override { startBackend(); }

    EnrolledDevice enroll(const QString& displayName = QStringLiteral("PC abc"))
    {
        HttpResult reply = http->post(QStringLiteral("/zembra_device_enroll_with_package"),
                                      {{"packageId", backend->packageId().toStdString()},
                                       {"packageToken", backend->packageToken().toStdString()},
                                       {"displayName", displayName.toStdString()},
                                       {"appVersion", "1.0.96"},
                                       {"deviceKind", "quick_support"},
                                       {"platform", "macos"}});
        EXPECT_EQ(reply.status, 200) << reply.raw.toStdString();
        return {QString::fromStdString(reply.body.value("deviceId", "")),
                QString::fromStdString(reply.body.value("deviceToken", ""))};
    }

    HttpResult heartbeat(const EnrolledDevice& device, bool chat = false)
    {
        Json body = {{"deviceId", device.id.toStdString()},
                     {"deviceToken", device.token.toStdString()},
                     {"displayName", "PC abc"},
                     {"appVersion", "1.0.96"},
                     {"platform", "macos"}};
        if (chat) {
            // Without `chat` the key is absent from the body rather than sent as false.
            body["chatHeartbeat"] = true;
        }
        return http->post(QStringLiteral("/zembra_device_heartbeat"), body);
    }

    QString signIn(const QString& email, const QString& password)
    {
        HttpResult reply = http->post(passwordPath, {{"email", email.toStdString()},
                                                     {"password", password.toStdString()},
                                                     {"returnSecureToken", true}});
        EXPECT_EQ(reply.status, 200) << reply.raw.toStdString();
        return QString::fromStdString(reply.body.value("idToken", ""));
    }

    // A JSON POST over a connection of its own from `address` (another peer than 127.0.0.1), with
    // `headers` ("Name: value\r\n" lines) added to its head.
    HttpResult postFrom(const char* address, const QString& path, const Json& body, const QByteArray& headers = {})
    {
        RawHttpConnection connection(backend->port(), QHostAddress(QString::fromLatin1(address)));
        const QByteArray text = QByteArray::fromStdString(body.dump());
        connection.send("POST " + path.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        + headers + "Content-Type: application/json\r\nContent-Length: "
                        + QByteArray::number(text.size()) + "\r\n\r\n" + text);
        HttpResult result;
        result.status = connection.waitForStatus();
        result.raw = connection.received();
        const qsizetype bodyStart = result.raw.indexOf("\r\n\r\n");
        if (bodyStart >= 0) {
            result.body = Json::parse(result.raw.mid(bodyStart + 4).toStdString(), nullptr, false);
        }
        return result;
    }

    Json enrolmentBody(const char* displayName = "PC") const
    {
        return {{"packageId", backend->packageId().toStdString()},
                {"packageToken", backend->packageToken().toStdString()},
                {"displayName", displayName}};
    }

    QString signInOperator() { return signIn(backend->operatorEmail(), backend->operatorPassword()); }

    Json tenantBody(Json extra = Json::object()) const
    {
        Json body = {{"tenantId", backend->tenantId().toStdString()}};
        // Keys in `extra` win over the one set here, so a test can pass its own tenantId to
        // replace the fixture's.
        body.update(extra);
        return body;
    }

    // Makes `device` online with a heartbeat and claims it for the operator of `idToken`.
    HttpResult claimOnline(const EnrolledDevice& device, const QString& idToken)
    {
        EXPECT_EQ(heartbeat(device).status, 200);
        HttpResult claim = http->master(QStringLiteral("zembra_master_claim_device"),
                                        tenantBody({{"deviceId", device.id.toStdString()}}), idToken);
        // A reply without "success" counts as false, so an error body fails here as well.
        EXPECT_EQ(claim.body.value("success", false), true) << claim.raw.toStdString();
        return claim;
    }

    // The everyday path (enrol, heartbeat, claim, signal, release), to show that the process
    // still serves after what a test did to it. `idToken` is the operator's, signed in earlier
    // (sign-in itself may be what the test locked); empty signs in now.
    void expectNormalFlow(QString idToken = {})
    {
        // The ASSERT checks below return from this helper, not from the calling test, which runs
        // on after a failure.
        SCOPED_TRACE("normal flow afterwards");
        ASSERT_EQ(http->get(QStringLiteral("/health")).status, 200);
        if (idToken.isEmpty()) {
            idToken = signInOperator();
        }
        const EnrolledDevice device = enroll(QStringLiteral("PC dopo"));
        ASSERT_FALSE(device.id.isEmpty());
        const HttpResult claim = claimOnline(device, idToken);
        ASSERT_EQ(claim.body.value("success", false), true);
        // The claim reply carries the operator's token; the host's own token arrives with the next
        // heartbeat.
        const std::string hostToken = heartbeat(device).body.value("sessionToken", "");
        const Json session = {{"sessionId", claim.body["sessionId"]}};
        Json push = session;
        push.update({{"role", "device"}, {"token", hostToken}, {"kind", "sdp"}, {"payload", {{"type", "offer"}}}});
        ASSERT_EQ(http->post(QStringLiteral("/zembra_signal_push"), push).status, 200);
        Json pull = session;
        pull.update({{"role", "operator"}, {"token", claim.body["operatorToken"]}, {"sinceSeq", 0}});
        HttpResult pulled = http->post(QStringLiteral("/zembra_signal_pull"), pull);
        ASSERT_EQ(pulled.status, 200) << pulled.raw.toStdString();
        ASSERT_EQ(pulled.body["events"].size(), 1u);
        EXPECT_EQ(pulled.body["events"][0]["payload"]["type"], "offer");
        // What remains is the session id, role and token, which is what a release takes.
        pull.erase("sinceSeq");
        EXPECT_EQ(http->post(QStringLiteral("/zembra_session_release"), pull).status, 200);
    }

    // Members are destroyed in reverse order, so the client goes before the process it talks to.
    std::unique_ptr<BackendProcess> backend;
    std::unique_ptr<HttpClient> http;
};

}  // namespace zembra::test
