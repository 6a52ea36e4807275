#pragma once

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// The observable current accent: listeners rebuild when it changes.
class AccentNotifier : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor value READ value WRITE setValue NOTIFY valueChanged)

public:
    explicit AccentNotifier(QColor initial) : _value(initial) {}

    QColor value() const { return _value; }
    // Notifies only when the colour really changes.
    void setValue(const QColor& value);

Q_SIGNALS:
    void valueChanged(const QColor& value);

private:
    QColor _value;
};

struct AccentChoice {
    QString name;
    QRgb argb;
};

// A theme as widgets take it: a palette and a style sheet, plus the colours the accent drives.
// Filled buttons are QPushButtons with the dynamic property filled=true; cards are QFrames with card=true.
struct ThemeDescription {
    QColor primary;
    QColor secondary;
    QColor filledButtonBackground;
    QColor filledButtonForeground;
    QColor scaffoldBackground;
    QColor cardColor;
    QPalette palette{};
    QString styleSheet{};

    void applyTo(QWidget* widget) const;
};

class ZembraTheme {
public:
    // Created on first use with "Blu".
    static AccentNotifier& accentNotifier();

    // The accent choices, in this order.
    static const std::array<AccentChoice, 5> palette;

    // An integer: the accent as 32-bit ARGB. Only read here; nothing writes it.
    static const QString accentPreferenceKey;

    // Applies the saved accent when it is one of the palette's; a stored value of another type fails.
    static QCoro::Task<void> loadAccentPreference();

    static ThemeDescription darkWithAccent(const QColor& accent);
    static ThemeDescription lightWithAccent(const QColor& accent);
};

// Lays a screen's page into the light theme of the current accent, rebuilt when the accent changes.
class ZembraThemeScope : public QWidget {
    Q_OBJECT

public:
    struct Options {
        QWidget* child = nullptr;  // owned by the scope
        std::optional<QColor> scaffoldBackgroundColor{};
    };

    explicit ZembraThemeScope(Options options, QWidget* parent = nullptr);

    QWidget* child() const { return _child; }

    // A window of its own (a dialog) lies outside every scope: it gets the same theme, also when
    // the accent changes.
    static void follow(QWidget* window);

private:
    void rebuild(const QColor& accent);

    QPointer<QWidget> _child;
    std::optional<QColor> _scaffoldBackgroundColor;
};

}  // namespace zembra
