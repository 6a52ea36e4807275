#include "platform/errors/errors.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/json/json_read.h"
#include "tests/support/backend_process.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_http_server.h"

#include <gtest/gtest.h>

using zembra::FirebaseAuth;
using zembra::HttpError;
using zembra::Json;
using zembra::test::BackendProcess;
using zembra::test::runTask;
using zembra::test::ScriptedHttpServer;

namespace {

// 3,600,000 ms. The tests expect this token lifetime from the backend, and also when a sign-in
// reply names no lifetime.
constexpr qint64 hourMs = 3600 * 1000;

// One backend serves the suite, while `now` and the FirebaseAuth objects are new for each test, so
// no session passes from one test to the next.
class FirebaseAuthBackend : public ::testing::Test {
protected:
    // release() moves ownership to the raw static pointer, so TearDownTestSuite() has to delete
    // it.
    static void SetUpTestSuite() { backend = BackendProcess::start().release(); }
    static void TearDownTestSuite() { delete backend; }

    std::unique_ptr<FirebaseAuth> makeAuth()
    {
        // The clock callback captures the fixture, so the returned object must not outlive the
        // test. It reads `now` at each call: changing that field moves the time of an object that
        // already exists.
        return std::make_unique<FirebaseAuth>(FirebaseAuth::Options{
            .authBaseUrl = backend->baseUrl() + QStringLiteral("/"),
            .apiKey = QStringLiteral("local-emulator-api-key"),
            .nowMs = [this] { return now; },
        });
    }

