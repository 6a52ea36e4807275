// The receiver's page against the local backend. The test answers the native program's channel
// (as the runner would), records the window and answers the pickers; the prompts are the page's
// real dialogs, clicked by the test. With ZEMBRA_SCREENSHOT_DIR set each main state is saved there.

#include "app/screens/receiver/cloud_screen.h"
#include "app/screens/receiver/host_screen.h"
#include "app/screens/receiver/host_screen_reverse_viewer.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/widgets/device_chat_button.h"
#include "app/widgets/file_transfer_status_row.h"
#include "app/widgets/status_chip.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "platform/errors/errors.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/keychain/memory_keychain_store.h"
#include "tests/support/backend_process.h"
#include "tests/support/run_task.h"
#include "tests/support/shared_keychain.h"
#include "tests/support/scripted_file_dialogs.h"

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zembra::HostScreen;
using zembra::HostScreenState;
using zembra::RemoteSessionState;
using zembra::test::BackendProcess;
using zembra::test::runTask;
using zembra::test::spin;
using zembra::test::waitUntil;

namespace zembra {

// The state's fields as the host session and the lifecycle would set them.
struct HostScreenStateAccess {
    static void set(HostScreenState& state, const std::function<void(HostScreenState&)>& change)
    {
        change(state);
        state._refresh();
    }
    static RemoteSessionState& sessionState(HostScreenState& s) { return s._sessionState; }
    static bool& online(HostScreenState& s) { return s._online; }
    static std::optional<QString>& errorText(HostScreenState& s) { return s._errorText; }
    static std::optional<QString>& sessionId(HostScreenState& s) { return s._sessionId; }
    static std::optional<HostStats>& hostStats(HostScreenState& s) { return s._hostStats; }
    static bool& cloudAccessEnabled(HostScreenState& s) { return s._cloudAccessEnabled; }
    static bool& deviceRefused(HostScreenState& s) { return s._deviceRefused; }
    static bool& reverseInputAllowed(HostScreenState& s) { return s._reverseInputAllowed; }
    static std::optional<DeviceIdentity>& identity(HostScreenState& s) { return s._identity; }
    static const std::optional<QString>& displayNameError(HostScreenState& s) { return s._displayNameError; }
    static const std::optional<QString>& displayNameNotice(HostScreenState& s) { return s._displayNameNotice; }
    static const std::optional<QString>& macPermissionMessage(HostScreenState& s) { return s._macPermissionMessage; }
    static bool checking(HostScreenState& s) { return s._checkingMacPermissions; }
    static const QString& displayName(HostScreenState& s) { return s._displayName; }
    static QCoro::Task<std::optional<QString>> prepareIncomingFile(HostScreenState& s, FileTransferOffer offer)
    {
        return s._prepareIncomingFile(std::move(offer));
    }
    static QCoro::Task<void> sendFileToViewer(HostScreenState& s) { return s._sendFileToViewer(); }
    static QCoro::Task<void> updateTitle(HostScreenState& s, QString name) { return s._updateMacReceiverTitle(name); }
    static QCoro::Task<void> minimize(HostScreenState& s) { return s._minimizeConnectedReceiver(); }
    static void progress(HostScreenState& s, const FileTransferProgress& p) { s._handleFileTransferProgress(p); }
    static void reverseFrame(HostScreenState& s, const std::optional<RemoteFrame>& f) { s._handleReverseFrame(f); }
    static void reverseScreenActive(HostScreenState& s, bool active) { s._handleReverseScreenActive(active); }
    static bool reverseViewerFullScreen(HostScreenState& s) { return s._reverseViewerFullScreen; }
    static std::unique_ptr<CloudSignalingChannel>& signaling(HostScreenState& s) { return s._signaling; }
    static std::unique_ptr<RemoteControlHost>& host(HostScreenState& s) { return s._remoteControlHost; }
    static const std::optional<QString>& hostToken(HostScreenState& s) { return s._hostToken; }
    static void applyHeartbeat(HostScreenState& s, const HostHeartbeatResponse& reply) { s._applyHeartbeat(reply); }
    static void sessionStateReported(HostScreenState& s, const QString& id, RemoteSessionState state)
    {
        s._handleSessionState(id, state);
    }
    static QCoro::Task<void> showSessionChat(HostScreenState& s)
    {
        return s._options.view.showSessionChatDialog(*s._signaling, HostScreenState::chatTitle);
    }
    static void reverseStream(HostScreenState& s, std::shared_ptr<RtcMediaStream> stream)
    {
        s._handleReverseMediaStream(std::move(stream));
    }
};

}  // namespace zembra

namespace {

using Access = zembra::HostScreenStateAccess;

class RecordedWindow : public zembra::ReceiverWindow {
public:
    QStringList calls;
    zembra::WindowListener* listener = nullptr;
    std::optional<zembra::PlatformError> failMinimize;
    std::optional<zembra::PlatformError> failTitle;

    QCoro::Task<void> restore() override { calls << "restore"; co_return; }
    QCoro::Task<void> show() override { calls << "show"; co_return; }
    QCoro::Task<void> focus() override { calls << "focus"; co_return; }
    QCoro::Task<void> minimize() override
    {
        calls << "minimize";
        if (failMinimize) {
            throw *failMinimize;
        }
        co_return;
    }
    QCoro::Task<void> setTitle(QString title) override
    {
        if (failTitle) {
            throw *failTitle;
        }
        calls << "title:" + title;
        co_return;
    }
    bool isFullScreen() const override { return fullScreen; }
    QCoro::Task<void> setFullScreen(bool value) override
    {
        calls << (value ? "full screen" : "not full screen");
        fullScreen = value;
        co_return;
    }
    bool fullScreen = false;
    QCoro::Task<void> setMaximizable(bool maximizable) override
    {
        calls << (maximizable ? "maximizable" : "not maximizable");
        co_return;
    }
    void setListener(zembra::WindowListener* value) override { listener = value; }
};

// The runner's side of "zembra/macos_receiver": answers the permission calls with what the test set.
class PermissionAnswerer {
public:
    explicit PermissionAnswerer(zembra::BinaryMessenger& messenger)
        : _channel(messenger, QStringLiteral("zembra/macos_receiver"))
    {
        _channel.setMethodCallHandler([this](const zembra::MethodCall& call, zembra::MethodChannel::Reply reply) {
            calls << QString::fromStdString(call.method);
            reply(answer);
        });
    }

