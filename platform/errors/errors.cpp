/*
 * Builds the display text of each exception type and turns caught exceptions back into text or an
 * HttpError. Every constructor composes its full text and hands it to the common base, while the
 * derived type keeps the raw parts for callers that need them.
 */
#include "platform/errors/errors.h"

namespace zembra {

namespace {

// Duration in the H:MM:SS.ffffff form used by time-out texts.
QString durationText(std::chrono::milliseconds limit)
{
    // Hours are neither padded nor wrapped at 24, the other fields are padded. 3,725,250 ms is
    // 3,725,250,000 µs: 1 hour, 62 % 60 = 2 minutes, 3725 % 60 = 5 seconds and 250,000 µs, so
    // "1:02:05.250000".
    const qint64 totalMicros = qint64(limit.count()) * 1000;
    const qint64 hours = totalMicros / 3'600'000'000LL;
    const qint64 minutes = (totalMicros / 60'000'000LL) % 60;
    const qint64 seconds = (totalMicros / 1'000'000LL) % 60;
    const qint64 micros = totalMicros % 1'000'000LL;
    return QStringLiteral("%1:%2:%3.%4")
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'))
        .arg(micros, 6, 10, QLatin1Char('0'));
}

QString timeoutText(std::chrono::milliseconds limit, const QString& message)
{
    QString text = QStringLiteral("TimeoutException after ") + durationText(limit);
    if (!message.isEmpty()) {
        text += QStringLiteral(": ") + message;
    }
    return text;
}

// A null message is written as "null", while an empty but non-null one leaves its place blank.
QString platformText(const QString& code, const QString& message, const nlohmann::ordered_json& details)
{
    QString detailsText = details.is_null() ? QStringLiteral("null") : QString::fromStdString(details.dump());
    // One arg() call with several texts fills the places in a single pass, so a "%2" inside the
    // code is not replaced by the message.
    return QStringLiteral("PlatformException(%1, %2, %3)")
        .arg(code, message.isNull() ? QStringLiteral("null") : message, detailsText);
}

}  // namespace

// what() carries the text as UTF-8, and the QString is kept beside it so text() needs no
// conversion.
ZembraError::ZembraError(const QString& text) : std::runtime_error(text.toStdString()), _text(text) {}

StateError::StateError(const QString& message)
    : ZembraError(QStringLiteral("Bad state: ") + message), _message(message)
{
}

TimeoutError::TimeoutError(std::chrono::milliseconds limit, const QString& message)
    : ZembraError(timeoutText(limit, message)), _limit(limit), _message(message)
{
}

FormatError::FormatError(const QString& message)
    : ZembraError(QStringLiteral("FormatException: ") + message), _message(message)
{
}

// The base is initialised before the members, so platformText() reads the details before they are
// moved into _details.
PlatformError::PlatformError(const QString& code, const QString& message, nlohmann::ordered_json details)
    : ZembraError(platformText(code, message, details)), _code(code), _message(message), _details(std::move(details))
{
}

// The detail goes in with the last arg() call, so percent signs inside it stay as they are.
HttpError::HttpError(int status, const QString& code, const QString& detail)
    : ZembraError(status >= 200 && status <= 299 ? detail : QStringLiteral("HTTP %1: %2").arg(status).arg(detail)),
      _status(status),
      _code(code),
      _detail(detail)
{
}

// A URL can hold escapes such as "%20"; filling both places in one call keeps them from being read
// as places.
HttpConnectionError::HttpConnectionError(bool connectionRefused, const QString& message, const QString& url)
    : ZembraError(QStringLiteral("ClientException: %1, uri=%2").arg(message, url)),
      _connectionRefused(connectionRefused),
      _message(message),
      _url(url)
{
}

ArgumentError::ArgumentError(const QString& name, const QString& message)
    : ZembraError(QStringLiteral("Invalid argument (%1): %2").arg(name, message)), _name(name), _message(message)
{
}

MissingPluginError::MissingPluginError(const QString& method, const QString& channel)
    : ZembraError(QStringLiteral("MissingPluginException(No implementation found for method %1 on channel %2)")
                      .arg(method, channel))
{
}

QString errorText(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const ZembraError*>(&error)) {
        return own->text();
    }
    return QString::fromUtf8(error.what());
}

// Rethrowing is how the type behind an exception_ptr is found. A null pointer or another type
// gives none, and nothing escapes to the caller.
std::optional<HttpError> httpErrorOf(std::exception_ptr error)
{
    if (!error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(error);
    } catch (const HttpError& http) {
        return http;
    } catch (...) {
        return std::nullopt;
    }
}

// A null pointer gives an empty text. An exception not derived from std::exception has no text to
// read and gets a fixed one.
QString errorText(std::exception_ptr error)
{
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

}  // namespace zembra
