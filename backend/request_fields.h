#pragma once

#include <QString>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace zembra::backend {

using Json = nlohmann::ordered_json;

// Strict reading of request fields: a field of the wrong kind is refused with
// HTTP 400 {"error": "invalid_request", "field": key} rather than guessed at.
namespace fields {

// A JSON string that is not empty (as sent; ids and tokens are never trimmed).
QString required(const Json& body, std::string_view key);
// A JSON string, or nullopt when missing or null.
std::optional<QString> optional(const Json& body, std::string_view key);
// A trimmed display name of 1 to 64 characters (the clients' own limit), none of them a
// control or format character.
QString displayName(const Json& body, std::string_view key);
// A trimmed display name of at most 64 characters; empty when missing or blank.
QString optionalDisplayName(const Json& body, std::string_view key);
// An integer, `fallback` when missing or null; a fraction, a text or a negative value is refused.
std::int64_t count(const Json& body, std::string_view key, std::int64_t fallback);
[[noreturn]] void refuse(std::string_view key);
// Control and format characters (NUL, U+202E and the like) and line or paragraph separators.
bool isControlOrFormat(char32_t c);
// None of the characters of `text` is one of those (the labels and names of the lists).
bool isShowable(const QString& text);
// The same for a chat message, which may run over several lines.
bool isShowableText(const QString& text);

}  // namespace fields
}  // namespace zembra::backend
