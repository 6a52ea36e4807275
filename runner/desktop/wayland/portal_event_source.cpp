#include "runner/desktop/wayland/portal_event_source.h"

#include "runner/desktop/key_positions.h"
#include "runner/desktop/wayland/portal_session.h"

#include <QString>

#include <xkbcommon/xkbcommon.h>

namespace zembra {

namespace {

constexpr uint released = 0;
constexpr uint pressed = 1;
constexpr uint verticalAxis = 0;
// X keycodes of the evdev rules are the kernel's codes plus this.
constexpr unsigned xKeycodeOffset = 8;

}  // namespace

PortalEventSource::PortalEventSource(std::shared_ptr<PortalSession> session) : _session(std::move(session)) {}

void PortalEventSource::post(const DesktopEvent& event)
{
    if (!_session->inputGranted() || !_session->stream()) {
        return;
    }
    using T = DesktopEventType;
    switch (event.type) {
    case T::mouseMoved:
    case T::leftMouseDragged:
    case T::rightMouseDragged:
    case T::otherMouseDragged:
        moveTo(event.location);
        break;
    case T::leftMouseDown:
    case T::leftMouseUp:
    case T::rightMouseDown:
    case T::rightMouseUp:
    case T::otherMouseDown:
    case T::otherMouseUp: {
        const bool down = event.type == T::leftMouseDown || event.type == T::rightMouseDown
                          || event.type == T::otherMouseDown;
        const int code = event.button == DesktopMouseButton::left     ? leftButton
                         : event.button == DesktopMouseButton::center ? middleButton
                                                                      : rightButton;
        moveTo(event.location);
        button(code, down);
        break;
    }
    case T::keyDown:
    case T::keyUp:
    case T::flagsChanged:
        if (!event.text.empty()) {
            if (event.keyDown) {
                typeText(event.text);
            }
        } else {
            if (event.autorepeat) {
                // A press of a key already down is dropped; a repeat is a release and a press.
                key(event.keyCode, false);
            }
            key(event.keyCode, event.keyDown);
        }
        break;
    case T::scrollWheel:
        moveTo(event.location);
        scroll(event.scrollPixels);
        break;
    }
}

void PortalEventSource::moveTo(DisplayPoint location)
{
    const PortalSession::Stream& stream = *_session->stream();
    _session->notify(QStringLiteral("NotifyPointerMotionAbsolute"),
                     {uint(stream.nodeId), location.x - stream.geometry.x(), location.y - stream.geometry.y()});
}

void PortalEventSource::button(int code, bool down)
{
    _session->notify(QStringLiteral("NotifyPointerButton"), {code, down ? pressed : released});
}

void PortalEventSource::key(std::uint16_t virtualKey, bool down)
{
    auto position = keyPositions().find(virtualKey);
    if (position == keyPositions().end()) {
        return;
    }
    _session->notify(QStringLiteral("NotifyKeyboardKeycode"),
                     {int(position->second.evdevKeycode - xKeycodeOffset), down ? pressed : released});
}

void PortalEventSource::keysym(unsigned long symbol, bool down)
{
    _session->notify(QStringLiteral("NotifyKeyboardKeysym"), {int(symbol), down ? pressed : released});
}

void PortalEventSource::typeText(const std::u16string& text)
{
    const QList<uint> codePoints = QString::fromUtf16(text.data(), qsizetype(text.size())).toUcs4();
    for (uint codePoint : codePoints) {
        // The compositor types only symbols of its keymap, which names a character by its legacy
        // keysym where one exists (EuroSign, not U20AC).
        unsigned long symbol = keysymFor(codePoint);
        if (symbol >= 0x01000000) {
            symbol = xkb_utf32_to_keysym(codePoint);
        }
        if (symbol) {
            keysym(symbol, true);
            keysym(symbol, false);
        }
    }
}

void PortalEventSource::scroll(std::int32_t pixels)
{
    // Positive pixels scroll up, which Wayland counts negative.
    const std::int32_t clicks = pixels / pixelsPerWheelClick;
    const std::int32_t rest = pixels - clicks * pixelsPerWheelClick;
    if (clicks != 0) {
        _session->notify(QStringLiteral("NotifyPointerAxisDiscrete"), {verticalAxis, -clicks});
    }
    if (rest != 0) {
        // One scroll, not the start of a continuous one.
        _session->notify(QStringLiteral("NotifyPointerAxis"), {0.0, -double(rest)}, {{QStringLiteral("finish"), true}});
    }
}

}  // namespace zembra
