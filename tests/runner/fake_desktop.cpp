/*
 * Fills a Desktop with fakes and keeps a raw pointer to each. The pointer is taken before the
 * unique_ptr is moved, because the local one is null afterwards. Moving ownership leaves the
 * object at the same address, so tests can still set its answers and read its records through that
 * pointer.
 */
#include "tests/runner/fake_desktop.h"

namespace zembra::test {

FakeDesktop::FakeDesktop()
{
    auto eventSource = std::make_unique<RecordingEventSource>();
    events = eventSource.get();
    desktop.eventSource = std::move(eventSource);
    auto displayInfo = std::make_unique<FakeDisplayInfo>();
    displays = displayInfo.get();
    desktop.displays = std::move(displayInfo);
    auto desktopAccess = std::make_unique<FakeDesktopAccess>();
    access = desktopAccess.get();
    desktop.access = std::move(desktopAccess);
    auto sessionActivity = std::make_unique<FakeSessionActivity>();
    session = sessionActivity.get();
    desktop.session = std::move(sessionActivity);
    auto inputClock = std::make_unique<FakeInputClock>();
    clock = inputClock.get();
    desktop.clock = std::move(inputClock);
    auto linkOpener = std::make_unique<FakeLinkOpener>();
    links = linkOpener.get();
    desktop.links = std::move(linkOpener);
    auto item = std::make_unique<FakeLoginItem>();
    loginItem = item.get();
    desktop.loginItem = std::move(item);
}

}  // namespace zembra::test
