// The device client against a scripted HTTP server, for the reply shapes the real backend never sends.

#include "app/services/cloud/zembra_device_api.h"
#include "platform/errors/errors.h"
#include "platform/keychain/memory_keychain_store.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_http_server.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zembra::DeviceIdentity;
using zembra::HttpError;
using zembra::Json;
using zembra::ZembraDeviceApi;
using zembra::test::runTask;
using zembra::test::ScriptedHttpServer;

namespace {

const QString packageToken = QStringLiteral("pkg-token-segreto");
const DeviceIdentity identity{.deviceId = QStringLiteral("dev-1"), .deviceToken = QStringLiteral("dev-token-segreto")};

// Gives each test its own scripted server, so the list of received requests starts empty and can
// prove that nothing was sent.
class DeviceApiScripted : public ::testing::Test {
protected:
    // The default id and token are padded with blanks, so the bare values in the expected request
    // bodies also prove the trimming. A baseUrl of nullopt means the scripted server, while an
    // empty string is passed on as it is and stands for no configured backend.
    std::unique_ptr<ZembraDeviceApi> makeApi(QString profile = {}, QString packageId = QStringLiteral(" pkg-1 "),
                                             QString token = QStringLiteral(" ") + packageToken + QStringLiteral(" "),
                                             std::optional<QString> baseUrl = std::nullopt)
    {
        auto keychain = std::make_unique<zembra::MemoryKeychainStore>();
        // The local variable hides the member of the same name, hence this->. The pointer is taken
        // before the store moves into the client.
        this->keychain = keychain.get();
        return std::make_unique<ZembraDeviceApi>(ZembraDeviceApi::Options{
            .store = zembra::SecureDeviceCredentialStore(std::move(keychain)),
            .profile = std::move(profile),
            .packageId = std::move(packageId),
            .packageToken = std::move(token),
            .baseUrl = baseUrl.value_or(server.baseUrl() + QStringLiteral("/")),
        });
    }

    // Replaces the server's script: the same reply is given to each request until the next call.
    // Status and body are captured by value because the script runs after this function has
    // returned.
    void answer(int status, QByteArray body)
    {
        server.setScript([status, body](const ScriptedHttpServer::Request&) {
            return ScriptedHttpServer::Response{.status = status, .body = body};
        });
    }

    Json lastBody() const { return zembra::json::parse(server.requests().back().body); }

    ScriptedHttpServer server;
    zembra::MemoryKeychainStore* keychain = nullptr;
};

// Runs the task, drops its result and hands back whatever it threw, of any type, or nullptr when
// it finished normally. The caller can then sort the failure by type.
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

}  // namespace

