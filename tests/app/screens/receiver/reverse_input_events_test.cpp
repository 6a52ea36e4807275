#include "app/screens/receiver/reverse_input_events.h"

#include <QKeyEvent>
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
        {QEvent::KeyPress, Qt::Key_Return, "\r", false, "KeyDown", "return"},
        // Labels of two words are joined.
        {QEvent::KeyPress, Qt::Key_MediaPlay, "", false, "KeyDown", "mediaplay"},
        {QEvent::KeyPress, 0, "", false, "KeyDown", ""},
    };
    for (const Case& c : cases) {
        const QKeyEvent event(c.type, c.key, Qt::NoModifier, c.text, c.autoRepeat);
        EXPECT_EQ(reverseKeyType(event), c.expectedType) << c.key;
        EXPECT_EQ(reverseKeyName(event), c.expectedName) << c.key;
    }
}
