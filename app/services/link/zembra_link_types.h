#pragma once

// The value types of the local link service's protocol: input events, monitors, frames, status.

#include "platform/json/json_read.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace zembra {

// One input event for the link service; positions are fractions (0..1) of the captured screen.
class InputEvent {
public:
    enum class Kind { mouseMove, mouseDown, mouseUp, mouseWheel, keyDown, keyUp };

    virtual ~InputEvent() = default;
    virtual Kind kind() const = 0;
    virtual Json toJson() const = 0;
    // The event's class name, as diagnostics write it.
    virtual QString className() const = 0;
};

class MouseMoveEvent final : public InputEvent {
public:
    MouseMoveEvent(double x, double y) : x(x), y(y) {}
    Kind kind() const override { return Kind::mouseMove; }
    Json toJson() const override;
    QString className() const override { return QStringLiteral("MouseMoveEvent"); }

    double x;
    double y;
};

class MouseDownEvent final : public InputEvent {
public:
    MouseDownEvent(int button, double x, double y) : button(button), x(x), y(y) {}
    Kind kind() const override { return Kind::mouseDown; }
    Json toJson() const override;
    QString className() const override { return QStringLiteral("MouseDownEvent"); }

    int button;
    double x;
    double y;
};

class MouseUpEvent final : public InputEvent {
public:
    MouseUpEvent(int button, double x, double y) : button(button), x(x), y(y) {}
    Kind kind() const override { return Kind::mouseUp; }
    Json toJson() const override;
    QString className() const override { return QStringLiteral("MouseUpEvent"); }

    int button;
    double x;
    double y;
};

class MouseWheelEvent final : public InputEvent {
public:
    explicit MouseWheelEvent(double deltaY) : deltaY(deltaY) {}
    Kind kind() const override { return Kind::mouseWheel; }
    Json toJson() const override;
    QString className() const override { return QStringLiteral("MouseWheelEvent"); }

    double deltaY;
};

class KeyDownEvent final : public InputEvent {
public:
    explicit KeyDownEvent(QString key) : key(std::move(key)) {}
    Kind kind() const override { return Kind::keyDown; }
    Json toJson() const override;
    QString className() const override { return QStringLiteral("KeyDownEvent"); }

    QString key;
};

class KeyUpEvent final : public InputEvent {
public:
    explicit KeyUpEvent(QString key) : key(std::move(key)) {}
    Kind kind() const override { return Kind::keyUp; }
    Json toJson() const override;
    QString className() const override { return QStringLiteral("KeyUpEvent"); }

    QString key;
};

// One display of the capturing machine.
struct ScreenMonitor {
    int index = 0;
    QString name;
    int width = 0;
    int height = 0;
    int left = 0;
    int top = 0;

    // Numbers are truncated, 0 when missing or null; a value of another kind throws FormatError.
    static ScreenMonitor fromJson(const Json& object);
    Json toJson() const;

    bool operator==(const ScreenMonitor&) const = default;
};

// One captured frame as the link service hands it out: base64 pieces in order.
struct CapturedFrameChunks {
    QString frameId;
    int width = 0;
    int height = 0;
    QStringList chunks;
};

struct LinkServiceStatus {
    bool capturing = false;
    int width = 0;
    int height = 0;
    bool elevated = false;

    QString toString() const;
};

// Results of the elevated helper; this build never produces one.
struct ElevatedExecutableLaunch {
    std::int64_t processId = 0;
    QString executable;
};

struct PowerShellExecution {
    std::int64_t exitCode = 0;
    QString standardOutput;
    QString standardError;
    bool timedOut = false;
};

}  // namespace zembra