// Every operation: its function name and its request keys in order (the trailing "/" of the
// base URL is dropped once).
TEST_F(DeviceApiScripted, SendsEachOperationToItsFunctionWithKeysInOrder)
{
    // One reply serves all the operations: enrolling needs the id and the token, the cloud token
    // call needs customToken, and the others do without the rest.
    answer(200, R"({"deviceId":"dev-1","deviceToken":"t","customToken":"c"})");
    auto api = makeApi();
    struct Case {
        // Held as a function so that the request goes out inside the loop, where it is the latest
        // one the server has seen.
        std::function<QCoro::Task<void>()> call;
        const char* path;
        const char* body;
    };
    // Turns a task of any result type into a Task<void> so that the calls fit one table. The task
    // is taken by value and so lives in the coroutine frame for the whole wait.
    const auto ignore = [](auto task) -> QCoro::Task<void> { co_await std::move(task); };
    const std::vector<Case> cases{
        {[&] { return ignore(api->enroll(QStringLiteral("Mac di Anna"))); },
         "/zembra_device_enroll_with_package",
         R"({"packageId":"pkg-1","packageToken":"pkg-token-segreto","displayName":"Mac di Anna","appVersion":"1.0.96","deviceKind":"quick_support","platform":"macos"})"},
        {[&] { return api->syncDeploymentPackage(identity); },
         "/zembra_device_sync_deployment_package",
         R"({"deviceId":"dev-1","deviceToken":"dev-token-segreto","packageId":"pkg-1","packageToken":"pkg-token-segreto"})"},
        {[&] { return ignore(api->heartbeat({.displayName = QStringLiteral("Mac"), .identity = identity})); },
         "/zembra_device_heartbeat",
         R"({"deviceId":"dev-1","deviceToken":"dev-token-segreto","displayName":"Mac","appVersion":"1.0.96","platform":"macos"})"},
        {[&] {
             // The order of the keys in the body is fixed by the client and not by this
             // initialiser: requestAssignmentAuth is sent before chatHeartbeat. In the case above,
             // where neither flag is set, both keys are left out.
             return ignore(api->heartbeat({.chatHeartbeat = true,
                                           .displayName = QStringLiteral("Mac"),
                                           .identity = identity,
                                           .requestAssignmentAuth = true}));
         },
         "/zembra_device_heartbeat",
         R"({"deviceId":"dev-1","deviceToken":"dev-token-segreto","displayName":"Mac","appVersion":"1.0.96","platform":"macos","requestAssignmentAuth":true,"chatHeartbeat":true})"},
        {[&] { return ignore(api->deviceChat({.action = QStringLiteral("list"), .identity = identity})); },
         "/zembra_device_chat",
         R"({"deviceId":"dev-1","deviceToken":"dev-token-segreto","action":"list"})"},
        {[&] {
             // With the optional fields filled in they follow action in a fixed order; the "list"
             // case above shows that unset ones are omitted rather than sent as null.
             return ignore(api->deviceChat({.action = QStringLiteral("send"),
                                            .generation = QStringLiteral("g1"),
                                            .identity = identity,
                                            .text = QStringLiteral("ciao"),
                                            .pushToken = QStringLiteral("p"),
                                            .platform = QStringLiteral("macos")}));
         },
         "/zembra_device_chat",
         R"({"deviceId":"dev-1","deviceToken":"dev-token-segreto","action":"send","generation":"g1","text":"ciao","pushToken":"p","platform":"macos"})"},
        {[&] { return ignore(api->createCloudAuthToken(identity)); },
         "/zembra_device_create_cloud_auth_token",
         R"({"deviceId":"dev-1","deviceToken":"dev-token-segreto"})"},
        {[&] { return ignore(api->renameDevice(QStringLiteral("  Nuovo nome \n"), identity)); },
         "/zembra_device_rename",
         R"({"deviceId":"dev-1","deviceToken":"dev-token-segreto","displayName":"Nuovo nome"})"},
        {[&] { return api->goOffline(identity); }, "/zembra_device_go_offline",
         R"({"deviceId":"dev-1","deviceToken":"dev-token-segreto"})"},
        {[&] { return api->mobileGoOffline(identity); }, "/zembra_mobile_go_offline",
         R"({"deviceId":"dev-1","deviceToken":"dev-token-segreto"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        runTask(c.call());
        const auto& request = server.requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.headers.value("content-type"), "application/json");
        // Compares the raw text, so a changed key order or an extra key fails here although the
        // JSON might still mean the same.
        EXPECT_EQ(request.body, c.body);
    }
}

// Each credential is trimmed before it is judged, so blanks count as missing. The call then fails
// with a StateError before any request is made, and its text doesn't reveal the token that was
// present.
TEST_F(DeviceApiScripted, EnrolmentNeedsBothPackageCredentialsAndSendsNothingWithout)
{
    // One half is missing in each pair: a null id, an id of spaces, then a good id with a token of
    // spaces and a tab.
    const std::pair<QString, QString> blanks[] = {
        {QString(), packageToken}, {QStringLiteral("   "), packageToken}, {QStringLiteral("pkg"), QStringLiteral(" \t ")}};
    for (const auto& [id, token] : blanks) {
        auto api = makeApi({}, id, token);
        try {
            runTask(api->enroll(QStringLiteral("Mac")));
            ADD_FAILURE() << "enrolled without package";
        } catch (const zembra::StateError& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Profilo aziendale QS non configurato."));
            EXPECT_FALSE(error.text().contains(packageToken));
        }
    }
    // The server is shared by the three attempts, so this one check covers them all.
    EXPECT_TRUE(server.requests().empty());
}

// A profile name goes between the prefix and the field: "chiosco" turns zembra.deviceId into
// zembra.chiosco.deviceId. An empty profile adds nothing, not even a second dot.
TEST_F(DeviceApiScripted, EnrolmentStoresTheIdentityUnderTheProfileKeys)
{
    answer(200, R"({"deviceId":"dev-9","deviceToken":"tok-9"})");
    const std::pair<QString, QStringList> profiles[] = {
        {QString(), {QStringLiteral("zembra.deviceId"), QStringLiteral("zembra.deviceToken")}},
        {QStringLiteral("chiosco"), {QStringLiteral("zembra.chiosco.deviceId"), QStringLiteral("zembra.chiosco.deviceToken")}},
    };
    for (const auto& [profile, keys] : profiles) {
        // Each profile gets its own empty store, so keys written for the first cannot show up in
        // the second's list.
        auto api = makeApi(profile);
        const DeviceIdentity enrolled = runTask(api->enroll(QStringLiteral("Mac")));
        EXPECT_EQ(enrolled, (DeviceIdentity{QStringLiteral("dev-9"), QStringLiteral("tok-9")}));
        // Comparing the whole key list also proves that nothing else was stored.
        EXPECT_EQ(keychain->items().keys(), QStringList({keys[0], keys[1]}));
        EXPECT_EQ(keychain->items().value(keys[0]), QStringLiteral("dev-9"));
        EXPECT_EQ(keychain->items().value(keys[1]), QStringLiteral("tok-9"));
        EXPECT_EQ(runTask(api->readIdentity()), enrolled);
    }
}

