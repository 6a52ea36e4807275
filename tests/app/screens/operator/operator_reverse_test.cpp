// The operator's reverse session against a real peer: the operator screen claims a receiver at the
// real backend, a host-side peer that announces the reverse screen answers (accepting or refusing
// reverse mode), the technician's screen is an Xvfb of the test's own, and local injection goes to a
// stand-in link service.

#include "app/screens/operator/operator_remote_toolbar.h"
#include "app/screens/operator/operator_screen.h"
#include "tests/app/screens/operator/operator_session_fixture.h"

#include "app/services/cloud/zembra_device_api.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/services/input/reverse_input_event.h"
#include "app/services/signaling/cloud_signaling_channel.h"
#include "platform/errors/errors.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "platform/json/json_read.h"
#include "platform/keychain/memory_keychain_store.h"
#include "platform/preferences/preferences.h"
#include "platform/window/window_manager.h"
#include "platform/webrtc/rtc_factory.h"
#include "tests/support/backend_process.h"
#include "tests/support/fake_link_service.h"
#include "tests/support/protocol_test_host.h"
#include "tests/support/run_task.h"
#include "tests/support/webrtc_test_pattern.h"
#include "tests/support/webrtc_xvfb_display.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>
#include <malloc.h>
#include <gtest/gtest.h>

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::waitUntil;

using test::screenshot;

TEST(ReverseInputEvent, HostileValuesNeverReachTheInjection)
{
    const double nan = std::nan("");
    const double inf = INFINITY;
    struct Case {
        Json event;
        bool rejected;
    };
    const Case cases[] = {
        {Json{{"type", "MouseMove"}, {"x", nan}, {"y", 0.5}}, true},
        {Json{{"type", "MouseMove"}, {"x", 0.5}, {"y", inf}}, true},
        {Json{{"type", "MouseDown"}, {"button", 8}, {"x", 0.5}, {"y", 0.5}}, true},
        {Json{{"type", "MouseDown"}, {"button", 0}, {"x", 0.5}, {"y", 0.5}}, true},
        {Json{{"type", "MouseUp"}, {"button", -1}, {"x", 0.5}, {"y", 0.5}}, true},
        {Json{{"type", "MouseDown"}, {"button", 1.5}, {"x", 0.5}, {"y", 0.5}}, true},
        {Json{{"type", "MouseWheel"}, {"delta_y", -inf}}, true},
        {Json{{"type", "KeyDown"}, {"key", "rm -rf"}}, true},
        {Json{{"type", "KeyDown"}, {"key", "\n"}}, true},
        {Json{{"type", "KeyUp"}, {"key", "superlongnamedkeythatnobodyhas"}}, true},
        {Json{{"type", "MouseMove"}, {"x", "0.5"}, {"y", 0.5}}, true},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(readReverseInputEvent(c.event), FormatError) << c.event.dump();
    }
    // Far outside the screen is its edge; buttons add up; named and printable keys pass.
    const auto clamped = readReverseInputEvent(Json{{"type", "MouseDown"}, {"button", 5}, {"x", 1e300}, {"y", -3}});
    ASSERT_TRUE(clamped);
    EXPECT_EQ(clamped->x, 1.0);
    EXPECT_EQ(clamped->y, 0.0);
    EXPECT_EQ(clamped->button, 5);
    EXPECT_EQ(readReverseInputEvent(Json{{"type", "MouseWheel"}, {"delta_y", 1e9}})->deltaY, 10000.0);
    for (const char* key : {"a", "é", "space", "arrowleft", "shiftright", "f12", "numpad7", "enter"}) {
        EXPECT_TRUE(readReverseInputEvent(Json{{"type", "KeyDown"}, {"key", key}})) << key;
    }
    // Ignored, not rejected: no type, another type, a key event without a key.
    EXPECT_FALSE(readReverseInputEvent(Json{{"x", 1}}));
    EXPECT_FALSE(readReverseInputEvent(Json{{"type", "TextInput"}, {"text", "x"}}));
    EXPECT_FALSE(readReverseInputEvent(Json{{"type", "KeyDown"}}));
}