    QStringList calls;
    zembra::MethodResult answer = zembra::MethodResult::success(granted(true, true));

    static zembra::Json granted(bool screen, bool input)
    {
        zembra::Json map = zembra::Json::object();
        map["screen"] = screen;
        map["input"] = input;
        return map;
    }

private:
    zembra::MethodChannel _channel;
};

QByteArray jpeg(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(0x30, 0x80, 0xC0));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// The dialog the page opened last, once it shows.
QDialog* waitForDialog()
{
    QDialog* found = nullptr;
    waitUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) {
                found = dialog;
            }
        }
        return found != nullptr;
    });
    return found;
}

// True when some pixel of the image is within a small distance of `colour`.
bool hasColour(const QImage& image, QRgb colour)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            const QRgb p = argb.pixel(x, y);
            if (std::abs(qRed(p) - qRed(colour)) < 24 && std::abs(qGreen(p) - qGreen(colour)) < 24 &&
                std::abs(qBlue(p) - qBlue(colour)) < 24) {
                return true;
            }
        }
    }
    return false;
}

class ReceiverPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    }

    void SetUp() override
    {
        zembra::test::BackendConfig config = zembra::test::BackendConfig::standard();
        // The waiting card shows while the tenant has no cloud access; tests turn it on themselves.
        config.tenants.front().cloudAccess = cloudAccess();
        backend = BackendProcess::start(config);
        zembra::FirebaseAuth::initialize({.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")});
        zembra::ZembraDiagnostics::setSinkForTesting(
            [this](const QByteArray& line) { logLines.push_back(QString::fromUtf8(line)); });
    }

    void TearDown() override
    {
        screen.reset();
        spin(50ms);
        zembra::ZembraDiagnostics::setSinkForTesting({});
    }

    void start()
    {
        screen = std::make_unique<HostScreen>(HostScreen::Options{.platform = {
                                                                      .apiBaseUrl = backend->baseUrl(),
                                                                      .packageId = backend->packageId(),
                                                                      .packageToken = backend->packageToken(),
                                                                      .keychain =
                                                                          [this] {
                                                                              return std::make_unique<zembra::test::SharedKeychain>(
                                                                                  keychain);
                                                                          },
                                                                      .window = &window,
                                                                      .exitProcess = [](int) {},
                                                                      .startTimer = [](auto, auto) {
                                                                          return [] {};
                                                                      },
                                                                      .showChatNotification = [](const QString&,
                                                                                                 const QString&,
                                                                                                 const QString&,
                                                                                                 const QString&) {},
                                                                      .nativeChannel = &native,
                                                                      .fileDialogs = &dialogs,
                                                                      .storageBaseUrl = backend->baseUrl(),
                                                                  }});
        screen->resize(720, 900);
        screen->show();
    }

    HostScreenState& state() { return screen->state(); }

    bool waitOnline()
    {
        return waitUntil([&] { return state().online() && state().sessionState() == RemoteSessionState::connecting; },
                         15s);
    }

    virtual bool cloudAccess() const { return false; }

    bool loggedNow(const QString& text) const
    {
        return std::any_of(logLines.begin(), logLines.end(), [&](const QString& line) { return line.contains(text); });
    }

    // Diagnostics are written on a later turn of the loop.
    bool logged(const QString& text) const
    {
        return waitUntil([&] { return loggedNow(text); }, 3s);
    }

    void screenshot(const QString& name)
    {
        const QString folder = qEnvironmentVariable("ZEMBRA_SCREENSHOT_DIR");
        if (!folder.isEmpty()) {
            spin(100ms);
            screen->grab().save(folder + "/" + name + ".png");
        }
    }

    std::unique_ptr<BackendProcess> backend;
    std::shared_ptr<zembra::MemoryKeychainStore> keychain = std::make_shared<zembra::MemoryKeychainStore>();
    RecordedWindow window;
    zembra::test::ScriptedFileDialogs dialogs;
    zembra::BinaryMessenger messenger;
    PermissionAnswerer answerer{messenger};
    zembra::NativeMethodChannel native{messenger, QStringLiteral("zembra/macos_receiver")};
    std::vector<QString> logLines;
    std::unique_ptr<HostScreen> screen;
};

// The blocks that show, top to bottom; the visible ones must come in this order.
struct Blocks {
    bool idle = false;
    bool permission = false;
    bool error = false;
    bool info = false;
    bool cloud = false;
    bool waiting = false;
    bool connected = false;
    bool reset = false;
};

TEST_F(ReceiverPageTest, EachSituationShowsItsBlocksInOrder)
{
    answerer.answer = zembra::MethodResult::success(PermissionAnswerer::granted(true, false));
    start();
    // Before going online: the idle card under the chip, with the chat placeholder.
    EXPECT_EQ(screen->title(), "Ricevi assistenza");
    auto* placeholder = qobject_cast<QPushButton*>(screen->chatControl());
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->text(), "Chat con il tecnico · preparazione");
    EXPECT_FALSE(placeholder->isEnabled());
    ASSERT_TRUE(waitOnline());
    ASSERT_TRUE(waitUntil([&] { return screen->permissionBlock()->isVisible(); }));
    screenshot("1-online-waiting");
    EXPECT_NE(qobject_cast<zembra::DeviceChatButton*>(screen->chatControl()), nullptr);
    EXPECT_EQ(screen->hostIdLabel()->text(), "ID dispositivo: " + *state().hostId());
    EXPECT_TRUE(QRegularExpression(R"(^Online da: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}(\d{3})?$)")
                    .match(screen->onlineSinceLabel()->text())
                    .hasMatch())
        << screen->onlineSinceLabel()->text().toStdString();
    EXPECT_EQ(screen->displayNameField()->text(), state().displayName());
    EXPECT_EQ(screen->displayNameButton()->text(), "Aggiorna nome");

    struct Situation {
        const char* name;
        std::function<void(HostScreenState&)> change;
        const char* chip;
        Blocks blocks;
        const char* reset;
    };
    const Situation situations[] = {
        {"idle",
         [](HostScreenState& s) {
             Access::sessionState(s) = RemoteSessionState::idle;
             Access::online(s) = false;
         },
         "Offline", {.idle = true, .permission = true, .info = true}, ""},
        {"waiting",
         [](HostScreenState& s) {
             Access::sessionState(s) = RemoteSessionState::connecting;
             Access::online(s) = true;
         },
         "Online / in attesa", {.permission = true, .info = true, .waiting = true}, ""},
        {"waiting-with-cloud",
         [&](HostScreenState& s) { Access::cloudAccessEnabled(s) = true; },
         "Online / in attesa", {.permission = true, .info = true, .cloud = true}, ""},
        {"session-starting",
         [](HostScreenState& s) {
             Access::cloudAccessEnabled(s) = false;
             Access::online(s) = false;
             Access::sessionId(s) = QStringLiteral("sess-1");
         },
         "Online / in attesa", {.permission = true, .info = true}, ""},
        {"connected",
         [](HostScreenState& s) {
             Access::sessionState(s) = RemoteSessionState::connected;
             Access::hostStats(s) = zembra::HostStats{.framesEncoded = 12, .jpegQuality = 70, .maxDimension = 1600,
                                                      .transport = QStringLiteral("JPEG/DataChannel"),
                                                      .reason = QStringLiteral("codec non disponibile")};
         },
         "Connesso", {.permission = true, .info = true, .connected = true, .reset = true}, "Chiudi e torna online"},
        {"connected-with-cloud", [](HostScreenState& s) { Access::cloudAccessEnabled(s) = true; }, "Connesso",
         {.permission = true, .info = true, .cloud = true, .connected = true, .reset = true}, "Chiudi e torna online"},
        {"reconnecting",
         [](HostScreenState& s) { Access::sessionState(s) = RemoteSessionState::reconnecting; },
         "Riconnessione…", {.permission = true, .info = true}, ""},
        {"failed",
         [](HostScreenState& s) {
             Access::cloudAccessEnabled(s) = false;
             Access::sessionState(s) = RemoteSessionState::failed;
             Access::errorText(s) = QStringLiteral("Bad state: collegamento perso");
         },
         "Errore", {.permission = true, .error = true, .info = true, .reset = true},
         "Rilascia sessione e torna online"},
        {"closed-device-refused",
         [](HostScreenState& s) {
             Access::sessionState(s) = RemoteSessionState::closed;
             Access::deviceRefused(s) = true;
             Access::errorText(s) = QStringLiteral("HTTP 403: device_not_active");
         },
         "Sessione chiusa", {.permission = true, .error = true, .info = true, .reset = true},
         "Registra di nuovo il dispositivo"},
    };
    for (const Situation& situation : situations) {
        SCOPED_TRACE(situation.name);
        Access::set(state(), situation.change);
        spin(20ms);
        EXPECT_EQ(screen->statusChip()->state(), state().sessionState());
        EXPECT_EQ(zembra::StatusChip::label(screen->statusChip()->state()), QString::fromUtf8(situation.chip));
        const std::pair<QWidget*, bool> shown[] = {
            {screen->idleCard(), situation.blocks.idle},
            {screen->permissionBlock(), situation.blocks.permission},
            {screen->errorLabel(), situation.blocks.error},
            {screen->infoLabel(), situation.blocks.info},
            {screen->tenantCloud(), situation.blocks.cloud},
            {screen->waitingCard(), situation.blocks.waiting},
            {screen->connectedBlock(), situation.blocks.connected},
            {screen->resetButton(), situation.blocks.reset},
        };
        int lastTop = screen->statusChip()->mapTo(screen.get(), QPoint(0, 0)).y();
        for (int i = 0; i < int(std::size(shown)); ++i) {
            const auto& [widget, expected] = shown[i];
            const bool visible = widget && widget->isVisible();
            EXPECT_EQ(visible, expected) << "block " << i;
            if (visible) {
                const int top = widget->mapTo(screen.get(), QPoint(0, 0)).y();
                EXPECT_GT(top, lastTop) << "block " << i;
                lastTop = top;
            }
        }
        if (situation.blocks.reset) {
            EXPECT_EQ(screen->resetButton()->text(), QString::fromUtf8(situation.reset));
        }
        screenshot(QString::fromUtf8(situation.name));
    }
}

