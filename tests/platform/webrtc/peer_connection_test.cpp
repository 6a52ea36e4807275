/*
 * Drives the platform's peer connection end to end: parsing of session and capture options, offer
 * and answer with rollback and bad input, disposal, and routing through a TURN server with and
 * without TLS. The signalling tests share a fixture holding a pair of peers and a channel made
 * before any negotiation; a test that needs a live session connects the pair itself. The TURN
 * tests start a server process and read the selected candidate pair from the stats to learn which
 * route is in use. Tasks are run to completion, and effects that come later are polled for.
 */
#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_factory.h"
#include "platform/webrtc/rtc_video_renderer.h"
#include "tests/support/run_task.h"
#include "tests/support/test_certificates.h"
#include "tests/support/turn_server_process.h"
#include "tests/support/webrtc_peer_pair.h"
#include "tests/support/webrtc_test_pattern.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace zembra {
namespace {

using test::runTask;
using test::waitUntil;

TEST(RtcConfigurationTest, ReadsTheSessionMaps)
{
    // Covers both forms of urls, a list and a single string, which becomes a list of one.
    const auto configuration = RtcConfiguration::fromJson(nlohmann::ordered_json::parse(R"({
        "iceServers": [
            {"urls": ["stun:stun1.example.org:19302", "stun:stun2.example.org:19302"]},
            {"urls": "turn:turn.example.org:3478?transport=udp", "username": "1700000000:tecnico", "credential": "c2VncmV0bw=="}
        ],
        "iceTransportPolicy": "relay",
        "sdpSemantics": "unified-plan"})"));
    ASSERT_EQ(configuration.iceServers.size(), 2);
    EXPECT_EQ(configuration.iceServers[0].urls.size(), 2);
    EXPECT_TRUE(configuration.iceServers[0].username.isEmpty());
    EXPECT_EQ(configuration.iceServers[1].urls, QStringList{"turn:turn.example.org:3478?transport=udp"});
    EXPECT_EQ(configuration.iceServers[1].username, QStringLiteral("1700000000:tecnico"));
    EXPECT_EQ(configuration.iceServers[1].credential, QStringLiteral("c2VncmV0bw=="));
    EXPECT_EQ(configuration.iceTransportPolicy, RtcIceTransportPolicy::relay);
    // With the policy left out, the result is `all` and not an error.
    EXPECT_EQ(RtcConfiguration::fromJson({{"iceServers", nlohmann::ordered_json::array()}}).iceTransportPolicy,
              RtcIceTransportPolicy::all);
}

TEST(RtcConfigurationTest, RefusesMalformedMaps)
{
    // Each text is valid JSON, so parsing succeeds and the FormatError has to come from fromJson:
    // servers not in an array, urls neither string nor list, urls missing, an unknown policy,
    // plan-b semantics, and a root that is not an object.
    for (const char* text : {R"({"iceServers": {}})", R"({"iceServers": [{"urls": 5}]})", R"({"iceServers": [{}]})",
                             R"({"iceServers": [], "iceTransportPolicy": "none"})",
                             R"({"iceServers": [], "sdpSemantics": "plan-b"})", R"([])"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(RtcConfiguration::fromJson(nlohmann::ordered_json::parse(text)), FormatError);
    }
}

TEST(RtcDisplayCaptureOptionsTest, ReadsDisplayConstraints)
{
    // The settings sit at different depths: the screen id under deviceId.exact, the rate under
    // mandatory, and the cursor directly under video, where "never" turns it off.
    const auto options = RtcDisplayCaptureOptions::fromConstraints(nlohmann::ordered_json::parse(
        R"({"audio": false, "video": {"cursor": "never", "deviceId": {"exact": "1"}, "mandatory": {"frameRate": 30.0}}})"));
    EXPECT_EQ(options.screenId, QStringLiteral("1"));
    EXPECT_FALSE(options.cursor);
    EXPECT_EQ(options.frameRate, 30.0);
    // A plain true for video names no particular screen and leaves the id empty, while false
    // leaves nothing to capture and is refused.
    const auto whole = RtcDisplayCaptureOptions::fromConstraints({{"audio", false}, {"video", true}});
    EXPECT_TRUE(whole.screenId.isEmpty());
    EXPECT_THROW(RtcDisplayCaptureOptions::fromConstraints({{"video", false}}), FormatError);
}

class SignalingTest : public ::testing::Test {
protected:
    // Made before the first offer, so that offer already has a data section to negotiate.
    void SetUp() override { control = peers.offerer.pc->createDataChannel("control", {.protocol = "sctp"}); }

    // The session's channel still carries messages after a signalling detour.
    void expectChannelWorks(const QString& text)
    {
        // The answerer learns of the channel only once the connection is up, so its appearance is
        // awaited first. The callback is then set before the send, so the message cannot arrive
        // unheard.
        ASSERT_TRUE(waitUntil([&] { return peers.answerer.remoteChannel("control") != nullptr; }));
        const auto remote = peers.answerer.remoteChannel("control");
        QString received;
        remote->setCallbacks({.onMessage = [&](const RtcDataChannelMessage& message) { received = message.text(); }});
        control->sendText(text);
        EXPECT_TRUE(waitUntil([&] { return received == text; }));
    }

    test::WebrtcPeerPair peers;
    std::shared_ptr<RtcDataChannel> control;
};

TEST_F(SignalingTest, RollbackFromHaveLocalOfferInALiveSession)
{
    peers.connect();
    ASSERT_TRUE(waitUntil([&] { return control->state() == RtcDataChannelState::open; }));
    auto& pc = *peers.offerer.pc;
    const auto offer = runTask(pc.createOffer({.iceRestart = true}));
    EXPECT_EQ(offer.type, QStringLiteral("offer"));
    // The answerer never gets this offer, so only the offerer has something to roll back.
    runTask(pc.setLocalDescription(offer));
    EXPECT_EQ(pc.signalingState(), RtcSignalingState::haveLocalOffer);
    EXPECT_EQ(pc.localDescription()->type, QStringLiteral("offer"));
    runTask(pc.setLocalDescription({.type = "rollback"}));
    EXPECT_EQ(pc.signalingState(), RtcSignalingState::stable);
    // signalingState() must be stable at once after the rollback, whereas the cached state is
    // given time to follow.
    EXPECT_TRUE(waitUntil([&] { return pc.cachedSignalingState() == RtcSignalingState::stable; }));
    EXPECT_TRUE(peers.offerer.signalingStates.contains(RtcSignalingState::haveLocalOffer));
    expectChannelWorks(QStringLiteral("dopo il rollback"));
    runTask(peers.negotiate({.iceRestart = true}));
    expectChannelWorks(QStringLiteral("dopo la nuova offerta"));
}

TEST_F(SignalingTest, RollbackFromHaveRemoteOfferInALiveSession)
{
    peers.connect();
    ASSERT_TRUE(waitUntil([&] { return control->state() == RtcDataChannelState::open; }));
    // createOffer alone does not change the offerer's signalling state, so only the answerer
    // enters a negotiation here.
    const auto offer = runTask(peers.offerer.pc->createOffer({.iceRestart = true}));
    auto& answerer = *peers.answerer.pc;
    runTask(answerer.setRemoteDescription(offer));
    EXPECT_EQ(answerer.signalingState(), RtcSignalingState::haveRemoteOffer);
    EXPECT_EQ(answerer.remoteDescription()->type, QStringLiteral("offer"));
    runTask(answerer.setLocalDescription({.type = "rollback"}));
    EXPECT_EQ(answerer.signalingState(), RtcSignalingState::stable);
    // The same offer can be applied again because the rollback discarded it. This time it is
    // withdrawn through the remote description, the other of the two ways.
    runTask(answerer.setRemoteDescription(offer));
    runTask(answerer.setRemoteDescription({.type = "rollback"}));
    EXPECT_EQ(answerer.signalingState(), RtcSignalingState::stable);
    expectChannelWorks(QStringLiteral("dopo il rollback"));
}

TEST_F(SignalingTest, BadInputFailsWithPlatformErrors)
{
    auto& pc = *peers.answerer.pc;
    EXPECT_THROW(runTask(pc.setRemoteDescription({.type = "offer", .sdp = "v=0\r\nnonsense"})), PlatformError);
    EXPECT_THROW(runTask(pc.setRemoteDescription({.type = "bogus", .sdp = ""})), PlatformError);
    // An answer without an offer is refused by the stack, not by us.
    const auto offer = runTask(peers.offerer.pc->createOffer());
    // The SDP text is that of a real offer, so it is well formed and the type is what makes it
    // unacceptable.
    EXPECT_THROW(runTask(pc.setRemoteDescription({.type = "answer", .sdp = offer.sdp})), PlatformError);
    // A remote description has to be in place first, or the candidate would be refused for lack of
    // one and not for its garbage text.
    runTask(pc.setRemoteDescription(offer));
    EXPECT_THROW(runTask(pc.addIceCandidate({.candidate = "candidate:garbage", .sdpMid = "0", .sdpMLineIndex = 0})),
                 PlatformError);
    // The end-of-candidates mark is accepted and does nothing.
    runTask(pc.addIceCandidate({.candidate = "", .sdpMid = std::nullopt, .sdpMLineIndex = std::nullopt}));
}

TEST_F(SignalingTest, LocalCandidatesTrickleWithTheirSection)
{
    QList<RtcIceCandidate> candidates;
    peers.offerer.trickle = false;
    auto second = RtcFactory::instance().createPeerConnection(
        {}, {.onIceCandidate = [&](const RtcIceCandidate& candidate) { candidates << candidate; }});
    second->createDataChannel("control");
    // Setting the local description starts gathering. The data channel gives the offer its only
    // section, hence mid "0" and index 0 below.
    runTask(second->setLocalDescription(runTask(second->createOffer())));
    ASSERT_TRUE(waitUntil([&] { return !candidates.isEmpty(); }));
    EXPECT_TRUE(candidates.first().candidate.startsWith(QStringLiteral("candidate:")));
    EXPECT_EQ(candidates.first().sdpMid, QStringLiteral("0"));
    EXPECT_EQ(candidates.first().sdpMLineIndex, 0);
    bool loopback = false;
    EXPECT_TRUE(waitUntil([&] {
        for (const auto& candidate : candidates) {
            // The spaces make the text match a whole address field of the candidate line. The list
            // grows between polls, so each poll scans it from the start.
            loopback = loopback || candidate.candidate.contains(QStringLiteral(" 127.0.0.1 "));
        }
        return loopback;
    }));
}

TEST_F(SignalingTest, DisposeEndsPendingWorkAndRefusesMore)
{
    auto& pc = *peers.offerer.pc;
    pc.dispose();
    // The second call checks that disposing twice raises no error.
    pc.dispose();
    EXPECT_TRUE(pc.disposed());
    EXPECT_EQ(pc.signalingState(), std::nullopt);
    EXPECT_THROW(runTask(pc.createOffer()), StateError);
    EXPECT_THROW(pc.createDataChannel("late"), StateError);
}

class TurnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here also keeps the test body from running, so the tests can count on a started
        // server and a filled `server`.
        if (!turn.start()) {
            GTEST_SKIP() << turn.error().toStdString();
        }
        server = turn.iceServer();
    }

