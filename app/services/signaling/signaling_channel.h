#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <qcoro6/qcoro/qcorotask.h>
#include <utility>
#include <vector>

namespace zembra {

using Json = nlohmann::ordered_json;

// A listener's hold on an event stream; dropping or cancelling it stops delivery.
class EventSubscription {
public:
    EventSubscription() = default;
    explicit EventSubscription(std::function<void()> cancel) : _cancel(std::move(cancel)) {}
    EventSubscription(EventSubscription&& other) noexcept : _cancel(std::exchange(other._cancel, {})) {}
    EventSubscription& operator=(EventSubscription&& other) noexcept
    {
        if (this != &other) {
            cancel();
            _cancel = std::exchange(other._cancel, {});
        }
        return *this;
    }
    EventSubscription(const EventSubscription&) = delete;
    EventSubscription& operator=(const EventSubscription&) = delete;
    ~EventSubscription() { cancel(); }

    void cancel()
    {
        if (auto cancel = std::exchange(_cancel, {})) {
            cancel();
        }
    }

private:
    std::function<void()> _cancel;
};

// A broadcast source of events: every listener gets every event added after it subscribed,
// synchronously and in order; `close` ends every stream and drops later events.
template <typename... Args>
class EventSource {
public:
    using Listener = std::function<void(const Args&...)>;
    using DoneListener = std::function<void()>;

    // Runs when the source gets its first listener.
    explicit EventSource(std::function<void()> onFirstListen = {}) : _state(std::make_shared<State>())
    {
        _state->onFirstListen = std::move(onFirstListen);
    }

    EventSubscription listen(Listener onEvent, DoneListener onDone = {})
    {
        auto entry = std::make_shared<Entry>(Entry{std::move(onEvent), std::move(onDone)});
        if (_state->closed) {
            if (entry->onDone) {
                entry->onDone();
            }
            return {};
        }
        _state->entries.push_back(entry);
        const bool first = !_state->everListened;
        _state->everListened = true;
        if (first && _state->onFirstListen) {
            _state->onFirstListen();
        }
        std::weak_ptr<State> weak = _state;
        return EventSubscription([weak, entry] {
            entry->active = false;
            if (auto state = weak.lock()) {
                std::erase(state->entries, entry);
            }
        });
    }

    void add(const Args&... args)
    {
        if (_state->closed) {
            return;
        }
        const auto entries = _state->entries;
        for (const auto& entry : entries) {
            if (entry->active) {
                entry->onEvent(args...);
            }
        }
    }

    void close()
    {
        if (_state->closed) {
            return;
        }
        _state->closed = true;
        const auto entries = std::exchange(_state->entries, {});
        for (const auto& entry : entries) {
            if (entry->active && entry->onDone) {
                entry->onDone();
            }
        }
    }

private:
    struct Entry {
        Listener onEvent;
        DoneListener onDone;
        bool active = true;
    };
    struct State {
        std::vector<std::shared_ptr<Entry>> entries;
        std::function<void()> onFirstListen;
        bool everListened = false;
        bool closed = false;
    };

    std::shared_ptr<State> _state;
};

// What a session object sees of its signalling: descriptions and candidates both ways.
class SignalingChannel {
public:
    virtual ~SignalingChannel() = default;

    // Sends one session description ("offer", "answer" and the SDP text).
    virtual QCoro::Task<void> sendDescription(QString type, QString sdp) = 0;
    // Sends one ICE candidate: "candidate" (empty at the end of candidates), "sdpMid", "sdpMLineIndex".
    virtual QCoro::Task<void> sendCandidate(Json candidate) = 0;

    // Descriptions from the other side, as (sdp, type).
    virtual EventSubscription onDescription(std::function<void(const QString& sdp, const QString& type)> listener,
                                            std::function<void()> onDone = {}) = 0;
    // Candidates from the other side, as received.
    virtual EventSubscription onCandidate(std::function<void(const Json& candidate)> listener,
                                          std::function<void()> onDone = {}) = 0;

    // Stops receiving and ends the streams; calling it again does nothing.
    virtual QCoro::Task<void> dispose() = 0;
};

}  // namespace zembra
