// The host's end of a real session: the WebRTC layer on loopback, signalling through the local
// backend, the runner's method channel and injector on an Xvfb of the test's own.

#include "app/services/cloud/zembra_cloud_api.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/services/session/host/remote_control_host.h"
#include "app/services/signaling/cloud_signaling_channel.h"
#include "platform/errors/errors.h"
#include "tests/app/services/cloud/live_session.h"
#include "tests/support/backend_process.h"
#include "tests/support/fake_link_service.h"
#include "tests/support/manual_timers.h"
#include "tests/support/protocol_test_viewer.h"
#include "tests/support/run_task.h"
#include "tests/support/turn_server_process.h"
#include "tests/support/webrtc_test_pattern.h"
#include "tests/support/webrtc_xvfb_display.h"
#include "tests/app/services/session/runner_stand_in.h"

#include <QRegularExpression>
#include <gtest/gtest.h>
#include <map>
#include <numeric>

// Xlib's macros last, after every header they would disturb.
#include "tests/support/x11_input_probe.h"
#include <X11/XKBlib.h>
#include <X11/Xutil.h>

namespace zembra::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

Json iceServerMap(const RtcIceServer& server)
{
    Json urls = Json::array();
    for (const QString& url : server.urls) {
        urls.push_back(url.toStdString());
    }
    return Json{{"urls", urls}, {"username", server.username.toStdString()},
                {"credential", server.credential.toStdString()}};
}

// The address of a candidate line ("candidate:f 1 udp p ADDRESS port typ ..."); empty for none.
QString candidateAddress(const QString& line)
{
    const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return fields.size() > 4 ? fields[4] : QString();
}

// The runner's channel seen through one of the test's own: records each method, answers some
// itself and can hold the answer to "sendRemoteInput" until the test gives it.
class NativeProxy {
public:
    explicit NativeProxy(BinaryMessenger& runner)
    {
        MethodChannel(_messenger, RunnerStandIn::channelName())
            .setMethodCallHandler([this, &runner](const MethodCall& call, MethodChannel::Reply reply) {
                calls << QString::fromStdString(call.method);
                if (call.method == "sendRemoteInput" && holdInput) {
                    held.push_back(reply);
                    return;
                }
                if (const auto own = answers.find(call.method); own != answers.end()) {
                    reply(own->second);
                    return;
                }
                MethodChannel(runner, RunnerStandIn::channelName())
                    .invokeMethod(call.method, call.arguments, [reply](const MethodResult& result) { reply(result); });
            });
    }
    NativeProxy(const NativeProxy&) = delete;
    NativeProxy& operator=(const NativeProxy&) = delete;

    NativeMethodChannel& channel() { return _channel; }
    int count(const QString& method) const { return int(calls.count(method)); }

    QStringList calls;
    std::map<std::string, MethodResult> answers;
    bool holdInput = false;
    std::vector<MethodChannel::Reply> held;

private:
    BinaryMessenger _messenger;
    NativeMethodChannel _channel{_messenger, RunnerStandIn::channelName()};
};

class HostSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const QString& url : configuredStunUrls()) {
            ASSERT_TRUE(url.contains(QStringLiteral("127.0.0.1")))
                << "tests send packets to 127.0.0.1 only: configure with -DZEMBRA_STUN_URLS= (scripts/build does)";
        }
        ASSERT_TRUE(display.start(QSize(kWidth, kHeight))) << display.error().toStdString();
        backend = BackendProcess::start();
        api = std::make_unique<ZembraCloudApi>(ZembraCloudApiOptions{.baseUrl = backend->baseUrl()});
        session = runTask(openLiveSession(*backend));
        deviceSignaling = std::make_unique<CloudSignalingChannel>(CloudSignalingChannel::Options{
            .api = api.get(), .role = QStringLiteral("device"), .sessionId = session.sessionId, .token = session.hostToken});
        operatorSignaling = std::make_unique<CloudSignalingChannel>(CloudSignalingChannel::Options{
            .api = api.get(),
            .role = QStringLiteral("operator"),
            .sessionId = session.sessionId,
            .token = session.operatorToken,
            .peerName = QStringLiteral("Tecnico"),
            .showChatNotification = [](const QString&, const QString&, const QString&, const QString&) {}});
        runner = std::make_unique<RunnerStandIn>(display.name());
        native = std::make_unique<NativeMethodChannel>(runner->messenger(), RunnerStandIn::channelName());
        viewer = std::make_unique<ProtocolTestViewer>(ProtocolTestViewer::Options{.signaling = operatorSignaling.get()});
        ZembraDiagnostics::setSinkForTesting([this](const QByteArray& line) { logLines << QString::fromUtf8(line); });
    }

    void TearDown() override
    {
        if (host) {
            runTask(host->dispose());
        }
        host.reset();
        viewer.reset();
        if (deviceSignaling) {
            runTask(deviceSignaling->dispose());
            runTask(operatorSignaling->dispose());
        }
        runner.reset();
        ZembraDiagnostics::flush();
        ZembraDiagnostics::setSinkForTesting({});
    }

    void makeHost(const std::function<void(RemoteControlHost::Options&)>& adjust = {})
    {
        RemoteControlHost::Options options{
            .automaticMacRemoteInput = true,
            .linkClient = &link,
            .onMacRemoteInputChanged = [this](bool granted) { inputChanges.push_back(granted); },
            .onState = [this](RemoteSessionState state) { states.push_back(state); },
            .onStats = [this](const HostStats& report) { stats.push_back(report); },
            .signaling = deviceSignaling.get(),
            .turnIceServersLoader = [this]() -> QCoro::Task<std::optional<std::vector<Json>>> {
                if (turnLoaderFails) {
                    throw StateError(QStringLiteral("backend unreachable"));
                }
                co_return std::optional<std::vector<Json>>(turnServers);
            },
            .useMacScreenCapture = true,
            .nativeChannel = native.get(),
            .timers = timers.source(),
        };
        if (adjust) {
            adjust(options);
        }
        host = std::make_unique<RemoteControlHost>(std::move(options));
    }

    void connectSession()
    {
        if (!host) {
            makeHost();
        }
        runTask(host->start());
        ASSERT_TRUE(waitUntil([&] { return host->state() == RemoteSessionState::connected && viewer->controlOpen(); }, 30s));
        ASSERT_TRUE(waitUntil([&] { return host->macRemoteInputGranted(); }, 10s));
    }

    // Sends a request and waits for its reply.
    Json request(Json message, const QString& replyType)
    {
        static int counter = 0;
        const QString id = QStringLiteral("req-%1").arg(++counter);
        message["requestId"] = id.toStdString();
        EXPECT_TRUE(viewer->send(message));
        std::optional<Json> reply;
        EXPECT_TRUE(waitUntil([&] { return (reply = viewer->reply(replyType, id)).has_value(); }, 20s))
            << message.dump();
        return reply.value_or(Json::object());
    }

    bool logged(const QString& text) const
    {
        return std::any_of(logLines.begin(), logLines.end(), [&](const QString& line) { return line.contains(text); });
    }

    // Waits until the viewer's statistics name the codec.
    bool codecShown(const char* mime)
    {
        return waitUntil([&] {
            const auto last = viewer->last(QStringLiteral("DesktopVideoStats"));
            return last && (*last)["codec"] == mime;
        }, 20s);
    }

    int countStates(RemoteSessionState state) const { return int(std::count(states.begin(), states.end(), state)); }

    WebrtcXvfbDisplay display;
    std::unique_ptr<BackendProcess> backend;
    std::unique_ptr<ZembraCloudApi> api;
    LiveSession session;
    std::unique_ptr<CloudSignalingChannel> deviceSignaling;
    std::unique_ptr<CloudSignalingChannel> operatorSignaling;
    std::unique_ptr<RunnerStandIn> runner;
    std::unique_ptr<NativeMethodChannel> native;
    // Nothing listens there: the sibling client's helper calls answer that nothing ran.
    ZembraLinkClient link{freeLocalPort()};
    ManualTimers timers;
    std::unique_ptr<ProtocolTestViewer> viewer;
    std::unique_ptr<RemoteControlHost> host;
    std::vector<RemoteSessionState> states;
    std::vector<HostStats> stats;
    std::vector<bool> inputChanges;
    std::vector<Json> turnServers;
    bool turnLoaderFails = false;
    QStringList logLines;
};

