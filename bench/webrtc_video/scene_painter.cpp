/*
 * Paints the page that the scrolling scenes move over, and reads the CPU clock with which both
 * painters measure their drawing. The page is built top to bottom, with y as the running position
 * and one random generator deciding pictures, words and colours.
 */
#include "bench/webrtc_video/scene_painter.h"

#include <QPainter>
#include <QRandomGenerator>
#include <ctime>

namespace zembra::bench {

// Paragraphs of small text and, every few screens, pictures with fine detail, so the encoder has
// screen content (sharp edges) and natural images both.
QImage renderScenePage(QSize screen)
{
    // RGB32 takes four bytes a pixel, which the painters' raw row copies count on.
    QImage page(screen.width(), screen.height() * 3, QImage::Format_RGB32);
    page.fill(Qt::white);
    QPainter painter(&page);
    // The seed is fixed so that runs at the same screen size scroll over the same content.
    QRandomGenerator random(18);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(15);
    painter.setFont(font);
    const QStringList words = QStringLiteral(
        "assistenza remota schermo tecnico sessione connessione video qualità latenza file chat tastiera mouse "
        "rete server client pacchetto immagine colore pixel finestra menu impostazioni").split(QLatin1Char(' '));
    int y = 20;
    while (y < page.height()) {
        if (random.bounded(8) == 0) {
            const QRect picture(40 + random.bounded(600), y, 520 + random.bounded(600), 260 + random.bounded(120));
            QLinearGradient gradient(picture.topLeft(), picture.bottomRight());
            gradient.setColorAt(0, QColor::fromHsv(random.bounded(360), 160, 220));
            gradient.setColorAt(1, QColor::fromHsv(random.bounded(360), 200, 120));
            painter.fillRect(picture, gradient);
            for (int dot = 0; dot < 400; ++dot) {
                painter.setPen(QColor::fromHsv(random.bounded(360), 120 + random.bounded(135), random.bounded(256)));
                const QPoint at(picture.x() + random.bounded(picture.width()), picture.y() + random.bounded(picture.height()));
                painter.drawEllipse(at, 2 + random.bounded(18), 2 + random.bounded(18));
            }
            // The next y may be a text baseline, so the gap leaves room for letters that rise
            // above it.
            y += picture.height() + 24;
            continue;
        }
        QString line;
        while (line.size() < 200) {
            line += words[random.bounded(words.size())] + QLatin1Char(' ');
        }
        painter.setPen(random.bounded(6) == 0 ? QColor(20, 60, 160) : QColor(30, 30, 30));
        painter.drawText(40, y, line);
        y += 20;
    }
    return page;
}

// Blocked or sleeping time is not counted, and both readings of a difference must come from the
// same thread. For example 2 s and 345678 ns give 2000345.
qint64 threadCpuUs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

}  // namespace zembra::bench