// A field that is missing, empty or null makes the identity incomplete, even with a 200 status.
// The whole reply is then rejected.
TEST_F(DeviceApiScripted, EnrolmentWithoutACompleteIdentityStoresNothing)
{
    const QByteArray replies[] = {R"({"deviceId":"dev-1"})", R"({"deviceId":"","deviceToken":"t"})",
                                  R"({"deviceId":"dev-1","deviceToken":null})"};
    for (const QByteArray& reply : replies) {
        answer(200, reply);
        auto api = makeApi();
        try {
            runTask(api->enroll(QStringLiteral("Mac")));
            ADD_FAILURE() << reply.toStdString();
        } catch (const zembra::StateError& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Risposta di enrollment Zembra non valida."));
        }
        // Neither half may be left behind: the replies with a usable id or a usable token must not
        // store that part.
        EXPECT_TRUE(keychain->items().isEmpty());
    }
}

// How each failed reply reaches the caller: the fields callers act on, and the text shown.
TEST_F(DeviceApiScripted, ReportsFailedRepliesWithStatusCodeAndText)
{
    struct Case {
        int status;
        QByteArray body;
        int expectedStatus;
        QString expectedCode;
        QString expectedText;
    };
    // With an HTTP error status the "error" field becomes the code, and the text is "HTTP 403: "
    // plus that code; without the field the code is empty and a general text stands in, even if
    // "message" is present. With status 200, "success": false fails with the "error" value or
    // request_failed, and a body that is no JSON object gives invalid-json. These texts carry no
    // HTTP prefix.
    const Case cases[] = {
        {404, "", 404, {}, QStringLiteral("HTTP 404: Errore del backend Zembra")},
        {403, R"({"error":"device_not_active"})", 403, QStringLiteral("device_not_active"),
         QStringLiteral("HTTP 403: device_not_active")},
        {500, R"({"message":"solo un messaggio"})", 500, {}, QStringLiteral("HTTP 500: Errore del backend Zembra")},
        {503, "Service Unavailable", 503, {}, QStringLiteral("HTTP 503: Errore del backend Zembra")},
        {401, R"({"error":"invalid_package"})", 401, QStringLiteral("invalid_package"),
         QStringLiteral("HTTP 401: invalid_package")},
        {410, R"({"error":"gone"})", 410, QStringLiteral("gone"), QStringLiteral("HTTP 410: gone")},
        // A detail that merely mentions the phrase is not the backend's refusal of the device.
        {500, R"({"error":"upstream said device_not_active"})", 500, QStringLiteral("upstream said device_not_active"),
         QStringLiteral("HTTP 500: upstream said device_not_active")},
        {200, R"({"success":false})", 200, QStringLiteral("request_failed"), QStringLiteral("request_failed")},
        {200, R"({"success":false,"error":"device_not_active"})", 200, QStringLiteral("device_not_active"),
         QStringLiteral("device_not_active")},
        {200, "non è JSON", 200, QStringLiteral("invalid-json"), QStringLiteral("invalid-json")},
        {200, "", 200, QStringLiteral("invalid-json"), QStringLiteral("invalid-json")},
        {200, "[1,2]", 200, QStringLiteral("invalid-json"), QStringLiteral("invalid-json")},
    };
    // One client goes through all the cases, so a failed reply must not spoil the call after it.
    auto api = makeApi();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        answer(c.status, c.body);
        const auto failure = failureOf(api->heartbeat({.displayName = QStringLiteral("Mac"), .identity = identity}));
        try {
            std::rethrow_exception(failure);
        } catch (const HttpError& error) {
            EXPECT_EQ(error.status(), c.expectedStatus);
            EXPECT_EQ(error.code(), c.expectedCode);
            EXPECT_EQ(error.text(), c.expectedText);
            EXPECT_FALSE(error.text().contains(identity.deviceToken));
        } catch (...) {
            // Catches other exception types here, so that one wrong case is reported with its text
            // and the loop goes on.
            ADD_FAILURE() << "not an HTTP failure: " << zembra::errorText(std::current_exception()).toStdString();
        }
    }
}

