#include "app/widgets/chat_message_bubble.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace zembra {

namespace {

constexpr qreal cornerRadius = 18;
constexpr qreal writerCornerRadius = 4;

QColor blend(const QColor& top, const QColor& bottom, qreal amount)
{
    return QColor::fromRgbF(top.redF() * amount + bottom.redF() * (1 - amount),
                            top.greenF() * amount + bottom.greenF() * (1 - amount),
                            top.blueF() * amount + bottom.blueF() * (1 - amount));
}

// A rounded rectangle whose corners may differ.
QPainterPath roundedPath(const QRectF& r, qreal topLeft, qreal topRight, qreal bottomRight, qreal bottomLeft)
{
    QPainterPath path;
    path.moveTo(r.left() + topLeft, r.top());
    path.lineTo(r.right() - topRight, r.top());
    path.arcTo(QRectF(r.right() - 2 * topRight, r.top(), 2 * topRight, 2 * topRight), 90, -90);
    path.lineTo(r.right(), r.bottom() - bottomRight);
    path.arcTo(QRectF(r.right() - 2 * bottomRight, r.bottom() - 2 * bottomRight, 2 * bottomRight, 2 * bottomRight), 0,
               -90);
    path.lineTo(r.left() + bottomLeft, r.bottom());
    path.arcTo(QRectF(r.left(), r.bottom() - 2 * bottomLeft, 2 * bottomLeft, 2 * bottomLeft), 270, -90);
    path.lineTo(r.left(), r.top() + topLeft);
    path.arcTo(QRectF(r.left(), r.top(), 2 * topLeft, 2 * topLeft), 180, -90);
    path.closeSubpath();
    return path;
}

}  // namespace

ChatMessageBubble::ChatMessageBubble(Options options, QWidget* parent) : QWidget(parent), _isMine(options.isMine)
{
    _body = new QWidget(this);
    _body->setMaximumWidth(maxWidth);
    auto* bodyLayout = new QVBoxLayout(_body);
    bodyLayout->setContentsMargins(12, 8, 12, 8);
    bodyLayout->setSpacing(4);
    _text = new QLabel(options.text, _body);
    _text->setTextFormat(Qt::PlainText);
    _text->setWordWrap(true);
    _text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A wrapping label asks for its narrowest width; a short message should keep to one line.
    const int widest = maxWidth - bodyLayout->contentsMargins().left() - bodyLayout->contentsMargins().right();
    _text->setMinimumWidth(std::min(widest, _text->fontMetrics().horizontalAdvance(options.text) + 2));
    bodyLayout->addWidget(_text);
    if (options.time) {
        _time = new QLabel(timeOfDay(*options.time), _body);
        QFont small = _time->font();
        small.setPointSizeF(small.pointSizeF() * 0.85);
        _time->setFont(small);
        _time->setAlignment(_isMine ? Qt::AlignRight : Qt::AlignLeft);
        bodyLayout->addWidget(_time);
    }

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 3, 4, 3);
    if (_isMine) {
        row->addStretch(1);
    }
    row->addWidget(_body);
    if (!_isMine) {
        row->addStretch(1);
    }
}

QString ChatMessageBubble::text() const
{
    return _text->text();
}

QString ChatMessageBubble::timeText() const
{
    return _time ? _time->text() : QString();
}

QString ChatMessageBubble::timeOfDay(const QDateTime& time)
{
    const QTime local = time.toLocalTime().time();
    const int hour = local.hour() % 12 == 0 ? 12 : local.hour() % 12;
    return QStringLiteral("%1:%2 %3")
        .arg(hour)
        .arg(local.minute(), 2, 10, QLatin1Char('0'))
        .arg(local.hour() < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

void ChatMessageBubble::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colors = palette();
    // The primary container and the highest surface container of the page's theme.
    const QColor fill = _isMine ? blend(colors.color(QPalette::Highlight), colors.color(QPalette::Base), 0.28)
                                : blend(colors.color(QPalette::Text), colors.color(QPalette::Base), 0.10);
    const QRectF r = QRectF(_body->geometry());
    const QPainterPath path = _isMine ? roundedPath(r, cornerRadius, cornerRadius, writerCornerRadius, cornerRadius)
                                      : roundedPath(r, cornerRadius, cornerRadius, cornerRadius, writerCornerRadius);
    painter.fillPath(path, fill);
}

}  // namespace zembra