    RtcConfiguration relay() const
    {
        // With this policy only relay candidates may be used, so a connection proves that the TURN
        // server carried it.
        return {.iceServers = {server}, .iceTransportPolicy = RtcIceTransportPolicy::relay};
    }

    RtcConfiguration all() const { return {.iceServers = {server}, .iceTransportPolicy = RtcIceTransportPolicy::all}; }

    // Polls the offerer's selected pair until its local candidate has `type`.
    bool routeBecomes(test::WebrtcPeerPair& peers, const QString& type, std::chrono::milliseconds limit = 15s)
    {
        return waitUntil(
            [&] {
                // Kept in the fixture so that the last pair seen is still there for the checks and
                // failure messages after the wait, even when it timed out.
                selected = test::webrtcSelectedPair(runTask(peers.offerer.pc->getStats()));
                if (selected.localType == type) {
                    return true;
                }
                test::spin(200ms);
                return false;
            },
            limit);
    }

    test::TurnServerProcess turn;
    RtcIceServer server;
    test::WebrtcSelectedPair selected;
};

TEST_F(TurnTest, RelayOnlyConnectsThroughTheTurnServer)
{
    test::WebrtcPeerPair peers(relay());
    auto channel = peers.offerer.pc->createDataChannel("control", {.protocol = "sctp"});
    peers.connect();
    ASSERT_TRUE(routeBecomes(peers, "relay"));
    EXPECT_EQ(selected.remoteType, QStringLiteral("relay"));
    ASSERT_TRUE(waitUntil([&] { return !peers.answerer.remoteChannels.isEmpty(); }));
    QString received;
    peers.answerer.remoteChannels.first()->setCallbacks(
        {.onMessage = [&](const RtcDataChannelMessage& message) { received = message.text(); }});
    ASSERT_TRUE(waitUntil([&] { return channel->state() == RtcDataChannelState::open; }));
    channel->sendText(QStringLiteral("via TURN"));
    EXPECT_TRUE(waitUntil([&] { return received == QStringLiteral("via TURN"); }));
}

