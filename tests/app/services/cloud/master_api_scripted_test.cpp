// The master client against a scripted HTTP server: the checks made before sending, the request
// envelope and the reply shapes the real backend never sends.

#include "app/services/cloud/zembra_master_api.h"
#include "app/services/cloud/zembra_trusted_device_identity.h"
#include "platform/async/completer.h"
#include "platform/errors/errors.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_http_server.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using zembra::HttpError;
using zembra::Json;
using zembra::Preferences;
using zembra::ZembraMasterApi;
using zembra::ZembraTrustedDeviceIdentity;
using zembra::test::runTask;
using zembra::test::ScriptedHttpServer;

namespace {

// A recognisable value, so that a test can search error texts for it and prove that the token was
// not quoted.
const QString idToken = QStringLiteral("id-token-segreto");

// Each test has its own server and token counter, so request lists and counts start at zero. The
// preferences are shared by the process and have to be reset separately.
class MasterApiScripted : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The trusted identifier lives in the process-wide preferences: keep them in a folder of ours.
        static QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    }

    // Without this, the blank identifier stored by the last case of the order test would make
    // every later request in the process fail before it is sent.
    void SetUp() override { Preferences::instance().remove(ZembraTrustedDeviceIdentity::preferenceKey); }

    // Leaving `baseUrl` out selects the scripted server, while an empty string is passed on as it
    // is. A test can therefore build a client that has no address configured.
    std::unique_ptr<ZembraMasterApi> makeApi(std::optional<QString> token = idToken,
                                             std::optional<QString> baseUrl = std::nullopt)
    {
        return std::make_unique<ZembraMasterApi>(ZembraMasterApi::Options{
            .idTokenProvider = [this, token]() -> QCoro::Task<std::optional<QString>> {
                // Counted on each call to the provider, so a test can tell whether the client kept
                // an earlier token.
                ++tokenRequests;
                co_return token;
            },
            .baseUrl = baseUrl.value_or(server.baseUrl()),
        });
    }

    // The reply stays in force for every following request until another script replaces it. The
    // lambda holds copies, so the arguments need not outlive this call.
    void answer(int status, QByteArray body)
    {
        server.setScript([status, body](const ScriptedHttpServer::Request&) {
            return ScriptedHttpServer::Response{.status = status, .body = body};
        });
    }

    ScriptedHttpServer server;
    int tokenRequests = 0;
};

// A template because the operations return tasks of different types. An exception other than
// StateError is not caught here and fails the calling test.
template <typename T>
void expectStateError(QCoro::Task<T> task, const QString& message)
{
    try {
        runTask(std::move(task));
        ADD_FAILURE() << "no error, expected " << message.toStdString();
    } catch (const zembra::StateError& error) {
        EXPECT_EQ(error.message(), message);
    }
}

}  // namespace

