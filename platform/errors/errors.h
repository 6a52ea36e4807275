#pragma once

#include <QString>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace zembra {

// Base of every failure the system throws. `text()` is the form screens show after their context.
class ZembraError : public std::runtime_error {
public:
    explicit ZembraError(const QString& text);
    QString text() const { return _text; }

private:
    QString _text;
};

// A failure raised by the system's own code; shown as "Bad state: " + message.
class StateError : public ZembraError {
public:
    explicit StateError(const QString& message);
    QString message() const { return _message; }

private:
    QString _message;
};

// An operation that did not complete within its limit.
class TimeoutError : public ZembraError {
public:
    explicit TimeoutError(std::chrono::milliseconds limit, const QString& message = {});
    std::chrono::milliseconds limit() const { return _limit; }
    QString message() const { return _message; }

private:
    std::chrono::milliseconds _limit;
    QString _message;
};

// A value that does not have the form a reader expects (JSON of the wrong kind, a bad number).
class FormatError : public ZembraError {
public:
    explicit FormatError(const QString& message);
    QString message() const { return _message; }

private:
    QString _message;
};

// A failure answered by the native program or another platform service: code, message, details.
class PlatformError : public ZembraError {
public:
    PlatformError(const QString& code, const QString& message = {}, nlohmann::ordered_json details = nullptr);
    QString code() const { return _code; }
    QString message() const { return _message; }
    const nlohmann::ordered_json& details() const { return _details; }

private:
    QString _code;
    QString _message;
    nlohmann::ordered_json _details;
};

// A backend reply that reports a failure. `status` is the HTTP status; `code` is the reply's
// "error" text (empty when it gave none); `detail` is the text the client chose for the user.
// Outside 200-299 the text is "HTTP <status>: <detail>"; a 2xx reply that failed (its "success"
// false, or a body that is no JSON object) shows the detail alone.
class HttpError : public ZembraError {
public:
    HttpError(int status, const QString& code, const QString& detail);
    int status() const { return _status; }
    QString code() const { return _code; }
    QString detail() const { return _detail; }
    bool isSuccessStatus() const { return _status >= 200 && _status <= 299; }

private:
    int _status;
    QString _code;
    QString _detail;
};

// A request that got no HTTP reply at all (refused, reset, unreachable host, TLS failure).
class HttpConnectionError : public ZembraError {
public:
    HttpConnectionError(bool connectionRefused, const QString& message, const QString& url);
    bool connectionRefused() const { return _connectionRefused; }
    QString message() const { return _message; }
    QString url() const { return _url; }

private:
    bool _connectionRefused;
    QString _message;
    QString _url;
};

// A call given an argument it cannot take: "Invalid argument (<name>): <message>".
class ArgumentError : public ZembraError {
public:
    ArgumentError(const QString& name, const QString& message);
    QString name() const { return _name; }
    QString message() const { return _message; }

private:
    QString _name;
    QString _message;
};

// A channel call that no handler implements.
class MissingPluginError : public ZembraError {
public:
    MissingPluginError(const QString& method, const QString& channel);
};

// The HttpError held by `error`, when it holds one: callers match its status and code.
std::optional<HttpError> httpErrorOf(std::exception_ptr error);

// The text form of any caught exception, for logs and error lines.
QString errorText(const std::exception& error);
QString errorText(std::exception_ptr error);

}  // namespace zembra
