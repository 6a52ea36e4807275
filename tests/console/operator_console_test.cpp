// The test-support console as a process of its own: signs in, opens the workspace for a device and
// claims it; a console that goes away gives the session back.

#include "app/services/cloud/zembra_device_api.h"
#include "app/services/cloud/zembra_master_api.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/keychain/memory_keychain_store.h"
#include "tests/support/backend_process.h"
#include "tests/support/run_task.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::waitUntil;

// The claim is observed from outside: this process enrolls the device, signs in as the same
// operator and reads the device's busy flag from the backend, so the console's own output is
// trusted only for its ready line.
TEST(OperatorConsole, OpensTheWorkspaceForADeviceAndClaimsIt)
{
    auto backend = test::BackendProcess::start();
    ZembraDeviceApi devices({
        .store = SecureDeviceCredentialStore(std::make_unique<MemoryKeychainStore>()),
        .packageId = backend->packageId(),
        .packageToken = backend->packageToken(),
        .baseUrl = backend->baseUrl(),
    });
    const DeviceIdentity receiver = runTask(devices.enroll(QStringLiteral("Mac di Anna")));
    runTask(devices.heartbeat({.displayName = QStringLiteral("Mac di Anna"), .identity = receiver}));
    FirebaseAuth auth({.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")});
    runTask(auth.signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
    ZembraMasterApi master({.idTokenProvider = [&] { return auth.idToken(); }, .baseUrl = backend->baseUrl()});
    // Asks the backend afresh on each call. A device that is not in the tenant's list counts as
    // not busy.
    auto busy = [&] {
        for (const MasterDevice& device : runTask(master.listDevices(backend->tenantId()))) {
            if (device.deviceId == receiver.deviceId) {
                return device.busy;
            }
        }
        return false;
    };

    QTemporaryDir home;
    QProcess console;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The password travels in the environment, unlike the email and the device id, which are
    // arguments. The last check of the test then looks for it in what the console wrote to stderr.
    environment.insert(QStringLiteral("ZEMBRA_OPERATOR_PASSWORD"), backend->operatorPassword());
    // A temporary config folder keeps the console away from the settings of whoever runs the test.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    console.setProcessEnvironment(environment);
    console.start(QStringLiteral(ZEMBRA_OPERATOR_CONSOLE),
                  {QStringLiteral("--backend"), backend->baseUrl(), QStringLiteral("--email"), backend->operatorEmail(),
                   QStringLiteral("--device"), receiver.deviceId});
    ASSERT_TRUE(console.waitForStarted());
    QByteArray output;
    ASSERT_TRUE(waitUntil([&] {
        // Each read drains the pipe, so the pieces are collected: "console ready" may arrive split
        // over two reads.
        output += console.readAllStandardOutput();
        return output.contains("console ready");
    }, 30s)) << console.readAllStandardError().toStdString();
    // The workspace connects to its initial device: the device is claimed.
    ASSERT_TRUE(waitUntil([&] { return busy(); }, 20s));

    // End of input is the console's signal to leave. Exit code 0 shows that it ended by itself and
    // was not killed.
    console.closeWriteChannel();
    ASSERT_TRUE(waitUntil([&] { return console.state() == QProcess::NotRunning; }, 15s));
    EXPECT_EQ(console.exitCode(), 0);
    // Closing the console releases the claim.
    ASSERT_TRUE(waitUntil([&] {
        // The device reports in before each look at the flag, as a running receiver would.
        runTask(devices.heartbeat({.displayName = QStringLiteral("Mac di Anna"), .identity = receiver}));
        return !busy();
    }, 20s)) << console.readAllStandardError().toStdString() << " exit " << console.exitCode();
    // The messages streamed above are evaluated only when an assertion fails, so on this path
    // nothing has read stderr yet and the check covers all of it.
    EXPECT_FALSE(console.readAllStandardError().contains(backend->operatorPassword().toUtf8()));
}

}  // namespace
}  // namespace zembra
