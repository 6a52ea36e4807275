#include "app/widgets/chat_badge.h"

#include <QEvent>

namespace zembra {

ChatBadge::ChatBadge(QWidget* target) : QLabel(target), _target(target)
{
    setAlignment(Qt::AlignCenter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setStyleSheet(QStringLiteral("background: #d32f2f; color: white; border-radius: 8px; font-size: 10px;"
                                 "font-weight: bold; padding: 0 4px;"));
    setFixedHeight(16);
    setMinimumWidth(16);
    target->installEventFilter(this);
    hide();
}

void ChatBadge::setCount(int count)
{
    _count = count;
    setText(QString::number(count));
    adjustSize();
    place();
    setVisible(count > 0);
    raise();
}

bool ChatBadge::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _target && event->type() == QEvent::Resize) {
        place();
    }
    return QLabel::eventFilter(watched, event);
}

void ChatBadge::place()
{
    move(_target->width() - width(), 0);
}

}  // namespace zembra
