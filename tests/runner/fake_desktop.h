/*
 * Replaces the desktop's platform side in tests with objects that answer from public fields. A
 * test sets some fields before the code under test runs and reads others afterwards, such as the
 * lists and counters of what was asked. FakeDesktop joins the two sides: code is driven through
 * its Desktop, while the raw pointers beside it reach the fakes. Nothing here takes a lock, so a
 * test and the code it drives must not touch a fake from two threads at once.
 */
#pragma once

#include "runner/desktop/desktop.h"

#include <QUrl>
#include <map>
#include <vector>

namespace zembra::test {

class RecordingEventSource : public EventSource {
public:
    void post(const DesktopEvent& event) override { events.push_back(event); }
    std::vector<DesktopEvent> events;
};

class FakeDisplayInfo : public DisplayInfo {
public:
    std::uint32_t mainDisplayId() override { return mainId; }
    DisplayBounds displayBounds(std::uint32_t id) override
    {
        // Looks up without operator[], so an unknown id adds no entry: 7 gives 1440 by 900, 8
        // gives default bounds.
        auto it = bounds.find(id);
        return it == bounds.end() ? DisplayBounds{} : it->second;
    }

    std::uint32_t mainId = 7;
    std::map<std::uint32_t, DisplayBounds> bounds{{7, {0, 0, 1440, 900}}};
};

class FakeDesktopAccess : public DesktopAccess {
public:
    bool screenCapturePreflight() override { return screen; }
    void requestScreenCapture(Answer answer) override
    {
        // Counted before the answer runs, so a handler reading the counter sees its own request
        // included. The answer leaves the preflight flag as it was; a test changes that itself.
        ++screenRequests;
        answerOrHold(std::move(answer), screenAfterRequest);
    }
    bool eventPostingPreflight() override { return input; }
    void requestEventPosting(Answer answer) override
    {
        ++inputRequests;
        answerOrHold(std::move(answer), inputAfterRequest);
    }
    bool grantedInSettings() const override { return settings; }

    // Answers every held request, as a dialog closed later would.
    void answerHeld()
    {
        // Moved out first because an answer may request again, which would grow held during the
        // loop. Such a request stays held for the next call.
        std::vector<std::pair<Answer, bool>> waiting = std::move(held);
        held.clear();
        for (auto& [answer, granted] : waiting) {
            answer(granted);
        }
    }

    bool screen = true;
    bool input = true;
    bool screenAfterRequest = false;
    bool inputAfterRequest = false;
    bool settings = true;
    // Requests wait for answerHeld() instead of answering at once.
    bool holdAnswers = false;
    int screenRequests = 0;
    int inputRequests = 0;
    std::vector<std::pair<Answer, bool>> held;

private:
    void answerOrHold(Answer answer, bool granted)
    {
        if (holdAnswers) {
            // The result is fixed here, at request time; changing screenAfterRequest later does
            // not alter an answer already held.
            held.emplace_back(std::move(answer), granted);
        } else {
            answer(granted);
        }
    }
};

class FakeSessionActivity : public SessionActivity {
public:
    bool applicationActive() override { return active; }
    Token addObserver(SessionNotification notification, std::function<void()> handler) override
    {
        observers[next] = {notification, std::move(handler)};
        return next++;
    }
    void removeObserver(Token token) override { observers.erase(token); }
    void fire(SessionNotification notification)
    {
        // The map is ordered by token and tokens count up, so handlers run in the order they were
        // added.
        for (auto& [token, observer] : observers) {
            if (observer.first == notification) {
                observer.second();
            }
        }
    }

    bool active = true;
    Token next = 1;
    std::map<Token, std::pair<SessionNotification, std::function<void()>>> observers;
};

class FakeInputClock : public InputClock {
public:
    double uptime() override { return now; }
    double doubleClickInterval() override { return interval; }

    // Time stands still until a test moves it.
    double now = 100;
    double interval = 0.5;
};

class FakeLinkOpener : public LinkOpener {
public:
    bool open(const QUrl& link) override
    {
        opened.push_back(link);
        return accepts;
    }

    bool accepts = true;
    std::vector<QUrl> opened;
};

class FakeLoginItem : public LoginItem {
public:
    LoginItemStatus status() override { return current; }
    void registerItem() override
    {
        ++registrations;
        // A set failure throws before current changes, yet the attempt has already been counted.
        if (!failure.isEmpty()) {
            throw LoginItemError(failure);
        }
        current = LoginItemStatus::enabled;
    }
    void followProgram() override {}

    LoginItemStatus current = LoginItemStatus::notRegistered;
    QString failure;
    int registrations = 0;
};

// A desktop of fakes, with a view of each fake that stays valid while the Desktop lives.
struct FakeDesktop {
    FakeDesktop();

    Desktop desktop;
    RecordingEventSource* events;
    FakeDisplayInfo* displays;
    FakeDesktopAccess* access;
    FakeSessionActivity* session;
    FakeInputClock* clock;
    FakeLinkOpener* links;
    FakeLoginItem* loginItem;
};

}  // namespace zembra::test
