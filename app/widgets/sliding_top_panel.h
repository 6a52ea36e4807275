#pragma once

#include <QMargins>
#include <QWidget>

class QGraphicsOpacityEffect;
class QVariantAnimation;

namespace zembra {

// A panel across the top of its parent, kept within `margins` of its edges at the height its
// content needs for that width. Hidden, it fades out and slides up by 1.5 times its own height and
// lets the pointer through.
class SlidingTopPanel : public QWidget {
    Q_OBJECT

public:
    struct Options {
        QMargins margins{};
        int durationMs = 240;
    };

    SlidingTopPanel(Options options, QWidget* parent);

    void setShown(bool shown);
    bool shown() const { return _shown; }
    // 0 in place and opaque, 1 slid away and transparent.
    double hiddenFraction() const { return _hiddenFraction; }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _setHiddenFraction(double fraction);
    void _place();

    Options _options;
    bool _shown = true;
    double _hiddenFraction = 0.0;
    QGraphicsOpacityEffect* _opacity = nullptr;
    QVariantAnimation* _animation = nullptr;
};

}  // namespace zembra
