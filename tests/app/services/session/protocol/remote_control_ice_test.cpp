#include "app/services/session/protocol/remote_control_ice.h"
#include "platform/errors/errors.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace zembra {
namespace {

const Json kTurnA = {{"urls", {"turn:turn.example.org:3478?transport=udp"}}, {"username", "u1"}, {"credential", "c1"}};
const Json kTurnB = {{"urls", "turns:turn.example.org:5349"}, {"username", "u2"}, {"credential", "c2"}};

// The build's STUN entry (none in local builds) followed by `rest`.
Json withStun(std::vector<Json> rest)
{
    Json servers = Json::array();
    Json urls = Json::array();
    for (const QString& url : configuredStunUrls()) {
        urls.push_back(url.toStdString());
    }
    if (!urls.empty()) {
        servers.push_back(Json{{"urls", urls}});
    }
    for (Json& server : rest) {
        servers.push_back(std::move(server));
    }
    return servers;
}

TEST(IceConfiguration, ServersAndPolicyPerMode)
{
    struct Case {
        IceTransportMode mode;
        std::vector<Json> turn;
        Json servers;
        const char* policy;
    };
    const Case cases[] = {
        {IceTransportMode::automatic, {}, withStun({}), "all"},
        {IceTransportMode::automatic, {kTurnA, kTurnB}, withStun({kTurnA, kTurnB}), "all"},
        {IceTransportMode::stun, {kTurnA, kTurnB}, withStun({}), "all"},
        {IceTransportMode::stun, {}, withStun({}), "all"},
        {IceTransportMode::turn, {kTurnB, kTurnA}, Json::array({kTurnB, kTurnA}), "relay"},
    };
    for (const Case& c : cases) {
        const Json config = iceConfigurationForMode(c.mode, c.turn);
        EXPECT_EQ(config, (Json{{"iceServers", c.servers}, {"iceTransportPolicy", c.policy},
                                {"sdpSemantics", "unified-plan"}}))
            << name(c.mode).toStdString() << " " << c.turn.size();
        // Key order is part of the form handed to the WebRTC layer.
        EXPECT_EQ(config.begin().key(), "iceServers");
    }
    for (const char* url : kPublicStunUrls) {
        EXPECT_TRUE(QString::fromLatin1(url).startsWith(QStringLiteral("stun:")));
        EXPECT_TRUE(QString::fromLatin1(url).endsWith(QStringLiteral(":19302")));
    }
}

TEST(IceConfiguration, TurnWithoutServersFails)
{
    try {
        iceConfigurationForMode(IceTransportMode::turn, {});
        FAIL() << "expected a failure";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("TURN non è configurato per questa build."));
        EXPECT_EQ(error.text(), QStringLiteral("Bad state: TURN non è configurato per questa build."));
    }
}

Json pair(const char* id, Json values)
{
    Json report = {{"id", id}, {"type", "candidate-pair"}, {"timestamp", 1.0}};
    report.update(values);
    return report;
}

Json candidate(const char* id, const char* type, const char* candidateType)
{
    return Json{{"id", id}, {"type", type}, {"timestamp", 1.0}, {"candidateType", candidateType}};
}

