#pragma once

#include "platform/json/json_read.h"

#include <QString>
#include <optional>

namespace zembra {

// One input event that the receiver sends for the operator's own machine ("ReverseInput"), read once
// and checked before local injection: positions finite and limited to 0..1 of the shared screen,
// wheel deltas finite and bounded, buttons a bit set of the three known buttons, keys among the
// names the receiver's viewer writes.
struct ReverseInputEvent {
    enum class Kind { mouseMove, mouseDown, mouseUp, mouseWheel, keyDown, keyUp };

    Kind kind = Kind::mouseMove;
    QString type{};
    double x = 0;
    double y = 0;
    int button = 0;
    double deltaY = 0;
    QString key{};
};

// None for an event without "type", of another type, or a key event without "key" (all ignored);
// FormatError for values that must not reach the injection.
std::optional<ReverseInputEvent> readReverseInputEvent(const Json& event);

// A key name as the receiver's viewer writes it: one character (with the marks its lower case may
// carry), "space", or a named key ("enter", "arrowleft", "shiftleft", "altgraph", "f5", "numpad7", …).
bool isKnownReverseKey(const QString& key);

}  // namespace zembra
