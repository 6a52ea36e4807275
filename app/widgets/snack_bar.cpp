/*
 * Shows one timed notice, centred near the bottom of its parent and placed again when the parent
 * resizes.
 */
#include "app/widgets/snack_bar.h"

#include <QEvent>

namespace zembra {

SnackBar::SnackBar(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setObjectName(QStringLiteral("snackBar"));
    setStyleSheet(QStringLiteral("#snackBar { background: #323232; color: white; border-radius: 4px; padding: 12px 16px; }"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &SnackBar::hideMessage);
    parent->installEventFilter(this);
    hide();
}

void SnackBar::showMessage(const QString& text, std::chrono::milliseconds duration)
{
    setText(text);
    place();
    show();
    raise();
    // Starting a running timer restarts it, so a new message gets its full duration.
    _timer.start(duration);
}

void SnackBar::hideMessage()
{
    _timer.stop();
    hide();
}

void SnackBar::place()
{
    QWidget* area = parentWidget();
    // A parent 400 wide gives 376 and one 1000 wide gives 560; below 144 the floor of 120 wins.
    // The width is fixed before adjustSize because the wrapped text's height depends on it.
    const int width = std::min(area->width() - 24, 560);
    setFixedWidth(std::max(width, 120));
    adjustSize();
    move((area->width() - this->width()) / 2, area->height() - height() - 16);
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) {
        place();
    }
    return QLabel::eventFilter(watched, event);
}

}  // namespace zembra
