// The master client against the real local backend, with a real enrolled receiver.

#include "app/services/cloud/zembra_cloud_api.h"
#include "app/services/cloud/zembra_device_api.h"
#include "app/services/cloud/zembra_master_api.h"
#include "platform/errors/errors.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/keychain/memory_keychain_store.h"
#include "tests/support/backend_process.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using zembra::DeviceIdentity;
using zembra::HttpError;
using zembra::Json;
using zembra::ZembraDeviceApi;
using zembra::ZembraMasterApi;
using zembra::test::BackendProcess;
using zembra::test::runTask;

namespace {

// The backend process is shared by the whole suite, but every test builds its own clients and
// enrols its own receiver. Receivers of earlier tests can still be on the backend, so checks go by
// device id and not by the length of the list.
class MasterApiBackend : public ::testing::Test {
protected:
    // Runs before the first fixture object is built, which matters because the member initialisers
    // below already dereference `backend`.
    static void SetUpTestSuite()
    {
        // The trusted identifier lives in the process-wide preferences: keep them in a folder of ours.
        static QTemporaryDir config;
        // Set before any client exists, so the first use of the preferences already finds the
        // temporary folder. The folder object is static and therefore outlasts the suite.
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        // Ownership passes to the static raw pointer, and TearDownTestSuite deletes it.
        backend = BackendProcess::start().release();
    }
    static void TearDownTestSuite() { delete backend; }

