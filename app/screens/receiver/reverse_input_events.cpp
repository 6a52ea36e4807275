#include "app/screens/receiver/reverse_input_events.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QRegularExpression>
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
    if (event.key() == Qt::Key_Space) {
        return QStringLiteral("space");
    }
    if (event.key() == 0 || event.key() == Qt::Key_unknown) {
        return {};
    }
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return QKeySequence(event.key()).toString(QKeySequence::PortableText).toLower().remove(blanks);
}

}  // namespace zembra
