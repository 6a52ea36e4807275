/*
 * Turns desktop events into Notify calls on a shared PortalSession. An event goes to the base
 * class's dispatch only while input is granted and a stream exists, and dispatch comes back
 * through the overrides here. Each override converts one kind of action to the portal's units and
 * hands it to the session's notify, which queues it, so the calls go out in the order they were
 * made.
 */
#include "runner/desktop/wayland/portal_event_source.h"

#include "runner/desktop/key_positions.h"
#include "runner/desktop/wayland/portal_session.h"

#include <QString>

#include <xkbcommon/xkbcommon.h>

namespace zembra {

namespace {

// These are uint, and the button and key codes int, because Qt picks the D-Bus type of an argument
// from the type held in its QVariant.
constexpr uint released = 0;
constexpr uint pressed = 1;
constexpr uint verticalAxis = 0;
// X keycodes of the evdev rules are the kernel's codes plus this.
constexpr unsigned xKeycodeOffset = 8;

}  // namespace

PortalEventSource::PortalEventSource(std::shared_ptr<PortalSession> session) : _session(std::move(session)) {}

// Events are dropped while this does not hold. moveTo dereferences the stream unchecked and relies
// on this test.
void PortalEventSource::post(const DesktopEvent& event)
{
    if (_session->inputGranted() && _session->stream()) {
        dispatch(event);
    }
}

void PortalEventSource::moveTo(DisplayPoint location)
{
    // The shared monitor may not start at the desktop's origin: with geometry at x 1920, a
    // location of x 2000 is sent as 80. A stream without a reported size has a null geometry,
    // which leaves the location unchanged.
    const PortalSession::Stream& stream = *_session->stream();
    _session->notify(QStringLiteral("NotifyPointerMotionAbsolute"),
                     {uint(stream.nodeId), location.x - stream.geometry.x(), location.y - stream.geometry.y()});
}

void PortalEventSource::button(DesktopMouseButton button, bool down)
{
    // Whatever is neither left nor center goes out as the right button.
    const int code = button == DesktopMouseButton::left     ? leftButton
                     : button == DesktopMouseButton::center ? middleButton
                                                            : rightButton;
    _session->notify(QStringLiteral("NotifyPointerButton"), {code, down ? pressed : released});
}

void PortalEventSource::key(std::uint16_t virtualKey, bool down)
{
    // Keys without a known position are ignored. For the others the X offset comes off: virtual
    // key 0 has X keycode 38 and is sent as 30.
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

void PortalEventSource::typeText(const DesktopEvent& event)
{
    // Going through UCS-4 joins surrogate pairs, so a character outside the basic plane is typed
    // once, not as two halves.
    const QList<uint> codePoints = QString::fromUtf16(event.text.data(), qsizetype(event.text.size())).toUcs4();
    for (uint codePoint : codePoints) {
        // The compositor types only symbols of its keymap, which names a character by its legacy
        // keysym where one exists (EuroSign, not U20AC).
        unsigned long symbol = keysymFor(codePoint);
        if (symbol >= 0x01000000) {
            symbol = xkb_utf32_to_keysym(codePoint);
        }
        // Zero means there is no symbol to type; the character is skipped and the rest of the text
        // goes on.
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
    // Division truncates toward zero, so the rest has the sign of the whole. If a click were 120
    // pixels, 300 would give 2 clicks and 60 pixels, and -300 would give -2 and -60.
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