    // The order counts: the heartbeat sends the identity that enrolment has just returned, and the
    // calls through `master` need the signed-in user. After this the receiver is online and free.
    void SetUp() override
    {
        runTask(auth.signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
        receiver = runTask(devices.enroll(QStringLiteral("Mac di Anna")));
        heartbeat();
    }

    // The reply is returned because a heartbeat does two jobs: it keeps the receiver present, and
    // it brings back what the backend wants from it, such as an assigned session or a shutdown.
    zembra::DeviceHeartbeat heartbeat()
    {
        return runTask(devices.heartbeat({.displayName = QStringLiteral("Mac di Anna"), .identity = receiver}));
    }

    // Asks the backend anew on each call, so it shows the state at that moment. It returns nullopt
    // when the receiver has no row.
    std::optional<zembra::MasterDevice> listed()
    {
        for (const zembra::MasterDevice& device : runTask(master.listDevices(backend->tenantId()))) {
            if (device.deviceId == receiver.deviceId) {
                return device;
            }
        }
        return std::nullopt;
    }

    // This client is given no ID token provider; the release is made with the session id and
    // operator token that the claim returned.
    void release(const zembra::MasterDeviceClaim& claim)
    {
        zembra::ZembraCloudApi sessions({.baseUrl = backend->baseUrl()});
        runTask(sessions.releaseSession(QStringLiteral("operator"), claim.sessionId, claim.operatorToken));
    }

    static BackendProcess* backend;
    zembra::FirebaseAuth auth{{.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")}};
    // The provider asks `auth` whenever a token is wanted, so a later sign-out takes effect on
    // this same client. `auth` is declared first and is therefore destroyed after `master`.
    ZembraMasterApi master{{.idTokenProvider = [this] { return auth.idToken(); }, .baseUrl = backend->baseUrl()}};
    // The keychain is in memory and belongs to one test, so enrolment never meets an identity left
    // by another.
    ZembraDeviceApi devices{{
        .store = zembra::SecureDeviceCredentialStore(std::make_unique<zembra::MemoryKeychainStore>()),
        .packageId = backend->packageId(),
        .packageToken = backend->packageToken(),
        .baseUrl = backend->baseUrl(),
    }};
    DeviceIdentity receiver;
};

BackendProcess* MasterApiBackend::backend = nullptr;

}  // namespace

TEST_F(MasterApiBackend, ListsClaimsAndReleasesAReceiver)
{
    std::optional<zembra::MasterDevice> row = listed();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->displayName, QStringLiteral("Mac di Anna"));
    EXPECT_EQ(row->platform, QStringLiteral("macos"));
    EXPECT_EQ(row->appVersion, QStringLiteral("1.0.96"));
    EXPECT_TRUE(row->online);
    EXPECT_FALSE(row->busy);

    const zembra::MasterDeviceClaim claim = runTask(master.claimDevice(receiver.deviceId, backend->tenantId()));
    EXPECT_FALSE(claim.sessionId.isEmpty());
    EXPECT_FALSE(claim.operatorToken.isEmpty());
    EXPECT_EQ(claim.hostDisplayName, QStringLiteral("Mac di Anna"));
    // The operator's list shows the receiver as busy straight after the claim, before the receiver
    // itself has heard of it.
    EXPECT_TRUE(listed()->busy);
    // The receiver learns of the claim by heartbeat: the reply names the session and carries the
    // host's token for it.
    const zembra::DeviceHeartbeat assigned = heartbeat();
    EXPECT_EQ(assigned.assignedSessionId, claim.sessionId);
    // The token is optional, so its presence is checked before its text.
    EXPECT_TRUE(assigned.sessionToken && !assigned.sessionToken->isEmpty());

    // A busy receiver is refused in a 2xx reply; the refusal is read from its code.
    try {
        runTask(master.claimDevice(receiver.deviceId, backend->tenantId()));
        ADD_FAILURE() << "claimed twice";
    } catch (const HttpError& error) {
        EXPECT_TRUE(error.isSuccessStatus());
        EXPECT_EQ(error.code(), QStringLiteral("device_busy"));
    }

    release(claim);
    // The receiver reports once more after the release, and only then is its row expected to be
    // free.
    heartbeat();
    EXPECT_FALSE(listed()->busy);
}

TEST_F(MasterApiBackend, RenamesAndRemovesAReceiver)
{
    // The surrounding spaces are trimmed, so `  Cassa 2 ` becomes `Cassa 2`. The list is read
    // before another heartbeat, which would send the name `Mac di Anna` again.
    runTask(master.renameDevice(receiver.deviceId, QStringLiteral("  Cassa 2 "), backend->tenantId()));
    EXPECT_EQ(listed()->displayName, QStringLiteral("Cassa 2"));

    // Removal is a request to the receiver: the operator's reply confirms it, and the receiver
    // finds the shutdown flag in its next heartbeat.
    EXPECT_TRUE(runTask(master.removeDeviceFromQueue(receiver.deviceId, backend->tenantId())));
    EXPECT_TRUE(heartbeat().shutdownRequested);
}

TEST_F(MasterApiBackend, CarriesTheOperatorsSideOfTheDeviceChat)
{
    // Starting the chat yields its generation, which both sides must then quote so that their
    // messages land in this same conversation.
    const Json started = runTask(devices.deviceChat({.action = QStringLiteral("start"), .identity = receiver}));
    const QString generation = zembra::json::text(started, "generation");
    runTask(devices.deviceChat(
        {.action = QStringLiteral("send"), .generation = generation, .identity = receiver, .text = QStringLiteral("Aiuto")}));
    // The operator's row is read after a further heartbeat and must then name the generation that
    // the receiver started.
    heartbeat();
    EXPECT_EQ(listed()->chatGeneration, generation);

    runTask(master.deviceChat({.action = QStringLiteral("send"),
                               .deviceId = receiver.deviceId,
                               .generation = generation,
                               .tenantId = backend->tenantId(),
                               .text = QStringLiteral("Arrivo")}));
    // The list holds the messages of both sides in the order they were sent: `Aiuto` from the
    // receiver at index 0, then `Arrivo` from the operator at index 1.
    const Json messages = runTask(master.deviceChat({.action = QStringLiteral("list"),
                                                     .deviceId = receiver.deviceId,
                                                     .generation = generation,
                                                     .tenantId = backend->tenantId()}))["messages"];
    // Stops the test on a wrong size, since the next line reads index 1.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(zembra::json::text(messages[1], "text"), QStringLiteral("Arrivo"));
}

// The master console's own receiver: presence by the signed-in user and installation.
TEST_F(MasterApiBackend, KeepsThePresenceOfTheConsolesOwnReceiver)
{
    // No device id is passed in; the backend returns one. The second heartbeat below must get the
    // same id back, or the claim made in between would belong to another receiver.
    const zembra::MasterReceiveHeartbeat first = runTask(
        master.receiveHeartbeat({.chatHeartbeat = true, .displayName = QStringLiteral("Console"), .tenantId = backend->tenantId()}));
    EXPECT_FALSE(first.deviceId.isEmpty());
    EXPECT_EQ(first.displayName, QStringLiteral("Console"));
    EXPECT_EQ(first.assignedSessionId, std::nullopt);

    const zembra::MasterDeviceClaim claim = runTask(master.claimDevice(first.deviceId, backend->tenantId()));
    const zembra::MasterReceiveHeartbeat assigned =
        runTask(master.receiveHeartbeat({.displayName = QStringLiteral("Console"), .tenantId = backend->tenantId()}));
    EXPECT_EQ(assigned.deviceId, first.deviceId);
    EXPECT_EQ(assigned.assignedSessionId, claim.sessionId);
    EXPECT_FALSE(assigned.hostToken.isEmpty());

    release(claim);
    // The test ends this presence itself because it is tied to the user and the installation,
    // which the tests of this suite share, and not to a receiver enrolled for one test.
    runTask(master.receiveGoOffline(backend->tenantId()));
}

// Three refusals from different places: the backend rejects the tenant with 403, then the token
// with 401, and finally the client itself refuses because nobody is signed in.
TEST_F(MasterApiBackend, RefusalsAreRecognisedByTheirFields)
{
    try {
        runTask(master.listDevices(QStringLiteral("altro-tenant")));
        ADD_FAILURE() << "listed another tenant";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status(), 403);
        EXPECT_EQ(error.code(), QStringLiteral("tenant_mismatch"));
    }

