#include "backend/client_address.h"
#include "tests/backend/backend_fixture.h"

#include <gtest/gtest.h>

namespace zembra::test {
namespace {

using backend::ClientAddress;
using backend::HttpRequest;

TEST(ClientAddressTest, ForwardedLastHopOnlyFromATrustedProxy)
{
    const ClientAddress resolver({QHostAddress(QStringLiteral("127.0.0.2"))});
    struct Case {
        const char* name;
        const char* peer;
        QList<QPair<QByteArray, QByteArray>> headers;
        const char* client;
    };
    const std::vector<Case> cases = {
        {"no header from the proxy", "127.0.0.2", {}, "127.0.0.2"},
        {"header from another peer", "127.0.0.3", {{"X-Forwarded-For", "203.0.113.7"}}, "127.0.0.3"},
        {"Forwarded from another peer", "127.0.0.3", {{"Forwarded", "for=203.0.113.7"}}, "127.0.0.3"},
        {"one hop", "127.0.0.2", {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
        {"hops the client wrote before", "127.0.0.2", {{"x-forwarded-for", "198.51.100.1, 203.0.113.7"}}, "203.0.113.7"},
        {"two header lines", "127.0.0.2",
         {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
        {"with a port", "127.0.0.2", {{"X-Forwarded-For", "203.0.113.7:4711"}}, "203.0.113.7"},
        {"IPv6 in brackets", "127.0.0.2", {{"X-Forwarded-For", "[2001:db8::1]:4711"}}, "2001:db8::1"},
        {"IPv6 bare", "127.0.0.2", {{"X-Forwarded-For", "2001:db8::1"}}, "2001:db8::1"},
        {"mapped IPv4", "::ffff:127.0.0.2", {{"X-Forwarded-For", "::ffff:203.0.113.7"}}, "203.0.113.7"},
        {"not an address", "127.0.0.2", {{"X-Forwarded-For", "203.0.113.7, unknown"}}, "127.0.0.2"},
        {"Forwarded", "127.0.0.2", {{"Forwarded", "for=192.0.2.60;proto=https;by=203.0.113.43"}}, "192.0.2.60"},
        {"Forwarded, last element quoted IPv6", "127.0.0.2",
         {{"Forwarded", R"(for=192.0.2.1, For="[2001:db8:cafe::17]:4711")"}}, "2001:db8:cafe::17"},
        {"Forwarded, obfuscated", "127.0.0.2", {{"Forwarded", "for=_hidden"}}, "127.0.0.2"},
        {"Forwarded without for", "127.0.0.2", {{"Forwarded", "proto=https"}}, "127.0.0.2"},
        {"X-Forwarded-For before Forwarded", "127.0.0.2",
         {{"Forwarded", "for=192.0.2.60"}, {"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
    };
    for (const Case& entry : cases) {
        HttpRequest request;
        request.peer = QHostAddress(QString::fromLatin1(entry.peer));
        request.headers = entry.headers;
        EXPECT_EQ(resolver.of(request).toString(), QString::fromLatin1(entry.client)) << entry.name;
    }
}

class BackendClientAddressTest : public BackendFixture {
public:
    // 127.0.0.2 is the proxy; 127.0.0.3 a client that reaches the backend without it.
    void SetUp() override
    {
        BackendConfig config = BackendConfig::standard();
        config.packages.push_back({.id = QStringLiteral("package-two"), .token = QStringLiteral("token-two"),
                                   .tenantId = config.tenants[0].id});
        config.arguments = {QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.2"),
                            QStringLiteral("--max-peer-connections"), QStringLiteral("2")};
        startBackend(config);
    }

    // Enrolments `from` a peer with `headers` until one is refused; how many were taken.
    int enrolmentsTaken(const char* from, const QByteArray& headers, const Json& body, int attempts = 25)
    {
        const QString enrol = QStringLiteral("/zembra_device_enroll_with_package");
        for (int i = 0; i < attempts; ++i) {
            const HttpResult reply = postFrom(from, enrol, body, headers);
            if (reply.status != 200) {
                EXPECT_EQ(reply.failureText(), "HTTP 429: too_many_enrolments");
                return i;
            }
        }
        return attempts;
    }

    Json secondPackage() const
    {
        return {{"packageId", "package-two"}, {"packageToken", "token-two"}, {"displayName", "PC"}};
    }

    // Wrong passwords at made-up accounts until the address is held up; whether it was.
    bool guessUntilHeld(const char* from, const QByteArray& headers, const std::string& prefix)
    {
        for (int i = 0; i < 40; ++i) {
            const Json guess = {{"email", prefix + std::to_string(i) + "@zembra.test"}, {"password", "x"}};
            if (postFrom(from, passwordPath, guess, headers).raw.contains("TOO_MANY_ATTEMPTS_TRY_LATER")) {
                return true;
            }
        }
        return false;
    }

    int signInStatus(const char* from, const QByteArray& headers)
    {
        const Json right = {{"email", backend->operatorEmail().toStdString()},
                            {"password", backend->operatorPassword().toStdString()}};
        return postFrom(from, passwordPath, right, headers).status;
    }
};

TEST_F(BackendClientAddressTest, AForgedHeaderFromAnotherPeerMovesNoAllowanceOfTheNamedClient)
{
    // A client naming a victim in the header spends its own allowance, whatever it names.
    EXPECT_EQ(enrolmentsTaken("127.0.0.3", "X-Forwarded-For: 10.1.1.1\r\n", enrolmentBody()), 20);
    EXPECT_EQ(enrolmentsTaken("127.0.0.3", "X-Forwarded-For: 10.1.1.2\r\nForwarded: for=10.1.1.3\r\n",
                              enrolmentBody(), 1),
              0);
    EXPECT_TRUE(guessUntilHeld("127.0.0.3", "X-Forwarded-For: 10.1.1.1\r\n", "forger"));
    EXPECT_EQ(signInStatus("127.0.0.3", "X-Forwarded-For: 10.9.9.9\r\n"), 400);
    // The victim, through the proxy, has all of its own.
    EXPECT_EQ(signInStatus("127.0.0.2", "X-Forwarded-For: 10.1.1.1\r\n"), 200);
    EXPECT_EQ(enrolmentsTaken("127.0.0.2", "X-Forwarded-For: 10.1.1.1\r\n", secondPackage()), 20);
}

TEST_F(BackendClientAddressTest, ThroughTheProxyEachClientCountsOnItsOwn)
{
    // Hops a client wrote itself before the proxy's do not count: this is 10.3.3.3 each time.
    EXPECT_EQ(enrolmentsTaken("127.0.0.2", "X-Forwarded-For: 10.2.2.2, 10.3.3.3\r\n", enrolmentBody()), 20);
    EXPECT_EQ(enrolmentsTaken("127.0.0.2", "X-Forwarded-For: 10.3.3.3\r\n", secondPackage(), 1), 0);
    EXPECT_EQ(enrolmentsTaken("127.0.0.2", "X-Forwarded-For: 10.2.2.2\r\n", secondPackage(), 1), 1);
    EXPECT_EQ(enrolmentsTaken("127.0.0.2", "Forwarded: for=\"[2001:db8::5]:4711\"\r\n", secondPackage(), 1), 1);

    EXPECT_TRUE(guessUntilHeld("127.0.0.2", "X-Forwarded-For: 10.5.5.5\r\n", "guess"));
    EXPECT_EQ(signInStatus("127.0.0.2", "X-Forwarded-For: 10.5.5.5\r\n"), 400);
    EXPECT_EQ(signInStatus("127.0.0.2", "X-Forwarded-For: 10.6.6.6\r\n"), 200);
    EXPECT_EQ(signInStatus("127.0.0.2", {}), 200);
    EXPECT_EQ(signInStatus("127.0.0.3", {}), 200);
}

TEST_F(BackendClientAddressTest, TheProxyIsHeldOnlyToTheOverallConnectionCap)
{
    // The proxy carries many clients' connections; any other peer keeps its cap of two.
    std::vector<std::unique_ptr<RawHttpConnection>> held;
    for (const char* peer : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
        held.push_back(std::make_unique<RawHttpConnection>(backend->port(), QHostAddress(QString::fromLatin1(peer))));
        ASSERT_TRUE(held.back()->isOpen());
    }
    for (auto& connection : held) {
        ASSERT_TRUE(connection->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(connection->waitForStatus(), 200);
    }
    RawHttpConnection third(backend->port(), QHostAddress(QStringLiteral("127.0.0.3")));
    EXPECT_EQ(third.waitForStatus(), 503);
}

}  // namespace
}  // namespace zembra::test