    static BackendProcess* backend;
    // Starts at the real time and then stands still until a test moves it, so expiry times can be
    // compared exactly.
    qint64 now = QDateTime::currentMSecsSinceEpoch();
};

BackendProcess* FirebaseAuthBackend::backend = nullptr;

// A well-formed, unsigned JWT with `claims` as its payload.
QString jwt(const Json& claims)
{
    // JWT segments use the URL alphabet of Base64 without the trailing `=` signs.
    const auto part = [](const QByteArray& bytes) {
        return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    // The third segment is plain text and no real signature. decodeClaims() is expected to read
    // such a token, so it decodes without checking who signed it.
    return QString::fromLatin1(part(R"({"alg":"none"})") + '.' + part(zembra::json::toBytes(claims)) + '.' +
                               part("firma"));
}

}  // namespace

TEST_F(FirebaseAuthBackend, SignsInWithPasswordAndReadsTheTokensClaims)
{
    auto auth = makeAuth();
    EXPECT_EQ(auth->currentUser(), std::nullopt);
    // With nobody signed in, asking for a token gives an empty result and not an exception.
    EXPECT_EQ(runTask(auth->idToken()), std::nullopt);

    const zembra::FirebaseUser user =
        runTask(auth->signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
    EXPECT_FALSE(user.uid.isEmpty());
    EXPECT_EQ(user.email, backend->operatorEmail());
    ASSERT_TRUE(auth->currentUser());
    EXPECT_EQ(auth->currentUser()->uid, user.uid);

    const auto result = runTask(auth->idTokenResult());
    ASSERT_TRUE(result);
    EXPECT_EQ(zembra::json::text(result->claims, "user_id"), user.uid);
    EXPECT_EQ(zembra::json::text(result->claims, "zembraTenantId"), backend->tenantId());
    // Exact equality works because the clock has not moved since the sign-in: the expiry is that
    // moment plus the lifetime.
    EXPECT_EQ(result->expirationTimeMs, now + hourMs);
    EXPECT_EQ(FirebaseAuth::decodeClaims(result->token), result->claims);

    auth->signOut();
    EXPECT_EQ(auth->currentUser(), std::nullopt);
    EXPECT_EQ(runTask(auth->idToken()), std::nullopt);
}

TEST_F(FirebaseAuthBackend, RefusedSignInsCarryTheServicesReasonAndSignNobodyIn)
{
    auto auth = makeAuth();
    // The calls are wrapped in functions because a QCoro task starts running as soon as it is
    // created. This way each request begins inside the `try` of the loop below.
    const std::pair<std::function<QCoro::Task<zembra::FirebaseUser>()>, QString> cases[] = {
        {[&] { return auth->signInWithPassword(backend->operatorEmail(), QStringLiteral("sbagliata")); },
         QStringLiteral("INVALID_LOGIN_CREDENTIALS")},
        {[&] { return auth->signInWithCustomToken(QStringLiteral("non-un-token")); }, QStringLiteral("INVALID_CUSTOM_TOKEN")},
    };
    for (const auto& [call, reason] : cases) {
        try {
            runTask(call());
            ADD_FAILURE() << "signed in";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.status(), 400);
            EXPECT_EQ(error.code(), reason);
            EXPECT_FALSE(error.text().contains(backend->operatorPassword()));
        }
        // Checked after each refusal, so a failed attempt cannot leave a partial session for the
        // next case.
        EXPECT_EQ(auth->currentUser(), std::nullopt);
    }
}

TEST_F(FirebaseAuthBackend, RenewsTheTokenShortlyBeforeItExpiresWithOneRefreshForAllCallers)
{
    auto auth = makeAuth();
    runTask(auth->signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
    const auto first = runTask(auth->idTokenResult());

    // Still well inside its lifetime: the same token.
    now += hourMs - 6 * 60 * 1000;
    // 54 of 60 minutes have passed and 6 remain. A refresh would have moved the expiry to now +
    // hourMs, so an equal expiry shows that none took place.
    EXPECT_EQ(runTask(auth->idTokenResult())->expirationTimeMs, first->expirationTimeMs);

    // Within the last minutes: renewed, by one refresh shared by concurrent callers.
    now += 2 * 60 * 1000;
    // Now 4 minutes remain, so renewal has to begin somewhere between 6 and 4 minutes before the
    // end. Both calls are made before either is waited for; otherwise the second would simply find
    // the renewed token.
    auto a = auth->idTokenResult();
    auto b = auth->idTokenResult();
    const auto renewedA = runTask(std::move(a));
    const auto renewedB = runTask(std::move(b));
    ASSERT_TRUE(renewedA && renewedB);
    EXPECT_EQ(renewedA->expirationTimeMs, now + hourMs);
    EXPECT_EQ(renewedA->token, renewedB->token);
    EXPECT_EQ(zembra::json::text(renewedA->claims, "user_id"), auth->currentUser()->uid);

    // The token is fresh, so only the `true` argument can cause this refresh. The extra second
    // makes the new expiry differ from the previous one.
    now += 1000;
    EXPECT_EQ(runTask(auth->idTokenResult(true))->expirationTimeMs, now + hourMs);
}

// A kept session: a later program signs in again from the refresh token alone; the owner of the
// session hears every token it must keep, and that it must forget it.
TEST_F(FirebaseAuthBackend, ResumesASessionFromItsRefreshTokenAndReportsWhatToKeep)
{
    std::vector<std::optional<QString>> kept;
    auto first = std::make_unique<FirebaseAuth>(FirebaseAuth::Options{
        .authBaseUrl = backend->baseUrl(),
        .apiKey = QStringLiteral("k"),
        .onRefreshTokenChanged = [&](const std::optional<QString>& token) { kept.push_back(token); },
    });
    const zembra::FirebaseUser user =
        runTask(first->signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_TRUE(kept[0] && !kept[0]->isEmpty());
    // A refresh that hands back the same token reports nothing new.
    runTask(first->idTokenResult(true));
    EXPECT_EQ(kept.size(), 1u);

    auto later = makeAuth();
    const zembra::FirebaseUser resumed = runTask(later->signInWithRefreshToken(*kept[0]));
    EXPECT_EQ(resumed.uid, user.uid);
    EXPECT_EQ(resumed.email, backend->operatorEmail());
    EXPECT_EQ(zembra::json::text(runTask(later->idTokenResult())->claims, "zembraTenantId"), backend->tenantId());

    first->signOut();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1], std::nullopt);
    first->signOut();
    EXPECT_EQ(kept.size(), 2u) << "nobody was signed in";

    auto refused = makeAuth();
    try {
        runTask(refused->signInWithRefreshToken(QStringLiteral("non-un-token")));
        ADD_FAILURE() << "resumed a session that never was";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.code(), QStringLiteral("INVALID_REFRESH_TOKEN"));
    }
    EXPECT_EQ(refused->currentUser(), std::nullopt);
}