TEST_F(HostSessionTest, StartsThroughTheBackendAndSharesTheScreen)
{
    display.fill(QRect(0, 0, kWidth / 2, kHeight), Qt::red);
    display.fill(QRect(kWidth / 2, 0, kWidth / 2, kHeight), Qt::blue);
    viewer->holdAnswers(true);
    makeHost();
    runTask(host->start());
    EXPECT_EQ(states, std::vector<RemoteSessionState>{RemoteSessionState::connecting});

    // The viewer's candidates trickle out before its answer and wait at the host for it.
    ASSERT_TRUE(waitUntil([&] { return host->pendingRemoteCandidateCount() > 0; }, 20s));
    viewer->releaseAnswer();
    ASSERT_TRUE(waitUntil([&] { return host->state() == RemoteSessionState::connected && viewer->controlOpen(); }, 30s));
    EXPECT_TRUE(waitUntil([&] { return viewer->channelLabels().size() == 5; }));
    EXPECT_TRUE(waitUntil([&] { return host->pendingRemoteCandidateCount() == 0; }));
    EXPECT_GT(viewer->remoteCandidates(), 0);

    EXPECT_EQ(viewer->channelLabels(), (QStringList{"frames", "relay_frames", "control", "file_transfer",
                                                    "file_transfer_return"}));
    const std::vector<std::optional<int>> retransmits{0, 2, std::nullopt, std::nullopt, std::nullopt};
    ASSERT_EQ(viewer->channelInits().size(), retransmits.size());
    for (std::size_t i = 0; i < retransmits.size(); ++i) {
        EXPECT_EQ(viewer->channelInits()[i].maxRetransmits, retransmits[i]) << i;
        EXPECT_TRUE(viewer->channelInits()[i].ordered) << i;
        EXPECT_EQ(viewer->channelInits()[i].protocol, QStringLiteral("sctp")) << i;
    }

    // Capabilities go out when "control" opens and again in answer to the fallback announcement;
    // the grant of remote input announces itself too.
    ASSERT_TRUE(waitUntil([&] { return host->macRemoteInputGranted(); }, 10s));
    ASSERT_TRUE(waitUntil([&] {
        const auto last = viewer->last(QStringLiteral("HostCapabilities"));
        return viewer->count(QStringLiteral("HostCapabilities")) >= 2 && last && (*last)["remoteInput"] == true;
    }));
    const Json capabilities = *viewer->last(QStringLiteral("HostCapabilities"));
    EXPECT_EQ(capabilities["macRemoteInput"], true);
    EXPECT_EQ(capabilities["desktopVideoQuality"], false);
    EXPECT_EQ(capabilities["desktopVideoQualityPreset"], "balanced");
    EXPECT_EQ(capabilities["monitors"], Json::array());
    EXPECT_NE(std::find(capabilities["desktopVideoCodecs"].begin(), capabilities["desktopVideoCodecs"].end(), "vp8"),
              capabilities["desktopVideoCodecs"].end());
    EXPECT_EQ(inputChanges, std::vector<bool>{true});

    // The screen track shows what is on the X screen.
    ASSERT_TRUE(waitUntil([&] { return !viewer->renderer().frame().isNull(); }, 20s));
    ASSERT_TRUE(waitUntil([&] {
        const QImage frame = viewer->renderer().frame();
        return webrtcColorNear(frame.pixelColor(frame.width() / 4, frame.height() / 2), Qt::red) &&
               webrtcColorNear(frame.pixelColor(frame.width() * 3 / 4, frame.height() / 2), Qt::blue);
    }, 10s));
    EXPECT_EQ(viewer->renderer().videoWidth(), kWidth);

    // Statistics reach the screen and the viewer, with VP8 preferred on this path.
    ASSERT_TRUE(waitUntil([&] { return viewer->count(QStringLiteral("DesktopVideoStats")) >= 2; }, 10s));
    const Json videoStats = *viewer->last(QStringLiteral("DesktopVideoStats"));
    EXPECT_EQ(videoStats["codec"], "video/vp8");
    EXPECT_EQ(videoStats["quality"], "balanced");
    EXPECT_EQ(host->currentCodec(), DesktopVideoCodec::vp8);

    // Every packet went to 127.0.0.1: the candidates both ends signalled name no other address.
    QStringList lines = viewer->localCandidateLines() + viewer->remoteCandidateLines();
    lines.removeAll(QString());
    ASSERT_FALSE(lines.isEmpty());
    for (const QString& line : lines) {
        EXPECT_EQ(candidateAddress(line), QStringLiteral("127.0.0.1")) << line.toStdString();
    }
    EXPECT_EQ(states, (std::vector<RemoteSessionState>{RemoteSessionState::connecting, RemoteSessionState::connected}));
}