TEST_F(ReceiverPageTest, TextsAndColoursOfTheLines)
{
    start();
    ASSERT_TRUE(waitOnline());
    Access::set(state(), [](HostScreenState& s) {
        Access::sessionState(s) = RemoteSessionState::connected;
        Access::online(s) = false;
        Access::sessionId(s) = QStringLiteral("sess-42");
        Access::errorText(s) = QStringLiteral("Bad state: prova");
        Access::hostStats(s) = zembra::HostStats{.transport = QStringLiteral("WebRTC video"),
                                                 .bitrateKbps = 2400,
                                                 .frameRate = 30,
                                                 .frameWidth = 1920,
                                                 .frameHeight = 1080};
    });
    spin(20ms);
    EXPECT_EQ(screen->sessionLabel()->text(), "Sessione: sess-42");
    EXPECT_EQ(screen->statsLabel()->text(), "Video WebRTC · 30 fps · 2400 kbps · 1920×1080");
    EXPECT_FALSE(screen->fallbackLabel()->isVisible());
    EXPECT_EQ(screen->infoLabel()->text(), "macOS: autorizza Registrazione schermo per condividere.");
    // The error line is orange.
    EXPECT_TRUE(hasColour(screen->errorLabel()->grab().toImage(), 0xFFEF6C00));
    EXPECT_TRUE(hasColour(screen->statusChip()->grab().toImage(), 0xFF2E7D32));
    EXPECT_EQ(screen->errorLabel()->textFormat(), Qt::PlainText);

    // The progress row: a transfer of 0 bytes is complete at 100 %, a failed one has an empty bar.
    EXPECT_FALSE(screen->fileTransferRow()->isVisible());
    Access::progress(state(), {.name = "vuoto.txt", .sizeBytes = 0, .phase = zembra::FileTransferPhase::completed});
    EXPECT_TRUE(screen->fileTransferRow()->isVisible());
    EXPECT_EQ(screen->fileTransferRow()->labelText(), "File ricevuto: vuoto.txt");
    EXPECT_EQ(screen->fileTransferRow()->percentText(), "100%");
    Access::progress(state(), {.name = "dati.bin",
                               .transferredBytes = 300,
                               .sizeBytes = 1000,
                               .phase = zembra::FileTransferPhase::failed,
                               .outgoing = true});
    EXPECT_EQ(screen->fileTransferRow()->labelText(), "Invio non riuscito: dati.bin");
    EXPECT_EQ(screen->fileTransferRow()->percentText(), "30%");
    EXPECT_EQ(screen->fileTransferRow()->bar()->value(), 0);
    screenshot("connected-with-transfer");
}

