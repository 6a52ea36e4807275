#pragma once

#include "runner/desktop/wayland/restore_token_file.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QRect>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace zembra {

// One remote-desktop session of the desktop portal: keyboard and pointer, and one monitor shared
// on it. Starting it shows the portal's dialog; once granted, its stream is handed to the display
// capture, and it lasts until the person stops sharing, the portal goes away or this object does.
// A session that ended can be started again (a new dialog).
class PortalSession : public QObject {
    Q_OBJECT

public:
    struct Options {
        QDBusConnection bus = QDBusConnection::sessionBus();
        RestoreTokenFile restoreToken{RestoreTokenFile::defaultPath()};
    };

    struct Stream {
        std::uint32_t nodeId = 0;
        QRect geometry;
    };

    explicit PortalSession(Options options);
    ~PortalSession() override;

    // Whether the portal offers both interfaces the session needs (a blocking look, for the start).
    static bool available(QDBusConnection bus);

    // Starts the session unless it is running or starting; `done` runs once it is answered,
    // granted or not (immediately when it already runs).
    void start(std::function<void()> done);
    bool starting() const { return _state == State::starting; }
    bool running() const { return _state == State::running; }
    const std::optional<Stream>& stream() const { return _stream; }
    // Pointer and keyboard were both granted.
    bool inputGranted() const;

    // Calls a RemoteDesktop Notify method on the running session; `arguments` follow the session
    // and `options`. Nothing is sent when the session does not run.
    void notify(const QString& method, QVariantList arguments, const QVariantMap& options = {});

    static constexpr std::uint32_t keyboardDevice = 1;
    static constexpr std::uint32_t pointerDevice = 2;

private Q_SLOTS:
    void handleClosed(const QVariantMap& details);

private:
    enum class State { idle, starting, running };

    void readVersion();
    void createSession();
    void selectDevices();
    void selectSources();
    void startSession();
    void openPipeWireRemote();
    void finish(bool granted);
    void sendNotification();
    void end();
    void closeSession();
    // Runs `then` only while the start it belongs to is still the current one.
    std::function<void(uint, const QVariantMap&)> step(std::function<void(const QVariantMap&)> then);

    QDBusConnection _bus;
    RestoreTokenFile _restoreToken;
    QDBusServiceWatcher _portalWatcher;
    State _state = State::idle;
    // Every start and end moves it on, so that an answer to an earlier start is dropped.
    quint64 _generation = 0;
    uint _remoteDesktopVersion = 1;
    uint _cursorMode = 0;
    QString _handle;
    std::uint32_t _devices = 0;
    std::optional<Stream> _stream;
    bool _streamHandedOver = false;
    std::vector<std::function<void()>> _waiting;
    // The Notify calls not answered yet; the first is in flight.
    std::deque<QDBusMessage> _notifications;
};

}  // namespace zembra