TEST_F(HostSessionTest, BitrateFollowsTheBytesSentOverTime)
{
    display.fill(QRect(0, 0, kWidth, kHeight), Qt::darkGreen);
    connectSession();
    QTimer painter;
    int step = 0;
    // A changing screen keeps the encoder busy, so the rate is well above zero.
    QObject::connect(&painter, &QTimer::timeout, [&] {
        display.fill(QRect((step * 37) % kWidth, (step * 53) % kHeight, 120, 90), QColor::fromHsv((step * 29) % 360, 255, 255));
        ++step;
    });
    painter.start(33);
    ASSERT_TRUE(waitUntil([&] { return stats.size() >= 8; }, 20s));
    const auto sentBytes = [&]() -> std::pair<double, double> {
        QList<RtcStatsReport> reports = runTask(viewer->peer().getStats());
        for (const RtcStatsReport& report : reports) {
            if (report.type == QStringLiteral("inbound-rtp") && report.values.value("kind", "") == "video") {
                return {report.values.value("bytesReceived", 0.0), report.timestamp};
            }
        }
        return {0, 0};
    };
    const auto [bytesBefore, before] = sentBytes();
    const std::size_t first = stats.size();
    spin(4s);
    const auto [bytesAfter, after] = sentBytes();
    const double measuredKbps = (bytesAfter - bytesBefore) * 8 / ((after - before) / 1000.0);
    std::vector<int> reported;
    for (std::size_t i = first; i < stats.size(); ++i) {
        if (stats[i].bitrateKbps) {
            reported.push_back(*stats[i].bitrateKbps);
        }
    }
    ASSERT_GE(reported.size(), 2u);
    const double average = std::accumulate(reported.begin(), reported.end(), 0.0) / double(reported.size());
    EXPECT_GT(measuredKbps, 0);
    // The host's rate comes from its own counters and timestamps; it must match what arrived.
    EXPECT_NEAR(average / measuredKbps, 1.0, 0.35) << average << " vs " << measuredKbps;
    for (std::size_t i = first; i < stats.size(); ++i) {
        if (stats[i].frameRate) {
            EXPECT_LE(*stats[i].frameRate, 40);
        }
    }
}

TEST_F(HostSessionTest, AnswersRequestsAndRefusesWhatThisEditionDoesNot)
{
    connectSession();
    struct Case {
        const char* name;
        Json message;
        const char* replyType;
        Json expected;
    };
    const Case cases[] = {
        {"preset", {{"type", "SetDesktopVideoQuality"}, {"quality", "high"}}, "DesktopVideoQualityResult",
         {{"success", true}, {"quality", "high"}}},
        {"unknown preset", {{"type", "SetDesktopVideoQuality"}, {"quality", "ultra"}}, "DesktopVideoQualityResult",
         {{"success", false}, {"quality", "high"}, {"error", "Profilo video non valido."}}},
        {"monitor of a Mac host", {{"type", "SetMonitor"}, {"index", 0}}, "MonitorChangeResult",
         {{"success", false}, {"monitorIndex", 0}}},
        {"another monitor", {{"type", "SetMonitor"}, {"index", 2}}, "MonitorChangeResult",
         {{"success", false}, {"monitorIndex", 0}}},
        {"unknown ICE mode", {{"type", "SetIceTransportMode"}, {"mode", "carrier-pigeon"}}, "IceTransportModeResult",
         {{"success", false}}},
        {"TURN without servers", {{"type", "SetIceTransportMode"}, {"mode", "turn"}}, "IceTransportModeResult",
         {{"success", false}, {"error", "Il backend non ha restituito server TURN."}}},
        {"unknown codec", {{"type", "SetDesktopVideoCodec"}, {"codec", "av1"}}, "DesktopVideoCodecResult",
         {{"success", false}, {"error", "Codec richiesto non valido."}}},
        {"PowerShell", {{"type", "PowerShellCommand"}, {"command", "Get-Date"}}, "PowerShellResult",
         {{"exitCode", -1}, {"stdout", ""}, {"stderr", "PowerShell remoto non autorizzato dal PC ospitante."},
          {"timedOut", false}}},
        {"elevated launch", {{"type", "LaunchElevatedExecutable"}, {"path", "C:\\app.exe"}}, "ElevatedExecutableResult",
         {{"processId", nullptr}, {"executable", nullptr},
          {"error", "Avvio remoto di applicazioni admin non autorizzato dall’host."}}},
        {"reverse screen", {{"type", "SetReverseScreenActive"}, {"active", true}}, "ReverseScreenModeResult",
         {{"success", false}, {"active", false}}},
        {"reverse input off", {{"type", "SetReverseInputEnabled"}, {"enabled", false}}, "ReverseInputPermissionResult",
         {{"success", true}, {"enabled", false}}},
        {"reverse input on", {{"type", "SetReverseInputEnabled"}, {"enabled", true}}, "ReverseInputPermissionResult",
         {{"success", false}, {"enabled", false}}},
    };
    for (const Case& c : cases) {
        const Json reply = request(c.message, QString::fromLatin1(c.replyType));
        for (const auto& [key, value] : c.expected.items()) {
            EXPECT_EQ(reply.value(key, Json("missing")), value) << c.name << ": " << key << " in " << reply.dump();
        }
    }
    EXPECT_EQ(host->iceMode(), IceTransportMode::automatic);
    // The preset the sender now works with is the one the statistics name.
    ASSERT_TRUE(waitUntil([&] {
        const auto last = viewer->last(QStringLiteral("DesktopVideoStats"));
        return last && (*last)["quality"] == "high" && (*last)["maxDimension"] == 3840;
    }));
    EXPECT_EQ(host->currentPreset(), DesktopVideoQualityPreset::high);
}

