// The device client against the real local backend.

#include "app/services/cloud/zembra_device_api.h"
#include "platform/errors/errors.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/keychain/memory_keychain_store.h"
#include "tests/support/backend_process.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

using zembra::DeviceIdentity;
using zembra::HttpError;
using zembra::ZembraDeviceApi;
using zembra::test::BackendProcess;
using zembra::test::runTask;

namespace {

// Shares one backend process across the suite, while each test enrols its own device in a fresh
// in-memory keychain. Tests therefore must not count on the backend being empty.
class DeviceApiBackend : public ::testing::Test {
protected:
    // The static pointer takes ownership from the unique_ptr, and TearDownTestSuite gives it back
    // with delete.
    static void SetUpTestSuite() { backend = BackendProcess::start().release(); }
    static void TearDownTestSuite() { delete backend; }

    // Builds a client on a new, empty keychain, so no identity carries over from an earlier
    // client. The package token is a parameter so that a test can present a wrong one.
    std::unique_ptr<ZembraDeviceApi> makeApi(QString packageToken)
    {
        auto store = std::make_unique<zembra::MemoryKeychainStore>();
        // Taken before the store is moved into the client. It stays usable while that client
        // lives, and the next makeApi() points it at another store.
        keychain = store.get();
        return std::make_unique<ZembraDeviceApi>(ZembraDeviceApi::Options{
            .store = zembra::SecureDeviceCredentialStore(std::move(store)),
            .packageId = backend->packageId(),
            .packageToken = std::move(packageToken),
            .baseUrl = backend->baseUrl(),
        });
    }

    static BackendProcess* backend;
    zembra::MemoryKeychainStore* keychain = nullptr;
};

BackendProcess* DeviceApiBackend::backend = nullptr;

}  // namespace

TEST_F(DeviceApiBackend, EnrolsThenKeepsPresenceRenamesAndGoesOffline)
{
    auto api = makeApi(backend->packageToken());
    // A fresh keychain holds no identity, which is reported as nullopt and not as an error.
    EXPECT_EQ(runTask(api->readIdentity()), std::nullopt);
    const DeviceIdentity identity = runTask(api->enroll(QStringLiteral("Mac di Anna")));
    EXPECT_FALSE(identity.deviceId.isEmpty());
    EXPECT_FALSE(identity.deviceToken.isEmpty());
    // Reads back what enroll() stored, showing that the identity returned and the one kept are the
    // same.
    EXPECT_EQ(runTask(api->readIdentity()), identity);
    // Returns nothing: a refusal would throw and fail the test, as with goOffline() below.
    runTask(api->syncDeploymentPackage(identity));

    zembra::DeviceHeartbeat beat =
        runTask(api->heartbeat({.chatHeartbeat = true, .displayName = QStringLiteral("Mac di Anna"), .identity = identity}));
    EXPECT_EQ(beat.deviceId, identity.deviceId);
    EXPECT_EQ(beat.displayName, QStringLiteral("Mac di Anna"));
    EXPECT_EQ(beat.tenantId, backend->tenantId());
    EXPECT_EQ(beat.tenantName, backend->tenantName());
    EXPECT_TRUE(beat.cloudAccessEnabled);
    EXPECT_FALSE(beat.shutdownRequested);
    EXPECT_EQ(beat.assignedSessionId, std::nullopt);

    // The surrounding blanks are dropped, and the answer is the name as kept.
    EXPECT_EQ(runTask(api->renameDevice(QStringLiteral("  Reception  "), identity)), QStringLiteral("Reception"));
    beat = runTask(api->heartbeat({.displayName = QStringLiteral("Reception"), .identity = identity}));
    EXPECT_EQ(beat.displayName, QStringLiteral("Reception"));

    runTask(api->goOffline(identity));
}

