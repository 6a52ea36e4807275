/*
 * Reads request fields and reports unusable ones through refuse(), which throws an HTTP 400 naming
 * the field. The text readers are layered: displayName() calls required(), which calls optional(),
 * where the type is checked. Names are trimmed first, then tested for length and showable
 * characters.
 */
#include "backend/request_fields.h"

#include "backend/function_error.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

#include <algorithm>

namespace zembra::backend::fields {

namespace {

// Names are shown in operators' lists and dialogs, which cut them at this length.
constexpr qsizetype maxDisplayNameLength = 64;

}  // namespace

// A name with such characters could look like another one, or like several lines, in the
// operators' list.
bool isShowable(const QString& text)
{
    // Whole code points are needed: a format character above U+FFFF, such as U+E0001, would
    // otherwise be seen as two surrogates.
    const QList<uint> characters = text.toUcs4();
    return std::none_of(characters.begin(), characters.end(), [](uint c) { return isControlOrFormat(c); });
}

bool isShowableText(const QString& text)
{
    const QList<uint> characters = text.toUcs4();
    // Only the newline is let through; a tab or carriage return still fails.
    return std::none_of(characters.begin(), characters.end(),
                        [](uint c) { return c != '\n' && isControlOrFormat(c); });
}

bool isControlOrFormat(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

void refuse(std::string_view key)
{
    throw FunctionError(400, QStringLiteral("invalid_request"), {{"field", std::string(key)}});
}

QString required(const Json& body, std::string_view key)
{
    auto value = optional(body, key);
    if (!value || value->isEmpty()) {
        refuse(key);
    }
    return *value;
}

std::optional<QString> optional(const Json& body, std::string_view key)
{
    const Json* value = json::member(body, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        refuse(key);
    }
    return QString::fromStdString(value->get<std::string>());
}

QString displayName(const Json& body, std::string_view key)
{
    const QString name = required(body, key).trimmed();
    // required() accepts a string of blanks, which is empty once trimmed, hence the second test
    // for emptiness.
    if (name.isEmpty() || name.size() > maxDisplayNameLength || !isShowable(name)) {
        refuse(key);
    }
    return name;
}

QString optionalDisplayName(const Json& body, std::string_view key)
{
    // A missing field becomes an empty name and passes; a value that is not a string is still
    // refused in optional().
    const QString name = optional(body, key).value_or(QString()).trimmed();
    if (name.size() > maxDisplayNameLength || !isShowable(name)) {
        refuse(key);
    }
    return name;
}

std::int64_t count(const Json& body, std::string_view key, std::int64_t fallback)
{
    try {
        const std::int64_t value = json::integerOr(body, key, fallback);
        if (value < 0) {
            refuse(key);
        }
        return value;
    } catch (const FormatError&) {
        // A wrong kind arrives as FormatError and leaves as the same 400 as a negative value.
        refuse(key);
    }
}

}  // namespace zembra::backend::fields