// Signed-in user first, then the backend address, then the installation's identifier; nothing
// leaves the program until all three hold.
TEST_F(MasterApiScripted, ChecksSignInAddressAndIdentifierInThatOrderBeforeSending)
{
    struct Case {
        std::optional<QString> token;
        QString baseUrl;
        QString storedIdentifier;
        QString expected;
    };
    const QString url = server.baseUrl();
    // A row that fails an early check also breaks the later ones where the order is at stake. The
    // first has no token, no address and a blank identifier, yet must report the sign-in; the
    // fourth has a good token and must report the address although its identifier is blank too. A
    // token made only of white space counts as not signed in.
    const Case cases[] = {
        {std::nullopt, QString(), QStringLiteral("  "), QStringLiteral("Accedi a Zembra Host per continuare.")},
        {QStringLiteral(" \t "), url, QStringLiteral("id"), QStringLiteral("Accedi a Zembra Host per continuare.")},
        {QString(), url, QStringLiteral("id"), QStringLiteral("Accedi a Zembra Host per continuare.")},
        {idToken, QString(), QStringLiteral("  "), QStringLiteral("Backend Zembra non configurato.")},
        {idToken, url, QStringLiteral("   "), QStringLiteral("Identificativo della postazione non disponibile.")},
    };
    for (const Case& c : cases) {
        // A stored identifier that is blank is reported as unavailable. It is not replaced by a
        // new one, as happens when the preference is missing.
        Preferences::instance().setString(ZembraTrustedDeviceIdentity::preferenceKey, c.storedIdentifier);
        auto api = makeApi(c.token, c.baseUrl);
        expectStateError(api->listDevices(QStringLiteral("t-1")), c.expected);
    }
    // Checked after all the cases, so a single request from any of them would show up here.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(MasterApiScripted, SendsEachOperationWithItsHeadersAndKeysInOrder)
{
    // One reply serves every operation in the table: the claim needs both of these fields, and the
    // other operations accept a reply without their own.
    answer(200, R"({"sessionId":"s","operatorToken":"o"})");
    // The trailing space must be gone from the header, which is expected to read `postazione-1`.
    Preferences::instance().setString(ZembraTrustedDeviceIdentity::preferenceKey, QStringLiteral("postazione-1 "));
    // The token is padded with white space and the address ends in a slash. The header must still
    // carry the bare token, and the path must begin with a single slash.
    auto api = makeApi(QStringLiteral("  ") + idToken + QStringLiteral("\n"), server.baseUrl() + QStringLiteral("/"));
    // Turns a task of any result type into Task<void>, so that all calls fit one std::function
    // type. The task is moved into the coroutine's own parameter and lives there until it is done,
    // and its errors still reach the caller. Renaming and going offline already give Task<void>
    // and need no wrapping.
    const auto ignore = [](auto task) -> QCoro::Task<void> { co_await std::move(task); };
    struct Case {
        // A function and not a ready task, because a QCoro task starts to run when it is created.
        // A table of tasks would send all its requests at once, before the loop could match each
        // one to its case.
        std::function<QCoro::Task<void>()> call;
        const char* path;
        const char* body;
    };
    // Bodies are compared as text, so the order of their members is part of the test. Members that
    // were not set are left out, with one exception: `asReceiver` is sent even when it is false.
    // The default device kind is sent as `quick_support`.
    const std::vector<Case> cases{
        {[&] { return ignore(api->listDevices(QStringLiteral("t-1"))); }, "/zembra_master_list_devices",
         R"({"tenantId":"t-1","deviceKind":"quick_support"})"},
        {[&] { return ignore(api->listDevices(QStringLiteral("t-1"), QStringLiteral("kiosk"))); },
         "/zembra_master_list_devices", R"({"tenantId":"t-1","deviceKind":"kiosk"})"},
        {[&] { return ignore(api->claimDevice(QStringLiteral("d-1"), QStringLiteral("t-1"))); },
         "/zembra_master_claim_device", R"({"tenantId":"t-1","deviceId":"d-1"})"},
        {[&] { return ignore(api->removeDeviceFromQueue(QStringLiteral("d-1"), QStringLiteral("t-1"))); },
         "/zembra_master_remove_device_from_queue", R"({"tenantId":"t-1","deviceId":"d-1"})"},
        {[&] { return api->renameDevice(QStringLiteral("d-1"), QStringLiteral("  Reception "), QStringLiteral("t-1")); },
         "/zembra_master_rename_device", R"({"tenantId":"t-1","deviceId":"d-1","displayName":"Reception"})"},
        {[&] {
             return ignore(api->deviceChat(
                 {.action = QStringLiteral("list"), .deviceId = QStringLiteral("d-1"), .tenantId = QStringLiteral("t-1")}));
         },
         "/zembra_master_device_chat", R"({"tenantId":"t-1","deviceId":"d-1","action":"list","asReceiver":false})"},
        {[&] {
             // Every optional member is set here to fix the full order: `asReceiver` follows the
             // action directly, although it is the last field of the options.
             return ignore(api->deviceChat({.action = QStringLiteral("send"),
                                            .deviceId = QStringLiteral("d-1"),
                                            .generation = QStringLiteral("g"),
                                            .tenantId = QStringLiteral("t-1"),
                                            .text = QStringLiteral("ciao"),
                                            .pushToken = QStringLiteral("p"),
                                            .platform = QStringLiteral("macos"),
                                            .asReceiver = true}));
         },
         "/zembra_master_device_chat",
         R"({"tenantId":"t-1","deviceId":"d-1","action":"send","asReceiver":true,"generation":"g","text":"ciao","pushToken":"p","platform":"macos"})"},
        {[&] {
             return ignore(api->receiveHeartbeat({.displayName = QStringLiteral("Mac"), .tenantId = QStringLiteral("t-1")}));
         },
         "/zembra_master_receive_heartbeat", R"({"tenantId":"t-1","displayName":"Mac","appVersion":"1.0.96"})"},
        {[&] {
             // The two flags appear in the body only when they are true, and
             // `requestAssignmentAuth` goes first, whatever their order in the options.
             return ignore(api->receiveHeartbeat({.chatHeartbeat = true,
                                                  .displayName = QStringLiteral("Mac"),
                                                  .requestAssignmentAuth = true,
                                                  .tenantId = QStringLiteral("t-1")}));
         },
         "/zembra_master_receive_heartbeat",
         R"({"tenantId":"t-1","displayName":"Mac","appVersion":"1.0.96","requestAssignmentAuth":true,"chatHeartbeat":true})"},
        {[&] { return api->receiveGoOffline(QStringLiteral("t-1")); }, "/zembra_master_receive_go_offline",
         R"({"tenantId":"t-1"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        runTask(c.call());
        // The last recorded request is the one from this case, because runTask has waited for the
        // call to finish and the cases run one after another.
        const auto& request = server.requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.body, c.body);
        EXPECT_EQ(request.headers.value("content-type"), "application/json");
        EXPECT_EQ(request.headers.value("authorization"), "Bearer " + idToken.toUtf8());
        EXPECT_EQ(request.headers.value("x-zembra-device-id"), "postazione-1");
        EXPECT_EQ(request.headers.value("x-zembra-device-platform"), "macos");
    }
    // The token is asked for on every request, never cached.
    EXPECT_EQ(tokenRequests, int(cases.size()));
}

// Covers how a failed reply becomes an HttpError: the code is for the program to decide on, the
// text is for people, and the two are derived separately.
TEST_F(MasterApiScripted, ReportsFailedRepliesWithStatusCodeAndText)
{
    struct Case {
        int status;
        QByteArray body;
        QString expectedCode;
        QString expectedText;
    };
    // A 404 always gets the text about the missing function, but its code still comes from the
    // body when there is one. Other failed statuses show the code after `HTTP <status>: `, or a
    // general message if the body offers none, as with `{}` or an HTML page. A 200 can fail as
    // well: `success` set to false gives the code alone, or `request_failed` when it is null, and
    // a body that is not a JSON object gives `invalid-json`.
    const Case cases[] = {
        {404, R"({"error":"not_found"})", QStringLiteral("not_found"),
         QStringLiteral("HTTP 404: Funzione backend \"zembra_master_claim_device\" non trovata. "
                        "Distribuisci le Cloud Functions aggiornate sul progetto Zembra.")},
        {404, "", {},
         QStringLiteral("HTTP 404: Funzione backend \"zembra_master_claim_device\" non trovata. "
                        "Distribuisci le Cloud Functions aggiornate sul progetto Zembra.")},
        {500, "{}", {}, QStringLiteral("HTTP 500: Errore del backend Zembra")},
        {502, "<html>Bad Gateway</html>", {}, QStringLiteral("HTTP 502: Errore del backend Zembra")},
        {403, R"({"error":"tenant_mismatch"})", QStringLiteral("tenant_mismatch"), QStringLiteral("HTTP 403: tenant_mismatch")},
        {401, R"({"error":"unauthenticated"})", QStringLiteral("unauthenticated"), QStringLiteral("HTTP 401: unauthenticated")},
        {200, R"({"success":false,"error":"device_busy"})", QStringLiteral("device_busy"), QStringLiteral("device_busy")},
        {200, R"({"success":false,"error":null})", QStringLiteral("request_failed"), QStringLiteral("request_failed")},
        {200, "not json", QStringLiteral("invalid-json"), QStringLiteral("invalid-json")},
        {200, R"(["sessionId"])", QStringLiteral("invalid-json"), QStringLiteral("invalid-json")},
    };
    auto api = makeApi();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        // Replaces the script while the client stays the same, so this also shows that a failed
        // call does not spoil the next one.
        answer(c.status, c.body);
        try {
            runTask(api->claimDevice(QStringLiteral("d-1"), QStringLiteral("t-1")));
            ADD_FAILURE() << "no error";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(error.code(), c.expectedCode);
            EXPECT_EQ(error.text(), c.expectedText);
            // Whatever the backend answered, the error text must not contain the ID token that the
            // request carried.
            EXPECT_FALSE(error.text().contains(idToken));
        }
    }
}

