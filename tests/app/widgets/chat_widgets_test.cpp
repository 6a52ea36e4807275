// The chat bubble, buttons and dialogs over real channels on the local backend.

#include "app/services/cloud/zembra_device_api.h"
#include "app/services/signaling/cloud_signaling_channel.h"
#include "app/services/signaling/device_chat_channel.h"
#include "app/widgets/chat_badge.h"
#include "app/widgets/chat_dialog_frame.h"
#include "app/widgets/chat_input_field.h"
#include "app/widgets/chat_message_bubble.h"
#include "app/widgets/device_chat_button.h"
#include "app/widgets/session_chat_button.h"
#include "platform/keychain/memory_keychain_store.h"
#include "tests/app/services/cloud/live_session.h"
#include "tests/support/backend_process.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zembra::ChatDialogFrame;
using zembra::ChatMessageBubble;
using zembra::CloudSignalingChannel;
using zembra::DeviceChatChannel;
using zembra::Json;
using zembra::test::BackendProcess;
using zembra::test::runTask;
using zembra::test::waitUntil;

namespace {

// Set ZEMBRA_SCREENSHOT_DIR to look at what the elements draw.
void screenshot(QWidget* widget, const QString& name)
{
    // Nothing is drawn or saved while the variable is empty. The folder must exist already, as
    // save() does not create it, and a failed save goes unnoticed.
    const QString dir = qEnvironmentVariable("ZEMBRA_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        widget->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
}

// Polls the top-level widgets until a visible T turns up, and returns null if waitUntil gives up
// first, so callers must check before use. Hidden dialogs are passed over, as Qt lists them too;
// with several visible, the last one in the list wins. A test therefore has to see one dialog
// closed before it asks for the next.
template <typename T>
T* openDialog()
{
    T* found = nullptr;
    waitUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<T*>(widget); dialog && dialog->isVisible()) {
                found = dialog;
            }
        }
        return found != nullptr;
    });
    return found;
}

// Delivers the whole text in a single key click straight to the field, instead of one click per
// character.
void type(QWidget* field, const QString& text)
{
    QTest::sendKeyEvent(QTest::KeyAction::Click, field, Qt::Key_unknown, text, Qt::NoModifier);
}

TEST(ChatMessageBubbleTest, PlacesOwnMessagesRightWithTwelveHourTimes)
{
    struct Case {
        int hour;
        int minute;
        const char* shown;
    };
    // The edges of a twelve-hour clock: hour 0 shows as 12 AM and hour 12 as 12 PM, while 15
    // becomes 3 PM. Minutes keep two digits, and hours get no leading zero.
    for (const Case& c : {Case{0, 5, "12:05 AM"}, Case{12, 0, "12:00 PM"}, Case{15, 7, "3:07 PM"}, Case{9, 30, "9:30 AM"}}) {
        const QDateTime time(QDate(2026, 3, 2), QTime(c.hour, c.minute), Qt::LocalTime);
        EXPECT_EQ(ChatMessageBubble::timeOfDay(time), c.shown);
    }
    QWidget page;
    page.resize(420, 200);
    auto* layout = new QVBoxLayout(&page);
    auto* mine = new ChatMessageBubble(
        {.text = "Grazie, ora funziona", .isMine = true, .time = QDateTime(QDate(2026, 3, 2), QTime(15, 7))}, &page);
    auto* theirs = new ChatMessageBubble({.text = "<b>Prego</b>", .isMine = false}, &page);
    layout->addWidget(mine);
    layout->addWidget(theirs);
    page.show();
    // Lets the layout run, so that the geometry compared below is the final one.
    QApplication::processEvents();
    screenshot(&page, "bubbles");
    EXPECT_EQ(mine->timeText(), "3:07 PM");
    EXPECT_EQ(theirs->timeText(), "");
    // Peer text is plain text, never markup.
    EXPECT_EQ(theirs->findChild<QLabel*>()->textFormat(), Qt::PlainText);
    // The label's parent is measured rather than the bubble, since the column layout gives both
    // bubbles the same left edge and the shift happens inside them.
    const QWidget* mineBody = mine->findChild<QLabel*>()->parentWidget();
    const QWidget* theirBody = theirs->findChild<QLabel*>()->parentWidget();
    EXPECT_GT(mineBody->geometry().left(), theirBody->geometry().left());
    EXPECT_LE(mineBody->width(), ChatMessageBubble::maxWidth);
}