TEST_F(HostSessionTest, PowerShellAndElevatedRefusalsAtTheirLimits)
{
    makeHost([](RemoteControlHost::Options& options) {
        options.allowRemotePowerShell = true;
        options.allowElevatedLaunch = true;
    });
    connectSession();
    const QString helperMissing = QStringLiteral(
        "Helper elevato non autenticato o non raggiungibile. Riavvia il QS aggiornato e approva UAC all’avvio.");
    const QString tooLong = QStringLiteral("Comando vuoto o superiore al limite di 32 KB.");
    const std::pair<std::string, QString> commands[] = {
        {std::string(32000, 'a'), helperMissing},
        {std::string(32001, 'a'), tooLong},
        {"   \t ", tooLong},
    };
    for (const auto& [command, reason] : commands) {
        const Json reply = request({{"type", "PowerShellCommand"}, {"command", command}}, QStringLiteral("PowerShellResult"));
        EXPECT_EQ(reply["stderr"], reason.toStdString()) << command.size();
        EXPECT_EQ(reply["exitCode"], -1);
    }

    const QString notLaunched = QStringLiteral("Helper elevato non autenticato o avvio non riuscito.");
    const QString badPath = QStringLiteral("Inserisci il percorso assoluto di un file .exe sul PC remoto.");
    const QString badArgs = QStringLiteral("Numero o dimensione degli argomenti oltre il limite.");
    const auto args = [](int count, std::size_t length = 1) {
        Json list = Json::array();
        for (int i = 0; i < count; ++i) {
            list.push_back(std::string(length, 'x'));
        }
        return list;
    };
    struct Launch {
        const char* path;
        Json args;
        QString error;
    };
    const Launch launches[] = {
        {"C:\\TOOLS\\SETUP.EXE", args(64), notLaunched},
        {"\\\\server\\share\\setup.exe", args(0), notLaunched},
        {"C:\\tools\\setup.exe", args(65), badArgs},
        {"C:\\tools\\setup.exe", args(2, 16001), badArgs},
        {"C:\\tools\\setup.exe", args(2, 16000), notLaunched},
        {"tools\\setup.exe", args(0), badPath},
        {"C:\\tools\\setup.msi", args(0), badPath},
        {"\\\\server\\setup.exe", args(0), badPath},
    };
    for (const Launch& launch : launches) {
        const Json reply = request({{"type", "LaunchElevatedExecutable"}, {"path", launch.path}, {"args", launch.args}},
                                   QStringLiteral("ElevatedExecutableResult"));
        EXPECT_EQ(reply["error"], launch.error.toStdString()) << launch.path << " " << launch.args.size();
        EXPECT_EQ(reply["processId"], nullptr);
    }
}

TEST_F(HostSessionTest, ChangesTheCodecLive)
{
    connectSession();
    ASSERT_TRUE(codecShown("video/vp8"));
    Json reply = request({{"type", "SetDesktopVideoCodec"}, {"codec", "h264"}}, QStringLiteral("DesktopVideoCodecResult"));
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["codec"], "h264");
    EXPECT_TRUE(codecShown("video/h264"));
    EXPECT_EQ(host->currentCodec(), DesktopVideoCodec::h264);

    // A second request while one is pending is refused and leaves the first alone.
    viewer->send({{"type", "SetDesktopVideoCodec"}, {"codec", "vp8"}, {"requestId", "first"}});
    viewer->send({{"type", "SetDesktopVideoCodec"}, {"codec", "h264"}, {"requestId", "second"}});
    ASSERT_TRUE(waitUntil([&] {
        return viewer->reply(QStringLiteral("DesktopVideoCodecResult"), QStringLiteral("first")) &&
               viewer->reply(QStringLiteral("DesktopVideoCodecResult"), QStringLiteral("second"));
    }, 20s));
    const Json second = *viewer->reply(QStringLiteral("DesktopVideoCodecResult"), QStringLiteral("second"));
    EXPECT_EQ(second["success"], false);
    EXPECT_EQ(second["error"], "Un cambio codec è già in corso.");
    EXPECT_EQ((*viewer->reply(QStringLiteral("DesktopVideoCodecResult"), QStringLiteral("first")))["success"], true);
    EXPECT_TRUE(codecShown("video/vp8"));

    // A viewer that never answers: the change times out, the codec in force stays.
    viewer->ignoreOffers(true);
    const int offers = viewer->offersReceived();
    viewer->send({{"type", "SetDesktopVideoCodec"}, {"codec", "h264"}, {"requestId", "unanswered"}});
    ASSERT_TRUE(waitUntil([&] { return viewer->offersReceived() > offers; }, 20s));
    timers.advanceTo(timers.now + RemoteControlHost::kCodecChangeTimeout);
    ASSERT_TRUE(waitUntil([&] {
        return viewer->reply(QStringLiteral("DesktopVideoCodecResult"), QStringLiteral("unanswered")).has_value();
    }));
    const Json timedOut = *viewer->reply(QStringLiteral("DesktopVideoCodecResult"), QStringLiteral("unanswered"));
    EXPECT_EQ(timedOut["success"], false);
    EXPECT_EQ(timedOut["error"], "Codec non confermato entro il tempo previsto.");
    EXPECT_EQ(host->currentCodec(), DesktopVideoCodec::vp8);
    viewer->ignoreOffers(false);
    reply = request({{"type", "SetDesktopVideoCodec"}, {"codec", "h264"}}, QStringLiteral("DesktopVideoCodecResult"));
    EXPECT_EQ(reply["success"], true) << "the rolled-back offer leaves the session able to negotiate";
}

