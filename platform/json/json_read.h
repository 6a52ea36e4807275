#pragma once

// The one set of rules for reading JSON from the backend, the peer or a file:
// a flag is set only by the literal true; text fields take the value's text form;
// missing or null values take the caller's default; numbers are strict and
// integers are range-checked before any truncation.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace zembra {

using Json = nlohmann::ordered_json;

namespace json {

// The member `key` of `object`, or nullptr when `object` is no object or the member is missing or null.
const Json* member(const Json& object, std::string_view key);

// True only when the member is the JSON literal true.
bool flag(const Json& object, std::string_view key);

// Text form of a value: strings as they are, numbers and booleans as their literal, containers as JSON.
QString textForm(const Json& value);

// Text form of a member; `fallback` when missing or null.
QString text(const Json& object, std::string_view key, const QString& fallback = {});

// Fields read strictly: missing or null gives nullopt; a value of another kind throws FormatError.
std::optional<bool> boolean(const Json& object, std::string_view key);
std::optional<QString> string(const Json& object, std::string_view key);

// An integer member. Missing or null gives nullopt; any other kind than a JSON integer (a fraction,
// a text, a flag) or an integer outside int64 throws FormatError.
std::optional<std::int64_t> integer(const Json& object, std::string_view key);
std::int64_t integerOr(const Json& object, std::string_view key, std::int64_t fallback);

// A numeric member of either kind as a double. Missing or null gives nullopt; another kind throws FormatError.
std::optional<double> number(const Json& object, std::string_view key);

// A numeric member truncated toward zero. A fraction that is not finite or lies outside
// [min, max] throws FormatError instead of being truncated into undefined behaviour.
std::optional<std::int64_t> truncatedInteger(const Json& object, std::string_view key,
                                             std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX);

// An integer member given either as a JSON integer or as its decimal text (some services send
// counts as texts). Missing or null gives nullopt; anything else, or a value outside [min, max],
// throws FormatError.
std::optional<std::int64_t> integerOrText(const Json& object, std::string_view key, std::int64_t min = INT64_MIN,
                                          std::int64_t max = INT64_MAX);

// Narrowing with a range check; throws FormatError naming `what` when out of range.
std::int32_t checkedInt32(std::int64_t value, std::string_view what);

// What outside JSON may hold. Copying, dumping and destroying a value recurse once per level, so a
// deep value from a peer would overflow the stack; ordered objects look keys up linearly, so very
// wide ones stall the thread. The protocols need a handful of levels and a few dozen keys.
struct ParseLimits {
    int maxDepth = 64;
    std::size_t maxKeys = 1000;
};

// Parses bytes as JSON; throws FormatError with the parser's position on malformed input and on
// input past `limits` (refused while parsing, before a deep or wide value is built).
Json parse(const QByteArray& bytes, ParseLimits limits = {});

// Parses bytes that must hold a JSON object; throws FormatError otherwise.
Json parseObject(const QByteArray& bytes, ParseLimits limits = {});

// Parses bytes that hold a secret (a token, a record with one): malformed input or input past
// `limits` throws FormatError(failureText), since the parser's own message quotes the text.
Json parseWithoutQuoting(const QByteArray& bytes, const QString& failureText, ParseLimits limits = {});

// Writes each text that is present under its key, in the given order; absent ones are left out.
void putPresentTexts(Json& object, std::initializer_list<std::pair<const char*, const std::optional<QString>&>> fields);

QByteArray toBytes(const Json& value);
QString toText(const Json& value);
Json fromText(const QString& text);

}  // namespace json
}  // namespace zembra