class OperatorReverse : public test::OperatorSessionFixture {
protected:
    void SetUp() override
    {
        ZembraDiagnostics::setSinkForTesting([this](const QByteArray& line) { logs << QString::fromUtf8(line).trimmed(); });
        ASSERT_TRUE(display.start(QSize(800, 600))) << display.error().toStdString();
        ASSERT_TRUE(link.listen());
        startScreen({.linkPort = link.port()}, false);
    }

    void TearDown() override
    {
        OperatorSessionFixture::TearDown();
        // The screen's share may still be winding down; its capture must end before our display does.
        RtcFactory::shutdown();
        ZembraDiagnostics::setSinkForTesting({});
    }

    // A host that announces the reverse screen; `acceptReverse` decides its answer to reverse mode
    // and `confirmNormal` its answer to normal mode (none: it never answers).
    void connect()
    {
        connectHost({.reverseScreen = true, .remoteInput = true, .desktopVideoQuality = false},
                    [this](const Json& message) -> std::optional<Json> {
                        if (json::text(message, "type") == QStringLiteral("SetReverseScreenActive")) {
                            const bool active = json::flag(message, "active");
                            const std::optional<bool> success = active ? acceptReverse : confirmNormal;
                            if (!success) {
                                return std::nullopt;
                            }
                            return host_message::reverseScreenModeResult(json::text(message, "requestId"), *success,
                                                                         *success && active);
                        }
                        return host->answerRequest(message);
                    });
        ASSERT_TRUE(waitUntil([&] { return screen->reverseSupported(); }, 10s));
    }

    QToolButton* reverseButton() const { return screen->toolbar()->reverseButton(); }
    QAction* reverseScreenAction() const
    {
        for (QAction* action : screen->toolbar()->reverseMenu()->actions()) {
            if (action->data().toString() == QStringLiteral("screen")) {
                return action;
            }
        }
        return nullptr;
    }
    QDialog* picker() const
    {
        QDialog* dialog = screen->findChild<QDialog*>(QStringLiteral("reverseScreenPicker"));
        return dialog && dialog->isVisible() ? dialog : nullptr;
    }
    QPushButton* pickerButton(const QString& text) const
    {
        for (QPushButton* button : picker()->findChildren<QPushButton*>()) {
            if (button->text() == text || (text.isEmpty() && button->objectName() == QStringLiteral("reverseScreenOption"))) {
                return button;
            }
        }
        return nullptr;
    }
    bool logged(const QString& text) const
    {
        ZembraDiagnostics::flush();
        return std::any_of(logs.begin(), logs.end(), [&](const QString& line) { return line.contains(text); });
    }
    // Opens the picker through the menu, picks the first screen and waits for the start to end.
    void shareFirstScreen()
    {
        reverseScreenAction()->trigger();
        ASSERT_TRUE(waitUntil([&] { return picker() != nullptr; }));
        screenshot(window.get(), "reverse-picker");
        screenshot(picker(), "reverse-picker-dialog");
        pickerButton(QString())->click();
        ASSERT_TRUE(waitUntil([&] { return !screen->reverseStarting(); }, 30s));
    }

    QStringList logs;
    test::WebrtcXvfbDisplay display;
    test::FakeLinkService link;
    bool askedForMode(bool active) const
    {
        const QList<Json> asked = host->receivedOfType(QStringLiteral("SetReverseScreenActive"));
        return std::any_of(asked.begin(), asked.end(), [&](const Json& message) { return json::flag(message, "active") == active; });
    }

    std::optional<bool> acceptReverse = true;
    std::optional<bool> confirmNormal = true;
};

TEST_F(OperatorReverse, CancellingThePickerOrLeavingTheSessionCapturesNothing)
{
    connect();
    ASSERT_TRUE(reverseButton()->isVisible());
    EXPECT_EQ(reverseScreenAction()->text(), QStringLiteral("Mostra il mio schermo al QS"));
    reverseScreenAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return picker() != nullptr; }));
    EXPECT_EQ(picker()->windowTitle(), QStringLiteral("Seleziona lo schermo da condividere"));
    EXPECT_FALSE(reverseScreenAction()->isEnabled());
    pickerButton(QStringLiteral("Annulla"))->click();
    ASSERT_TRUE(waitUntil([&] { return !screen->reverseStarting(); }));
    EXPECT_FALSE(screen->reverseActive());
    EXPECT_FALSE(screen->status());
    EXPECT_TRUE(screen->snackBarText().isEmpty());
    EXPECT_FALSE(logged(QStringLiteral("screen capture acquired")));

    // The session ends while the picker is open: nothing is captured.
    reverseScreenAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return picker() != nullptr; }));
    runTask(screen->endSessionWith(std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return picker() == nullptr && !screen->reverseStarting(); }));
    EXPECT_FALSE(logged(QStringLiteral("screen capture acquired")));
    EXPECT_EQ(host->tracks.size(), 0);
}