    // A separate client with its own provider, so the real sign-in is untouched. The token ends in
    // a dot with no signature after it, and the backend has to reject it.
    ZembraMasterApi forged({.idTokenProvider = []() -> QCoro::Task<std::optional<QString>> {
                                co_return QStringLiteral("eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.");
                            },
                            .baseUrl = backend->baseUrl()});
    try {
        runTask(forged.listDevices(backend->tenantId()));
        ADD_FAILURE() << "an unsigned token was accepted";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status(), 401);
        // Both parts of the forged token begin with `eyJ`, so this finds either one if the error
        // text quotes the token.
        EXPECT_FALSE(error.text().contains(QStringLiteral("eyJ")));
    }

    // Comes last because the tenant check above needs the signed-in user. The result is a
    // StateError and not an HttpError: the client stops before it sends a request.
    auth.signOut();
    try {
        runTask(master.listDevices(backend->tenantId()));
        ADD_FAILURE() << "listed without a signed-in user";
    } catch (const zembra::StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Accedi a Zembra Host per continuare."));
    }
}

// Going offline clears the online flag but keeps the row, which is why `listed()` can still be
// dereferenced afterwards.
TEST_F(MasterApiBackend, AReceiverGoingOfflineLeavesTheOnlineList)
{
    ASSERT_TRUE(listed()->online);
    runTask(devices.goOffline(receiver));
    EXPECT_FALSE(listed()->online);

    // Brings the receiver back online, so that the mobile variant is tested on a real change and
    // not on a receiver that was already offline.
    heartbeat();
    ASSERT_TRUE(listed()->online);
    runTask(devices.mobileGoOffline(receiver));
    EXPECT_FALSE(listed()->online);
}
