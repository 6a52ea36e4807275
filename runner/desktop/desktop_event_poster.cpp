#include "runner/desktop/desktop_event_poster.h"

namespace zembra {

void DesktopEventPoster::dispatch(const DesktopEvent& event)
{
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
    case T::otherMouseUp:
        moveTo(event.location);
        button(event.button, event.type == T::leftMouseDown || event.type == T::rightMouseDown
                                 || event.type == T::otherMouseDown);
        break;
    case T::keyDown:
    case T::keyUp:
    case T::flagsChanged:
        if (!event.text.empty()) {
            if (event.keyDown) {
                typeText(event);
            }
        } else {
            if (event.autorepeat) {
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
    flush();
}

}  // namespace zembra