TEST_F(OperatorReverse, AHostThatRefusesReverseModeEndsTheStartAndTheShare)
{
    acceptReverse = false;
    connect();
    shareFirstScreen();
    EXPECT_FALSE(screen->reverseActive());
    const QString text = QStringLiteral("Condivisione non avviata: Bad state: Il QS non ha completato il cambio modalità inversa.");
    EXPECT_EQ(screen->status(), text);
    EXPECT_EQ(screen->snackBarText(), text);
    screenshot(window.get(), "reverse-refused");
    EXPECT_TRUE(logged(QStringLiteral("screen capture acquired videoTracks=1")));
    // The viewer's share, and with it the capture, was stopped again.
    EXPECT_TRUE(logged(QStringLiteral("QS reverse media stream present=false")));
    EXPECT_FALSE(screen->reverseStarting());
}

TEST_F(OperatorReverse, SharingShowsTheNoteAndAnUnconfirmedStopKeepsIt)
{
    connect();
    shareFirstScreen();
    ASSERT_TRUE(screen->reverseActive());
    EXPECT_TRUE(screen->findChild<QLabel*>() != nullptr);
    EXPECT_TRUE(screen->toolbar()->statusText()->toolTip().startsWith(QStringLiteral("Schermo Master condiviso · ")));
    EXPECT_EQ(reverseScreenAction()->text(), QStringLiteral("Interrompi condivisione"));
    bool noted = false;
    for (QAction* action : screen->toolbar()->reverseMenu()->actions()) {
        noted |= action->text() == QStringLiteral("Controllo mouse e tastiera Mac non disponibile") && !action->isEnabled() &&
                 action->isVisible();
    }
    EXPECT_TRUE(noted);
    bool note = false;
    for (QLabel* label : screen->findChildren<QLabel*>()) {
        note |= label->isVisible() && label->text() == QStringLiteral("Stai condividendo il tuo schermo con il PC remoto.");
    }
    EXPECT_TRUE(note);
    screenshot(window.get(), "reverse-sharing");

    confirmNormal = false;
    runTask(screen->stopReverseScreenShare());
    EXPECT_TRUE(screen->reverseActive());
    EXPECT_EQ(screen->snackBarText(),
              QStringLiteral("Cambio modalità non confermato: Bad state: Il QS non ha confermato il ripristino della modalità normale."));
    confirmNormal = true;
    runTask(screen->stopReverseScreenShare());
    EXPECT_FALSE(screen->reverseActive());
    EXPECT_TRUE(logged(QStringLiteral("stop completed")));
    EXPECT_EQ(reverseScreenAction()->text(), QStringLiteral("Mostra il mio schermo al QS"));
}

// The tab closes while the start waits for the host's answer. Freed memory is scribbled over
// meanwhile, so a start that resumed into the closed screen would crash here.
TEST_F(OperatorReverse, ClosingTheScreenWhileTheStartWaitsForTheHostTouchesNothingOfIt)
{
    acceptReverse = std::nullopt;
    connect();
    reverseScreenAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return picker() != nullptr; }));
    pickerButton(QString())->click();
    ASSERT_TRUE(waitUntil([&] { return askedForMode(true); }, 20s));
    mallopt(M_PERTURB, 0xa5);
    window.reset();
    const bool resumed = waitUntil([&] { return logged(QStringLiteral("start failed: ")); }, 15s);
    test::spin(300ms);
    mallopt(M_PERTURB, 0);
    EXPECT_TRUE(resumed);
    // The share went with the viewer the start used.
    EXPECT_TRUE(logged(QStringLiteral("QS reverse media stream present=false")));
}

