/*
 * Turns channel values into tagged bytes and back. A writer appends to one buffer and a reader
 * moves a cursor over borrowed bytes; both recurse through lists and maps under a shared depth
 * limit, and both measure the alignment of doubles from the start of the whole message. A call is
 * two consecutive values, the name and the arguments, while a success or error result puts an
 * envelope byte ahead of its values. Whole-message decoding also refuses leftover bytes.
 */
#include "engine/standard_method_codec.h"

#include <bit>
#include <cstring>
#include <unordered_map>

namespace zembra {

namespace {

// Wire values that both ends must agree on, so they cannot be renumbered alone; the reader rejects
// a number not listed here, such as 5.
enum Tag : std::uint8_t {
    tagNull = 0,
    tagTrue = 1,
    tagFalse = 2,
    tagInt32 = 3,
    tagInt64 = 4,
    tagDouble = 6,
    tagString = 7,
    tagBytes = 8,
    tagList = 12,
    tagMap = 13,
};

enum Envelope : std::uint8_t { envelopeSuccess = 0, envelopeError = 1 };

// Containers nest no deeper than this, so hostile input cannot exhaust the stack.
constexpr int maxDepth = 64;

// raw() copies a number's memory unchanged in both directions, so another byte order would change
// the format.
static_assert(std::endian::native == std::endian::little, "the codec writes little-endian in place");

class Writer {
public:
    QByteArray bytes;

    void byte(std::uint8_t value) { bytes.append(char(value)); }

    template <typename T>
    void raw(T value)
    {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }

    // One byte holds sizes up to 253, because 254 and 255 announce a 2-byte or 4-byte size. So 254
    // is written as FE FE 00 and 65536 as FF 00 00 01 00.
    void size(std::size_t value)
    {
        if (value < 254) {
            byte(std::uint8_t(value));
        } else if (value <= 0xFFFF) {
            byte(254);
            raw(std::uint16_t(value));
        } else if (value <= 0xFFFFFFFFu) {
            byte(255);
            raw(std::uint32_t(value));
        } else {
            throw CodecError("value too large to encode");
        }
    }

    // Zero-fills up to the next multiple of `to`. A lone double has its tag at offset 0, then
    // seven zero bytes, then its payload at offset 8, 16 bytes in all.
    void align(int to)
    {
        while (bytes.size() % to != 0) {
            byte(0);
        }
    }

    // The size counts UTF-8 bytes, not characters.
    void text(const std::string& value)
    {
        size(value.size());
        bytes.append(value.data(), qsizetype(value.size()));
    }