TEST_F(HostSessionTest, ACodecChangeTimingOutAfterItsAnswerKeepsTheNegotiatedCodec)
{
    connectSession();
    ASSERT_TRUE(codecShown("video/vp8"));
    logLines.clear();
    // The time-out fires right after the answer was applied, before the encoder has switched and a
    // statistics pass could confirm the change.
    auto fired = std::make_shared<bool>(false);
    ZembraDiagnostics::setSinkForTesting([this, fired](const QByteArray& line) {
        logLines << QString::fromUtf8(line);
        if (!*fired && line.contains("remote answer applied")) {
            *fired = true;
            timers.advanceTo(timers.now + RemoteControlHost::kCodecChangeTimeout);
        }
    });
    viewer->send({{"type", "SetDesktopVideoCodec"}, {"codec", "h264"}, {"requestId", "late"}});
    ASSERT_TRUE(waitUntil([&] { return *fired; }, 20s));
    ASSERT_TRUE(waitUntil([&] {
        return viewer->reply(QStringLiteral("DesktopVideoCodecResult"), QStringLiteral("late")).has_value();
    }));
    // The negotiated codec is the one in force, the reply says so, and a later negotiation keeps it.
    const Json reply = *viewer->reply(QStringLiteral("DesktopVideoCodecResult"), QStringLiteral("late"));
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["codec"], "h264");
    EXPECT_EQ(host->currentCodec(), DesktopVideoCodec::h264) << "as soon as the reply went out";
    ASSERT_TRUE(codecShown("video/h264"));
    EXPECT_EQ(host->currentCodec(), DesktopVideoCodec::h264);
    const int answers = viewer->answersSent();
    runTask(viewer->restartIce());
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("answer sent")) && viewer->answersSent() == answers; }, 20s));
    spin(3s);
    EXPECT_TRUE(codecShown("video/h264"));
    EXPECT_EQ(host->currentCodec(), DesktopVideoCodec::h264);
}

// Collects X events while the Qt loop runs, so the host can forward what the viewer sends.
std::vector<XEvent> collect(X11InputProbe& probe, std::size_t count, std::vector<int> types)
{
    std::vector<XEvent> events;
    waitUntil([&] {
        for (const XEvent& event : probe.next(count - events.size(), types, 20)) {
            events.push_back(event);
        }
        return events.size() >= count;
    }, 10s);
    return events;
}

TEST_F(HostSessionTest, InputReachesTheRunnersInjector)
{
    X11InputProbe probe(display.name(), kWidth, kHeight);
    ASSERT_TRUE(probe.ready());
    probe.primaryBounds();
    connectSession();

    viewer->send({{"type", "MouseMove"}, {"x", 0.5}, {"y", 0.25}});
    std::vector<XEvent> moved = collect(probe, 1, {MotionNotify});
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].xmotion.x_root, kWidth / 2);
    EXPECT_EQ(moved[0].xmotion.y_root, kHeight / 4);

    // A malformed event posts nothing and the session goes on.
    viewer->send({{"type", "MouseMove"}, {"x", "left"}, {"y", 0.5}});
    viewer->send({{"type", "MouseMove"}, {"x", 0.25}, {"y", 0.75}});
    moved = collect(probe, 1, {MotionNotify});
    ASSERT_EQ(moved.size(), 1u);
    // The injector maps 0..1 onto the first to the last pixel.
    EXPECT_EQ(moved[0].xmotion.x_root, std::lround(0.25 * (kWidth - 1))) << "the next move is the valid one";
    EXPECT_EQ(moved[0].xmotion.y_root, std::lround(0.75 * (kHeight - 1)));

    viewer->send({{"type", "MouseDown"}, {"x", 0.25}, {"y", 0.75}, {"button", 0}});
    viewer->send({{"type", "MouseUp"}, {"x", 0.25}, {"y", 0.75}, {"button", 0}});
    viewer->send({{"type", "MouseWheel"}, {"x", 0.25}, {"y", 0.75}, {"delta_y", 50}});
    std::vector<XEvent> buttons = collect(probe, 4, {ButtonPress, ButtonRelease});
    ASSERT_EQ(buttons.size(), 4u);
    EXPECT_EQ(buttons[0].type, ButtonPress);
    EXPECT_EQ(buttons[0].xbutton.button, unsigned(Button1));
    EXPECT_EQ(buttons[1].type, ButtonRelease);
    EXPECT_EQ(buttons[2].type, ButtonPress);
    EXPECT_EQ(buttons[2].xbutton.button, unsigned(Button5));

    viewer->send({{"type", "KeyDown"}, {"key", "a"}, {"usbHidUsage", 0x70004}});
    viewer->send({{"type", "KeyUp"}, {"key", "a"}, {"usbHidUsage", 0x70004}});
    viewer->send({{"type", "TextInput"}, {"text", "b"}});
    std::vector<XEvent> keys = collect(probe, 4, {KeyPress, KeyRelease});
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].type, KeyPress);
    EXPECT_EQ(XkbKeycodeToKeysym(probe.display(), KeyCode(keys[0].xkey.keycode), 0, 0), KeySym(XK_a));
    EXPECT_EQ(keys[1].type, KeyRelease);
    EXPECT_EQ(probe.keysymOf(keys[2].xkey.keycode), KeySym(XK_b));
    EXPECT_EQ(host->state(), RemoteSessionState::connected);
    EXPECT_TRUE(host->macRemoteInputGranted());
}

