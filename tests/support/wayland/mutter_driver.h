#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <cstdint>
#include <optional>

namespace zembra::test {

// Sees and drives a headless mutter through its own screen-cast and remote-desktop APIs (no
// dialog), the way a person in front of the screen would: a test answers the portal's dialog with it.
// Receives one mutter stream's PipeWire node.
class MutterNodeListener : public QObject {
    Q_OBJECT

public:
    std::optional<uint> node;

public Q_SLOTS:
    void added(uint id) { node = id; }
};

class MutterDriver {
public:
    MutterDriver();
    ~MutterDriver();
    MutterDriver(const MutterDriver&) = delete;
    MutterDriver& operator=(const MutterDriver&) = delete;

    bool started() const { return !_streamPath.isEmpty(); }

    // The pixel (0xRRGGBB) at (x, y) of a fresh grab; none when no frame came.
    std::optional<std::uint32_t> pixel(int x, int y);
    // Waits until a dialog covers the middle of the screen (it is light), then 0.5 s more.
    bool waitForDialog(int timeoutMs = 15000);
    void click(double x, double y);

    // Where the portal's GNOME dialogs put their controls on a 1920x1080 monitor.
    static constexpr double interactionSwitch[2] = {1149, 612};
    static constexpr double shareButton[2] = {1172, 413};
    static constexpr double cancelButton[2] = {750, 413};

private:
    QDBusConnection _bus;
    QString _remoteDesktopPath;
    QString _streamPath;
};

}  // namespace zembra::test
