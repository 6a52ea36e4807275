/*
 * Runs timers on a clock held in memory, so that code with delays can be tested without waiting.
 * source() returns a factory that records each timer as an entry shared with the handle its caller
 * owns, and advanceTo() steps the clock from one due entry to the next. The factory keeps a
 * pointer to this object, which must outlive it.
 */
#pragma once

#include "app/services/session/protocol/peer_connection_recovery.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace zembra::test {

// Timers on a clock the test moves by hand; due timers fire in time order.
class ManualTimers {
public:
    struct Entry {
        std::chrono::milliseconds due;
        std::function<void()> fire;
        bool cancelled = false;
    };

    class Handle final : public RecoveryTimer {
    public:
        explicit Handle(std::shared_ptr<Entry> entry) : _entry(std::move(entry)) {}
        // Dropping the handle cancels the timer; the entry itself stays in the list.
        ~Handle() override { _entry->cancelled = true; }
        void cancel() override { _entry->cancelled = true; }

    private:
        std::shared_ptr<Entry> _entry;
    };

    RecoveryTimerSource source()
    {
        return [this](std::chrono::milliseconds delay, std::function<void()> fire) -> std::unique_ptr<RecoveryTimer> {
            auto entry = std::make_shared<Entry>(Entry{.due = now + delay, .fire = std::move(fire)});
            _entries.push_back(entry);
            ++created;
            return std::make_unique<Handle>(entry);
        };
    }

    void advanceTo(std::chrono::milliseconds target)
    {
        while (true) {
            std::shared_ptr<Entry> next;
            for (const auto& entry : _entries) {
                // The strict comparison lets the earlier created timer win a tie. With timers due
                // at 200, 100 and 100, advanceTo(150) fires the second, then the third.
                if (!entry->cancelled && entry->due <= target && (!next || entry->due < next->due)) {
                    next = entry;
                }
            }
            if (!next) {
                break;
            }
            // A 50 ms timer created by one due at 100 is thus due at 150 and still fires within
            // advanceTo(200).
            now = next->due;
            // Marked before the call, so the entry cannot fire twice and pending() no longer
            // counts it.
            next->cancelled = true;
            next->fire();
            settle();
        }
        now = target;
    }

    // Lets coroutines resumed by completions run.
    static void settle()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
        }
    }

    int pending() const
    {
        return int(std::count_if(_entries.begin(), _entries.end(), [](const auto& e) { return !e->cancelled; }));
    }

    std::chrono::milliseconds now{0};
    int created = 0;

private:
    std::vector<std::shared_ptr<Entry>> _entries;
};

}  // namespace zembra::test