// Relay both ways through a coturn of the test's own, cut its traffic, and come back.
TEST_F(HostSessionTest, MovesToTheRelayAndRecoversFromACut)
{
    TurnServerProcess turn;
    ASSERT_TRUE(turn.start()) << turn.error().toStdString();
    turnServers = {iceServerMap(turn.iceServer())};
    connectSession();
    EXPECT_TRUE(waitUntil([&] { return host->route() == IceTransportRoute::direct; }, 10s));

    Json reply = request({{"type", "SetIceTransportMode"}, {"mode", "turn"}}, QStringLiteral("IceTransportModeResult"));
    ASSERT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["error"], nullptr);
    EXPECT_EQ(host->iceMode(), IceTransportMode::turn);
    viewer->peer().setConfiguration({.iceServers = {turn.iceServer()}, .iceTransportPolicy = RtcIceTransportPolicy::relay});
    runTask(viewer->restartIce());
    ASSERT_TRUE(waitUntil([&] { return host->route() == IceTransportRoute::turn; }, 30s)) << name(host->route()).toStdString();

    // The relay stops passing packets: the host waits for the viewer to restore the connection.
    turn.pause(true);
    ASSERT_TRUE(waitUntil([&] { return host->state() == RemoteSessionState::reconnecting; }, 30s));
    const std::size_t reportsAtCut = stats.size();
    spin(3s);
    EXPECT_EQ(stats.size(), reportsAtCut) << "an outage is not sampled as a degraded encoder";
    EXPECT_FALSE(host->macRemoteInputGranted());

    // Past 120 s the session counts as failed; a connection that comes back still brings it back.
    timers.advanceTo(timers.now + PeerConnectionRecovery::kDeadline);
    EXPECT_EQ(host->state(), RemoteSessionState::failed);
    EXPECT_TRUE(logged(QStringLiteral("Recovery timed out after 120s")));
    turn.pause(false);
    runTask(viewer->restartIce());
    ASSERT_TRUE(waitUntil([&] { return host->state() == RemoteSessionState::connected; }, 40s));
    EXPECT_TRUE(waitUntil([&] { return host->macRemoteInputGranted(); }, 10s));
    const std::size_t reportsBack = stats.size();
    EXPECT_TRUE(waitUntil([&] { return stats.size() > reportsBack + 1; }, 10s)) << "statistics resume when connected";

    // Back to "automatic" while the backend cannot be reached: the session keeps its relay.
    turnLoaderFails = true;
    reply = request({{"type", "SetIceTransportMode"}, {"mode", "automatic"}}, QStringLiteral("IceTransportModeResult"));
    ASSERT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(host->turnServers(), turnServers) << "a failed optional reload keeps the servers";
    EXPECT_EQ(host->iceMode(), IceTransportMode::automatic);
    viewer->peer().setConfiguration({.iceServers = {turn.iceServer()}});
    runTask(viewer->restartIce());
    EXPECT_TRUE(waitUntil([&] { return host->route() == IceTransportRoute::direct; }, 30s));

    const auto expected = std::vector<RemoteSessionState>{RemoteSessionState::connecting, RemoteSessionState::connected,
                                                          RemoteSessionState::reconnecting, RemoteSessionState::failed,
                                                          RemoteSessionState::connected};
    EXPECT_EQ(std::vector<RemoteSessionState>(states.begin(), states.begin() + std::min(states.size(), expected.size())),
              expected);
}

TEST_F(HostSessionTest, AFailedDescriptionLeavesCandidatesFlowing)
{
    connectSession();
    // A duplicate answer fails in the stable state; the answer in force still holds.
    runTask(viewer->sendRawDescription(QStringLiteral("answer"), viewer->lastAnswer()));
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("SDP handling failed: ")); }, 20s));
    runTask(operatorSignaling->sendCandidate(
        Json{{"candidate", "candidate:9 1 udp 2122260223 127.0.0.1 9 typ host"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}));
    // The candidate is applied, not parked waiting for a description that already came.
    spin(3s);
    EXPECT_EQ(host->pendingRemoteCandidateCount(), 0u);
    EXPECT_EQ(host->state(), RemoteSessionState::connected);
}

// Candidates that wait for the answer are added one by one: a malformed one costs only itself.
TEST_F(HostSessionTest, AMalformedWaitingCandidateLeavesTheOthersAndTheAnswer)
{
    viewer->holdAnswers(true);
    makeHost();
    runTask(host->start());
    ASSERT_TRUE(waitUntil([&] { return host->pendingRemoteCandidateCount() > 0; }, 20s));
    const std::size_t waiting = host->pendingRemoteCandidateCount();
    runTask(operatorSignaling->sendCandidate(
        Json{{"candidate", "candidate:nonsense"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}));
    ASSERT_TRUE(waitUntil([&] { return host->pendingRemoteCandidateCount() > waiting; }, 20s));
    logLines.clear();
    viewer->releaseAnswer();
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("remote answer applied")); }, 20s));
    EXPECT_TRUE(logged(QStringLiteral("ICE candidate handling failed: ")));
    EXPECT_FALSE(logged(QStringLiteral("SDP handling failed: ")));
    EXPECT_EQ(host->pendingRemoteCandidateCount(), 0u);
    EXPECT_TRUE(waitUntil([&] { return host->state() == RemoteSessionState::connected && viewer->controlOpen(); }, 30s));
}

// Each focus of the receiver's window revokes the grant and asks again.
TEST_F(HostSessionTest, EveryWindowFocusGrantsInputAgain)
{
    NativeProxy proxy(runner->messenger());
    makeHost([&](RemoteControlHost::Options& options) { options.nativeChannel = &proxy.channel(); });
    connectSession();
    ASSERT_EQ(inputChanges, std::vector<bool>{true});
    for (int focus = 1; focus <= 2; ++focus) {
        proxy.calls.clear();
        runTask(host->refreshAutomaticMacRemoteInput());
        EXPECT_EQ(proxy.calls, (QStringList{"disableRemoteInput", "enableAutomaticRemoteInput"})) << focus;
        EXPECT_TRUE(host->macRemoteInputGranted()) << focus;
    }
    EXPECT_EQ(inputChanges, (std::vector<bool>{true, false, true, false, true}));
    EXPECT_TRUE(waitUntil([&] {
        const auto last = viewer->last(QStringLiteral("HostCapabilities"));
        return last && (*last)["remoteInput"] == true;
    }));
    runTask(host->dispose());
    host.reset();
}

