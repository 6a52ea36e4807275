#pragma once

#include "platform/json/json_read.h"

#include <QPointF>
#include <QSizeF>
#include <QString>
#include <optional>

class QKeyEvent;

namespace zembra {

// The person's input on the technician's screen as the host session carries it: maps with a "type".

// "MouseMove", "MouseDown" or "MouseUp" at `position` within a picture of `area`, as fractions 0 to 1;
// none when the picture has no extent.
std::optional<Json> reversePointerEvent(const QString& type, QPointF position, QSizeF area,
                                        std::optional<int> button = {});

// "KeyDown" for a press or its repeats, "KeyUp" for the last release; none for anything else.
std::optional<QString> reverseKeyType(const QKeyEvent& event);

// "space", or the key's label lower-cased without white space ("escape", "arrowleft", "controlleft",
// "numpad7"); empty when the key has no label.
QString reverseKeyName(const QKeyEvent& event);

}  // namespace zembra
