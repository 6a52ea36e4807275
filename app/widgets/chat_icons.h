#pragma once

#include <QColor>
#include <QIcon>

namespace zembra {

// The chat elements' icons, drawn so that they need no icon theme.
namespace chat_icons {

QIcon chatBubble(const QColor& color);
QIcon forum(const QColor& color);
QIcon send(const QColor& color);

}  // namespace chat_icons

}  // namespace zembra
