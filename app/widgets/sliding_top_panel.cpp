/*
 * Slides and fades a panel from a single number, the hidden fraction, which an animation drives
 * between 0 and 1. Opacity, position and visibility all follow from it, and the panel also places
 * itself again when its parent resizes or its own content asks for a new layout.
 */
#include "app/widgets/sliding_top_panel.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QVariantAnimation>
#include <cmath>

namespace zembra {

SlidingTopPanel::SlidingTopPanel(Options options, QWidget* parent) : QWidget(parent), _options(options)
{
    setAttribute(Qt::WA_StyledBackground);
    _opacity = new QGraphicsOpacityEffect(this);
    _opacity->setOpacity(1.0);
    setGraphicsEffect(_opacity);
    _animation = new QVariantAnimation(this);
    _animation->setDuration(_options.durationMs);
    connect(_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { _setHiddenFraction(value.toDouble()); });
    // The panel follows its parent's size through this filter, so the parent must not be null.
    parent->installEventFilter(this);
}

void SlidingTopPanel::setShown(bool shown)
{
    if (shown == _shown) {
        return;
    }
    _shown = shown;
    setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
    if (shown) {
        show();
    }
    _animation->stop();
    // Starting from the current fraction lets a reversal halfway, say at 0.4, carry on from there
    // without a jump.
    _animation->setStartValue(_hiddenFraction);
    _animation->setEndValue(shown ? 0.0 : 1.0);
    _animation->start();
}

void SlidingTopPanel::_setHiddenFraction(double fraction)
{
    _hiddenFraction = fraction;
    _opacity->setOpacity(1.0 - fraction);
    _place();
    // Fully away it no longer paints.
    setVisible(fraction < 1.0 || _shown);
}

void SlidingTopPanel::_place()
{
    const QWidget* parent = parentWidget();
    const int width = std::max(0, parent->width() - _options.margins.left() - _options.margins.right());
    const int height = hasHeightForWidth() ? heightForWidth(width) : sizeHint().height();
    // With a top margin of 10, a height of 40 and a fraction of 0.5, top is 10 - 30 = -20.
    const int top = _options.margins.top() - int(std::lround(1.5 * height * _hiddenFraction));
    setGeometry(_options.margins.left(), top, width, std::max(height, minimumSizeHint().height()));
}

bool SlidingTopPanel::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest) {
        _place();
    }
    return handled;
}

bool SlidingTopPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        _place();
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace zembra
