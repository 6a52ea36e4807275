#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace zembra {

// The value type that crosses a channel: null, bool, int32/int64, double, UTF-8 text,
// bytes (a JSON binary), lists and string-keyed maps.
using ChannelValue = nlohmann::ordered_json;

// Bytes that do not decode as a value, a call or a reply envelope.
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MethodCall {
    std::string method;
    ChannelValue arguments;
};

struct MethodResult {
    enum class Kind { success, error, notImplemented };

    Kind kind = Kind::notImplemented;
    ChannelValue value;                 // success
    QString code;                       // error
    std::optional<QString> message;     // error; nullopt is "no message"
    ChannelValue details;               // error

    static MethodResult success(ChannelValue value);
    static MethodResult error(QString code, std::optional<QString> message = std::nullopt,
                              ChannelValue details = nullptr);
    static MethodResult notImplemented();
};

// Binary encoding shared by both ends of a method channel. Each value is one type byte and
// its payload; sizes use 1, 3 or 5 bytes; multi-byte numbers are little-endian; a double is
// aligned to 8 bytes from the start of the message so either end can read it in place.
class StandardMethodCodec {
public:
    static QByteArray encodeValue(const ChannelValue& value);
    static ChannelValue decodeValue(const QByteArray& bytes);

    static QByteArray encodeMethodCall(const MethodCall& call);
    static MethodCall decodeMethodCall(const QByteArray& bytes);

    // Reply envelopes. The not-implemented reply is the empty message.
    static QByteArray encodeResult(const MethodResult& result);
    static MethodResult decodeResult(const QByteArray& bytes);
};

}  // namespace zembra
