#pragma once

#include "backend/backend_function.h"
#include "backend/http_server.h"

#include <QTimer>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

namespace zembra::backend {

// How long a call may be held: well inside the clients' own limits (none on a device heartbeat,
// 25 s on the master console's calls, 10 s on a signal pull).
struct HoldBounds {
    // As long as the receivers' heartbeat interval, so that a waiting receiver always has one held.
    int heartbeatMs = 15'000;
    int signalsMs = 5'000;

    static constexpr int maxHeartbeatMs = 20'000;
    static constexpr int maxSignalsMs = 5'000;
};

// The clock of holds: milliseconds that only go forward.
std::int64_t monotonicMs();

// The calls held for news, by the device or session they wait on, with their bounds. It decides
// when a held call is looked at again; `answer` runs its recheck and sends what that gives.
class HeldCalls {
public:
    using Recheck = std::function<std::optional<FunctionReply>(bool atBound)>;
    // Sends what `recheck` makes of the held call `id` of `function`; false when it has nothing
    // to say yet.
    using Answer = std::function<bool(HeldRequestId id, const QString& function, const Recheck& recheck, bool atBound)>;

    HeldCalls(HoldBounds bounds, Answer answer);

    int boundMs(HoldKind kind) const { return kind == HoldKind::heartbeat ? _bounds.heartbeatMs : _bounds.signalsMs; }
    // Holds the call `id` of `function`.
    void hold(HeldRequestId id, const QString& function, FunctionHold hold);
    // Looks again at the calls held on these devices and sessions.
    void changed(const std::set<QString>& devices, const std::set<QString>& sessions);
    std::size_t size() const { return _calls.size(); }

private:
    struct Call {
        HoldKind kind;
        QString function;
        QString topic;
        Recheck recheck;
    };

    void recheckTopic(std::multimap<QString, HeldRequestId>& index, const QString& topic);
    void forget(HeldRequestId id);
    void expire();
    void schedule();
    std::multimap<QString, HeldRequestId>& indexOf(HoldKind kind);

    HoldBounds _bounds;
    Answer _answer;
    std::unordered_map<HeldRequestId, Call> _calls;
    std::multimap<QString, HeldRequestId> _byDevice;
    std::multimap<QString, HeldRequestId> _bySession;
    // Per kind, in the order held: with one bound per kind, that is the order of their deadlines.
    std::deque<std::pair<std::int64_t, HeldRequestId>> _heartbeatDeadlines;
    std::deque<std::pair<std::int64_t, HeldRequestId>> _signalDeadlines;
    QTimer _due;
};

}  // namespace zembra::backend