// A received file reports every 16 KiB piece: the page redraws at the progress pace with the
// newest report, and shows the end of the transfer at once.
TEST_F(ReceiverPageTest, ReceivedPiecesRedrawThePageAtTheProgressPace)
{
    start();
    ASSERT_TRUE(waitOnline());
    Access::set(state(), [](HostScreenState& s) {
        Access::sessionState(s) = RemoteSessionState::connected;
        Access::online(s) = false;
    });
    spin(20ms);
    int redraws = 0;
    QObject::connect(&state(), &HostScreenState::changed, [&redraws] { ++redraws; });
    const qint64 size = 1000 * zembra::kPeerFileChunkBytes;
    for (qint64 piece = 1; piece <= 1000; ++piece) {
        Access::progress(state(), {.name = "grande.bin",
                                   .transferredBytes = piece * zembra::kPeerFileChunkBytes / 2,
                                   .sizeBytes = size,
                                   .phase = zembra::FileTransferPhase::transferring});
    }
    EXPECT_EQ(redraws, 0);
    ASSERT_TRUE(waitUntil([&] { return screen->fileTransferRow()->percentText() == "50%"; }));
    EXPECT_LE(redraws, 2);
    EXPECT_EQ(screen->fileTransferRow()->labelText(), "Ricezione file: grande.bin");

    Access::progress(state(), {.name = "grande.bin",
                               .transferredBytes = size * 3 / 4,
                               .sizeBytes = size,
                               .phase = zembra::FileTransferPhase::transferring});
    Access::progress(state(), {.name = "grande.bin",
                               .transferredBytes = size,
                               .sizeBytes = size,
                               .phase = zembra::FileTransferPhase::completed});
    EXPECT_EQ(screen->fileTransferRow()->percentText(), "100%");
    EXPECT_EQ(screen->fileTransferRow()->labelText(), "File ricevuto: grande.bin");
}

TEST_F(ReceiverPageTest, PermissionAnswersAndMessages)
{
    start();
    ASSERT_TRUE(waitUntil([&] { return answerer.calls.size() == 1 && !Access::checking(state()); }));
    // The first request is made once the page shows.
    EXPECT_EQ(answerer.calls, QStringList{"requestReceiverPermissions"});
    EXPECT_FALSE(screen->permissionBlock()->isVisible());

    struct Case {
        zembra::MethodResult answer;
        std::optional<QString> message;
    };
    const QString tail =
        " per Zembra in Impostazioni di Sistema → Privacy e sicurezza. Se richiesto da macOS, riapri il QS.";
    const Case cases[] = {
        {zembra::MethodResult::success(PermissionAnswerer::granted(true, false)),
         "Per usare il controllo remoto, abilita Accessibilità" + tail},
        {zembra::MethodResult::success(PermissionAnswerer::granted(false, false)),
         "Per usare il controllo remoto, abilita Registrazione schermo e Accessibilità" + tail},
        {zembra::MethodResult::success(zembra::Json::parse(R"({"screen":true})")),
         QStringLiteral("Stato autorizzazioni Mac non disponibile.")},
        {zembra::MethodResult::success(nullptr), QStringLiteral("Stato autorizzazioni Mac non disponibile.")},
        {zembra::MethodResult::error("denied", QStringLiteral("accesso negato")),
         QStringLiteral("Verifica autorizzazioni non riuscita: accesso negato")},
        {zembra::MethodResult::error("no_display"), QStringLiteral("Verifica autorizzazioni non riuscita: no_display")},
        {zembra::MethodResult::success(PermissionAnswerer::granted(true, true)), std::nullopt},
    };
    for (const Case& c : cases) {
        answerer.answer = c.answer;
        // The privacy button makes the request (hidden with everything granted, clicked all the same).
        screen->privacyButton()->click();
        ASSERT_TRUE(waitUntil([&] { return !Access::checking(state()); }));
        spin(10ms);
        EXPECT_EQ(Access::macPermissionMessage(state()), c.message);
        EXPECT_EQ(screen->permissionBlock()->isVisible(), c.message.has_value());
        if (c.message) {
            EXPECT_EQ(screen->permissionBlock()->findChildren<QLabel*>().first()->text(), *c.message);
        }
    }
    EXPECT_EQ(answerer.calls.last(), "requestReceiverPermissions");
}

// Coming back to the window only checks: asking again would open the privacy settings each time.
TEST_F(ReceiverPageTest, WindowFocusChecksWithoutRequestingAgain)
{
    answerer.answer = zembra::MethodResult::success(PermissionAnswerer::granted(false, true));
    start();
    ASSERT_NE(window.listener, nullptr);
    // Before the first request focus checks nothing.
    window.listener->onWindowFocus();
    EXPECT_TRUE(answerer.calls.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return screen->permissionBlock()->isVisible(); }));
    EXPECT_EQ(answerer.calls, QStringList{"requestReceiverPermissions"});

    window.listener->onWindowFocus();
    ASSERT_TRUE(waitUntil([&] { return answerer.calls.size() == 2 && !Access::checking(state()); }));
    EXPECT_EQ(answerer.calls.last(), "checkReceiverPermissions");
    EXPECT_TRUE(screen->permissionBlock()->isVisible());

    // Granted meanwhile in the settings: the next focus clears the message.
    answerer.answer = zembra::MethodResult::success(PermissionAnswerer::granted(true, true));
    window.listener->onWindowFocus();
    ASSERT_TRUE(waitUntil([&] { return !screen->permissionBlock()->isVisible(); }));
    window.listener->onWindowFocus();
    ASSERT_TRUE(waitUntil([&] { return answerer.calls.size() == 4 && !Access::checking(state()); }));
    EXPECT_EQ(answerer.calls.mid(1), (QStringList{"checkReceiverPermissions", "checkReceiverPermissions",
                                                  "checkReceiverPermissions"}));
    screen.reset();
    EXPECT_EQ(window.listener, nullptr);
}