// Starting a chat yields a generation, which the later send and list calls have to carry to reach
// the same conversation.
TEST_F(DeviceApiBackend, CarriesTheReceiversSideOfTheDeviceChat)
{
    auto api = makeApi(backend->packageToken());
    const DeviceIdentity identity = runTask(api->enroll(QStringLiteral("Mac")));
    const zembra::Json started = runTask(api->deviceChat({.action = QStringLiteral("start"), .identity = identity}));
    const QString generation = zembra::json::text(started, "generation");
    ASSERT_FALSE(generation.isEmpty());
    runTask(api->deviceChat({.action = QStringLiteral("send"),
                             .generation = generation,
                             .identity = identity,
                             .text = QStringLiteral("Buongiorno, mi serve aiuto")}));
    const zembra::Json listed =
        runTask(api->deviceChat({.action = QStringLiteral("list"), .generation = generation, .identity = identity}));
    ASSERT_TRUE(listed["messages"].is_array());
    // Exactly one message is expected: starting the chat adds none of its own to the list.
    ASSERT_EQ(listed["messages"].size(), 1u);
    EXPECT_EQ(zembra::json::text(listed["messages"][0], "text"), QStringLiteral("Buongiorno, mi serve aiuto"));
}

// The custom token signs the device in to the tenant cloud with its claims.
TEST_F(DeviceApiBackend, CloudTokenSignsTheDeviceIn)
{
    auto api = makeApi(backend->packageToken());
    const DeviceIdentity identity = runTask(api->enroll(QStringLiteral("Mac")));
    const QString customToken = runTask(api->createCloudAuthToken(identity));
    ASSERT_FALSE(customToken.isEmpty());

    // Pointed at the same local backend, so the custom token is exchanged there and not with the
    // public Firebase service.
    zembra::FirebaseAuth auth({.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")});
    const zembra::FirebaseUser user = runTask(auth.signInWithCustomToken(customToken));
    // The uid is built from the device id, so the signed-in user can be traced back to the
    // enrolled device.
    EXPECT_EQ(user.uid, QStringLiteral("zembra-device-") + identity.deviceId);
    const auto token = runTask(auth.idTokenResult());
    ASSERT_TRUE(token);
    EXPECT_TRUE(zembra::json::flag(token->claims, "zembraCloudAccess"));
    EXPECT_EQ(zembra::json::text(token->claims, "zembraTenantId"), backend->tenantId());
    EXPECT_EQ(zembra::json::text(token->claims, "zembraDeviceId"), identity.deviceId);
}

// Callers tell refusals apart by status and code, so both are checked for a wrong package and for
// a wrong device token. The texts must not repeat the credential that was sent.
TEST_F(DeviceApiBackend, RefusalsAreRecognisedByTheirFieldsAndNameNoSecret)
{
    auto refused = makeApi(QStringLiteral("pacchetto-sbagliato"));
    try {
        runTask(refused->enroll(QStringLiteral("Mac")));
        // Reached when no exception came. An exception of another type passes the handler below
        // and fails the test by itself.
        ADD_FAILURE() << "enrolled with a wrong package token";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status(), 401);
        EXPECT_EQ(error.code(), QStringLiteral("invalid_package"));
        EXPECT_FALSE(error.text().contains(QStringLiteral("pacchetto-sbagliato")));
    }
    // Has to come before the next makeApi(), which points keychain at a different store.
    EXPECT_TRUE(keychain->items().isEmpty());

    auto api = makeApi(backend->packageToken());
    const DeviceIdentity identity = runTask(api->enroll(QStringLiteral("Mac")));
    // Keeps the real device id and changes just the token, so the refusal can't be put down to an
    // unknown device.
    const DeviceIdentity forged{.deviceId = identity.deviceId, .deviceToken = QStringLiteral("token-inventato")};
    try {
        runTask(api->heartbeat({.displayName = QStringLiteral("Mac"), .identity = forged}));
        ADD_FAILURE() << "a forged device token was accepted";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.code(), QStringLiteral("device_not_active"));
        EXPECT_EQ(error.status(), 403);
        EXPECT_FALSE(error.text().contains(forged.deviceToken));
        EXPECT_FALSE(error.text().contains(backend->packageToken()));
    }
    // The backend's own error output is held to the same rule, here for the valid tokens.
    EXPECT_FALSE(backend->errorOutput().contains(identity.deviceToken));
    EXPECT_FALSE(backend->errorOutput().contains(backend->packageToken()));
}
