#include "app/screens/receiver/reverse_input_events.h"
#include "app/services/input/reverse_input_event.h"

#include <QKeyEvent>
#include <QMetaEnum>
#include <gtest/gtest.h>

using namespace zembra;

TEST(ReverseInputEvents, PointerPositionsAreFractionsOfThePicture)
{
    const std::optional<Json> down = reversePointerEvent("MouseDown", {200, 150}, {800, 600}, 1 | 2);
    ASSERT_TRUE(down);
    EXPECT_EQ(*down, Json::parse(R"({"type":"MouseDown","x":0.25,"y":0.25,"button":3})"));
    // Outside the box (a drag beyond its edge) is clamped to it.
    const std::optional<Json> move = reversePointerEvent("MouseMove", {-40, 900}, {800, 600});
    ASSERT_TRUE(move);
    EXPECT_EQ(*move, Json::parse(R"({"type":"MouseMove","x":0.0,"y":1.0})"));
    EXPECT_FALSE(reversePointerEvent("MouseUp", {1, 1}, {0, 600}, 1));
    EXPECT_FALSE(reversePointerEvent("MouseUp", {1, 1}, {800, 0}, 1));
}

TEST(ReverseInputEvents, KeyTypesAndNames)
{
    struct Case {
        QEvent::Type type;
        int key;
        QString text;
        bool autoRepeat;
        std::optional<QString> expectedType;
        QString expectedName;
    };
    const Case cases[] = {
        {QEvent::KeyPress, Qt::Key_Space, " ", false, "KeyDown", "space"},
        {QEvent::KeyPress, Qt::Key_A, "a", false, "KeyDown", "a"},
        // Holding a key: repeated presses stay "KeyDown", the paired releases send nothing.
        {QEvent::KeyPress, Qt::Key_A, "a", true, "KeyDown", "a"},
        {QEvent::KeyRelease, Qt::Key_A, "a", true, std::nullopt, "a"},
        {QEvent::KeyRelease, Qt::Key_A, "a", false, "KeyUp", "a"},
        {QEvent::KeyPress, Qt::Key_Return, "\r", false, "KeyDown", "enter"},
        {QEvent::KeyPress, Qt::Key_Escape, "", false, "KeyDown", "escape"},
        {QEvent::KeyPress, Qt::Key_Delete, "", false, "KeyDown", "delete"},
        // Labels of two words are joined.
        {QEvent::KeyPress, Qt::Key_PageUp, "", false, "KeyDown", "pageup"},
        {QEvent::KeyPress, Qt::Key_Left, "", false, "KeyDown", "arrowleft"},
        // The technician's machine cannot press a media key: it has no name.
        {QEvent::KeyPress, Qt::Key_MediaPlay, "", false, "KeyDown", ""},
        {QEvent::KeyPress, 0, "", false, "KeyDown", ""},
    };
    for (const Case& c : cases) {
        const QKeyEvent event(c.type, c.key, Qt::NoModifier, c.text, c.autoRepeat);
        EXPECT_EQ(reverseKeyType(event), c.expectedType) << c.key;
        EXPECT_EQ(reverseKeyName(event), c.expectedName) << c.key;
    }
    // Sides by the key's X11 keycode, the keypad by its modifier.
    const auto named = [](int key, Qt::KeyboardModifiers modifiers, quint32 scanCode) {
        return reverseKeyName(QKeyEvent(QEvent::KeyPress, key, modifiers, scanCode, 0, 0));
    };
    EXPECT_EQ(named(Qt::Key_Control, Qt::ControlModifier, 37), "controlleft");
    EXPECT_EQ(named(Qt::Key_Control, Qt::ControlModifier, 105), "controlright");
    EXPECT_EQ(named(Qt::Key_7, Qt::KeypadModifier, 79), "numpad7");
}

// Whatever key the person presses, the name that goes out is one the technician's console takes.
TEST(ReverseInputEvents, EveryNamedKeyPassesTheConsolesCheck)
{
    std::vector<int> keys;
    const QMetaEnum named = QMetaEnum::fromType<Qt::Key>();
    for (int i = 0; i < named.keyCount(); ++i) {
        keys.push_back(named.value(i));
    }
    // Keys of other scripts arrive as their character.
    for (char32_t c = 0x20; c < 0x110000; ++c) {
        if (QChar::isPrint(c)) {
            keys.push_back(int(QChar::toUpper(c)));
        }
    }
    int sent = 0;
    QStringList refused;
    for (int key : keys) {
        for (Qt::KeyboardModifiers modifiers : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::KeypadModifier)}) {
            // Left and right Shift: the sides of a modifier come from the keycode.
            for (quint32 scanCode : {50u, 62u}) {
                const QString name = reverseKeyName(QKeyEvent(QEvent::KeyPress, key, modifiers, scanCode, 0, 0));
                if (name.isEmpty()) {
                    continue;
                }
                ++sent;
                if (!isKnownReverseKey(name) && !refused.contains(name)) {
                    refused << name;
                }
            }
        }
    }
    EXPECT_TRUE(refused.isEmpty()) << refused.size() << ": " << refused.mid(0, 40).join(' ').toStdString();
    EXPECT_GT(sent, 100000);
}