// The native program's refusal of an event revokes the grant it was posted under, never a newer one.
TEST_F(HostSessionTest, ARefusedInputRevokesOnlyTheGrantItWasSentUnder)
{
    NativeProxy proxy(runner->messenger());
    makeHost([&](RemoteControlHost::Options& options) { options.nativeChannel = &proxy.channel(); });
    connectSession();
    proxy.holdInput = true;
    viewer->send({{"type", "MouseMove"}, {"x", 0.5}, {"y", 0.5}});
    ASSERT_TRUE(waitUntil([&] { return proxy.held.size() == 1; }, 10s));
    // A focus grants anew while the event's answer is still out.
    runTask(host->refreshAutomaticMacRemoteInput());
    ASSERT_TRUE(host->macRemoteInputGranted());
    proxy.held.front()(MethodResult::success(false));
    proxy.held.clear();
    spin(300ms);
    EXPECT_TRUE(host->macRemoteInputGranted()) << "the refusal belonged to the grant before";
    EXPECT_EQ(proxy.count(QStringLiteral("disableRemoteInput")), 1);

    // Refused under the grant in force: that grant goes.
    viewer->send({{"type", "MouseMove"}, {"x", 0.25}, {"y", 0.5}});
    ASSERT_TRUE(waitUntil([&] { return proxy.held.size() == 1; }, 10s));
    proxy.held.front()(MethodResult::success(false));
    proxy.held.clear();
    EXPECT_TRUE(waitUntil([&] { return !host->macRemoteInputGranted(); }));
    EXPECT_EQ(proxy.count(QStringLiteral("disableRemoteInput")), 2);
    proxy.holdInput = false;
    runTask(host->dispose());
    host.reset();
}

// A revocation the native program does not implement must not stop the teardown half-way.
TEST_F(HostSessionTest, DisposeGoesOnWhenTheRevocationIsNotImplemented)
{
    NativeProxy proxy(runner->messenger());
    proxy.answers.emplace("disableRemoteInput", MethodResult::notImplemented());
    makeHost([&](RemoteControlHost::Options& options) { options.nativeChannel = &proxy.channel(); });
    connectSession();
    runTask(host->dispose());
    EXPECT_EQ(states.back(), RemoteSessionState::closed);
    EXPECT_TRUE(waitUntil([&] { return logged(QStringLiteral("Peer cleanup failed: ")); }));
    EXPECT_TRUE(waitUntil([&] { return !viewer->connected(); }, 20s)) << "the peer connection was closed";
    host.reset();
}

TEST_F(HostSessionTest, DisposeClosesOnceAndTheViewerSeesIt)
{
    connectSession();
    runTask(host->dispose());
    runTask(host->dispose());
    EXPECT_EQ(countStates(RemoteSessionState::closed), 1);
    EXPECT_EQ(states.back(), RemoteSessionState::closed);
    EXPECT_FALSE(host->macRemoteInputGranted());
    // The peer connection was closed, so the viewer does not stay connected to a host that is gone.
    EXPECT_TRUE(waitUntil([&] { return !viewer->connected(); }, 20s));
    spin(500ms);
    EXPECT_EQ(countStates(RemoteSessionState::closed), 1) << "reports after disposal are ignored";
}

TEST_F(HostSessionTest, ScreenAccessRefusedFailsTheStart)
{
    runner.reset();
    // A program that refuses screen recording.
    BinaryMessenger messenger;
    MethodChannel channel(messenger, RunnerStandIn::channelName());
    channel.setMethodCallHandler([](const MethodCall& call, MethodChannel::Reply respond) {
        respond(call.method == "requestScreenCapture" ? MethodResult::success(false) : MethodResult::notImplemented());
    });
    NativeMethodChannel refusing(messenger, RunnerStandIn::channelName());
    makeHost([&](RemoteControlHost::Options& options) { options.nativeChannel = &refusing; });
    try {
        runTask(host->start());
        FAIL() << "the start must fail";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Consenti Registrazione schermo per Zembra nelle Impostazioni di "
                                                  "Sistema, poi riconnetti il tecnico."));
    }
    runTask(host->dispose());
    EXPECT_EQ(states, (std::vector<RemoteSessionState>{RemoteSessionState::connecting, RemoteSessionState::closed}));
    host.reset();
}

// The path without the native program's capture: the link service's JPEG frames on "frames" or
// "relay_frames", input as link-service events. The link service is a stand-in on loopback.
class LinkHostSessionTest : public HostSessionTest {
protected:
    void SetUp() override
    {
        HostSessionTest::SetUp();
        ASSERT_TRUE(service.listen());
        linkClient = std::make_unique<ZembraLinkClient>(service.port());
        service.setResponder([this](FakeLinkService& link, const Json& request) {
            const std::string command = request.value("command", "");
            if (command == "Ping") {
                link.reply(QStringLiteral("Pong"), {{"version", "1.0"}});
            } else if (command == "ListMonitors") {
                link.reply(QStringLiteral("Ok"), {{"monitors", Json::array({{{"index", 0}, {"name", "Principale"},
                                                                             {"width", 1280}, {"height", 720}}})}});
            } else if (command == "GetFrameChunksEx") {
                ++frameRequests;
                link.reply(QStringLiteral("FrameChunks"), {{"frame_id", frameId.toStdString()}, {"width", 1280},
                                                           {"height", 720}, {"chunks", Json::array({"QUJD", "REVG"})}});
            } else {
                link.reply(QStringLiteral("Ok"));
            }
        });
    }