// Calls that read nothing from their reply take any 2xx body; a refusal in an object still fails.
TEST_F(MasterApiScripted, CallsWithoutAResultTakeAnySuccessfulBody)
{
    auto api = makeApi();
    const std::pair<int, QByteArray> accepted[] = {{204, ""}, {200, ""}, {200, "not json"}, {200, "[]"}};
    for (const auto& [status, body] : accepted) {
        SCOPED_TRACE(body.toStdString());
        answer(status, body);
        EXPECT_NO_THROW(runTask(api->renameDevice(QStringLiteral("d-1"), QStringLiteral("Mac"), QStringLiteral("t-1"))));
        EXPECT_NO_THROW(runTask(api->receiveGoOffline(QStringLiteral("t-1"))));
    }
    EXPECT_EQ(server.requests().size(), 2 * std::size(accepted));
    answer(200, R"({"success":false,"error":"device_busy"})");
    EXPECT_THROW(runTask(api->receiveGoOffline(QStringLiteral("t-1"))), HttpError);
    answer(204, "");
    EXPECT_THROW(runTask(api->removeDeviceFromQueue(QStringLiteral("d-1"), QStringLiteral("t-1"))), HttpError);
}

// A claim with only one of its two values would be of no use to the caller, so the client refuses
// it even though the status is 200. The host's name is optional and has a fallback.
TEST_F(MasterApiScripted, AClaimNeedsBothTheSessionAndTheOperatorToken)
{
    auto api = makeApi();
    // A null name is treated as absent and becomes `PC remoto`.
    answer(200, R"({"sessionId":"s-1","operatorToken":"op","hostDisplayName":null})");
    const zembra::MasterDeviceClaim claim = runTask(api->claimDevice(QStringLiteral("d-1"), QStringLiteral("t-1")));
    EXPECT_EQ(claim.sessionId, QStringLiteral("s-1"));
    EXPECT_EQ(claim.operatorToken, QStringLiteral("op"));
    EXPECT_EQ(claim.hostDisplayName, QStringLiteral("PC remoto"));

    // Nothing at all, then no operator token, then no session id. A valid host name in the last
    // body does not make up for the missing id.
    for (const QByteArray& body : {QByteArray("{}"), QByteArray(R"({"sessionId":"s-1"})"),
                                  QByteArray(R"({"operatorToken":"op","hostDisplayName":"Mac"})")}) {
        answer(200, body);
        expectStateError(api->claimDevice(QStringLiteral("d-1"), QStringLiteral("t-1")),
                         QStringLiteral("Risposta di connessione Zembra non valida."));
    }
}

