/*
 * Keeps calls waiting until news comes for their topic or their time bound passes. hold() files a
 * call in a table, a topic index and a deadline queue. changed() rechecks calls by topic and keeps
 * those for which `_answer` returns false, while the timer leads to expire(), which drops a due
 * call whatever is returned. The table decides what is still held: ids found elsewhere but not
 * there are skipped.
 */
#include "backend/held_calls.h"

#include <chrono>

namespace zembra::backend {

std::int64_t monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

HeldCalls::HeldCalls(HoldBounds bounds, Answer answer) : _bounds(bounds), _answer(std::move(answer))
{
    _due.setSingleShot(true);
    _due.setTimerType(Qt::PreciseTimer);
    QObject::connect(&_due, &QTimer::timeout, [this] { expire(); });
}

std::multimap<QString, HeldRequestId>& HeldCalls::indexOf(HoldKind kind)
{
    return kind == HoldKind::heartbeat ? _byDevice : _bySession;
}

void HeldCalls::hold(HeldRequestId id, const QString& function, FunctionHold hold)
{
    indexOf(hold.kind).emplace(hold.topic, id);
    auto& deadlines = hold.kind == HoldKind::heartbeat ? _heartbeatDeadlines : _signalDeadlines;
    deadlines.emplace_back(monotonicMs() + boundMs(hold.kind), id);
    _calls.emplace(id, Call{.kind = hold.kind,
                            .function = function,
                            .topic = std::move(hold.topic),
                            .recheck = std::move(hold.recheck)});
    // Another kind's calls may be due later than this one.
    schedule();
}

void HeldCalls::changed(const std::set<QString>& devices, const std::set<QString>& sessions)
{
    for (const QString& device : devices) {
        recheckTopic(_byDevice, device);
    }
    for (const QString& session : sessions) {
        recheckTopic(_bySession, session);
    }
}

void HeldCalls::recheckTopic(std::multimap<QString, HeldRequestId>& index, const QString& topic)
{
    const auto [first, last] = index.equal_range(topic);
    // The ids are copied first because `_answer` may hold or forget calls, and erasing an entry
    // would invalidate an iterator standing on it.
    std::vector<HeldRequestId> ids;
    for (auto it = first; it != last; ++it) {
        ids.push_back(it->second);
    }
    for (const HeldRequestId id : ids) {
        // Answering one call may have answered or dropped another already.
        const auto found = _calls.find(id);
        // On false the call stays held and keeps its first deadline.
        if (found != _calls.end() && _answer(id, found->second.function, found->second.recheck, false)) {
            forget(id);
        }
    }
}

void HeldCalls::forget(HeldRequestId id)
{
    const auto found = _calls.find(id);
    if (found == _calls.end()) {
        return;
    }
    auto& index = indexOf(found->second.kind);
    const auto [first, last] = index.equal_range(found->second.topic);
    // Several calls can share a topic, so the entry is picked by id.
    for (auto it = first; it != last; ++it) {
        if (it->second == id) {
            index.erase(it);
            break;
        }
    }
    _calls.erase(found);
}

void HeldCalls::expire()
{
    // Read once: a deadline passing during the loop is left to schedule(), which then starts the
    // timer with 0.
    const std::int64_t now = monotonicMs();
    for (auto* deadlines : {&_heartbeatDeadlines, &_signalDeadlines}) {
        while (!deadlines->empty() && deadlines->front().first <= now) {
            const HeldRequestId id = deadlines->front().second;
            deadlines->pop_front();
            const auto found = _calls.find(id);
            if (found == _calls.end()) {
                continue;
            }
            // Moved out first: answering may hold or answer other calls meanwhile.
            const Recheck recheck = std::move(found->second.recheck);
            const QString function = found->second.function;
            // Forgotten before it is answered, so that a changed() made meanwhile cannot answer it
            // again.
            forget(id);
            _answer(id, function, recheck, true);
        }
    }
    schedule();
}

void HeldCalls::schedule()
{
    // Deadlines of calls answered early stay queued until they come; they are skipped then.
    std::int64_t next = -1;
    for (const auto* deadlines : {&_heartbeatDeadlines, &_signalDeadlines}) {
        if (!deadlines->empty() && (next < 0 || deadlines->front().first < next)) {
            next = deadlines->front().first;
        }
    }
    if (next >= 0) {
        // An overdue deadline gives 0: due at 16000 with the clock at 16020, the difference of -20
        // is raised to 0.
        _due.start(int(std::max<std::int64_t>(0, next - monotonicMs())));
    }
}

}  // namespace zembra::backend
