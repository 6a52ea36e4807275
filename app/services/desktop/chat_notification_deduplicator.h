#pragma once

#include <QHash>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// Makes each chat message raise one notification, whichever path delivers it and how often.
class ChatNotificationDeduplicator {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Show = std::function<QCoro::Task<void>()>;

    // A repeat within this window is suppressed: a poll or a second listing delivers the same message again soon.
    static constexpr std::chrono::seconds window{300};
    // Bounds memory when many distinct messages arrive; older entries are past the window in practice.
    static constexpr int maxRemembered = 512;

    struct Options {
        // Monotonic, so a wall-clock jump neither re-shows nor hides a message.
        Clock clock = [] { return std::chrono::steady_clock::now(); };
    };

    explicit ChatNotificationDeduplicator(Options options);
    ChatNotificationDeduplicator() : ChatNotificationDeduplicator(Options{}) {}

    // Runs `show` unless `identity` was shown within the window or is being shown. An empty
    // identity always shows. A failed show is not remembered; its failure passes to the caller.
    QCoro::Task<void> deliver(QString identity, Show show);

    int rememberedCount() const;

private:
    struct State;
    static QCoro::Task<void> showAndRemember(std::shared_ptr<State> state, QString identity, Show show);

    std::shared_ptr<State> _state;
};

}  // namespace zembra