// The session ends while sharing and the host never confirms normal mode: the end cuts its stop
// short, and nothing of that stop shows afterwards.
TEST_F(OperatorReverse, EndingTheSessionCutsTheStopShortAndLeavesNothingBehind)
{
    connect();
    shareFirstScreen();
    ASSERT_TRUE(screen->reverseActive());
    confirmNormal = std::nullopt;
    runTask(screen->endSessionWith(std::nullopt), 20s);
    EXPECT_TRUE(askedForMode(false));
    EXPECT_FALSE(screen->reverseStopping());
    EXPECT_FALSE(screen->reverseActive());
    test::spin(1s);
    EXPECT_TRUE(screen->snackBarText().isEmpty()) << screen->snackBarText().toStdString();
    EXPECT_FALSE(screen->reverseStopping());
    EXPECT_EQ(screen->status(), std::nullopt);
}

TEST_F(OperatorReverse, ClosingTheScreenWhileSharingReturnsTheHostToNormalMode)
{
    connect();
    shareFirstScreen();
    ASSERT_TRUE(screen->reverseActive());
    screen->enableReverseInputForTesting(false);
    window.reset();
    auto normalModeAsked = [&] {
        for (const Json& message : host->receivedOfType(QStringLiteral("SetReverseScreenActive"))) {
            if (!json::flag(message, "active")) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(normalModeAsked, 10s));
    EXPECT_FALSE(host->receivedOfType(QStringLiteral("SetReverseInputEnabled")).isEmpty());
}

TEST_F(OperatorReverse, ReverseInputIsCoalescedCheckedAndReleased)
{
    // Every injection answers only after a while, so moves pile up behind the first.
    link.setResponder([](test::FakeLinkService& service, const Json&) { service.replyLater(150ms, QStringLiteral("Ok")); });
    connect();
    shareFirstScreen();
    ASSERT_TRUE(screen->reverseActive());
    screen->enableReverseInputForTesting(true);

    for (int i = 1; i <= 10; ++i) {
        host->sendControl(host_message::reverseInput(reverse_input_event::mouseMove(i / 20.0, 0.25)));
    }
    ASSERT_TRUE(waitUntil([&] { return screen->reverseInputAccepted() == 2; }, 15s)) << logs.join(QLatin1Char('\n')).toStdString();
    test::spin(700ms);
    std::vector<Json> moves;
    for (const Json& request : link.requests()) {
        if (json::text(request, "command") == QStringLiteral("SendInput") &&
            request.value("/payload/event/type"_json_pointer, std::string()) == "MouseMove") {
            moves.push_back(request["payload"]["event"]);
        }
    }
    ASSERT_EQ(moves.size(), 2u) << Json(moves).dump();
    EXPECT_EQ(moves.front()["x"], 0.05);
    EXPECT_EQ(moves.back()["x"], 0.5);

    // Hostile input injects nothing.
    const std::size_t before = link.requests().size();
    // JSON has no NaN; a number beyond double range reads as infinite.
    host->sendOn(QStringLiteral("control"),
                 QStringLiteral(R"({"type":"ReverseInput","event":{"type":"MouseMove","x":1e999,"y":0.1}})"));
    host->sendControl(host_message::reverseInput(Json{{"type", "MouseDown"}, {"button", 64}, {"x", 0.1}, {"y", 0.1}}));
    host->sendControl(host_message::reverseInput(Json{{"type", "KeyDown"}, {"key", "notakey!"}}));
    host->sendControl(host_message::reverseInput(Json{{"type", "KeyDown"}}));
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("reverse input rejected type=KeyDown")); }, 10s));
    test::spin(500ms);
    EXPECT_EQ(link.requests().size(), before);

    // A stop revokes the input and releases what is held.
    runTask(screen->stopReverseScreenShare());
    EXPECT_FALSE(screen->reverseInputEnabled());
    EXPECT_FALSE(host->receivedOfType(QStringLiteral("SetReverseInputEnabled")).isEmpty());
    EXPECT_TRUE(logged(QStringLiteral("pressed reverse inputs released=")));
    EXPECT_TRUE(logged(QStringLiteral("Master window restored after reverse input")));
}

}  // namespace
}  // namespace zembra