TEST_F(MasterApiScripted, ReadsTheDeviceListWithItsDefaults)
{
    auto api = makeApi();
    // Five entries go in and two come out, because the number, the string and the null are not
    // objects and are skipped. In the first device, `online` is the string "true", which does not
    // count as true, and 17.8 is cut to 17. It names no platform or kind, so it gets `windows` and
    // `quick_support`.
    answer(200, R"({"devices":[
        {"deviceId":"a","online":"true","lastSeenMs":17.8},
        3, "b", null,
        {"deviceId":"c","displayName":"Cassa","product":"qs","deviceKind":"kiosk","appVersion":"1.0.96",
         "online":true,"busy":true,"queueHidden":true,"groupId":"g","platform":"macos",
         "chatGeneration":"gen","chatLastDeviceSeq":9}]})");
    const QList<zembra::MasterDevice> devices = runTask(api->listDevices(QStringLiteral("t-1")));
    // Asserted before the rows are indexed. It also shows that skipped entries leave no blank rows
    // behind.
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].deviceId, QStringLiteral("a"));
    EXPECT_FALSE(devices[0].online);
    EXPECT_EQ(devices[0].lastSeenMs, 17);
    EXPECT_EQ(devices[0].platform, QStringLiteral("windows"));
    EXPECT_EQ(devices[0].deviceKind, QStringLiteral("quick_support"));
    EXPECT_TRUE(devices[0].chatGeneration.isEmpty());
    EXPECT_EQ(devices[1].displayName, QStringLiteral("Cassa"));
    EXPECT_EQ(devices[1].deviceKind, QStringLiteral("kiosk"));
    EXPECT_TRUE(devices[1].online && devices[1].busy && devices[1].queueHidden);
    EXPECT_EQ(devices[1].platform, QStringLiteral("macos"));
    EXPECT_EQ(devices[1].chatLastDeviceSeq, 9);

    // A missing `devices` member, or one that is an object and not an array, reads as an empty
    // list and not as an error.
    for (const QByteArray& body : {QByteArray("{}"), QByteArray(R"({"devices":{"a":{}}})")}) {
        answer(200, body);
        EXPECT_TRUE(runTask(api->listDevices(QStringLiteral("t-1"))).isEmpty());
    }
    // Numbers are read more strictly than flags: text in `lastSeenMs` makes the whole list fail,
    // while text in `online` above merely read as false.
    answer(200, R"({"devices":[{"deviceId":"a","lastSeenMs":"ieri"}]})");
    EXPECT_THROW(runTask(api->listDevices(QStringLiteral("t-1"))), zembra::FormatError);
}