    void TearDown() override
    {
        HostSessionTest::TearDown();
        linkClient.reset();
    }

    void makeLinkHost()
    {
        makeHost([this](RemoteControlHost::Options& options) {
            options.linkClient = linkClient.get();
            options.useMacScreenCapture = false;
            options.automaticMacRemoteInput = false;
        });
    }

    // Every frame piece the viewer gets on `label`, in order.
    void record(const QString& label, std::vector<JpegFrameChunk>& into)
    {
        viewer->channel(label)->setCallbacks({.onMessage = [&into](const RtcDataChannelMessage& message) {
            into.push_back(readJpegFrameChunk(json::parse(message.data)));
        }});
    }

    // The events of the link service's "SendInput" requests from `from` on.
    std::vector<Json> inputsSince(std::size_t from) const
    {
        std::vector<Json> events;
        for (std::size_t i = from; i < service.requests().size(); ++i) {
            if (service.requests()[i].value("command", "") == "SendInput") {
                events.push_back(service.requests()[i]["payload"]["event"]);
            }
        }
        return events;
    }

    bool requested(const char* command) const
    {
        return std::any_of(service.requests().begin(), service.requests().end(),
                           [&](const Json& request) { return request.value("command", "") == command; });
    }

    FakeLinkService service;
    std::unique_ptr<ZembraLinkClient> linkClient;
    QString frameId = QStringLiteral("f1");
    int frameRequests = 0;
};

TEST_F(LinkHostSessionTest, SendsEachLinkFrameOnceOnItsRouteAndForwardsOnlyLinkInput)
{
    TurnServerProcess turn;
    ASSERT_TRUE(turn.start()) << turn.error().toStdString();
    turnServers = {iceServerMap(turn.iceServer())};
    makeLinkHost();
    runTask(host->start());
    ASSERT_TRUE(waitUntil([&] { return host->state() == RemoteSessionState::connected && viewer->controlOpen(); }, 30s));
    ASSERT_TRUE(waitUntil([&] { return viewer->channel("frames") && viewer->channel("relay_frames"); }));
    std::vector<JpegFrameChunk> frames;
    std::vector<JpegFrameChunk> relayFrames;
    record(QStringLiteral("frames"), frames);
    record(QStringLiteral("relay_frames"), relayFrames);
    ASSERT_TRUE(waitUntil([&] {
        const auto last = viewer->last(QStringLiteral("HostCapabilities"));
        return last && (*last)["monitors"].size() == 1 && (*last)["desktopVideoQuality"] == true;
    }));

    // The link service hands out the same frame again and again: it goes out once.
    ASSERT_TRUE(waitUntil([&] { return frames.size() == 2; }, 10s));
    const int asked = frameRequests;
    ASSERT_TRUE(waitUntil([&] { return frameRequests >= asked + 3; }, 10s));
    EXPECT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (JpegFrameChunk{.frameId = "f1", .index = 0, .count = 2, .width = 1280, .height = 720,
                                         .data = "QUJD"}));
    EXPECT_EQ(frames[1].data, "REVG");
    frameId = QStringLiteral("f2");
    ASSERT_TRUE(waitUntil([&] { return frames.size() == 4; }, 10s));
    EXPECT_EQ(frames[2].frameId, "f2");
    ASSERT_TRUE(waitUntil([&] { return !stats.empty() && stats.back().framesEncoded == 2; }));
    EXPECT_EQ(stats.back().transport, QLatin1String(kJpegVideoTransport));

    // Only the input types the link service has an event for reach it.
    const std::size_t before = service.requests().size();
    viewer->send({{"type", "TextInput"}, {"text", "b"}});
    viewer->send({{"type", "ReleaseMacInput"}});
    viewer->send({{"type", "Teleport"}, {"x", 1e300}, {"y", -5}});
    viewer->send({{"type", "MouseMove"}, {"x", 0.5}, {"y", 0.25}});
    ASSERT_TRUE(waitUntil([&] { return !inputsSince(before).empty(); }, 10s));
    spin(300ms);
    EXPECT_EQ(inputsSince(before), std::vector<Json>{Json({{"type", "MouseMove"}, {"x", 0.5}, {"y", 0.25}})});

    // Without a WebRTC track there is nothing to fall back from: the frames simply go on.
    viewer->send({{"type", "DesktopVideoFallbackRequested"}});
    frameId = QStringLiteral("f3");
    ASSERT_TRUE(waitUntil([&] { return frames.size() == 6; }, 10s));
    EXPECT_EQ(viewer->count(QStringLiteral("DesktopVideoFallback")), 0);

    // On the relay the frames take "relay_frames", numbered by the host.
    const Json reply = request({{"type", "SetIceTransportMode"}, {"mode", "turn"}}, QStringLiteral("IceTransportModeResult"));
    ASSERT_EQ(reply["success"], true) << reply.dump();
    viewer->peer().setConfiguration({.iceServers = {turn.iceServer()}, .iceTransportPolicy = RtcIceTransportPolicy::relay});
    runTask(viewer->restartIce());
    ASSERT_TRUE(waitUntil([&] { return host->route() == IceTransportRoute::turn; }, 30s)) << name(host->route()).toStdString();
    frameId = QStringLiteral("f4");
    ASSERT_TRUE(waitUntil([&] { return relayFrames.size() == 2; }, 10s));
    frameId = QStringLiteral("f5");
    ASSERT_TRUE(waitUntil([&] { return relayFrames.size() == 4; }, 10s));
    EXPECT_EQ(relayFrames[0].frameId, "relay-1");
    EXPECT_EQ(relayFrames[1].frameId, "relay-1");
    EXPECT_EQ(relayFrames[2].frameId, "relay-2");
    EXPECT_EQ(frames.size(), 6u) << "no frame goes both ways";

    runTask(host->dispose());
    EXPECT_TRUE(requested("StopCapture"));
    EXPECT_EQ(states.back(), RemoteSessionState::closed);
}

}  // namespace
}  // namespace zembra::test
