/*
 * Turns one accent colour into a widget theme, made of a palette and a style sheet, and keeps the
 * widgets that use it current. The dark and light builders each fill a Scheme, which themeWith
 * combines with the accent. The accent lives in one shared notifier, which loadAccentPreference
 * can set from the stored preference. Scopes and followed windows apply the light theme once from
 * the current value and then connect to the notifier, so they end up right whether the preference
 * is loaded before or after they are created.
 */
#include "app/theme/zembra_theme.h"

#include "platform/preferences/preferences.h"

#include <QVBoxLayout>
#include <algorithm>

namespace zembra {

namespace {

constexpr QRgb blu = 0xFF1565C0;

// Gives the alpha-first form that Qt style sheets read, so 0xFF1565C0 becomes "#ff1565c0".
QString css(const QColor& color)
{
    return color.name(QColor::HexArgb);
}

QPalette paletteFor(const ThemeDescription& theme, const QColor& text, const QColor& mutedText)
{
    QPalette palette;
    palette.setColor(QPalette::Window, theme.scaffoldBackground);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, theme.cardColor);
    palette.setColor(QPalette::AlternateBase, theme.scaffoldBackground);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::PlaceholderText, mutedText);
    palette.setColor(QPalette::Button, theme.cardColor);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, theme.primary);
    palette.setColor(QPalette::HighlightedText, theme.filledButtonForeground);
    palette.setColor(QPalette::Link, theme.primary);
    palette.setColor(QPalette::ToolTipBase, theme.cardColor);
    palette.setColor(QPalette::ToolTipText, text);
    // Setting a role without a group sets it for all groups, so the disabled colours must come
    // after the general ones or they would be overwritten.
    palette.setColor(QPalette::Disabled, QPalette::Text, mutedText);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, mutedText);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, mutedText);
    return palette;
}

// What sets the dark and the light theme apart; both are built alike from it.
struct Scheme {
    QColor scaffoldBackground;
    QColor cardColor;
    QColor text;
    QColor mutedText;
    // Style sheet declarations that go unchanged between the braces of the card rule.
    QString cardFrame;
    QColor disabledButtonBackground;
    QString leadingRules{};
};

ThemeDescription themeWith(const QColor& accent, const Scheme& scheme)
{
    ThemeDescription theme{
        .primary = accent,
        .secondary = accent,
        .filledButtonBackground = accent,
        .filledButtonForeground = QColor(0xFF, 0xFF, 0xFF),
        .scaffoldBackground = scheme.scaffoldBackground,
        .cardColor = scheme.cardColor,
    };
    // Reads the colours set just above. Changing a field of the theme afterwards does not reach
    // the palette, which has to be changed as well.
    theme.palette = paletteFor(theme, scheme.text, scheme.mutedText);
    // The six texts go in through one arg call, which replaces the placeholders in a single pass,
    // so a percent sign inside an inserted text is not taken for a placeholder.
    theme.styleSheet = scheme.leadingRules +
                       QStringLiteral("QFrame[card=\"true\"] { background: %1; %2 }\n"
                                      "QPushButton[filled=\"true\"] { background: %3; color: %4; border: none;"
                                      " border-radius: 12px; padding: 8px 16px; }\n"
                                      "QPushButton[filled=\"true\"]:disabled { background: %5; color: %6; }\n")
                           .arg(css(theme.cardColor), scheme.cardFrame, css(theme.filledButtonBackground),
                                css(theme.filledButtonForeground), css(scheme.disabledButtonBackground),
                                css(scheme.mutedText));
    return theme;
}

}  // namespace

void AccentNotifier::setValue(const QColor& value)
{
    // Compares the ARGB values, because QColor's own equality also tells apart colours of
    // different colour models. Stopping here spares the listeners from restyling for nothing.
    if (value.rgba() == _value.rgba()) {
        return;
    }
    _value = value;
    Q_EMIT valueChanged(_value);
}

// The style sheet covers just the widgets marked by dynamic properties; the others take their
// colours from the palette, so both have to be applied.
void ThemeDescription::applyTo(QWidget* widget) const
{
    widget->setPalette(palette);
    widget->setStyleSheet(styleSheet);
}

// A stored preference is matched by colour and not by name, so changing a value here makes a
// preference saved with the old value match nothing.
const std::array<AccentChoice, 5> ZembraTheme::palette{{
    {QStringLiteral("Blu"), blu},
    {QStringLiteral("Petrolio"), 0xFF007C83},
    {QStringLiteral("Verde"), 0xFF38834A},
    {QStringLiteral("Ambra"), 0xFFB56A16},
    {QStringLiteral("Corallo"), 0xFFC34F47},
}};