TEST_F(MasterApiScripted, ReadsRemovalAndReceiverHeartbeatReplies)
{
    auto api = makeApi();
    answer(200, R"({"shutdownRequested":true})");
    EXPECT_TRUE(runTask(api->removeDeviceFromQueue(QStringLiteral("d"), QStringLiteral("t"))));
    // Only a JSON true requests the shutdown. The string "yes" reads as false, so a malformed
    // reply cannot report a shutdown.
    answer(200, R"({"shutdownRequested":"yes"})");
    EXPECT_FALSE(runTask(api->removeDeviceFromQueue(QStringLiteral("d"), QStringLiteral("t"))));

    // The empty session id has to come out as nullopt, so that callers can test for an assignment
    // by presence alone.
    answer(200, R"({"deviceId":"d","displayName":"Mac","hostToken":"h","assignedSessionId":"",
                    "shutdownRequested":true,"assignmentAuthToken":"a","assignmentAuthExpiresAtMs":5,
                    "chatHeartbeatSupported":true,"chatGeneration":"g","chatLastOperatorSeq":3})");
    const zembra::MasterReceiveHeartbeat beat =
        runTask(api->receiveHeartbeat({.displayName = QStringLiteral("Mac"), .tenantId = QStringLiteral("t")}));
    EXPECT_EQ(beat.hostToken, QStringLiteral("h"));
    EXPECT_EQ(beat.assignedSessionId, std::nullopt);
    EXPECT_TRUE(beat.shutdownRequested);
    EXPECT_EQ(beat.assignmentAuthExpiresAtMs, 5);
    EXPECT_TRUE(beat.chatHeartbeatSupported);
    EXPECT_EQ(beat.chatLastOperatorSeq, 3);

    // A boolean is not accepted as a sequence number. The other missing fields are not what fails
    // here, since an earlier test completes the same call with a reply that has none of them.
    answer(200, R"({"assignedSessionId":"s-2","chatLastOperatorSeq":true})");
    EXPECT_THROW(runTask(api->receiveHeartbeat({.displayName = QStringLiteral("Mac"), .tenantId = QStringLiteral("t")})),
                 zembra::FormatError);
}