// Calls that read nothing from their reply take any 2xx body; a refusal in an object still fails.
TEST_F(DeviceApiScripted, CallsWithoutAResultTakeAnySuccessfulBody)
{
    auto api = makeApi();
    const std::pair<int, QByteArray> accepted[] = {{204, ""}, {200, ""}, {200, "non è JSON"}, {200, "[1,2]"}};
    for (const auto& [status, body] : accepted) {
        SCOPED_TRACE(body.toStdString());
        answer(status, body);
        EXPECT_EQ(failureOf(api->syncDeploymentPackage(identity)), nullptr);
        EXPECT_EQ(failureOf(api->goOffline(identity)), nullptr);
        EXPECT_EQ(failureOf(api->mobileGoOffline(identity)), nullptr);
    }
    EXPECT_EQ(server.requests().size(), 3 * std::size(accepted));
    answer(200, R"({"success":false,"error":"device_not_active"})");
    EXPECT_NE(failureOf(api->goOffline(identity)), nullptr);
    answer(204, "");
    EXPECT_NE(failureOf(api->heartbeat({.displayName = QStringLiteral("Mac"), .identity = identity})), nullptr);
}

// A reply counts as failed on the JSON boolean false alone. The string "false" is let through, and
// the other fields are read as usual.
TEST_F(DeviceApiScripted, SuccessOtherThanTheLiteralFalseIsNoFailure)
{
    answer(200, R"({"success":"false","deviceId":"x"})");
    auto api = makeApi();
    EXPECT_EQ(runTask(api->heartbeat({.displayName = QStringLiteral("Mac"), .identity = identity})).deviceId,
              QStringLiteral("x"));
}

TEST_F(DeviceApiScripted, WithoutABaseUrlNothingIsSent)
{
    // QString() fills the optional with an empty string, so value_or() in makeApi() keeps it and
    // does not fall back to the server's address.
    auto api = makeApi({}, QStringLiteral("pkg"), packageToken, QString());
    try {
        runTask(api->goOffline(identity));
        FAIL() << "no error";
    } catch (const zembra::StateError& error) {
        // text() carries the "Bad state: " prefix of a StateError, whereas other tests here
        // compare message().
        EXPECT_EQ(error.text(), QStringLiteral("Bad state: Backend Zembra non configurato."));
    }
    EXPECT_TRUE(server.requests().empty());
}

// An identity or name that the reply lacks is taken from the request, so callers still get a
// usable result from an empty object. The remaining fields fall back to nullopt, empty, false or
// 0.
TEST_F(DeviceApiScripted, HeartbeatReplyFallsBackToWhatWasSent)
{
    auto api = makeApi();
    answer(200, "{}");
    zembra::DeviceHeartbeat empty = runTask(api->heartbeat({.displayName = QStringLiteral("Mac"), .identity = identity}));
    EXPECT_EQ(empty.deviceId, identity.deviceId);
    EXPECT_EQ(empty.displayName, QStringLiteral("Mac"));
    EXPECT_EQ(empty.assignedSessionId, std::nullopt);
    EXPECT_EQ(empty.sessionToken, std::nullopt);
    EXPECT_TRUE(empty.tenantId.isEmpty());
    EXPECT_FALSE(empty.cloudAccessEnabled || empty.shutdownRequested || empty.chatHeartbeatSupported);
    EXPECT_EQ(empty.assignmentAuthExpiresAtMs, 0);
    EXPECT_EQ(empty.chatLastOperatorSeq, 0);

    answer(200, R"({"deviceId":"altro","displayName":null,"assignedSessionId":"s-1","sessionToken":"",
                    "tenantId":"t","tenantName":"Studio","cloudAccessEnabled":true,"shutdownRequested":"true",
                    "assignmentAuthExpiresAtMs":12.9,"chatHeartbeatSupported":true,"chatGeneration":7,
                    "chatLastOperatorSeq":4})");
    // A null displayName falls back to the "Mac" that was sent, while the reply's own deviceId
    // wins over the one sent. An empty sessionToken counts as absent, and the string "true" is no
    // flag, so shutdownRequested stays false. 12.9 is cut to 12, and the number 7 is read as the
    // text "7".
    zembra::DeviceHeartbeat full = runTask(api->heartbeat({.displayName = QStringLiteral("Mac"), .identity = identity}));
    EXPECT_EQ(full.deviceId, QStringLiteral("altro"));
    EXPECT_EQ(full.displayName, QStringLiteral("Mac"));
    EXPECT_EQ(full.assignedSessionId, QStringLiteral("s-1"));
    EXPECT_EQ(full.sessionToken, std::nullopt);
    EXPECT_EQ(full.tenantName, QStringLiteral("Studio"));
    EXPECT_TRUE(full.cloudAccessEnabled);
    EXPECT_FALSE(full.shutdownRequested);
    EXPECT_EQ(full.assignmentAuthExpiresAtMs, 12);
    EXPECT_TRUE(full.chatHeartbeatSupported);
    EXPECT_EQ(full.chatGeneration, QStringLiteral("7"));
    EXPECT_EQ(full.chatLastOperatorSeq, 4);

    // The sequence number is strict where chatGeneration is lenient: a number sent as text is an
    // error and not quietly 0.
    answer(200, R"({"chatLastOperatorSeq":"4"})");
    EXPECT_THROW(runTask(api->heartbeat({.displayName = QStringLiteral("Mac"), .identity = identity})),
                 zembra::FormatError);
}