TEST(IceRoute, InferredFromTheSelectedPair)
{
    const std::vector<Json> hostCandidates = {candidate("L-host", "local-candidate", "host"),
                                              candidate("R-host", "remote-candidate", "host"),
                                              candidate("L-relay", "local-candidate", "relay"),
                                              candidate("R-srflx", "remote-candidate", "srflx"),
                                              candidate("R-prflx", "remote-candidate", "prflx")};
    auto with = [&](std::vector<Json> reports) {
        std::vector<Json> all = hostCandidates;
        all.insert(all.end(), reports.begin(), reports.end());
        return all;
    };
    struct Case {
        const char* what;
        std::vector<Json> reports;
        IceTransportRoute route;
    };
    const Case cases[] = {
        {"no reports", {}, IceTransportRoute::checking},
        {"no pair", hostCandidates, IceTransportRoute::checking},
        {"host with host", with({pair("P", {{"selected", true}, {"localCandidateId", "L-host"}, {"remoteCandidateId", "R-host"}})}),
         IceTransportRoute::direct},
        {"relay wins whatever the remote",
         with({pair("P", {{"selected", true}, {"localCandidateId", "L-relay"}, {"remoteCandidateId", "R-host"}})}),
         IceTransportRoute::turn},
        {"prflx with host", with({pair("P", {{"selected", true}, {"localCandidateId", "L-host"}, {"remoteCandidateId", "R-prflx"}})}),
         IceTransportRoute::stun},
        {"srflx with host", with({pair("P", {{"selected", true}, {"localCandidateId", "L-host"}, {"remoteCandidateId", "R-srflx"}})}),
         IceTransportRoute::stun},
        {"transport names the pair over a pair flagged selected",
         with({pair("A", {{"selected", true}, {"localCandidateId", "L-host"}, {"remoteCandidateId", "R-host"}}),
               pair("B", {{"localCandidateId", "L-relay"}, {"remoteCandidateId", "R-host"}}),
               Json{{"id", "T"}, {"type", "transport"}, {"selectedCandidatePairId", "B"}}}),
         IceTransportRoute::turn},
        {"transport naming a missing pair falls back to the flags",
         with({pair("A", {{"selected", true}, {"localCandidateId", "L-host"}, {"remoteCandidateId", "R-host"}}),
               Json{{"id", "T"}, {"type", "transport"}, {"selectedCandidatePairId", "gone"}}}),
         IceTransportRoute::direct},
        {"succeeded and nominated when none is selected",
         with({pair("A", {{"state", "in-progress"}, {"nominated", true}, {"localCandidateId", "L-relay"}}),
               pair("B", {{"state", "succeeded"}, {"nominated", false}, {"localCandidateId", "L-relay"}}),
               pair("C", {{"state", "succeeded"}, {"nominated", true}, {"localCandidateId", "L-host"}, {"remoteCandidateId", "R-srflx"}})}),
         IceTransportRoute::stun},
        {"selected must be the literal true",
         with({pair("A", {{"selected", "true"}, {"localCandidateId", "L-relay"}})}), IceTransportRoute::checking},
        {"missing candidate reports fall back to the pair's own types",
         {pair("P", {{"selected", true}, {"localCandidateId", "nowhere"}, {"localCandidateType", "host"},
                     {"remoteCandidateType", "relay"}})},
         IceTransportRoute::turn},
        {"candidate report without a type falls back too",
         {Json{{"id", "L"}, {"type", "local-candidate"}}, pair("P", {{"selected", true}, {"localCandidateId", "L"}, {"localCandidateType", "host"}})},
         IceTransportRoute::direct},
        {"no candidate type known", with({pair("P", {{"selected", true}})}), IceTransportRoute::checking},
        {"unknown candidate types", {pair("P", {{"selected", true}, {"localCandidateType", "mystery"}})},
         IceTransportRoute::checking},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(name(inferIceTransportRoute(c.reports)), name(c.route)) << c.what;
    }
}

TEST(IceRoute, FirstMatchingPairKeepsReportOrder)
{
    const Json a = pair("A", {{"nominated", true}});
    const Json b = pair("B", {{"nominated", true}});
    const std::vector<const Json*> pairs{&a, &b};
    EXPECT_EQ(_firstMatchingPair(pairs, [](const Json& p) { return json::flag(p, "nominated"); }), &a);
    EXPECT_EQ(_firstMatchingPair(pairs, [](const Json& p) { return json::flag(p, "selected"); }), nullptr);
}

TEST(IceCandidates, MapsTravelBothWays)
{
    const IceCandidateFields full{.candidate = QStringLiteral("candidate:1 1 udp 2122260223 10.0.0.2 5000 typ host"),
                                  .sdpMid = QStringLiteral("0"),
                                  .sdpMLineIndex = 0};
    const Json map = iceCandidateMap(full);
    EXPECT_EQ(map.dump(),
              R"({"candidate":"candidate:1 1 udp 2122260223 10.0.0.2 5000 typ host","sdpMid":"0","sdpMLineIndex":0})");
    EXPECT_EQ(_candidateFromMap(map), full);
    EXPECT_EQ(iceCandidateMap(IceCandidateFields{}).dump(), R"({"candidate":null,"sdpMid":null,"sdpMLineIndex":null})");
    EXPECT_EQ(_candidateFromMap(Json::object()), IceCandidateFields{});

    for (const Json& bad : {Json{{"candidate", 5}}, Json{{"sdpMid", 0}}, Json{{"sdpMLineIndex", "0"}},
                            Json{{"sdpMLineIndex", 0.5}}, Json{{"sdpMLineIndex", 1e300}},
                            Json{{"sdpMLineIndex", 4294967296LL}}, Json::array()}) {
        EXPECT_THROW(_candidateFromMap(bad), FormatError) << bad.dump();
    }
}

struct RecordingSignaling {
    std::vector<Json> sent;
    bool fail = false;

    QCoro::Task<void> sendCandidate(Json candidate)
    {
        if (fail) {
            throw StateError(QStringLiteral("push refused"));
        }
        sent.push_back(std::move(candidate));
        co_return;
    }
};