    // The outermost value has depth 0, so a number inside 64 nested lists is still written and one
    // inside 65 is refused. The reader counts the same way, so the limit is equal on both sides.
    void value(const ChannelValue& value, int depth = 0)
    {
        if (depth > maxDepth) {
            throw CodecError("value nested too deeply");
        }
        switch (value.type()) {
        case ChannelValue::value_t::null:
        // A discarded value has no tag of its own; it is written as null and reads back as null.
        case ChannelValue::value_t::discarded:
            byte(tagNull);
            break;
        case ChannelValue::value_t::boolean:
            byte(value.get<bool>() ? tagTrue : tagFalse);
            break;
        case ChannelValue::value_t::number_integer:
        case ChannelValue::value_t::number_unsigned:
            integer(value);
            break;
        case ChannelValue::value_t::number_float:
            byte(tagDouble);
            align(8);
            raw(value.get<double>());
            break;
        case ChannelValue::value_t::string:
            byte(tagString);
            text(value.get_ref<const std::string&>());
            break;
        case ChannelValue::value_t::binary: {
            const auto& data = value.get_binary();
            byte(tagBytes);
            size(data.size());
            bytes.append(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
            break;
        }
        case ChannelValue::value_t::array:
            byte(tagList);
            size(value.size());
            for (const auto& item : value) {
                // `this->` is needed because the parameter hides the method of the same name.
                this->value(item, depth + 1);
            }
            break;
        case ChannelValue::value_t::object:
            byte(tagMap);
            size(value.size());
            for (const auto& [key, item] : value.items()) {
                // The key is laid out like any string value, tag included, and the reader insists
                // on that tag.
                byte(tagString);
                text(key);
                this->value(item, depth + 1);
            }
            break;
        }
    }

    // The number's magnitude picks the width, not its stored type: 5 takes five bytes with its tag
    // whether signed or unsigned, and 2147483648 takes nine.
    void integer(const ChannelValue& value)
    {
        std::int64_t number;
        if (value.is_number_unsigned()) {
            auto unsignedValue = value.get<std::uint64_t>();
            // Checked before the cast, which would turn 2^63 into a negative number.
            if (unsignedValue > std::uint64_t(INT64_MAX)) {
                throw CodecError("integer outside the signed 64-bit range");
            }
            number = std::int64_t(unsignedValue);
        } else {
            number = value.get<std::int64_t>();
        }
        if (number >= INT32_MIN && number <= INT32_MAX) {
            byte(tagInt32);
            raw(std::int32_t(number));
        } else {
            byte(tagInt64);
            raw(number);
        }
    }
};

// Walks one sequence at a time: the lead byte gives the count of continuation bytes and the top
// bits, and each continuation adds six bits. For C3 A9, `extra` is 1 and `point` goes from 3 to (3
// << 6) | 0x29 = 0xE9. Empty text is valid.
bool validUtf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = std::uint8_t(text[i]);
        std::size_t extra;
        std::uint32_t point;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            point = lead & 0x07;
        } else {
            // Reached by a stray continuation byte (80 to BF) and by a lead of F8 or above.
            return false;
        }
        // The last continuation byte sits at i + extra and must exist before the loop reads it; a
        // text ending in a lone C3 stops here.
        if (i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = std::uint8_t(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        // C0 80 decodes to 0, below the two-byte minimum of 0x80, and ED A0 80 decodes to the
        // surrogate D800; both are refused.
        if (point < minimum[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Holds a reference to the bytes, so they must outlive the reader. Each read checks the remaining
// length before it moves the cursor, which therefore never passes the end.
class Reader {
public:
    explicit Reader(const QByteArray& bytes) : _bytes(bytes) {}

    bool atEnd() const { return _pos == _bytes.size(); }

    std::uint8_t byte()
    {
        need(1);
        return std::uint8_t(_bytes[_pos++]);
    }

    template <typename T>
    T raw()
    {
        need(sizeof(T));
        T value;
        // Copied instead of read through a cast pointer, since integers and sizes may start at any
        // offset.
        std::memcpy(&value, _bytes.constData() + _pos, sizeof value);
        _pos += qsizetype(sizeof value);
        return value;
    }

    // Mirrors Writer::size but does not demand the shortest form: FE 05 00 is read as 5.
    std::size_t size()
    {
        std::uint8_t first = byte();
        if (first < 254) {
            return first;
        }
        if (first == 254) {
            return raw<std::uint16_t>();
        }
        return raw<std::uint32_t>();
    }

    void align(int to)
    {
        // The outer modulo turns a full step into none: with `to` 8, position 9 gives 7 and
        // position 16 gives (8 - 0) % 8 = 0. The skipped bytes are not inspected.
        qsizetype pad = (to - _pos % to) % to;
        need(std::size_t(pad));
        _pos += pad;
    }

    std::string text()
    {
        std::size_t length = size();
        // Must come before the string is built, as the length is whatever the message claims.
        need(length);
        std::string result(_bytes.constData() + _pos, length);
        _pos += qsizetype(length);
        // Checked here, so a bad text fails as malformed input and not later when the value is printed.
        if (!validUtf8(result)) {
            throw CodecError("text is not valid UTF-8");
        }
        return result;
    }

    ChannelValue value(int depth = 0)
    {
        if (depth > maxDepth) {
            throw CodecError("value nested too deeply");
        }
        std::uint8_t tag = byte();
        switch (tag) {
        case tagNull:
            return nullptr;
        case tagTrue:
            return true;
        case tagFalse:
            return false;
        case tagInt32:
            return raw<std::int32_t>();
        case tagInt64:
            return raw<std::int64_t>();
        case tagDouble:
            align(8);
            return raw<double>();
        case tagString:
            return text();
        case tagBytes: {
            std::size_t length = size();
            need(length);
            const auto* start = reinterpret_cast<const std::uint8_t*>(_bytes.constData() + _pos);
            _pos += qsizetype(length);
            return ChannelValue::binary(std::vector<std::uint8_t>(start, start + length));
        }
        case tagList: {
            std::size_t count = size();
            // Every element takes at least one byte: a count beyond the rest is malformed.
            need(count);
            ChannelValue list = ChannelValue::array();
            for (std::size_t i = 0; i < count; ++i) {
                list.push_back(value(depth + 1));
            }
            return list;
        }
        case tagMap: {
            std::size_t count = size();
            // The smallest entry takes three bytes (key tag, zero size, value tag), so this lower
            // bound only rejects inflated counts early; the reads in the loop catch the rest.
            need(count * 2);
            ChannelValue map = ChannelValue::object();
            // An ordered map finds keys by walking its entries; the index keeps a wide map linear
            // to decode. A repeated key keeps its first place and takes the last value.
            auto& entries = map.get_ref<ChannelValue::object_t&>();
            std::unordered_map<std::string, std::size_t> places;
            for (std::size_t i = 0; i < count; ++i) {
                if (byte() != tagString) {
                    throw CodecError("map key is not a string");
                }
                std::string key = text();
                ChannelValue item = value(depth + 1);
                // A key already present keeps its recorded index, so a=1, b=2, a=3 decodes to a=3,
                // b=2. The index stores its own copy of the key, which leaves `key` free to be
                // moved into the entry.
                const auto [place, added] = places.try_emplace(key, entries.size());
                if (added) {
                    entries.emplace_back(std::move(key), std::move(item));
                } else {
                    (entries.begin() + qsizetype(place->second))->second = std::move(item);
                }
            }
            return map;
        }
        default:
            throw CodecError("unknown value type " + std::to_string(tag));
        }
    }

private:
    // Compares with what is left instead of adding to the position, so a huge count cannot
    // overflow a sum.
    void need(std::size_t count) const
    {
        if (count > std::size_t(_bytes.size() - _pos)) {
            throw CodecError("message truncated");
        }
    }

    const QByteArray& _bytes;
    qsizetype _pos = 0;
};

// Reads from the cursor onward, so it fits the last value of a message, after any name or envelope
// has been consumed.
ChannelValue readWhole(Reader& reader)
{
    ChannelValue value = reader.value();
    if (!reader.atEnd()) {
        throw CodecError("trailing bytes after value");
    }
    return value;
}

}  // namespace

MethodResult MethodResult::success(ChannelValue value)
{
    MethodResult result;
    result.kind = Kind::success;
    result.value = std::move(value);
    return result;
}

MethodResult MethodResult::error(QString code, std::optional<QString> message, ChannelValue details)
{
    MethodResult result;
    result.kind = Kind::error;
    result.code = std::move(code);
    result.message = std::move(message);
    result.details = std::move(details);
    return result;
}

MethodResult MethodResult::notImplemented()
{
    // A default-constructed result already has the kind notImplemented.
    return {};
}

QByteArray StandardMethodCodec::encodeValue(const ChannelValue& value)
{
    Writer writer;
    writer.value(value);
    return writer.bytes;
}

ChannelValue StandardMethodCodec::decodeValue(const QByteArray& bytes)
{
    Reader reader(bytes);
    return readWhole(reader);
}

QByteArray StandardMethodCodec::encodeMethodCall(const MethodCall& call)
{
    Writer writer;
    // Writes the name directly as a string value; method "a" with null arguments becomes 07 01 61
    // 00.
    writer.byte(tagString);
    writer.text(call.method);
    writer.value(call.arguments);
    return writer.bytes;
}

MethodCall StandardMethodCodec::decodeMethodCall(const QByteArray& bytes)
{
    Reader reader(bytes);
    ChannelValue method = reader.value();
    if (!method.is_string()) {
        throw CodecError("method name is not a string");
    }
    // The arguments are not optional: a message that stops after the name fails as truncated, so a
    // call without any must carry a null.
    MethodCall call{method.get<std::string>(), readWhole(reader)};
    return call;
}

QByteArray StandardMethodCodec::encodeResult(const MethodResult& result)
{
    Writer writer;
    switch (result.kind) {
    case MethodResult::Kind::notImplemented:
        // Leaves the buffer empty, which stays unambiguous because both other kinds start with an
        // envelope byte.
        break;
    case MethodResult::Kind::success:
        writer.byte(envelopeSuccess);
        writer.value(result.value);
        break;
    case MethodResult::Kind::error:
        writer.byte(envelopeError);
        writer.value(result.code.toStdString());
        // A missing message still takes its place as null, so the reader finds three values and
        // can tell it from an empty text.
        writer.value(result.message ? ChannelValue(result.message->toStdString()) : ChannelValue(nullptr));
        writer.value(result.details);
        break;
    }
    return writer.bytes;
}

MethodResult StandardMethodCodec::decodeResult(const QByteArray& bytes)
{
    if (bytes.isEmpty()) {
        return MethodResult::notImplemented();
    }
    Reader reader(bytes);
    std::uint8_t envelope = reader.byte();
    // Exactly one value follows: 00 03 05 00 00 00 is a success holding the integer 5.
    if (envelope == envelopeSuccess) {
        return MethodResult::success(readWhole(reader));
    }
    if (envelope != envelopeError) {
        throw CodecError("unknown reply envelope");
    }
    ChannelValue code = reader.value();
    ChannelValue message = reader.value();
    // Only the last of the three may demand the end of the message. The types are checked after
    // all are read, so truncation is reported first.
    ChannelValue details = readWhole(reader);
    if (!code.is_string() || !(message.is_string() || message.is_null())) {
        throw CodecError("malformed error reply");
    }
    std::optional<QString> messageText;
    if (message.is_string()) {
        messageText = QString::fromStdString(message.get<std::string>());
    }
    return MethodResult::error(QString::fromStdString(code.get<std::string>()), messageText, std::move(details));
}

}  // namespace zembra
