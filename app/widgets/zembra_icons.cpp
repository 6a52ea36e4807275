/*
 * Produces an icon for a symbol, either from the desktop theme or by drawing it. Only a black
 * request may use the theme; other colours, and symbols the theme lacks, are drawn in black on a
 * transparent square and then recoloured through their alpha.
 */
#include "app/widgets/zembra_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace zembra {

namespace {

constexpr int side = 48;  // drawn at twice the usual 24 points, sharp on high-density screens

// An empty name means the symbol has no theme counterpart here and is drawn instead.
const char* themeName(ZembraIcons::Symbol symbol)
{
    using S = ZembraIcons::Symbol;
    switch (symbol) {
    case S::add: return "list-add";
    case S::close: return "window-close";
    case S::refresh: return "view-refresh";
    case S::arrowBack: return "go-previous";
    case S::arrowUp: return "go-up";
    case S::arrowDown: return "go-down";
    case S::download: return "document-save";
    case S::attach: return "mail-attachment";
    case S::play: return "media-playback-start";
    default: return "";
    }
}

// Coordinates are pixels in the 48 by 48 square, with y growing downwards. The drawing is black
// throughout, since the caller recolours it afterwards. A symbol added to the enum needs a case
// here, or its icon stays blank unless the theme supplies it.
void drawSymbol(QPainter& p, ZembraIcons::Symbol symbol)
{
    using S = ZembraIcons::Symbol;
    QPen pen(Qt::black, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (symbol) {
    case S::add:
        p.drawLine(24, 10, 24, 38);
        p.drawLine(10, 24, 38, 24);
        break;
    case S::close:
        p.drawLine(13, 13, 35, 35);
        p.drawLine(35, 13, 13, 35);
        break;
    case S::chip:
        p.drawRect(14, 14, 20, 20);
        // Each value serves as x for the top and bottom pins and as y for the left and right ones,
        // so three passes draw twelve pins.
        for (int x : {18, 24, 30}) {
            p.drawLine(x, 6, x, 12);
            p.drawLine(x, 36, x, 42);
            p.drawLine(6, x, 12, x);
            p.drawLine(36, x, 42, x);
        }
        break;
    case S::supportAgent:
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so
        // this is the upper half of the circle.
        p.drawArc(10, 8, 28, 28, 0, 180 * 16);
        p.setBrush(Qt::black);
        p.drawRoundedRect(8, 22, 7, 12, 2, 2);
        p.drawRoundedRect(33, 22, 7, 12, 2, 2);
        p.setBrush(Qt::NoBrush);
        // Starts at the left and sweeps 90 degrees down to the bottom.
        p.drawArc(16, 24, 20, 18, 180 * 16, 90 * 16);
        break;
    case S::computer:
        p.drawRoundedRect(6, 8, 36, 24, 3, 3);
        p.drawLine(24, 32, 24, 40);
        p.drawLine(14, 40, 34, 40);
        break;
    case S::monitor:
        p.drawRect(6, 8, 36, 24);
        p.drawLine(18, 40, 30, 40);
        break;
    case S::phone:
        p.drawRoundedRect(15, 5, 18, 38, 4, 4);
        p.drawLine(21, 37, 27, 37);
        break;
    case S::refresh: {
        // Runs from 60 degrees round to 360, leaving the gap at the upper right where the arrow
        // head goes.
        p.drawArc(10, 10, 28, 28, 60 * 16, 300 * 16);
        QPainterPath head;
        head.moveTo(30, 6);
        head.lineTo(38, 12);
        head.lineTo(29, 17);
        p.drawPath(head);
        break;
    }
    case S::more:
        p.setBrush(Qt::black);
        for (int x : {12, 24, 36}) {
            p.drawEllipse(QPoint(x, 24), 3, 3);
        }
        break;
    case S::arrowBack:
        p.drawLine(10, 24, 38, 24);
        p.drawLine(10, 24, 22, 12);
        p.drawLine(10, 24, 22, 36);
        break;
    case S::arrowUp:
        p.drawLine(12, 30, 24, 18);
        p.drawLine(24, 18, 36, 30);
        break;
    case S::arrowDown:
        p.drawLine(12, 18, 24, 30);
        p.drawLine(24, 30, 36, 18);
        break;
    case S::callEnd:
        // From 20 to 160 degrees: the top of a flat ellipse, with a short stroke down near each
        // end.
        p.drawArc(6, 16, 36, 24, 20 * 16, 140 * 16);
        p.drawLine(8, 26, 8, 34);
        p.drawLine(40, 26, 40, 34);
        break;
    case S::highQuality:
        p.drawRoundedRect(6, 12, 36, 24, 4, 4);
        p.setFont(QFont(QStringLiteral("Sans"), 11, QFont::Bold));
        p.drawText(QRect(6, 12, 36, 24), Qt::AlignCenter, QStringLiteral("HQ"));
        break;
    case S::monitorHeart: {
        QPainterPath line;
        line.moveTo(4, 26);
        line.lineTo(16, 26);
        line.lineTo(20, 14);
        line.lineTo(26, 36);
        line.lineTo(30, 24);
        line.lineTo(44, 24);
        p.drawPath(line);
        break;
    }
    case S::attach:
        p.drawRoundedRect(18, 8, 12, 32, 6, 6);
        p.drawLine(24, 16, 24, 32);
        break;
    case S::download:
        p.drawLine(24, 8, 24, 30);
        p.drawLine(14, 20, 24, 30);
        p.drawLine(34, 20, 24, 30);
        p.drawLine(10, 40, 38, 40);
        break;
    case S::fitScreen:
        p.drawLine(8, 8, 16, 8);
        p.drawLine(8, 8, 8, 16);
        p.drawLine(40, 8, 32, 8);
        p.drawLine(40, 8, 40, 16);
        p.drawLine(8, 40, 16, 40);
        p.drawLine(8, 40, 8, 32);
        p.drawLine(40, 40, 32, 40);
        p.drawLine(40, 40, 40, 32);
        break;
    case S::share:
    case S::stopShare:
        p.drawRect(6, 10, 36, 24);
        p.drawLine(24, 30, 24, 18);
        p.drawLine(18, 24, 24, 18);
        p.drawLine(30, 24, 24, 18);
        // Both sharing symbols use the same screen and arrow; only the stop form gets the stroke
        // across.
        if (symbol == S::stopShare) {
            p.drawLine(6, 6, 42, 40);
        }
        break;
    case S::play: {
        p.setBrush(Qt::black);
        QPainterPath triangle;
        triangle.moveTo(16, 10);
        triangle.lineTo(38, 24);
        triangle.lineTo(16, 38);
        triangle.closeSubpath();
        p.drawPath(triangle);
        break;
    }
    case S::launch:
        p.drawRect(8, 12, 28, 28);
        p.drawLine(22, 26, 40, 8);
        p.drawLine(28, 8, 40, 8);
        p.drawLine(40, 8, 40, 20);
        break;
    case S::chat:
        p.drawRoundedRect(6, 8, 36, 26, 6, 6);
        p.drawLine(14, 34, 12, 42);
        p.drawLine(12, 42, 22, 34);
        break;
    case S::check:
        p.drawLine(10, 25, 20, 35);
        p.drawLine(20, 35, 38, 13);
        break;
    }
}

}  // namespace

QIcon ZembraIcons::icon(Symbol symbol, const QColor& color)
{
    const QString name = QString::fromLatin1(themeName(symbol));
    // A theme icon brings its own colours and is not recoloured here, so a request for another
    // colour skips the theme.
    if (color == Qt::black && !name.isEmpty() && QIcon::hasThemeIcon(name)) {
        return QIcon::fromTheme(name);
    }
    QPixmap pixmap(side, side);
    // A new pixmap's contents are undefined, and the recolouring relies on the background having
    // zero alpha.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    drawSymbol(painter, symbol);
    // The first painter must finish before a second one can open on the same pixmap.
    painter.end();
    if (color != Qt::black) {
        QPainter tint(&pixmap);
        // SourceIn keeps the alpha already drawn and replaces the colour, so smoothed edges stay
        // smooth and the background stays clear.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(pixmap.rect(), color);
    }
    return QIcon(pixmap);
}

}  // namespace zembra
