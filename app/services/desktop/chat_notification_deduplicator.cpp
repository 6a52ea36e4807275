/*
 * Runs a show callback for an identity and suppresses repeats. deliver first waits for a delivery
 * of the same identity under way, then checks the remembered ones, then shows and remembers. Its
 * final checks and the in-flight registration have no suspension between them, so two callers on
 * one event loop cannot both start showing.
 */
#include "app/services/desktop/chat_notification_deduplicator.h"

#include "platform/async/completer.h"

#include <map>

namespace zembra {

struct ChatNotificationDeduplicator::State {
    struct Remembered {
        QString identity;
        std::chrono::steady_clock::time_point shownAt;
    };
    struct InFlight {
        std::uint64_t serial;
        Completer<void> done;
    };

    Clock clock;
    // index points into this list, so both must change together; list iterators survive changes to
    // other entries.
    std::list<Remembered> remembered;  // oldest first
    QHash<QString, std::list<Remembered>::iterator> index;
    std::map<QString, InFlight> inFlight;
    std::uint64_t nextSerial = 0;

    void forgetExpired()
    {
        const auto now = clock();
        for (auto it = remembered.begin(); it != remembered.end();) {
            // An entry shown at 0 s still counts at 299 s and is dropped at 300 s.
            if (now - it->shownAt >= window) {
                index.remove(it->identity);
                it = remembered.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The serial keeps a late waiter on failed delivery 7 from removing delivery 8, already
    // started for the same identity.
    void releaseInFlight(const QString& identity, std::uint64_t serial)
    {
        auto it = inFlight.find(identity);
        if (it != inFlight.end() && it->second.serial == serial) {
            inFlight.erase(it);
        }
    }
};

ChatNotificationDeduplicator::ChatNotificationDeduplicator(Options options) : _state(std::make_shared<State>())
{
    _state->clock = std::move(options.clock);
}

int ChatNotificationDeduplicator::rememberedCount() const
{
    return int(_state->remembered.size());
}

QCoro::Task<void> ChatNotificationDeduplicator::deliver(QString identity, Show show)
{
    if (identity.isEmpty()) {
        co_await show();
        co_return;
    }
    // The state outlives this object while a delivery is under way.
    std::shared_ptr<State> state = _state;
    for (auto it = state->inFlight.find(identity); it != state->inFlight.end(); it = state->inFlight.find(identity)) {
        // Copied because the map entry may be erased during the wait. Success ends the waiter;
        // failure makes it look again and perhaps show the message itself.
        const State::InFlight running = it->second;
        try {
            co_await running.done;
            co_return;
        } catch (...) {
            state->releaseInFlight(identity, running.serial);
        }
    }
    state->forgetExpired();
    if (state->index.contains(identity)) {
        co_return;
    }
    const State::InFlight delivery{state->nextSerial++, Completer<void>()};
    state->inFlight.emplace(identity, delivery);
    try {
        co_await showAndRemember(state, identity, std::move(show));
    } catch (...) {
        state->releaseInFlight(identity, delivery.serial);
        Completer<void>(delivery.done).fail(std::current_exception());
        throw;
    }
    // Released before the waiters are told, so none finds the finished entry.
    state->releaseInFlight(identity, delivery.serial);
    Completer<void>(delivery.done).complete();
}

QCoro::Task<void> ChatNotificationDeduplicator::showAndRemember(std::shared_ptr<State> state, QString identity, Show show)
{
    co_await show();
    // At 512 entries the oldest goes, leaving 511 and room for the new one.
    while (int(state->remembered.size()) >= maxRemembered) {
        state->index.remove(state->remembered.front().identity);
        state->remembered.pop_front();
    }
    state->remembered.push_back({identity, state->clock()});
    state->index.insert(identity, std::prev(state->remembered.end()));
}

}  // namespace zembra
