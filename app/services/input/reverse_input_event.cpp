#include "app/services/input/reverse_input_event.h"

#include "platform/errors/errors.h"

#include <QSet>
#include <algorithm>
#include <cmath>

namespace zembra {

namespace {

// The receiver's viewer writes the three buttons as bits: 1 primary, 2 secondary, 4 middle.
constexpr int kKnownButtonBits = 1 | 2 | 4;
// Far beyond one event of a fast fling; keeps the link service's arithmetic in range.
constexpr double kMaxWheelDelta = 10000.0;

// NaN has to be caught before the callers clamp: every comparison with it is false, so std::clamp
// would hand it through unchanged. An absent number counts as 0, which puts a MouseMove without
// "x" at the left edge.
double finite(const Json& event, std::string_view key)
{
    const std::optional<double> value = json::number(event, key);
    if (value && !std::isfinite(*value)) {
        throw FormatError(QStringLiteral("\"%1\" is not finite").arg(QString::fromUtf8(key.data(), qsizetype(key.size()))));
    }
    return value.value_or(0);
}

// Named keys as the toolkit labels them, lower case without white space.
const QSet<QString>& namedKeys()
{
    static const QSet<QString> names = [] {
        QSet<QString> set{
            QStringLiteral("space"),       QStringLiteral("enter"),       QStringLiteral("return"),
            QStringLiteral("tab"),         QStringLiteral("backspace"),   QStringLiteral("escape"),
            QStringLiteral("delete"),      QStringLiteral("insert"),      QStringLiteral("home"),
            QStringLiteral("end"),         QStringLiteral("pageup"),      QStringLiteral("pagedown"),
            QStringLiteral("arrowleft"),   QStringLiteral("arrowright"),  QStringLiteral("arrowup"),
            QStringLiteral("arrowdown"),   QStringLiteral("capslock"),    QStringLiteral("numlock"),
            QStringLiteral("scrolllock"),  QStringLiteral("printscreen"), QStringLiteral("pause"),
            QStringLiteral("contextmenu"), QStringLiteral("numpadadd"),   QStringLiteral("numpadsubtract"),
            QStringLiteral("numpadmultiply"), QStringLiteral("numpaddivide"), QStringLiteral("numpaddecimal"),
            QStringLiteral("numpadenter"), QStringLiteral("numpadequal"), QStringLiteral("altgraph"),
        };
        for (const char* modifier : {"shift", "control", "alt", "meta"}) {
            set.insert(QString::fromLatin1(modifier) + QStringLiteral("left"));
            set.insert(QString::fromLatin1(modifier) + QStringLiteral("right"));
        }
        for (int digit = 0; digit <= 9; ++digit) {
            set.insert(QStringLiteral("numpad") + QString::number(digit));
        }
        // The toolkit names function keys up to F35.
        for (int function = 1; function <= 35; ++function) {
            set.insert(QStringLiteral("f") + QString::number(function));
        }
        return set;
    }();
    return names;
}

// One character a key types: no control, surrogate, unassigned or blank code point. The lower case
// of a capital may carry combining marks ("İ" gives "i" and a dot above).
bool isOneCharacter(const QList<uint>& codePoints)
{
    if (codePoints.isEmpty()) {
        return false;
    }
    const uint first = codePoints.front();
    const QChar::Category category = QChar::category(first);
    if (category == QChar::Other_Control || category == QChar::Other_Surrogate || category == QChar::Other_NotAssigned
        || QChar::isSpace(first)) {
        return false;
    }
    return std::all_of(codePoints.begin() + 1, codePoints.end(),
                       [](uint c) { return QChar::category(c) == QChar::Mark_NonSpacing; });
}

}  // namespace

bool isKnownReverseKey(const QString& key)
{
    // A character and its mark take at most four UTF-16 units.
    return namedKeys().contains(key) || (key.size() <= 4 && isOneCharacter(key.toUcs4()));
}

std::optional<ReverseInputEvent> readReverseInputEvent(const Json& event)
{
    using Kind = ReverseInputEvent::Kind;
    const QString type = json::text(event, "type");
    static const std::pair<const char*, Kind> kinds[] = {
        {"MouseMove", Kind::mouseMove}, {"MouseDown", Kind::mouseDown}, {"MouseUp", Kind::mouseUp},
        {"MouseWheel", Kind::mouseWheel}, {"KeyDown", Kind::keyDown},  {"KeyUp", Kind::keyUp},
    };
    const auto found = std::find_if(std::begin(kinds), std::end(kinds),
                                    [&](const auto& entry) { return type == QLatin1String(entry.first); });
    if (found == std::end(kinds)) {
        return std::nullopt;
    }
    ReverseInputEvent input{.kind = found->second, .type = type};
    switch (input.kind) {
    case Kind::mouseDown:
    case Kind::mouseUp: {
        const std::int64_t button = json::integerOr(event, "button", 0);
        // Tested before the narrowing to int, so no high bit gets lost unseen. 3 passes as primary
        // plus secondary, 8 leaves a bit after the mask and is refused, and so is 0, the default
        // for an absent "button".
        if (button <= 0 || (button & ~std::int64_t(kKnownButtonBits)) != 0) {
            throw FormatError(QStringLiteral("unknown mouse button %1").arg(button));
        }
        input.button = int(button);
        // A press or release carries a position as well, so it goes on to read x and y.
        [[fallthrough]];
    }
    case Kind::mouseMove:
        // A finite position outside the screen is moved to the edge rather than refused: 1.2
        // becomes 1.0.
        input.x = std::clamp(finite(event, "x"), 0.0, 1.0);
        input.y = std::clamp(finite(event, "y"), 0.0, 1.0);
        break;
    case Kind::mouseWheel:
        input.deltaY = std::clamp(finite(event, "delta_y"), -kMaxWheelDelta, kMaxWheelDelta);
        break;
    case Kind::keyDown:
    case Kind::keyUp:
        input.key = json::text(event, "key");
        // Has to come before the key check, which would refuse an empty name with an exception
        // instead of letting the event be ignored.
        if (input.key.isEmpty()) {
            return std::nullopt;
        }
        if (!isKnownReverseKey(input.key)) {
            throw FormatError(QStringLiteral("unknown key"));
        }
        break;
    }
    return input;
}

}  // namespace zembra
