#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

class QAbstractButton;
class QWidget;

namespace zembra {

// The chat elements' icons, drawn so that they need no icon theme.
namespace chat_icons {

QIcon chatBubble(const QColor& color);
QIcon forum(const QColor& color);
QIcon send(const QColor& color);

}  // namespace chat_icons

// The chat buttons' face, with their chat-bubble icon: compact, an icon button with the tooltip
// "Chat"; otherwise a button with `label` (tonal: the accent's container colour behind its text).
QAbstractButton* createChatButton(QWidget* parent, bool compact, const QString& label, bool tonal);

}  // namespace zembra