// Left to itself the stack keeps the old generation's host pair after this switch (it outranks the relay
// pairs and gets them pruned); the layer's ICE controller must move the media.
TEST_F(TurnTest, LiveSwitchOfThePolicyMovesMediaOntoTheChosenRoute)
{
    test::WebrtcPeerPair peers(all());
    test::WebrtcTestPattern pattern(QSize(320, 180), 30);
    peers.offerer.pc->addTrack(pattern.track(), {"desktop"});
    peers.connect();
    ASSERT_TRUE(routeBecomes(peers, "host"));
    ASSERT_TRUE(waitUntil([&] { return !peers.answerer.tracks.isEmpty(); }));
    RtcVideoRenderer renderer;
    renderer.setSource(peers.answerer.tracks.first().track);
    // Frames must already flow before the switch, or the later counts could not tell a moved
    // stream from one just starting.
    ASSERT_TRUE(waitUntil([&] { return renderer.framesRendered() > 5; }));

    // Both ends take the new policy before the restart, because it governs the candidates of the
    // next gathering, which the ICE restart brings about.
    for (auto* side : {&peers.offerer, &peers.answerer}) {
        side->pc->setConfiguration(relay());
    }
    peers.offerer.pc->restartIce();
    runTask(peers.negotiate({.iceRestart = true}));
    ASSERT_TRUE(routeBecomes(peers, "relay")) << selected.localType.toStdString();
    // Taken only once the relay is selected, so frames rendered before that do not count towards
    // the further ones awaited.
    quint64 frames = renderer.framesRendered();
    EXPECT_TRUE(waitUntil([&] { return renderer.framesRendered() > frames + 10; }));

    for (auto* side : {&peers.offerer, &peers.answerer}) {
        side->pc->setConfiguration(all());
    }
    peers.offerer.pc->restartIce();
    runTask(peers.negotiate({.iceRestart = true}));
    ASSERT_TRUE(routeBecomes(peers, "host")) << selected.localType.toStdString();
    frames = renderer.framesRendered();
    EXPECT_TRUE(waitUntil([&] { return renderer.framesRendered() > frames + 10; }));
}