TEST_F(ReceiverPageTest, TitleAndMinimiseFailures)
{
    start();
    ASSERT_TRUE(waitOnline());
    runTask(Access::updateTitle(state(), QStringLiteral("  Studio Rossi  ")));
    EXPECT_TRUE(window.calls.contains("title:Zembra - Studio Rossi"));

    window.failTitle = zembra::PlatformError(QStringLiteral("no_window"), QStringLiteral("finestra assente"));
    runTask(Access::updateTitle(state(), QStringLiteral("Altro")));
    EXPECT_TRUE(logged("window title update failed: "));
    EXPECT_FALSE(screen->errorLabel()->isVisible());

    window.failMinimize = zembra::PlatformError(QStringLiteral("wm_refused"));
    runTask(Access::minimize(state()));
    EXPECT_TRUE(logged("Minimize failed: "));
    EXPECT_EQ(screen->errorLabel()->text(), "Impossibile minimizzare la finestra: wm_refused");
    EXPECT_TRUE(screen->errorLabel()->isVisible());

    window.calls.clear();
    window.failMinimize.reset();
    QTest::mouseClick(screen->minimizeButton(), Qt::LeftButton);
    EXPECT_EQ(screen->minimizeButton()->toolTip(), "Minimizza");
    EXPECT_TRUE(waitUntil([&] { return window.calls.contains("minimize"); }, 3s)) << "the click minimises the window";
}

// Each arrival in connected minimises the window, so after a recovery as well; a repeated report does not.
TEST_F(ReceiverPageTest, EachEntryIntoConnectedMinimisesTheWindow)
{
    start();
    ASSERT_TRUE(waitOnline());
    Access::set(state(), [](HostScreenState& s) {
        Access::online(s) = false;
        Access::sessionId(s) = QStringLiteral("session-1");
    });
    window.calls.clear();
    const RemoteSessionState reports[] = {RemoteSessionState::connected, RemoteSessionState::connected,
                                          RemoteSessionState::reconnecting, RemoteSessionState::connected};
    for (const RemoteSessionState report : reports) {
        Access::sessionStateReported(state(), QStringLiteral("session-1"), report);
        spin(50ms);
    }
    EXPECT_EQ(window.calls.count("minimize"), 2) << window.calls.join(", ").toStdString();
    Access::set(state(), [](HostScreenState& s) {
        Access::sessionId(s).reset();
        Access::sessionState(s) = RemoteSessionState::connecting;
    });
}

TEST_F(ReceiverPageTest, DisplayNameUpdatesTheOnlineList)
{
    start();
    ASSERT_TRUE(waitOnline());
    auto auth = std::make_unique<zembra::FirebaseAuth>(
        zembra::FirebaseAuth::Options{.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")});
    runTask(auth->signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
    zembra::ZembraMasterApi master({.idTokenProvider = [&] { return auth->idToken(); }, .baseUrl = backend->baseUrl()});
    const auto listedName = [&]() -> QString {
        for (const zembra::MasterDevice& device : runTask(master.listDevices(backend->tenantId()))) {
            if (device.deviceId == *state().hostId()) {
                return device.displayName;
            }
        }
        return {};
    };
    const QString before = listedName();
    ASSERT_FALSE(before.isEmpty());

    // A blank name is refused and nothing is sent.
    screen->displayNameField()->clear();
    QTest::keyClicks(screen->displayNameField(), "   ");
    QTest::keyClick(screen->displayNameField(), Qt::Key_Return);
    EXPECT_EQ(screen->displayNameErrorLabel()->text(), "Inserisci un nome.");
    EXPECT_TRUE(screen->displayNameErrorLabel()->isVisible());
    EXPECT_EQ(listedName(), before);

    // The field accepts at most 64 characters.
    screen->displayNameField()->clear();
    QTest::keyClicks(screen->displayNameField(), QString(70, 'x'));
    EXPECT_EQ(screen->displayNameField()->text().size(), 64);

    screen->displayNameField()->clear();
    QTest::keyClicks(screen->displayNameField(), "  Sala riunioni ");
    QTest::mouseClick(screen->displayNameButton(), Qt::LeftButton);
    EXPECT_EQ(screen->displayNameButton()->text(), "Aggiornamento…");
    EXPECT_FALSE(screen->displayNameButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return screen->displayNameNoticeLabel()->isVisible(); }));
    EXPECT_EQ(screen->displayNameNoticeLabel()->text(), "Nome aggiornato nell’elenco online.");
    EXPECT_FALSE(screen->displayNameErrorLabel()->isVisible());
    EXPECT_EQ(listedName(), "Sala riunioni");
    EXPECT_TRUE(hasColour(screen->displayNameNoticeLabel()->grab().toImage(), 0xFF2E7D32));
    screenshot("display-name-updated");

    // A device the backend no longer accepts: the error under the field, the new name kept.
    Access::identity(state())->deviceToken = QStringLiteral("not-the-token");
    screen->displayNameField()->clear();
    QTest::keyClicks(screen->displayNameField(), "Reception");
    screen->displayNameButton()->click();
    ASSERT_TRUE(waitUntil([&] { return screen->displayNameErrorLabel()->isVisible(); }));
    EXPECT_TRUE(screen->displayNameErrorLabel()->text().startsWith("Aggiornamento non riuscito: "))
        << screen->displayNameErrorLabel()->text().toStdString();
    EXPECT_FALSE(screen->displayNameNoticeLabel()->isVisible());
    EXPECT_EQ(Access::displayName(state()), "Reception");
    EXPECT_TRUE(screen->displayNameButton()->isEnabled());
}

TEST_F(ReceiverPageTest, IncomingFileIsAcceptedIntoAChosenFolderOrRefused)
{
    start();
    ASSERT_TRUE(waitOnline());
    // Accepted, then a folder chosen: the file goes there. The peer's name stays plain text.
    dialogs.folders.push_back(QStringLiteral("/srv/ricevuti"));
    auto accepted = Access::prepareIncomingFile(state(), {.name = "<b>rapporto</b>.pdf", .sizeBytes = 1536});
    QDialog* dialog = waitForDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "File in arrivo");
    auto* text = dialog->findChild<QLabel*>("questionText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), "L’operatore vuole inviare “<b>rapporto</b>.pdf” (1.5 KB). Dopo l’accettazione potrai "
                            "scegliere la cartella di destinazione.");
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog->findChild<QPushButton*>("refuse")->text(), "Rifiuta");
    EXPECT_EQ(dialog->findChild<QPushButton*>("accept")->text(), "Accetta");
    screenshot("incoming-file-prompt");
    QTest::mouseClick(dialog->findChild<QPushButton*>("accept"), Qt::LeftButton);
    EXPECT_EQ(runTask(std::move(accepted)), QStringLiteral("/srv/ricevuti"));
    EXPECT_EQ(dialogs.titles, QStringList{"Scegli dove salvare il file ricevuto"});

    // Dismissed without a button: refused, no folder asked for.
    auto dismissed = Access::prepareIncomingFile(state(), {.name = "a.txt", .sizeBytes = 10});
    dialog = waitForDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->reject();
    EXPECT_EQ(runTask(std::move(dismissed)), std::nullopt);
    EXPECT_EQ(dialogs.titles.size(), 1);

    // "Rifiuta": refused.
    auto refused = Access::prepareIncomingFile(state(), {.name = "b.txt", .sizeBytes = 10});
    dialog = waitForDialog();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton*>("refuse"), Qt::LeftButton);
    EXPECT_EQ(runTask(std::move(refused)), std::nullopt);

    // Accepted, then the folder chooser cancelled: refused too.
    auto cancelled = Access::prepareIncomingFile(state(), {.name = "c.txt", .sizeBytes = 10});
    dialog = waitForDialog();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton*>("accept"), Qt::LeftButton);
    EXPECT_EQ(runTask(std::move(cancelled)), std::nullopt);
    EXPECT_EQ(dialogs.titles.size(), 2);
}

