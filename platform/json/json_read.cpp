/*
 * Parses JSON bytes under limits, reads typed fields from the result and writes JSON back as
 * compact UTF-8. Text enters through parse, which turns parser errors and exceeded limits into
 * FormatError. The field readers look up their key through member, so a missing field and a null
 * one are the same to them. From there they differ: the strict readers throw FormatError on a
 * wrong type, text renders whatever value it finds, and flag takes anything but true as false.
 */
#include "platform/json/json_read.h"

#include "platform/errors/errors.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace zembra::json {

namespace {

// Carries no message, since parse keeps that in a local. Being unrelated to Json::exception, it
// gets its own catch there.
struct Refused {};

QString keyText(std::string_view key)
{
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}

// Whole values keep one decimal, so 5 gives "5.0" and stays distinct from the integer "5". From
// 1e21 on the exponent form is used, giving "1e+21".
QString doubleText(double value)
{
    if (std::isnan(value)) {
        return QStringLiteral("NaN");
    }
    if (std::isinf(value)) {
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    }
    if (value == std::trunc(value) && std::fabs(value) < 1e21) {
        return QString::number(value, 'f', 1);
    }
    // Without a precision, to_chars writes the shortest text that reads back as the same double.
    // That takes about 24 characters at most, so the buffer cannot run out.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

}  // namespace

// The pointer refers into the given object: it must not outlive that object or be kept across
// changes to it.
const Json* member(const Json& object, std::string_view key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

// Lenient counterpart of boolean: 1 or the text "true" reads as false here, where boolean throws.
bool flag(const Json& object, std::string_view key)
{
    const Json* value = member(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

QString textForm(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::string:
        return QString::fromStdString(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::number_integer:
        return QString::number(value.get<std::int64_t>());
    // Kept apart from the signed case because values up to 18446744073709551615 do not fit in
    // int64.
    case Json::value_t::number_unsigned:
        return QString::number(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return doubleText(value.get<double>());
    // Reached only when textForm is called directly; text has already replaced a null with its
    // fallback.
    case Json::value_t::null:
        return QStringLiteral("null");
    default:
        return QString::fromStdString(value.dump());
    }
}

// The fallback stands in only for a missing or null field; an empty string that is present is
// returned empty.
QString text(const Json& object, std::string_view key, const QString& fallback)
{
    const Json* value = member(object, key);
    return value ? textForm(*value) : fallback;
}

std::optional<bool> boolean(const Json& object, std::string_view key)
{
    const Json* value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        throw FormatError(QStringLiteral("\"%1\" is not a flag").arg(keyText(key)));
    }
    return value->get<bool>();
}

std::optional<QString> string(const Json& object, std::string_view key)
{
    const Json* value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw FormatError(QStringLiteral("\"%1\" is not a text").arg(keyText(key)));
    }
    return QString::fromStdString(value->get_ref<const std::string&>());
}

std::optional<std::int64_t> integer(const Json& object, std::string_view key)
{
    const Json* value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    // is_number_integer is also true for unsigned values, hence the second test. The parser stores
    // 5 as unsigned and -5 as signed, so ordinary positive numbers take the branch below. 5.0 is a
    // float and is refused.
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        return value->get<std::int64_t>();
    }
    if (value->is_number_unsigned()) {
        auto raw = value->get<std::uint64_t>();
        if (raw <= std::uint64_t(INT64_MAX)) {
            return std::int64_t(raw);
        }
        throw FormatError(QStringLiteral("\"%1\" is out of range").arg(keyText(key)));
    }
    throw FormatError(QStringLiteral("\"%1\" is not an integer").arg(keyText(key)));
}

// A field of the wrong type still throws; the fallback does not hide it.
std::int64_t integerOr(const Json& object, std::string_view key, std::int64_t fallback)
{
    return integer(object, key).value_or(fallback);
}

std::optional<double> number(const Json& object, std::string_view key)
{
    const Json* value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_number()) {
        throw FormatError(QStringLiteral("\"%1\" is not a number").arg(keyText(key)));
    }
    // Integers are accepted too, but beyond 2^53 they may round: 9007199254740993 becomes
    // 9007199254740992.
    return value->get<double>();
}

// Drops the fraction toward zero, 2.9 to 2 and -2.9 to -2, and applies the bounds afterwards: with
// a max of 10, 10.9 is accepted as 10.
std::optional<std::int64_t> truncatedInteger(const Json& object, std::string_view key, std::int64_t min,
                                             std::int64_t max)
{
    const Json* value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    // Integers never pass through double, so large ones stay exact. The field is known to be
    // present, so the optional from integer holds a value.
    if (value->is_number_integer()) {
        auto whole = integer(object, key);
        if (*whole < min || *whole > max) {
            throw FormatError(QStringLiteral("\"%1\" is out of range").arg(keyText(key)));
        }
        return whole;
    }
    if (!value->is_number_float()) {
        throw FormatError(QStringLiteral("\"%1\" is not a number").arg(keyText(key)));
    }
    const double raw = value->get<double>();
    // Converting a double outside int64 is undefined, so that range is checked first; the bounds
    // are compared as integers, since most of them are no exact double.
    const double whole = std::trunc(raw);
    // Minus 2^63 is itself a valid int64 and is let through, whereas 2^63 is one past the largest
    // and is not. NaN fails every comparison, so isfinite has to catch it.
    if (!std::isfinite(whole) || whole < -std::ldexp(1.0, 63) || whole >= std::ldexp(1.0, 63)) {
        throw FormatError(QStringLiteral("\"%1\" is out of range").arg(keyText(key)));
    }
    const auto converted = std::int64_t(whole);
    if (converted < min || converted > max) {
        throw FormatError(QStringLiteral("\"%1\" is out of range").arg(keyText(key)));
    }
    return converted;
}

// Takes 42 and "42" alike and holds both to the same bounds.
std::optional<std::int64_t> integerOrText(const Json& object, std::string_view key, std::int64_t min,
                                          std::int64_t max)
{
    const Json* value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    std::optional<std::int64_t> whole;
    if (value->is_string()) {
        bool numeric = false;
        // Text such as "12.5", an empty string or a number too large for 64 bits all clear the
        // flag, so even an overflow is reported as not an integer.
        const qlonglong parsed = QString::fromStdString(value->get_ref<const std::string&>()).toLongLong(&numeric);
        if (!numeric) {
            throw FormatError(QStringLiteral("\"%1\" is not an integer").arg(keyText(key)));
        }
        whole = parsed;
    } else {
        whole = integer(object, key);
    }
    if (*whole < min || *whole > max) {
        throw FormatError(QStringLiteral("\"%1\" is out of range").arg(keyText(key)));
    }
    return whole;
}

// The second argument only names the value in the error. 2147483647 passes and 2147483648 throws.
std::int32_t checkedInt32(std::int64_t value, std::string_view what)
{
    if (value < INT32_MIN || value > INT32_MAX) {
        throw FormatError(QStringLiteral("\"%1\" is out of range").arg(keyText(what)));
    }
    return std::int32_t(value);
}

Json parse(const QByteArray& bytes, ParseLimits limits)
{
    // Key counts of the objects being parsed, innermost last; its size is the current depth.
    std::vector<std::size_t> open;
    std::optional<QString> refused;
    const Json::parser_callback_t bound = [&](int, Json::parse_event_t event, Json&) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            // Arrays push a counter as well, though no key raises it, so that the size stays the
            // depth and each end event pops its own entry. With maxDepth 1, "[[1]]" is refused at
            // the second bracket.
            open.push_back(0);
            if (int(open.size()) > limits.maxDepth) {
                refused = QStringLiteral("JSON nested deeper than %1 levels").arg(limits.maxDepth);
            }
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            open.pop_back();
            break;
        case Json::parse_event_t::key:
            // Counts per object, not per document, and a repeated key counts each time.
            if (++open.back() > limits.maxKeys) {
                refused = QStringLiteral("JSON object with more than %1 keys").arg(limits.maxKeys);
            }
            break;
        case Json::parse_event_t::value:
            break;
        }
        if (refused) {
            // Stops the parser here, before anything deeper or wider is built.
            throw Refused{};
        }
        return true;
    };
    try {
        // The explicit end pointer means the bytes need no terminator. Empty input is a parse
        // error and so ends as FormatError.
        return Json::parse(bytes.constData(), bytes.constData() + bytes.size(), bound);
    } catch (const Refused&) {
        throw FormatError(*refused);
    } catch (const Json::exception& error) {
        // Parse errors and number overflow ("1e400") alike.
        throw FormatError(QString::fromUtf8(error.what()));
    }
}

