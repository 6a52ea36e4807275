#include "app/widgets/chat_icons.h"

#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QPainterPath>
#include <QPixmap>
#include <functional>

namespace zembra::chat_icons {

namespace {

constexpr int iconSize = 48;

QIcon drawn(const std::function<void(QPainter&)>& draw)
{
    QPixmap pixmap(iconSize, iconSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter);
    return QIcon(pixmap);
}

QPainterPath bubble(const QRectF& r)
{
    QPainterPath path;
    path.addRoundedRect(r, r.height() * 0.25, r.height() * 0.25);
    QPainterPath tail;
    tail.moveTo(r.left() + r.width() * 0.18, r.bottom() - 1);
    tail.lineTo(r.left() + r.width() * 0.12, r.bottom() + r.height() * 0.35);
    tail.lineTo(r.left() + r.width() * 0.42, r.bottom() - 1);
    tail.closeSubpath();
    return path.united(tail);
}

}  // namespace

QIcon chatBubble(const QColor& color)
{
    return drawn([&](QPainter& painter) { painter.fillPath(bubble(QRectF(6, 8, 36, 24)), color); });
}

QIcon forum(const QColor& color)
{
    return drawn([&](QPainter& painter) {
        QColor back = color;
        back.setAlphaF(0.55);
        painter.fillPath(bubble(QRectF(16, 4, 28, 20)), back);
        painter.fillPath(bubble(QRectF(4, 16, 30, 20)), color);
    });
}

QIcon send(const QColor& color)
{
    return drawn([&](QPainter& painter) {
        QPainterPath arrow;
        arrow.moveTo(6, 8);
        arrow.lineTo(44, 24);
        arrow.lineTo(6, 40);
        arrow.lineTo(10, 27);
        arrow.lineTo(28, 24);
        arrow.lineTo(10, 21);
        arrow.closeSubpath();
        painter.fillPath(arrow, color);
    });
}

}  // namespace zembra::chat_icons

namespace zembra {

QAbstractButton* createChatButton(QWidget* parent, bool compact, const QString& label, bool tonal)
{
    const QIcon icon = chat_icons::chatBubble(parent->palette().color(QPalette::ButtonText));
    if (compact) {
        auto* button = new QToolButton(parent);
        button->setIcon(icon);
        button->setIconSize(QSize(22, 22));
        button->setToolTip(QStringLiteral("Chat"));
        button->setAutoRaise(true);
        return button;
    }
    auto* button = new QPushButton(icon, label, parent);
    button->setIconSize(QSize(18, 18));
    button->setProperty("tonal", tonal);
    return button;
}

}  // namespace zembra