TEST_F(ReceiverPageTest, FileSendStopsAtTheLimitAndWithoutASession)
{
    start();
    ASSERT_TRUE(waitOnline());
    QTemporaryDir folder;
    const auto sparseFile = [&](const QString& name, qint64 size) {
        QFile file(folder.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_TRUE(file.resize(size));
        return zembra::PickedFile{.name = name, .path = file.fileName()};
    };
    const std::pair<qint64, const char*> cases[] = {
        // Exactly 512 MiB passes the limit and reaches the session, which is gone here.
        {536'870'912, "Invio file non riuscito: Bad state: La sessione non è più connessa."},
        {536'870'913, "Invio file non riuscito: Bad state: Il file supera il limite consentito di 512 MB."},
    };
    for (const auto& [size, expected] : cases) {
        dialogs.files.push_back(sparseFile(QString::number(size) + ".bin", size));
        auto send = Access::sendFileToViewer(state());
        QDialog* dialog = waitForDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Richiesta invio file");
        EXPECT_EQ(dialog->findChild<QLabel*>("questionText")->text(),
                  "Il tecnico chiede di scegliere un file da inviargli. Il file verrà trasferito solo dopo la tua "
                  "conferma sul dispositivo remoto.");
        EXPECT_EQ(dialog->findChild<QPushButton*>("accept")->text(), "Scegli file");
        // A second request while the first is open is ignored.
        runTask(Access::sendFileToViewer(state()));
        QTest::mouseClick(dialog->findChild<QPushButton*>("accept"), Qt::LeftButton);
        runTask(std::move(send));
        EXPECT_EQ(screen->errorLabel()->text(), QString::fromUtf8(expected)) << size;
    }
    EXPECT_EQ(dialogs.titles, (QStringList{"Seleziona un file da inviare al tecnico",
                                           "Seleziona un file da inviare al tecnico"}));
}

// The prompt belongs to the session that asked: picked after that session ended, the file goes
// to no other session.
TEST_F(ReceiverPageTest, AFileRequestLeftOpenAcrossASessionEndSendsToNoOtherSession)
{
    start();
    ASSERT_TRUE(waitOnline());
    QTemporaryDir folder;
    QFile file(folder.filePath("nota.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("ciao");
    file.close();
    dialogs.files.push_back(zembra::PickedFile{.name = "nota.txt", .path = file.fileName()});
    Access::set(state(), [](HostScreenState& s) { Access::sessionId(s) = QStringLiteral("session-1"); });
    auto send = Access::sendFileToViewer(state());
    QDialog* dialog = waitForDialog();
    ASSERT_NE(dialog, nullptr);
    // Meanwhile the session ended and another one began (its host not connected yet).
    Access::set(state(), [](HostScreenState& s) {
        Access::sessionId(s) = QStringLiteral("session-2");
        Access::host(s) = std::make_unique<zembra::RemoteControlHost>(zembra::RemoteControlHost::Options{});
    });
    QTest::mouseClick(dialog->findChild<QPushButton*>("accept"), Qt::LeftButton);
    runTask(std::move(send));
    EXPECT_EQ(screen->errorLabel()->text(), "Invio file non riuscito: Bad state: La sessione non è più connessa.");
    Access::host(state()).reset();
}

// A session chat left open has nothing to talk to once its channel goes: it closes with it.
TEST_F(ReceiverPageTest, ASessionChatLeftOpenClosesWhenTheResetTakesItsChannel)
{
    start();
    ASSERT_TRUE(waitOnline());
    Access::set(state(), [](HostScreenState& s) {
        Access::sessionId(s) = QStringLiteral("session-1");
        Access::signaling(s) = std::make_unique<zembra::CloudSignalingChannel>(zembra::CloudSignalingChannel::Options{
            .api = &s.cloudApi(),
            .role = QStringLiteral("device"),
            .sessionId = QStringLiteral("session-1"),
            .token = QStringLiteral("session-token"),
            .showChatNotification = [](const QString&, const QString&, const QString&, const QString&) {},
        });
    });
    auto chat = Access::showSessionChat(state());
    const QPointer<QDialog> dialog = waitForDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Chat con il tecnico");
    runTask(state().resetAndGoOnline());
    EXPECT_TRUE(!dialog || !dialog->isVisible()) << "the dialog outlived its channel";
    EXPECT_EQ(Access::signaling(state()), nullptr);
    runTask(std::move(chat));
}

// Every heartbeat field the page shows redraws it: cloud access and the tenant's name included.
TEST_F(ReceiverPageTest, AHeartbeatThatChangesTheCloudOrTheTenantRedrawsThePage)
{
    start();
    ASSERT_TRUE(waitOnline());
    ASSERT_EQ(screen->tenantCloud(), nullptr);
    const auto beat = [&](bool cloudAccess, const QString& tenantName) {
        HostScreenState& s = state();
        zembra::HostHeartbeatResponse reply{
            .hostId = *s.hostId(),
            .hostToken = Access::hostToken(s).value_or(QString()),
            .displayName = s.displayName(),
            .tenantId = s.tenantId().value_or(QString()),
            .tenantName = tenantName,
            .cloudAccessEnabled = cloudAccess,
            .chatGeneration = s.deviceChat() ? s.deviceChat()->generation().value_or(QString()) : QString(),
        };
        Access::applyHeartbeat(s, reply);
    };
    const auto title = [&]() -> QString {
        QWidget* cloud = screen->tenantCloud();
        for (QLabel* label : cloud ? cloud->findChildren<QLabel*>() : QList<QLabel*>()) {
            if (label->text().startsWith("Files di ")) {
                return label->text();
            }
        }
        return {};
    };
    beat(true, QStringLiteral("Studio Rossi"));
    ASSERT_NE(screen->tenantCloud(), nullptr);
    EXPECT_EQ(title(), "Files di Studio Rossi");
    const QPointer<QWidget> view = screen->tenantCloud();
    beat(true, QStringLiteral("Studio Rossi & Figli"));
    EXPECT_EQ(title(), "Files di Studio Rossi & Figli");
    screenshot("tenant-cloud-renamed");
    EXPECT_EQ(screen->tenantCloud(), view.data()) << "a rename keeps the view and its folder";
    // The view's sign-in and listing end before it goes (the tenant has no access at the backend).
    EXPECT_TRUE(waitUntil([&] { return !static_cast<zembra::CloudScreen*>(view.data())->isLoading(); }, 15s));
    beat(false, QStringLiteral("Studio Rossi & Figli"));
    EXPECT_EQ(screen->tenantCloud(), nullptr);
    EXPECT_TRUE(screen->waitingCard()->isVisible());
}

TEST_F(ReceiverPageTest, ReverseViewerTakesThePlaceOfTheBody)
{
    start();
    ASSERT_TRUE(waitOnline());
    window.calls.clear();
    zembra::HostScreenReverseViewer* viewer = screen->reverseViewer();
    // Without a frame the box is 16:9.
    EXPECT_DOUBLE_EQ(viewer->pictureArea()->aspectRatio(), 16.0 / 9.0);

    Access::reverseFrame(state(), zembra::RemoteFrame{.bytes = jpeg(800, 600), .width = 800, .height = 600});
    EXPECT_EQ(screen->title(), "Schermo del Master");
    EXPECT_EQ(screen->body()->findChild<zembra::HostScreenReverseViewer*>(), viewer);
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_TRUE(viewer->pictureArea()->hasPicture());
    EXPECT_DOUBLE_EQ(viewer->pictureArea()->aspectRatio(), 4.0 / 3.0);
    EXPECT_EQ(viewer->strip()->text(), "Sola visualizzazione");
    // The dark bars above and below the black picture area.
    const QImage shown = viewer->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(shown.pixel(4, 4), 0xFF101820u);
    EXPECT_EQ(shown.pixel(4, shown.height() - 4), 0xFF101820u);
    EXPECT_EQ(shown.pixel(4, 54 + 4), 0xFF000000u);
    EXPECT_EQ(viewer->stopButton()->toolTip(), "Interrompi visualizzazione");
    EXPECT_EQ(viewer->fullScreenButton()->toolTip(), "Schermo intero");
    EXPECT_EQ(viewer->chatButton()->toolTip(), "Chat con il tecnico");
    EXPECT_FALSE(viewer->filesButton()->isVisible());
    EXPECT_TRUE(logged("first JPEG frame reached UI size=800x600"));
    EXPECT_EQ(window.calls, (QStringList{"show", "focus"}));
    screenshot("reverse-viewer");

    // A second frame replaces the picture without bringing the window to the front again.
    Access::reverseFrame(state(), zembra::RemoteFrame{.bytes = jpeg(1280, 720), .width = 1280, .height = 720});
    EXPECT_EQ(window.calls.size(), 2);
    EXPECT_DOUBLE_EQ(viewer->pictureArea()->aspectRatio(), 16.0 / 9.0);

    // Input not allowed: nothing is dispatched, every key is logged.
    const QPoint centre = viewer->pictureArea()->pictureBox().center().toPoint();
    QTest::mouseClick(viewer->pictureArea(), Qt::LeftButton, {}, centre);
    QTest::keyClick(viewer, Qt::Key_A);
    EXPECT_TRUE(logged("keyboard callback count=2 event=KeyUpEvent mappedType=KeyUp keyResolved=true allowed=false"));
    EXPECT_FALSE(loggedNow("input event dispatch"));

    // Allowed by the technician: the press, release and keys are dispatched to the host session.
    Access::set(state(), [](HostScreenState& s) { Access::reverseInputAllowed(s) = true; });
    EXPECT_EQ(viewer->strip()->text(), "Controllo tastiera e mouse consentito dal Master");
    QTest::mouseClick(viewer->pictureArea(), Qt::LeftButton, {}, centre);
    EXPECT_TRUE(logged("input event dispatch count=1 type=MouseDown queuedToDataChannel=false hostPresent=false"));
    EXPECT_TRUE(logged("input event dispatch count=2 type=MouseUp"));
    QTest::keyClick(viewer, Qt::Key_Space);
    EXPECT_TRUE(logged("type=KeyDown"));
    EXPECT_TRUE(logged("type=KeyUp"));

    // A media stream clears the frame: the picture area waits again.
    Access::reverseStream(state(), std::make_shared<zembra::RtcMediaStream>(QStringLiteral("screen"),
                                                                            QList<std::shared_ptr<zembra::RtcMediaStreamTrack>>{}));
    EXPECT_TRUE(logged("media stream changed present=true videoTracks=0 rendererReady=false"));
    EXPECT_FALSE(viewer->pictureArea()->hasPicture());
    EXPECT_TRUE(viewer->waitingLabel()->isVisible());
    EXPECT_EQ(viewer->waitingLabel()->text(), "In attesa dello schermo del Master…");
    screenshot("reverse-viewer-waiting");

    // Stop: back to the page, the window made not maximisable.
    QTest::mouseClick(viewer->stopButton(), Qt::LeftButton);
    EXPECT_EQ(screen->title(), "Ricevi assistenza");
    EXPECT_EQ(screen->body()->findChild<zembra::HostScreenReverseViewer*>(), nullptr);
    EXPECT_TRUE(window.calls.contains("not maximizable"));
    EXPECT_TRUE(screen->waitingCard()->isVisible());

    // A frame after none brings the window to the front again.
    window.calls.clear();
    Access::reverseFrame(state(), zembra::RemoteFrame{.bytes = jpeg(800, 600), .width = 800, .height = 600});
    EXPECT_EQ(window.calls, (QStringList{"show", "focus"}));
}

}  // namespace

TEST_F(ReceiverPageTest, TheActiveScreenOpensTheViewersWindowAndTheStopClosesIt)
{
    start();
    ASSERT_TRUE(waitOnline());
    window.calls.clear();
    Access::reverseScreenActive(state(), true);
    ASSERT_NE(screen->reverseViewerWindow(), nullptr);
    EXPECT_TRUE(screen->reverseViewerWindow()->isVisible());
    // Behind the window the page body stays empty.
    EXPECT_EQ(screen->body()->findChild<zembra::HostScreenReverseViewer*>(), nullptr);
    EXPECT_FALSE(screen->waitingCard()->isVisible());
    EXPECT_EQ(screen->title(), "Schermo del Master");
    EXPECT_EQ(window.calls, (QStringList{"maximizable", "show", "focus"}));

    auto* viewer = screen->reverseViewerWindow()->findChild<zembra::HostScreenReverseViewer*>();
    ASSERT_NE(viewer, nullptr);
    QTest::mouseClick(viewer->fullScreenButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return Access::reverseViewerFullScreen(state()); }));
    EXPECT_EQ(viewer->fullScreenButton()->toolTip(), "Esci da schermo intero");

    // Stopping leaves full screen, closes the window and makes the window not maximisable.
    window.calls.clear();
    QTest::mouseClick(viewer->stopButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return screen->reverseViewerWindow() == nullptr; }));
    EXPECT_EQ(window.calls, (QStringList{"not full screen", "not maximizable"}));
    EXPECT_FALSE(Access::reverseViewerFullScreen(state()));
    EXPECT_TRUE(screen->waitingCard()->isVisible());
    EXPECT_EQ(screen->title(), "Ricevi assistenza");
}