Json parseObject(const QByteArray& bytes, ParseLimits limits)
{
    Json value = parse(bytes, limits);
    if (!value.is_object()) {
        throw FormatError(QStringLiteral("expected a JSON object"));
    }
    return value;
}

// The parser's own message can contain a piece of the input, so it is replaced by the caller's
// text. Use this for input that must not show up in errors or logs.
Json parseWithoutQuoting(const QByteArray& bytes, const QString& failureText, ParseLimits limits)
{
    try {
        return parse(bytes, limits);
    } catch (const FormatError&) {
        throw FormatError(failureText);
    }
}

// The list holds references to the optionals, so they must live until the call returns. An absent
// value leaves any existing key untouched, while a present but empty one is written as "".
void putPresentTexts(Json& object, std::initializer_list<std::pair<const char*, const std::optional<QString>&>> fields)
{
    for (const auto& [key, value] : fields) {
        if (value) {
            object[key] = value->toStdString();
        }
    }
}

QByteArray toBytes(const Json& value)
{
    // Minus one gives compact output without line breaks, and false leaves non-ASCII characters as
    // UTF-8 instead of escaping them. Invalid UTF-8 becomes the replacement character; the default
    // handler would throw.
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QString toText(const Json& value)
{
    return QString::fromUtf8(toBytes(value));
}

// Goes through parse with its default limits, so bad or oversized nesting raises FormatError here
// too.
Json fromText(const QString& text)
{
    return parse(text.toUtf8());
}

}  // namespace zembra::json