// SetUp has removed the preference, so the first request has to create the identifier. It must be
// stored as well as sent, or the backend would see a new installation after every start.
TEST_F(MasterApiScripted, CreatesTheTrustedIdentifierOnFirstUse)
{
    answer(200, "{}");
    auto api = makeApi();
    runTask(api->receiveGoOffline(QStringLiteral("t")));
    const QByteArray sent = server.requests().back().headers.value("x-zembra-device-id");
    // The new identifier must have exactly 43 characters.
    EXPECT_EQ(sent.size(), 43);
    // What was sent and what was stored must be the same text, so that a later run presents the
    // same identifier.
    EXPECT_EQ(Preferences::instance().getString(ZembraTrustedDeviceIdentity::preferenceKey), QString::fromLatin1(sent));
    // A second request must reuse the identifier and not create another one.
    runTask(api->receiveGoOffline(QStringLiteral("t")));
    EXPECT_EQ(server.requests().back().headers.value("x-zembra-device-id"), sent);
}

TEST_F(MasterApiScripted, DeviceChatGivesUpAfterTenSeconds)
{
    // The server takes the request but never replies, so only the client's own time limit can end
    // the call.
    server.setScript([](const ScriptedHttpServer::Request&) { return ScriptedHttpServer::Response{.stall = true}; });
    auto api = makeApi();
    QElapsedTimer clock;
    // Started before the call is made, so that the measured time includes all of the client's
    // waiting.
    clock.start();
    // The test's own limit of 20 seconds is well above the client's ten, so the client gives up
    // first and its TimeoutError is the one seen.
    EXPECT_THROW(runTask(api->deviceChat({.action = QStringLiteral("list"),
                                          .deviceId = QStringLiteral("d"),
                                          .tenantId = QStringLiteral("t")}),
                         std::chrono::seconds(20)),
                 zembra::TimeoutError);
    // Qt timers may fire a little early.
    EXPECT_GE(clock.elapsed(), 9'500);
    // Well below the 20 seconds allowed for the wait, so a pass means that the chat limit itself
    // took effect.
    EXPECT_LT(clock.elapsed(), 15'000);
}

// A call still waiting for the ID token when its client goes away sends nothing and fails.
TEST_F(MasterApiScripted, ACallOutlivingItsClientFailsCleanly)
{
    answer(200, "{}");
    // Lets the test decide when the token arrives. The provider holds a copy that shares its state
    // with this object, so completing this one wakes the waiting call.
    zembra::Completer<std::optional<QString>> token;
    auto api = std::make_unique<ZembraMasterApi>(ZembraMasterApi::Options{
        .idTokenProvider = [token]() -> QCoro::Task<std::optional<QString>> { co_return co_await token; },
        .baseUrl = server.baseUrl(),
    });
    // The call starts running at once and stops inside the token provider, before any request is
    // built.
    auto waitingForToken = api->listDevices(QStringLiteral("t"));
    // The client is destroyed while its coroutine is still suspended. When the token arrives, the
    // coroutine must notice this before it touches the client again.
    api.reset();
    token.complete(idToken);
    EXPECT_THROW(runTask(std::move(waitingForToken)), zembra::StateError);
    // The token did arrive, so the empty list shows that the call stopped by itself and not for
    // want of a token.
    EXPECT_TRUE(server.requests().empty());

    // The second half destroys the client at a later point, after the request has gone out and
    // while the reply is pending.
    server.setScript([](const ScriptedHttpServer::Request&) { return ScriptedHttpServer::Response{.stall = true}; });
    api = makeApi();
    auto waitingForReply = api->listDevices(QStringLiteral("t"));
    // The list was empty until now, so the first entry has to come from this call. Without this
    // wait, the client could be destroyed before the request was sent, and the test would not
    // reach the state it is after.
    ASSERT_TRUE(zembra::test::waitUntil([&] { return !server.requests().empty(); }));
    api.reset();
    // The call must end with an error although the server never answers; otherwise the caller
    // would wait for ever on a client that no longer exists.
    EXPECT_THROW(runTask(std::move(waitingForReply)), zembra::ZembraError);
}