TEST(IceCandidates, SendingNeverFailsTowardTheCaller)
{
    RecordingSignaling signaling;
    test::runTask(_sendIceCandidate(signaling, IceCandidateFields{.candidate = QString(), .sdpMid = QStringLiteral("0"),
                                                                  .sdpMLineIndex = 0}));
    ASSERT_EQ(signaling.sent.size(), 1u);
    EXPECT_EQ(signaling.sent[0].dump(), R"({"candidate":"","sdpMid":"0","sdpMLineIndex":0})");

    signaling.fail = true;
    EXPECT_NO_THROW(test::runTask(_sendIceCandidate(signaling, IceCandidateFields{})));
    EXPECT_EQ(signaling.sent.size(), 1u);
}

TEST(VideoSections, CountsVideoMediaLines)
{
    const struct {
        const char* sdp;
        int count;
    } cases[] = {
        {"", 0},
        {"v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n", 1},
        {"m=video 9 X 96\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\nm=video 0 X 97", 2},
        {"m=video\r\n a=m=video 1\r\nm=videox 1\r\n", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_countVideoSections(QString::fromLatin1(c.sdp)), c.count) << c.sdp;
    }
}

TEST(SessionEnumerations, NamesRoundTrip)
{
    for (auto state : {RemoteSessionState::idle, RemoteSessionState::connecting, RemoteSessionState::connected,
                       RemoteSessionState::reconnecting, RemoteSessionState::failed, RemoteSessionState::closed}) {
        EXPECT_EQ(remoteSessionStateFromName(name(state)), state);
    }
    EXPECT_EQ(name(IceTransportMode::automatic), QStringLiteral("automatic"));
    EXPECT_EQ(iceTransportModeFromName(u"turn"), IceTransportMode::turn);
    EXPECT_EQ(iceTransportModeFromName(u"Turn"), std::nullopt);
    EXPECT_EQ(iceTransportRouteFromName(name(IceTransportRoute::direct)), IceTransportRoute::direct);
    EXPECT_EQ(name(IceTransportRoute::checking), QStringLiteral("checking"));
}

TEST(DesktopVideoPresets, FieldsPerMember)
{
    struct Row {
        DesktopVideoQualityPreset preset;
        const char* name;
        const char* label;
        const char* range;
        int minBps, maxBps, fps, maxDimension;
    };
    const Row rows[] = {
        {DesktopVideoQualityPreset::economy, "economy", "Risparmio", "0,5–3 Mbps", 500000, 3000000, 20, 1280},
        {DesktopVideoQualityPreset::balanced, "balanced", "Bilanciata", "1,5–8 Mbps", 1500000, 8000000, 30, 1920},
        {DesktopVideoQualityPreset::high, "high", "Alta", "2,5–24 Mbps", 2500000, 24000000, 30, 3840},
        {DesktopVideoQualityPreset::maximum, "maximum", "Massima", "4–30 Mbps", 4000000, 30000000, 30, 3840},
    };
    ASSERT_EQ(std::size(rows), DesktopVideoQualityPreset::values.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(DesktopVideoQualityPreset(DesktopVideoQualityPreset::values[i]), row.preset);
        EXPECT_EQ(row.preset.name(), QLatin1String(row.name));
        EXPECT_EQ(row.preset.label(), QString::fromUtf8(row.label));
        EXPECT_EQ(row.preset.rangeText(), QString::fromUtf8(row.range));
        EXPECT_EQ(row.preset.minBitrateBps(), row.minBps);
        EXPECT_EQ(row.preset.maxBitrateBps(), row.maxBps);
        EXPECT_EQ(row.preset.fps(), row.fps);
        EXPECT_EQ(row.preset.maxDimension(), row.maxDimension);
        EXPECT_EQ(DesktopVideoQualityPreset::fromName(QString::fromLatin1(row.name)), row.preset);
    }
    EXPECT_EQ(DesktopVideoQualityPreset::fromName(u"Bilanciata"), std::nullopt);
}

TEST(DesktopVideoCodecs, LabelsAndMimeTypes)
{
    EXPECT_EQ(DesktopVideoCodec(DesktopVideoCodec::h264).label(), QStringLiteral("H.264 software"));
    EXPECT_EQ(DesktopVideoCodec(DesktopVideoCodec::h264).mimeType(), QStringLiteral("video/h264"));
    EXPECT_EQ(DesktopVideoCodec(DesktopVideoCodec::vp8).label(), QStringLiteral("VP8"));
    EXPECT_EQ(DesktopVideoCodec(DesktopVideoCodec::vp8).mimeType(), QStringLiteral("video/vp8"));
    EXPECT_EQ(DesktopVideoCodec::fromName(u"vp8"), DesktopVideoCodec::vp8);
    EXPECT_EQ(DesktopVideoCodec::fromName(u"av1"), std::nullopt);
}

}  // namespace
}  // namespace zembra