TEST(ChatInputFieldTest, CountsCharactersAsAPersonSeesThem)
{
    zembra::ChatInputField field;
    // The emoji takes two UTF-16 units, so the QString holds 2001 while a reader sees 2000
    // characters. That is exactly the limit: the field keeps it all and refuses the next letter.
    field.setPlainText(QString(1999, QLatin1Char('a')) + QStringLiteral("👍"));
    EXPECT_EQ(zembra::ChatInputField::visibleLength(field.toPlainText()), 2000);
    type(&field, QStringLiteral("b"));
    EXPECT_EQ(zembra::ChatInputField::visibleLength(field.toPlainText()), 2000);
    EXPECT_FALSE(field.toPlainText().endsWith(QLatin1Char('b')));
}

// Runs the chat widgets against a real backend process shared by the suite. The API client and the
// session are opened anew for each test, so a test starts without the messages of the one before.
class LiveChatWidgets : public ::testing::Test {
protected:
    // release() hands the process to the raw static pointer, and TearDownTestSuite is what deletes
    // it.
    static void SetUpTestSuite() { backend = BackendProcess::start().release(); }
    static void TearDownTestSuite() { delete backend; }

    void SetUp() override
    {
        api = std::make_unique<zembra::ZembraCloudApi>(zembra::ZembraCloudApiOptions{.baseUrl = backend->baseUrl()});
        session = runTask(zembra::test::openLiveSession(*backend));
    }

    // Builds a channel for one side of the test's session. The caller owns it, but it borrows api
    // and so must not outlive the fixture. The notification callback does nothing.
    std::unique_ptr<CloudSignalingChannel> channel(const QString& role, const QString& token)
    {
        return std::make_unique<CloudSignalingChannel>(CloudSignalingChannel::Options{
            .api = api.get(),
            .role = role,
            .sessionId = session.sessionId,
            .token = token,
            .showChatNotification = [](const QString&, const QString&, const QString&, const QString&) {},
        });
    }

    static BackendProcess* backend;
    std::unique_ptr<zembra::ZembraCloudApi> api;
    zembra::test::LiveSession session;
};

BackendProcess* LiveChatWidgets::backend = nullptr;

TEST_F(LiveChatWidgets, SessionChatCountsListsOnceAndKeepsAFailedText)
{
    auto device = channel("device", session.hostToken);
    auto technician = channel("operator", session.operatorToken);
    zembra::SessionChatButton button({.channel = device.get(), .dialogTitle = "Chat con il tecnico"});
    button.show();
    screenshot(&button, "session_chat_button");

    // Own messages never count; the technician's do while the dialog is closed.
    runTask(device->sendChatMessage(QStringLiteral("Buongiorno")));
    runTask(technician->sendChatMessage(QStringLiteral("Salve, mi vede?")));
    ASSERT_TRUE(waitUntil([&] { return button.unread() == 1; }, 15s));
    EXPECT_TRUE(button.badge()->isVisible());
    screenshot(&button, "session_chat_button_unread");

    button.button()->click();
    ChatDialogFrame* frame = openDialog<ChatDialogFrame>();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(button.unread(), 0);
    EXPECT_FALSE(button.badge()->isVisible());
    // The history replayed at opening and the stream meet: each message once, in order.
    ASSERT_EQ(frame->bubbles().size(), 2);
    EXPECT_TRUE(frame->bubbles()[0]->isMine());
    EXPECT_EQ(frame->bubbles()[1]->text(), "Salve, mi vede?");
    EXPECT_FALSE(frame->bubbles()[1]->timeText().isEmpty());
    // One message pushed twice with its id (a retried push) reaches the history and the dialog once.
    const Json repeated{{"id", "operator_repeated"}, {"senderRole", "operator"}, {"text", "Di nuovo"},
                        {"createdAtMs", QDateTime::currentMSecsSinceEpoch()}};
    for (int push = 0; push < 2; ++push) {
        runTask(api->signalPush(QStringLiteral("chat"), repeated, QStringLiteral("operator"), session.sessionId,
                                session.operatorToken));
    }
    runTask(technician->sendChatMessage(QStringLiteral("Apro la sessione")));
    ASSERT_TRUE(waitUntil([&] { return frame->bubbles().size() >= 4; }, 15s));
    zembra::test::spin(300ms);
    ASSERT_EQ(frame->bubbles().size(), 4);
    EXPECT_EQ(frame->bubbles()[2]->text(), "Di nuovo");
    EXPECT_EQ(frame->bubbles()[3]->text(), "Apro la sessione");
    const std::vector<zembra::SessionChatMessage> history = device->chatMessages();
    EXPECT_EQ(std::count_if(history.begin(), history.end(),
                            [](const zembra::SessionChatMessage& m) { return m.id == "operator_repeated"; }),
              1);
    EXPECT_EQ(button.unread(), 0);

    // Blanks send nothing; a text sends and clears the field.
    type(frame->input(), QStringLiteral("   "));
    frame->sendButton()->click();
    EXPECT_TRUE(frame->sendButton()->isEnabled());
    frame->input()->clear();
    type(frame->input(), QStringLiteral("Ok, grazie"));
    QTest::keyClick(frame->input(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return frame->bubbles().size() == 5; }));
    EXPECT_TRUE(frame->input()->toPlainText().isEmpty());
    screenshot(frame, "session_chat_dialog");
    frame->reject();
    ASSERT_TRUE(waitUntil([&] { return !button.isDialogOpen(); }));

    // A channel whose token the backend refuses: the error shows and the text stays.
    auto refused = channel("device", QStringLiteral("not-the-token"));
    zembra::SessionChatButton other({.channel = refused.get(), .dialogTitle = "Chat con il tecnico"});
    other.button()->click();
    frame = openDialog<ChatDialogFrame>();
    ASSERT_NE(frame, nullptr);
    type(frame->input(), QStringLiteral("Mi sente?"));
    frame->sendButton()->click();
    ASSERT_TRUE(waitUntil([&] { return frame->errorLabel()->isVisible(); }));
    EXPECT_TRUE(frame->errorLabel()->text().startsWith("Invio non riuscito: HTTP 401"));
    EXPECT_EQ(frame->input()->toPlainText(), "Mi sente?");
    EXPECT_TRUE(frame->showsEmptyNote());
    screenshot(frame, "session_chat_dialog_error");
    frame->reject();

    // Rebuilt with another channel: no badge until that channel brings a message.
    runTask(technician->sendChatMessage(QStringLiteral("Ci sono")));
    ASSERT_TRUE(waitUntil([&] { return button.unread() == 1; }, 15s));
    button.setChannel(refused.get());
    EXPECT_EQ(button.unread(), 0);
    runTask(device->dispose());
    runTask(technician->dispose());
    runTask(refused->dispose());
}

