// What one tenant, one address or one holder of the package token can take from the others.

#include "tests/backend/backend_fixture.h"

namespace zembra::test {
namespace {

using BackendBudgetsTest = BackendFixture;

TEST_F(BackendBudgetsTest, OneTenantsSignalsLeaveTheOtherTenantsTheirShare)
{
    BackendConfig config = BackendConfig::standard();
    // Sixteen tenants: each has a sixteenth of the signal memory, 16 MiB.
    for (int i = 0; i < 15; ++i) {
        config.tenants.push_back({.id = i == 0 ? QStringLiteral("tenant-b") : QStringLiteral("tenant-%1").arg(i),
                                  .name = QStringLiteral("Altro")});
    }
    config.packages.push_back(
        {.id = QStringLiteral("package-b"), .token = QStringLiteral("token-b"), .tenantId = QStringLiteral("tenant-b")});
    config.operators.push_back({.email = QStringLiteral("b@zembra.test"), .password = QStringLiteral("pw-b"),
                                .tenantId = QStringLiteral("tenant-b")});
    startBackend(config);
    const QString idToken = signInOperator();
    const Json push = {{"kind", "sdp"}, {"payload", {{"sdp", std::string(60 * 1024, 'a')}}}};
    auto fill = [&](const Json& session) {
        Json body = session;
        body.update(push);
        int accepted = 0;
        HttpResult reply;
        do {
            reply = http->post(QStringLiteral("/zembra_signal_push"), body);
            accepted += reply.status == 200 ? 1 : 0;
        } while (reply.status == 200);
        EXPECT_EQ(reply.failureText(), "HTTP 429: too_many_signals");
        return accepted;
    };
    // Sessions of the first tenant, each up to its own bound, until the tenant's share is used.
    std::size_t taken = 0;
    bool tenantFull = false;
    for (int i = 0; i < 40 && !tenantFull; ++i) {
        const EnrolledDevice device = enroll();
        const HttpResult claim = claimOnline(device, idToken);
        const int accepted = fill({{"sessionId", claim.body["sessionId"]}, {"role", "operator"},
                                   {"token", claim.body["operatorToken"]}});
        taken += std::size_t(accepted) * 60 * 1024;
        // A session refused before its own 8 MiB hit the tenant's bound.
        tenantFull = accepted * 60 * 1024 + 60 * 1024 <= 8 * 1024 * 1024;
    }
    ASSERT_TRUE(tenantFull);
    EXPECT_LE(taken, std::size_t(16) * 1024 * 1024);
    EXPECT_GT(taken, std::size_t(15) * 1024 * 1024);

    // The second tenant's first session takes its offer.
    const QString otherToken = signIn(QStringLiteral("b@zembra.test"), QStringLiteral("pw-b"));
    const HttpResult enrolled = http->post(QStringLiteral("/zembra_device_enroll_with_package"),
                                           {{"packageId", "package-b"}, {"packageToken", "token-b"}, {"displayName", "PC"}});
    const EnrolledDevice other{QString::fromStdString(enrolled.body["deviceId"]),
                               QString::fromStdString(enrolled.body["deviceToken"])};
    ASSERT_EQ(heartbeat(other).status, 200);
    const HttpResult claim = http->master(QStringLiteral("zembra_master_claim_device"),
                                          {{"tenantId", "tenant-b"}, {"deviceId", other.id.toStdString()}}, otherToken);
    ASSERT_EQ(claim.body.value("success", false), true) << claim.raw.toStdString();
    Json offer = {{"sessionId", claim.body["sessionId"]}, {"role", "operator"}, {"token", claim.body["operatorToken"]}};
    offer.update(push);
    EXPECT_EQ(http->post(QStringLiteral("/zembra_signal_push"), offer).status, 200);
}

TEST_F(BackendBudgetsTest, OneAddressWithThePackageTokenCannotStarveTheRealReceivers)
{
    const QString enrol = QStringLiteral("/zembra_device_enroll_with_package");
    int taken = 0;
    for (int i = 0; i < 60; ++i) {
        taken += postFrom("127.0.0.2", enrol, enrolmentBody()).status == 200 ? 1 : 0;
    }
    EXPECT_EQ(taken, 20);
    // Twelve receivers rolled out on as many machines all get in.
    for (int i = 0; i < 12; ++i) {
        const std::string address = "127.0.0." + std::to_string(10 + i);
        const HttpResult enrolled = postFrom(address.c_str(), enrol, enrolmentBody());
        EXPECT_EQ(enrolled.status, 200) << address << ' ' << enrolled.raw.toStdString();
    }
}

TEST_F(BackendBudgetsTest, AFullSignInTableStillCountsFailures)
{
    // Failures at ten thousand made-up accounts fill the account table, from many addresses so
    // that none of them is held up itself.
    const int accounts = 10'000;
    for (int i = 0; i < accounts; ++i) {
        const int peer = i / 15;
        const std::string address = "127.0." + std::to_string(20 + peer / 200) + '.' + std::to_string(1 + peer % 200);
        postFrom(address.c_str(), passwordPath,
                 {{"email", "guess" + std::to_string(i) + "@zembra.test"}, {"password", "x"}});
    }
    // Guesses at the real account are still counted, and end in the lock-out.
    bool locked = false;
    for (int i = 0; i < 40 && !locked; ++i) {
        const std::string address = "127.0.3.1" + std::to_string(i % 10);
        locked = postFrom(address.c_str(), passwordPath,
                          {{"email", backend->operatorEmail().toStdString()}, {"password", "wrong"}})
                     .raw.contains("TOO_MANY_ATTEMPTS_TRY_LATER");
    }
    EXPECT_TRUE(locked);
}

}  // namespace
}  // namespace zembra::test
