/*
 * Paints a session state as a pill with a dot and a text, sized to fit its label. The label and
 * colour come from two static lookups on the state, so size, painting and accessible name agree.
 * The size calculation and the painting use the same font weight and spacing constants, and must
 * change together.
 */
#include "app/widgets/status_chip.h"

#include <QFontMetrics>
#include <QPainter>

namespace zembra {

namespace {

constexpr int kDot = 10;
constexpr int kPaddingX = 12;
constexpr int kPaddingY = 6;
constexpr int kGap = 8;

}  // namespace

StatusChip::StatusChip(RemoteSessionState state, QWidget* parent) : QWidget(parent), _state(state)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(label(state));
}

void StatusChip::setState(RemoteSessionState state)
{
    if (state == _state) {
        return;
    }
    _state = state;
    setAccessibleName(label(state));
    // Labels differ in length, so the layout has to ask for the size again; update alone would
    // repaint within the old width.
    updateGeometry();
    update();
}

QString StatusChip::label(RemoteSessionState state)
{
    switch (state) {
    case RemoteSessionState::idle:
        return QStringLiteral("Offline");
    case RemoteSessionState::connecting:
        return QStringLiteral("Online / in attesa");
    case RemoteSessionState::connected:
        return QStringLiteral("Connesso");
    case RemoteSessionState::reconnecting:
        return QStringLiteral("Riconnessione…");
    case RemoteSessionState::failed:
        return QStringLiteral("Errore");
    case RemoteSessionState::closed:
        return QStringLiteral("Sessione chiusa");
    }
    // Reached only by a value outside the listed states, which gets an empty label.
    return {};
}

QColor StatusChip::colour(RemoteSessionState state)
{
    switch (state) {
    case RemoteSessionState::connecting:
        return QColor::fromRgba(0xFF00B8D4);
    case RemoteSessionState::connected:
        return QColor::fromRgba(0xFF2E7D32);
    case RemoteSessionState::reconnecting:
    case RemoteSessionState::failed:
        return QColor::fromRgba(0xFFEF6C00);
    case RemoteSessionState::idle:
    case RemoteSessionState::closed:
        break;
    }
    return QColor::fromRgba(0xFF647386);
}

QSize StatusChip::sizeHint() const
{
    // Measured in the same demi-bold as the painting, or the text could be cut off. A label 50
    // wide and 16 high gives 24 + 10 + 8 + 50 = 92 by 12 + 16 = 28.
    QFont bold = font();
    bold.setWeight(QFont::DemiBold);
    const QFontMetrics metrics(bold);
    return {kPaddingX * 2 + kDot + kGap + metrics.horizontalAdvance(label(_state)),
            kPaddingY * 2 + std::max(kDot, metrics.height())};
}

void StatusChip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = StatusChip::colour(_state);
    QColor tint = colour;
    tint.setAlphaF(0.16);
    // Half a pixel is taken off each side to keep the smoothed edge inside the widget.
    const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);

    painter.setBrush(colour);
    painter.drawEllipse(QRectF(kPaddingX, (height() - kDot) / 2.0, kDot, kDot));

    QFont bold = font();
    bold.setWeight(QFont::DemiBold);
    painter.setFont(bold);
    painter.setPen(colour);
    // The text starts after the padding, dot and gap, at x = 30; a chip 92 wide leaves it 50, the
    // label width used for its size.
    const QRect text(kPaddingX + kDot + kGap, 0, width() - kPaddingX * 2 - kDot - kGap, height());
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, label(_state));
}

}  // namespace zembra