TEST_F(LiveChatWidgets, DeviceChatBadgeHidesWhileTheDialogIsOpen)
{
    zembra::ZembraDeviceApi devices({
        .store = zembra::SecureDeviceCredentialStore(std::make_unique<zembra::MemoryKeychainStore>()),
        .baseUrl = backend->baseUrl(),
    });
    const zembra::DeviceIdentity identity{session.deviceId, session.deviceToken};
    // The receiver's conversation is the backend's; the technician's messages (with times the
    // backend never sends) are added to its listings, since this case is about the display.
    std::vector<Json> extra;
    // The channel reaches the backend through this callback, which passes the request on and may
    // extend the reply. It captures devices, identity and extra by reference; they are declared
    // before the channel and so outlive it.
    DeviceChatChannel channel({
        .deviceId = session.deviceId,
        .request = [&](QString action, std::optional<QString> generation,
                       std::optional<QString> text) -> QCoro::Task<Json> {
            // action is copied, not moved, because it is read again after the co_await.
            zembra::ZembraDeviceApi::DeviceChatRequest request{
                .action = action, .generation = generation, .identity = identity, .text = text};
            Json reply = co_await devices.deviceChat(std::move(request));
            // Replies to other actions go back to the channel unchanged.
            if (action == "list") {
                for (const Json& message : extra) {
                    reply["messages"].push_back(message);
                }
            }
            co_return reply;
        },
        .showChatNotification = [](const QString&, const QString&, const QString&, const QString&) {},
    });
    runTask(channel.start());
    zembra::DeviceChatButton button({.channel = &channel, .title = "Chat con il tecnico"});
    button.show();
    screenshot(&button, "device_chat_button");

    extra.push_back({{"sequence", 100}, {"senderRole", "operator"}, {"text", "Buongiorno, sono Marco"},
                     {"createdAtMs", QDateTime(QDate(2026, 3, 2), QTime(15, 7)).toMSecsSinceEpoch()}});
    // A time that is text instead of a number does not spoil the message: it still counts and
    // shows, with an empty time.
    extra.push_back({{"sequence", 101}, {"senderRole", "operator"}, {"text", "Senza ora"}, {"createdAtMs", "ieri"}});
    // runTask returns once the refresh is done, so the count can be checked without polling.
    runTask(channel.refresh());
    EXPECT_EQ(button.badge()->count(), 2);
    EXPECT_TRUE(button.badge()->isVisible());
    screenshot(&button, "device_chat_button_unread");

    button.button()->click();
    ChatDialogFrame* frame = openDialog<ChatDialogFrame>();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(channel.isChatOpen());
    // The channel still holds a count at this point, so the badge is hidden by the open dialog and
    // not by a count of zero. The count is 0 once the dialog has closed, further down.
    EXPECT_GT(channel.unreadCount(), 0);
    EXPECT_FALSE(button.badge()->isVisible());
    ASSERT_EQ(frame->bubbles().size(), 2);
    // 15:07 local time became milliseconds since the epoch and is shown as local time again, so
    // the result does not depend on the machine's time zone.
    EXPECT_EQ(frame->bubbles()[0]->timeText(), "3:07 PM");
    EXPECT_EQ(frame->bubbles()[1]->timeText(), "");

    type(frame->input(), QStringLiteral("Salve, la stampante non va"));
    frame->sendButton()->click();
    ASSERT_TRUE(waitUntil([&] { return frame->bubbles().size() == 3; }));
    // In the channel's order, its last message at the bottom; own on the right.
    EXPECT_EQ(frame->bubbles()[0]->text(), "Salve, la stampante non va");
    EXPECT_TRUE(frame->bubbles()[0]->isMine());
    EXPECT_FALSE(frame->bubbles()[2]->isMine());
    EXPECT_EQ(frame->bubbles()[2]->text(), "Senza ora");
    EXPECT_TRUE(frame->input()->toPlainText().isEmpty());
    screenshot(frame, "device_chat_dialog");

    // The channel's own error shows with "Chat: " while the dialog has none.
    extra.push_back(Json{{"sequence", "x"}});
    // A sequence that is text makes the channel raise its own error, and the dialog must show it
    // by the time the refresh returns.
    runTask(channel.refresh());
    ASSERT_TRUE(frame->errorLabel()->isVisible());
    EXPECT_EQ(frame->errorLabel()->text(), "Chat: Bad state: Sequenza messaggio chat non valida.");
    screenshot(frame, "device_chat_dialog_error");

    frame->reject();
    ASSERT_TRUE(waitUntil([&] { return !channel.isChatOpen(); }));
    EXPECT_EQ(channel.unreadCount(), 0);
    EXPECT_FALSE(button.badge()->isVisible());
    channel.dispose();
}