// TURN over TLS (turns:): the server's certificate is checked against the configured authorities
// or the system's store, and its name against the URL's host.
TEST(TurnTlsTest, TheRelayIsUsedOnlyWithATrustedValidCertificate)
{
    QTemporaryDir folder;
    test::TestCertificates certificates(folder.path());
    const test::CertificateFiles authority = certificates.authority(QStringLiteral("Zembra Test CA"));
    QFile authorityFile(authority.certificate);
    ASSERT_TRUE(authorityFile.open(QIODevice::ReadOnly));
    const QByteArray authorityPem = authorityFile.readAll();
    const test::CertificateFiles other = certificates.authority(QStringLiteral("Other CA"));
    struct Case {
        const char* name;
        test::CertificateFiles certificate;
        // Null stands for the system's store, which does not know the authorities made here.
        std::optional<QByteArray> authorities;
        bool connects;
    };
    // Apart from the first, each row spoils one thing: the authority is not configured, the signer
    // is a different one, the validity ran from 48 to 24 hours ago, or the name differs from the
    // URL's host, 127.0.0.1.
    const std::vector<Case> cases = {
        {"signed by the configured authority", certificates.server(authority, "good", {"127.0.0.1"}), authorityPem, true},
        {"unknown to the system's store", certificates.server(authority, "private", {"127.0.0.1"}), std::nullopt, false},
        {"another authority", certificates.server(other, "stranger", {"127.0.0.1"}), authorityPem, false},
        {"expired", certificates.server(authority, "expired", {"127.0.0.1"}, -48h, -24h), authorityPem, false},
        {"another name", certificates.server(authority, "elsewhere", {"turn.example.org"}), authorityPem, false},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        test::TurnServerProcess turn;
        if (!turn.start({.tlsCertificate = entry.certificate.certificate, .tlsKey = entry.certificate.key})) {
            GTEST_SKIP() << turn.error().toStdString();
        }
        RtcIceServer server = turn.iceServer();
        // Replaces the server's own URLs, so no plain TURN route is left that could connect
        // without the certificate check.
        server.urls = {QStringLiteral("turns:127.0.0.1:%1?transport=tcp").arg(turn.tlsPort())};
        RtcFactory::setTlsAuthorities(entry.authorities);
        bool connected = true;
        {
            // Relay only: over host candidates two local peers could connect whatever the
            // certificate.
            test::WebrtcPeerPair peers(
                RtcConfiguration{.iceServers = {server}, .iceTransportPolicy = RtcIceTransportPolicy::relay});
            auto channel = peers.offerer.pc->createDataChannel("control", {.protocol = "sctp"});
            try {
                // A refused certificate shows as a connection that never comes up, so the failing
                // rows wait out their 8 s. An exception other than the timeout is not caught and
                // fails the test.
                peers.connect(entry.connects ? 20s : 8s);
            } catch (const TimeoutError&) {
                connected = false;
            }
            if (connected) {
                const auto selected = test::webrtcSelectedPair(runTask(peers.offerer.pc->getStats()));
                EXPECT_EQ(selected.localType, QStringLiteral("relay"));
            }
        }
        // Back to the system's store once the peers' scope has closed, so that neither the next
        // row nor a later test inherits these authorities.
        RtcFactory::setTlsAuthorities(std::nullopt);
        EXPECT_EQ(connected, entry.connects);
    }
}

}  // namespace
}  // namespace zembra
