#include "app/screens/receiver/reverse_input_events.h"

#include "app/services/input/remote_key_mapping.h"

#include <QKeyEvent>
#include <algorithm>

namespace zembra {

std::optional<Json> reversePointerEvent(const QString& type, QPointF position, QSizeF area, std::optional<int> button)
{
    if (area.width() <= 0 || area.height() <= 0) {
        return std::nullopt;
    }
    Json event = Json::object();
    event["type"] = type.toStdString();
    event["x"] = std::clamp(position.x() / area.width(), 0.0, 1.0);
    event["y"] = std::clamp(position.y() / area.height(), 0.0, 1.0);
    if (button) {
        event["button"] = *button;
    }
    return event;
}

std::optional<QString> reverseKeyType(const QKeyEvent& event)
{
    if (event.type() == QEvent::KeyPress) {
        return QStringLiteral("KeyDown");
    }
    // Qt pairs each repeated press with a release of its own; only the last release lets go.
    if (event.type() == QEvent::KeyRelease && !event.isAutoRepeat()) {
        return QStringLiteral("KeyUp");
    }
    return std::nullopt;
}

QString reverseKeyName(const QKeyEvent& event)
{
    // The names the technician's own keys travel under, so the console's check knows every one.
    return remoteKeyName(event.key(), event.modifiers(), event.nativeScanCode());
}

}  // namespace zembra