// A long conversation open while the channel polls: only what is new is added, and the list stays
// where the person reads unless they were at the bottom.
TEST(DeviceChatDialogTest, AddsOnlyNewMessagesAndKeepsWhereThePersonReads)
{
    std::vector<Json> stored;
    for (int i = 1; i <= 60; ++i) {
        stored.push_back({{"sequence", i}, {"senderRole", i % 2 ? "operator" : "device"},
                          {"text", "Messaggio " + std::to_string(i)}});
    }
    DeviceChatChannel channel({
        .deviceId = "d1",
        .request = [&](QString action, std::optional<QString>, std::optional<QString>) -> QCoro::Task<Json> {
            co_return action == "start" ? Json{{"generation", "g1"}} : Json{{"messages", stored}};
        },
        .showChatNotification = [](const QString&, const QString&, const QString&, const QString&) {},
    });
    runTask(channel.start());
    QWidget context;
    auto shown = zembra::showDeviceChatDialog(&context, channel, QStringLiteral("Chat con il tecnico"));
    ChatDialogFrame* frame = openDialog<ChatDialogFrame>();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->bubbles().size(), 60);
    QScrollBar* bar = frame->scrollArea()->verticalScrollBar();
    ASSERT_TRUE(waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));

    // Read back to the top; a new message arrives.
    bar->setValue(0);
    const QPointer<ChatMessageBubble> first = frame->bubbles().front();
    const QPointer<ChatMessageBubble> last = frame->bubbles().back();
    stored.push_back({{"sequence", 61}, {"senderRole", "operator"}, {"text", "Ci sei?"}});
    runTask(channel.refresh());
    zembra::test::spin(100ms);
    ASSERT_EQ(frame->bubbles().size(), 61);
    EXPECT_EQ(frame->bubbles().front(), first.data()) << "the bubbles shown stay";
    EXPECT_EQ(frame->bubbles()[59], last.data());
    EXPECT_EQ(frame->bubbles().back()->text(), "Ci sei?");
    EXPECT_EQ(bar->value(), 0) << "the person reading back stays where they are";
    screenshot(frame, "device_chat_dialog_read_back");

    // At the bottom the list follows the new message.
    bar->setValue(bar->maximum());
    stored.push_back({{"sequence", 62}, {"senderRole", "operator"}, {"text", "Ti vedo"}});
    runTask(channel.refresh());
    ASSERT_TRUE(waitUntil([&] { return frame->bubbles().size() == 62 && bar->value() == bar->maximum(); }));
    EXPECT_EQ(frame->bubbles().front(), first.data());

    // A conversation replaced elsewhere is shown anew.
    stored = {Json{{"sequence", 1}, {"senderRole", "operator"}, {"text", "Nuova conversazione"}}};
    runTask(channel.refresh());
    ASSERT_EQ(frame->bubbles().size(), 1);
    EXPECT_EQ(frame->bubbles().front()->text(), "Nuova conversazione");
    frame->reject();
    runTask(std::move(shown));
    channel.dispose();
}

}  // namespace
