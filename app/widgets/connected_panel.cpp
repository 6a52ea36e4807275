#include "app/widgets/connected_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace zembra {

namespace {

const QColor kGreen = QColor::fromRgba(0xFF2E7D32);
const QColor kOrange = QColor::fromRgba(0xFFEF6C00);

QPixmap shieldIcon(const QColor& colour, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    QPainterPath shield;
    shield.moveTo(s * 0.5, s * 0.06);
    shield.lineTo(s * 0.88, s * 0.2);
    shield.cubicTo(s * 0.88, s * 0.6, s * 0.7, s * 0.82, s * 0.5, s * 0.95);
    shield.cubicTo(s * 0.3, s * 0.82, s * 0.12, s * 0.6, s * 0.12, s * 0.2);
    shield.closeSubpath();
    painter.fillPath(shield, colour);
    QPen tick(Qt::white, s * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(tick);
    painter.drawPolyline(QPolygonF({{s * 0.34, s * 0.5}, {s * 0.46, s * 0.62}, {s * 0.68, s * 0.38}}));
    return pixmap;
}

QPixmap eyeIcon(const QColor& colour, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    QPainterPath eye;
    eye.moveTo(s * 0.05, s * 0.5);
    eye.quadTo(s * 0.5, s * 0.1, s * 0.95, s * 0.5);
    eye.quadTo(s * 0.5, s * 0.9, s * 0.05, s * 0.5);
    painter.fillPath(eye, colour);
    painter.setBrush(Qt::white);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.17, s * 0.17);
    return pixmap;
}

}  // namespace

ConnectedPanel::ConnectedPanel(Options options, QWidget* parent) : QFrame(parent)
{
    const bool viewOnly = options.mobile && !options.touchAuthorized;
    const QColor colour = viewOnly ? kOrange : kGreen;
    QString text;
    if (!options.mobile) {
        text = QStringLiteral("Sessione attiva. Il tecnico vede il tuo schermo e può controllarlo. Nessun codice richiesto.");
    } else if (options.touchAuthorized) {
        text = QStringLiteral("Sessione attiva. Il dispositivo ha autorizzato i tocchi remoti per questa sessione.");
    } else {
        text = QStringLiteral("Sessione attiva in sola visualizzazione. Il controllo touch non è autorizzato: il tecnico "
                              "non può controllare il telefono.");
    }

    QColor tint = colour;
    tint.setAlphaF(0.12);
    setObjectName(QStringLiteral("connectedPanel"));
    setStyleSheet(QStringLiteral("#connectedPanel { background: %1; border: 1px solid %2; border-radius: 12px; }")
                      .arg(tint.name(QColor::HexArgb), QColor(colour.red(), colour.green(), colour.blue(), 90).name(QColor::HexArgb)));

    auto* icon = new QLabel;
    icon->setPixmap(viewOnly ? eyeIcon(colour, 24) : shieldIcon(colour, 24));
    icon->setAlignment(Qt::AlignTop);
    _text = new QLabel(text);
    _text->setTextFormat(Qt::PlainText);
    _text->setWordWrap(true);
    _text->setStyleSheet(QStringLiteral("color: %1;").arg(colour.darker(130).name()));

    auto* layout = new QHBoxLayout(this);
    const int padding = options.compact ? 10 : 16;
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(12);
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(_text, 1);
}

QString ConnectedPanel::text() const
{
    return _text->text();
}

}  // namespace zembra
