#pragma once

#include <QString>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// Registration of the device chat for push delivery. Push delivery exists only on Windows; here
// the registration keeps its attempt counter so that work still running recognises itself as stale.
class ChatPushRegistration {
public:
    QCoro::Task<void> onChatGenerationChanged(const QString& generation);
    QCoro::Task<void> dispose();

    int attempt() const { return _attempt; }
    bool isRegistered() const { return _registered; }

private:
    int _attempt = 0;
    bool _registered = false;
};

}  // namespace zembra