TEST_F(ReceiverPageTest, ASnackBarReplacesTheOneShownAndGoesAfterFourSeconds)
{
    start();
    screen->showSnackBar(QStringLiteral("Primo avviso"));
    screen->showSnackBar(QStringLiteral("Nuovo messaggio dal tecnico"), QStringLiteral("Apri chat"), [] {});
    spin(20ms);
    ASSERT_NE(screen->snackBarLabel(), nullptr);
    EXPECT_EQ(screen->snackBarLabel()->text(), "Nuovo messaggio dal tecnico");
    EXPECT_EQ(screen->findChildren<QFrame*>("snackBar").size(), 1);
    screenshot("snack-bar");
    spin(3500ms);
    EXPECT_NE(screen->snackBarLabel(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return screen->snackBarLabel() == nullptr; }, 5s));
}

// A tenant with cloud access: its files replace the waiting card, and the viewer offers them.
class ReceiverPageCloudTest : public ReceiverPageTest {
protected:
    bool cloudAccess() const override { return true; }
};

TEST_F(ReceiverPageCloudTest, TenantCloudReplacesTheWaitingCard)
{
    start();
    ASSERT_TRUE(waitOnline());
    ASSERT_TRUE(waitUntil([&] { return screen->tenantCloud() != nullptr; }));
    EXPECT_FALSE(screen->waitingCard()->isVisible());
    EXPECT_FALSE(screen->displayNameField()->isVisible());
    // The view lists the tenant's files with the device's ID token (signed in with a custom token).
    const auto listed = [&] {
        for (QLabel* label : screen->tenantCloud()->findChildren<QLabel*>()) {
            if (label->isVisible() && label->text() == "Questa cartella è vuota") {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(waitUntil(listed, 15s));
    const std::optional<zembra::FirebaseUser> user = zembra::FirebaseAuth::instance().currentUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->uid, "zembra-device-" + *state().hostId());
    screenshot("online-with-tenant-cloud");
    // Reconnecting hides it until connected again.
    Access::set(state(), [](HostScreenState& s) {
        Access::online(s) = false;
        Access::sessionState(s) = RemoteSessionState::reconnecting;
    });
    EXPECT_EQ(screen->tenantCloud(), nullptr);
    Access::set(state(), [](HostScreenState& s) { Access::sessionState(s) = RemoteSessionState::connected; });
    EXPECT_NE(screen->tenantCloud(), nullptr);
    Access::reverseFrame(state(), zembra::RemoteFrame{.bytes = jpeg(800, 600), .width = 800, .height = 600});
    EXPECT_TRUE(screen->reverseViewer()->filesButton()->isVisible());
    EXPECT_EQ(screen->reverseViewer()->filesButton()->toolTip(), "Files");
}