TEST(FirebaseAuthClaims, RejectsWhatIsNoJwtWithoutQuotingIt)
{
    // The valid case comes first: it shows that jwt() builds readable tokens, so the refusals
    // below are due to their content.
    EXPECT_EQ(FirebaseAuth::decodeClaims(jwt(Json{{"sub", "u"}})), (Json{{"sub", "u"}}));
    // A payload nested far past any claim set is refused before it is built.
    const QByteArray deep =
        "{\"sub\":\"u\",\"x\":" + QByteArray("[").repeated(100000) + "\"segreto\"" + QByteArray("]").repeated(100000) + "}";
    const QString deepToken = QStringLiteral("a.") +
                              QString::fromLatin1(deep.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
                              QStringLiteral(".c");
    // In turn: no dots at all, characters outside the Base64 URL alphabet, a payload that is no
    // claim set, four segments instead of three, and the deeply nested payload.
    const QString invalid[] = {QStringLiteral("segreto"), QStringLiteral("a.segreto!!.c"), QStringLiteral("a.W10.c"),
                               QStringLiteral("a.b.c.d"), deepToken};
    for (const QString& token : invalid) {
        try {
            FirebaseAuth::decodeClaims(token);
            // The nested token is hundreds of thousands of characters long, so a failure message
            // shows only its start.
            ADD_FAILURE() << token.left(40).toStdString();
        } catch (const zembra::FormatError& error) {
            // A token is a credential and error texts tend to end up in logs, so neither its raw
            // text nor its decoded payload may appear in them.
            EXPECT_FALSE(error.text().contains(QStringLiteral("segreto")));
        }
    }
}

// The lifetime comes as a text (or a number); one past any token's life is refused, not overflowed.
TEST(FirebaseAuthSignIn, TheReplysLifetimeIsRangeChecked)
{
    // A null `expiresIn` stands for a reply without that field. An empty `expiresAtMs` means the
    // sign-in must be refused.
    struct Case {
        Json expiresIn;
        std::optional<qint64> expiresAtMs;
    };
    // Lifetimes are seconds and the clock stands at 1000 ms, so "3600" gives 3,601,000.
    // "9223372036854775" still fits a qint64 once multiplied by 1000, but adding the clock's 1000
    // goes past the maximum of 9,223,372,036,854,775,807; the next value already overflows in the
    // multiplication. Zero, negative, fractional and non-numeric lifetimes are refused as well.
    const Case cases[] = {
        {"3600", 1000 + hourMs},
        {1800, 1000 + hourMs / 2},
        {nullptr, 1000 + hourMs},
        {"9223372036854775", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"un'ora", std::nullopt},
        {1.5, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expiresIn.dump());
        Json reply{{"idToken", jwt(Json{{"user_id", "u-1"}}).toStdString()}, {"refreshToken", "r-1"}};
        // Leaves the field out altogether instead of sending a JSON null.
        if (!c.expiresIn.is_null()) {
            reply["expiresIn"] = c.expiresIn;
        }
        ScriptedHttpServer server([&](const ScriptedHttpServer::Request&) {
            return ScriptedHttpServer::Response{.body = zembra::json::toBytes(reply)};
        });
        FirebaseAuth auth({.authBaseUrl = server.baseUrl(), .apiKey = QStringLiteral("k"), .nowMs = [] { return qint64(1000); }});
        if (c.expiresAtMs) {
            runTask(auth.signInWithCustomToken(QStringLiteral("custom")));
            EXPECT_EQ(runTask(auth.idTokenResult())->expirationTimeMs, *c.expiresAtMs);
        } else {
            EXPECT_THROW(runTask(auth.signInWithCustomToken(QStringLiteral("custom"))), zembra::StateError);
            // The reply's tokens were readable, yet a bad lifetime must not leave anyone signed
            // in.
            EXPECT_FALSE(auth.currentUser());
        }
    }
}

// Refusals of a refresh: a final one ends the session, a passing one keeps it.
TEST(FirebaseAuthRefresh, SignsOutOnlyWhenTheServiceRefusesTheSessionForGood)
{
    // The flag tells whether the session survives. The second body has extra words after the error
    // code, which must still count as a final refusal; a busy server or an unreadable success
    // reply says nothing about the session.
    const std::pair<ScriptedHttpServer::Response, bool> cases[] = {
        {{.status = 400, .body = R"({"error":{"code":400,"message":"INVALID_REFRESH_TOKEN"}})"}, false},
        {{.status = 400, .body = R"({"error":{"code":400,"message":"TOKEN_EXPIRED : scaduto"}})"}, false},
        {{.status = 503, .body = "occupato"}, true},
        {{.status = 200, .body = "non JSON"}, true},
    };
    for (const auto& [refreshReply, staysSignedIn] : cases) {
        SCOPED_TRACE(refreshReply.body.toStdString());
        const QString idToken = jwt(Json{{"user_id", "u-1"}, {"email", "a@b.it"}});
        ScriptedHttpServer server([&](const ScriptedHttpServer::Request& request) {
            // Only refreshes get the reply under test. Other requests receive a good sign-in
            // reply, so each case starts from a working session.
            if (request.path.startsWith("/securetoken.googleapis.com/v1/token")) {
                return refreshReply;
            }
            return ScriptedHttpServer::Response{
                .body = zembra::json::toBytes(
                    Json{{"idToken", idToken.toStdString()}, {"refreshToken", "r-1"}, {"expiresIn", "3600"}})};
        });
        qint64 now = 0;
        FirebaseAuth auth({.authBaseUrl = server.baseUrl(), .apiKey = QStringLiteral("k"), .nowMs = [&] { return now; }});
        runTask(auth.signInWithCustomToken(QStringLiteral("custom")));
        // The service's host name becomes the first part of the path under the configured base
        // URL.
        EXPECT_EQ(server.requests().back().path,
                  "/identitytoolkit.googleapis.com/v1/accounts:signInWithCustomToken?key=k");
        EXPECT_EQ(server.requests().back().body, R"({"token":"custom","returnSecureToken":true})");
        EXPECT_EQ(auth.currentUser()->uid, QStringLiteral("u-1"));

        // The clock reaches the expiry exactly, so idToken() cannot answer from the held token.
        // The refresh error reaches the caller in every case, whether or not the session is kept.
        now = hourMs;
        EXPECT_THROW(runTask(auth.idToken()), HttpError);
        EXPECT_EQ(server.requests().back().body, R"({"grant_type":"refresh_token","refresh_token":"r-1"})");
        EXPECT_EQ(auth.currentUser().has_value(), staysSignedIn);
    }
}

TEST(FirebaseAuthRefresh, ConcurrentCallersShareOneRefresh)
{
    // The `n` claim has no other use than to make the two tokens differ.
    const QString first = jwt(Json{{"user_id", "u-1"}, {"n", 1}});
    const QString renewed = jwt(Json{{"user_id", "u-1"}, {"n", 2}});
    int refreshes = 0;
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request& request) {
        if (request.path.startsWith("/securetoken.googleapis.com/v1/token")) {
            ++refreshes;
            // The refresh reply spells its fields with underscores, unlike the sign-in reply
            // below, so the two need separate reading.
            return ScriptedHttpServer::Response{.body = zembra::json::toBytes(Json{
                                                    {"id_token", renewed.toStdString()},
                                                    {"refresh_token", "r-2"},
                                                    {"expires_in", "3600"},
                                                })};
        }
        return ScriptedHttpServer::Response{.body = zembra::json::toBytes(
                                                Json{{"idToken", first.toStdString()}, {"refreshToken", "r-1"}})};
    });
    qint64 now = 0;
    FirebaseAuth auth({.authBaseUrl = server.baseUrl(), .apiKey = QStringLiteral("k"), .nowMs = [&] { return now; }});
    runTask(auth.signInWithCustomToken(QStringLiteral("custom")));
    EXPECT_EQ(runTask(auth.idToken()), first);

    // The sign-in reply gave no lifetime, so one hour applies and one minute of it is left, inside
    // the renewal window.
    now = hourMs - 60 * 1000;
    std::vector<QCoro::Task<std::optional<QString>>> callers;
    // All four calls start before the first is waited for, so they overlap with the same refresh.
    for (int i = 0; i < 4; ++i) {
        callers.push_back(auth.idToken());
    }
    for (auto& caller : callers) {
        EXPECT_EQ(runTask(std::move(caller)), renewed);
    }
    EXPECT_EQ(refreshes, 1);
    // The renewed refresh token is the one used next time.
    runTask(auth.idToken(true));
    EXPECT_EQ(server.requests().back().body, R"({"grant_type":"refresh_token","refresh_token":"r-2"})");
}