const QString ZembraTheme::accentPreferenceKey = QStringLiteral("zembra.theme.accent");

AccentNotifier& ZembraTheme::accentNotifier()
{
    // Never deleted, so the reference stays valid until the process ends, whatever the order in
    // which static objects are destroyed.
    static AccentNotifier* notifier = new AccentNotifier(QColor::fromRgba(blu));
    return *notifier;
}

QCoro::Task<void> ZembraTheme::loadAccentPreference()
{
    const std::optional<std::int64_t> stored = Preferences::instance().getInt(accentPreferenceKey);
    if (!stored) {
        co_return;
    }
    // Only an exact 32-bit ARGB palette value counts; anything wider differs from every colour.
    const auto match = std::find_if(palette.begin(), palette.end(),
                                    [&](const AccentChoice& choice) { return std::int64_t(choice.argb) == *stored; });
    // The palette values compare as positive numbers: 0xFF38834A matches a stored 4281893706, but
    // not -13073590, the same bits read as signed. Without a match the current accent stays.
    if (match != palette.end()) {
        accentNotifier().setValue(QColor::fromRgba(match->argb));
    }
}

ThemeDescription ZembraTheme::darkWithAccent(const QColor& accent)
{
    // Used for disabled filled buttons too, so on a card such a button shows just its muted text.
    const QColor card(0x12, 0x22, 0x3F);
    return themeWith(accent, {
                                 .scaffoldBackground = QColor(0x0B, 0x16, 0x2C),
                                 .cardColor = card,
                                 .text = QColor(0xE6, 0xEB, 0xF5),
                                 .mutedText = QColor(0x8A, 0x97, 0xB0),
                                 .cardFrame = QStringLiteral("border: none; border-radius: 16px; margin: 0px;"),
                                 .disabledButtonBackground = card,
                             });
}

ThemeDescription ZembraTheme::lightWithAccent(const QColor& accent)
{
    // Serves both as the card outline and as the background of disabled filled buttons.
    const QColor border(0xE2, 0xE8, 0xF0);
    return themeWith(accent, {
                                 .scaffoldBackground = QColor(0xFF, 0xFF, 0xFF),
                                 .cardColor = QColor(0xF8, 0xFA, 0xFC),
                                 .text = QColor(0x1F, 0x2A, 0x37),
                                 .mutedText = QColor(0x6B, 0x77, 0x85),
                                 .cardFrame = QStringLiteral("border: 1px solid %1; border-radius: 12px;").arg(css(border)),
                                 .disabledButtonBackground = border,
                                 .leadingRules = QStringLiteral("QFrame[appBar=\"true\"] { background: #ffffff; border: none; }\n"),
                             });
}

ZembraThemeScope::ZembraThemeScope(Options options, QWidget* parent)
    : QWidget(parent), _child(options.child), _scaffoldBackgroundColor(options.scaffoldBackgroundColor)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (_child) {
        // The layout makes the child a child widget of this scope, which then deletes it.
        layout->addWidget(_child);
    }
    // Without this a plain child widget does not paint its Window colour, and the parent's
    // background would show through.
    setAutoFillBackground(true);
    rebuild(ZembraTheme::accentNotifier().value());
    connect(&ZembraTheme::accentNotifier(), &AccentNotifier::valueChanged, this, &ZembraThemeScope::rebuild);
}

void ZembraThemeScope::follow(QWidget* window)
{
    ZembraTheme::lightWithAccent(ZembraTheme::accentNotifier().value()).applyTo(window);
    // The window is the connection's context object, so the connection ends with the window and
    // the captured pointer is not used after that.
    QObject::connect(&ZembraTheme::accentNotifier(), &AccentNotifier::valueChanged, window,
                     [window](const QColor& accent) { ZembraTheme::lightWithAccent(accent).applyTo(window); });
}

void ZembraThemeScope::rebuild(const QColor& accent)
{
    ThemeDescription theme = ZembraTheme::lightWithAccent(accent);
    // The style sheet does not contain the scaffold background, so replacing the field and the
    // palette's Window colour is enough.
    if (_scaffoldBackgroundColor) {
        theme.scaffoldBackground = *_scaffoldBackgroundColor;
        theme.palette.setColor(QPalette::Window, *_scaffoldBackgroundColor);
    }
    theme.applyTo(this);
}

}  // namespace zembra
