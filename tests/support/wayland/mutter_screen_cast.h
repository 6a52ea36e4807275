#pragma once

#include <QObject>
#include <QString>

#include <cstdint>

namespace zembra::test {

// A screen-cast stream of the primary monitor through mutter's own D-Bus API, which asks no one:
// tests take the stream a desktop portal would hand over without its dialog. A remote-desktop
// session comes with it, to move the pointer.
class MutterScreenCast : public QObject {
    Q_OBJECT
public:
    enum class CursorMode : std::uint32_t { hidden = 0, embedded = 1, metadata = 2 };

    ~MutterScreenCast() override;

    // False (with `error()`) when mutter refuses or announces no stream within a few seconds.
    bool start(CursorMode cursor);
    void stop();

    std::uint32_t nodeId() const { return _nodeId; }
    QString error() const { return _error; }
    // Puts the pointer at (x, y) of the monitor.
    bool movePointer(double x, double y);

    // A new connection to the session's PipeWire daemon, as a portal's OpenPipeWireRemote gives
    // one; -1 when it cannot connect.
    static int connectPipeWire();

private Q_SLOTS:
    void streamAdded(uint nodeId);

private:
    bool fail(const QString& error);

    QString _remoteDesktopPath;
    QString _streamPath;
    std::uint32_t _nodeId = 0;
    bool _started = false;
    QString _error;
};

}  // namespace zembra::test