// The name in the reply wins, since the backend may keep a different one. Without it the answer is
// the trimmed name that was sent, so "  Ufficio  " comes back as "Ufficio".
TEST_F(DeviceApiScripted, RenameAnswersTheKeptNameOrTheTrimmedNameSent)
{
    auto api = makeApi();
    answer(200, "{}");
    EXPECT_EQ(runTask(api->renameDevice(QStringLiteral("  Ufficio  "), identity)), QStringLiteral("Ufficio"));
    answer(200, R"({"displayName":"Ufficio 2"})");
    EXPECT_EQ(runTask(api->renameDevice(QStringLiteral("Ufficio"), identity)), QStringLiteral("Ufficio 2"));
}

TEST_F(DeviceApiScripted, CloudTokenIsTrimmedAndMustNotBeBlank)
{
    auto api = makeApi();
    answer(200, R"({"customToken":"  abc.def \n"})");
    EXPECT_EQ(runTask(api->createCloudAuthToken(identity)), QStringLiteral("abc.def"));
    // A missing token and one made of blanks end the same way, because the check follows the
    // trimming.
    for (const QByteArray& body : {QByteArray("{}"), QByteArray(R"({"customToken":"   "})")}) {
        answer(200, body);
        try {
            runTask(api->createCloudAuthToken(identity));
            ADD_FAILURE() << body.toStdString();
        } catch (const zembra::StateError& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Il backend non ha restituito il token Cloud."));
        }
    }
}

// The server takes the request and never answers, so the client's own limit has to end the call.
// The 20 s given to runTask leave room for that limit to run out first.
TEST_F(DeviceApiScripted, DeviceChatGivesUpAfterTenSeconds)
{
    server.setScript([](const ScriptedHttpServer::Request&) { return ScriptedHttpServer::Response{.stall = true}; });
    auto api = makeApi();
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(runTask(api->deviceChat({.action = QStringLiteral("list"), .identity = identity}), 20s),
                 zembra::TimeoutError);
    // Qt timers may fire a little early.
    EXPECT_GE(clock.elapsed(), 9'500);
    // Below the 20 s of runTask, so a call stopped by the test's own limit would not pass as the
    // client's.
    EXPECT_LT(clock.elapsed(), 15'000);
}

// The reply is handed on whole: the unknown key "extra" and its null value survive.
TEST_F(DeviceApiScripted, DeviceChatAnswersTheReplyObjectUnchanged)
{
    answer(200, R"({"generation":"g","messages":[{"seq":1}],"extra":null})");
    auto api = makeApi();
    EXPECT_EQ(runTask(api->deviceChat({.action = QStringLiteral("list"), .identity = identity})),
              zembra::json::parse(R"({"generation":"g","messages":[{"seq":1}],"extra":null})"));
}

// A call still waiting when its client goes away ends with an error instead of touching the client.
TEST_F(DeviceApiScripted, ACallOutlivingItsClientFailsCleanly)
{
    // Never answering keeps the call waiting for as long as the test needs.
    server.setScript([](const ScriptedHttpServer::Request&) { return ScriptedHttpServer::Response{.stall = true}; });
    auto api = makeApi();
    // The task starts running at once and is kept unawaited, so the client can be destroyed under
    // it.
    auto pending = api->enroll(QStringLiteral("Mac"));
    // Waits until the request has arrived; otherwise the client might be destroyed before the call
    // had sent anything, which is a different case.
    ASSERT_TRUE(zembra::test::waitUntil([&] { return !server.requests().empty(); }));
    api.reset();
    // The reply can no longer come, so the task has to end by itself with one of the program's own
    // errors.
    EXPECT_THROW(runTask(std::move(pending)), zembra::ZembraError);
}
