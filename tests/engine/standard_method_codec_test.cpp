/*
 * Checks the bytes that StandardMethodCodec writes and reads. One table of named values is encoded
 * and decoded again, another holds hand-written bytes that must be refused with an exact message.
 * In these cases a value is a tag byte followed by its content, and texts, bytes, lists and maps
 * put a size before theirs. Method calls and results are built from the same values: a call is a
 * name and one argument, a result an envelope byte with its values, and an empty message means not
 * implemented.
 */
#include "engine/standard_method_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace zembra {
namespace {

// Takes ints so that tags, characters and bytes above 127 can stand in one list without narrowing
// errors; each is then cut to a char.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int value : values) {
        out.append(char(value));
    }
    return out;
}

QByteArray repeated(int value, int count)
{
    return QByteArray(count, char(value));
}

struct RoundTrip {
    const char* name;
    ChannelValue value;
    // Expected encoded size; 0 when the case is about the value only.
    qsizetype encodedSize = 0;
};

TEST(StandardMethodCodec, ValuesSurviveARoundTrip)
{
    const std::vector<std::uint8_t> someBytes{0, 1, 254, 255};
    // Sizes are written as sums of tag, size, content and padding. "double after a text" has 2
    // bytes for the list's tag and size, 3 for the text and 1 for the double's tag, which makes 6;
    // 2 bytes of padding reach offset 8, and the 8 bytes of the double bring it to 16. With an
    // int32 in front the double's tag ends at 8 and needs no padding. A size up to 253 takes one
    // byte, 254 takes three and 65536 takes five.
    const std::vector<RoundTrip> cases{
        {"null", nullptr, 1},
        {"true", true, 1},
        {"false", false, 1},
        {"int32 zero", 0, 5},
        {"int32 max", std::numeric_limits<std::int32_t>::max(), 5},
        {"int32 min", std::numeric_limits<std::int32_t>::min(), 5},
        {"just above int32", std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1, 9},
        {"just below int32", std::int64_t(std::numeric_limits<std::int32_t>::min()) - 1, 9},
        {"int64 max", std::numeric_limits<std::int64_t>::max(), 9},
        {"int64 min", std::numeric_limits<std::int64_t>::min(), 9},
        {"unsigned within int64", std::uint64_t(1) << 62, 9},
        // A double is padded to an 8-byte boundary from the message start.
        {"double alone", 2.5, 16},
        {"double after a text", ChannelValue::array({"a", -0.125}), 1 + 1 + 3 + 1 + 2 + 8},
        {"double already aligned", ChannelValue::array({1, 1e300}), 1 + 1 + 5 + 1 + 8},
        {"double extremes", ChannelValue::array({std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), -0.0})},
        {"empty text", "", 2},
        {"UTF-8 text", "Perché è già così? 🙂 Ελληνικά", 0},
        {"text of 253 bytes (short size)", std::string(253, 'x'), 1 + 1 + 253},
        {"text of 254 bytes (two-byte size)", std::string(254, 'x'), 1 + 3 + 254},
        {"text of 65536 bytes (four-byte size)", std::string(65536, 'x'), 1 + 5 + 65536},
        {"bytes", ChannelValue::binary(someBytes), 1 + 1 + 4},
        {"empty bytes", ChannelValue::binary({}), 2},
        {"empty list", ChannelValue::array(), 2},
        {"empty map", ChannelValue::object(), 2},
        {"nested maps keep their order",
         ChannelValue::parse(R"({"z":1,"a":{"y":[true,null,"x"],"b":{}},"m":[[],{"k":-7}]})")},
        {"input event map", ChannelValue::parse(R"({"type":"MouseDown","button":0,"x":0.25,"y":0.75})")},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray encoded = StandardMethodCodec::encodeValue(c.value);
        if (c.encodedSize != 0) {
            EXPECT_EQ(encoded.size(), c.encodedSize);
        }
        const ChannelValue decoded = StandardMethodCodec::decodeValue(encoded);
        EXPECT_EQ(decoded, c.value);
        if (c.value.is_object()) {
            // dump() writes keys in their stored order, so a reordered map shows up as a different
            // text.
            EXPECT_EQ(decoded.dump(), c.value.dump()) << "key order changed";
        }
    }
}

TEST(StandardMethodCodec, DoublePaddingIsPartOfTheEncoding)
{
    // The tag at offset 0 is followed by seven zero bytes up to offset 8. There 1.0, which is
    // 0x3FF0000000000000, is written lowest byte first and so ends in F0 3F.
    EXPECT_EQ(StandardMethodCodec::encodeValue(1.0),
              bytes({6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
}

TEST(StandardMethodCodec, UnencodableValuesFailClearly)
{
    // Unsigned values are taken as long as they fit a signed 64-bit integer: 2^62 passes in the
    // round trips, 2^64 - 1 can't.
    EXPECT_THROW(StandardMethodCodec::encodeValue(std::numeric_limits<std::uint64_t>::max()), CodecError);
    ChannelValue deep = nullptr;
    // Each round puts the previous value in a new list, giving 100 levels around the null. The
    // encoder must refuse by depth, as the decoder does.
    for (int i = 0; i < 100; ++i) {
        deep = ChannelValue::array({deep});
    }
    EXPECT_THROW(StandardMethodCodec::encodeValue(deep), CodecError);
}

struct Malformed {
    const char* name;
    QByteArray input;
    const char* error;
};

TEST(StandardMethodCodec, MalformedInputIsAClearErrorNeverACrash)
{
    QByteArray deepList;
    // Each pair opens a list of one element, so the null added below sits 10,000 lists deep.
    // Without a depth limit, a recursive decoder would use stack for each level.
    for (int i = 0; i < 10000; ++i) {
        deepList += bytes({12, 1});
    }
    deepList += bytes({0});
    // The absurd sizes claim up to 4294967295 entries with few or no bytes behind them, so a
    // decoder that reserved room first would ask for gigabytes. In the UTF-8 cases, C3 must be
    // followed by a byte from 80 to BF and 28 is not one, C0 AF is a two-byte form of "/", and ED
    // A0 80 would be the surrogate U+D800.
    const std::vector<Malformed> cases{
        {"empty", {}, "message truncated"},
        {"int32 cut short", bytes({3, 1, 2}), "message truncated"},
        {"int64 cut short", bytes({4, 1, 2, 3, 4, 5, 6, 7}), "message truncated"},
        {"double without its padding", bytes({6, 0, 0}), "message truncated"},
        {"double cut short", bytes({6, 0, 0, 0, 0, 0, 0, 0, 1, 2}), "message truncated"},
        {"text longer than the message", bytes({7, 5, 'a', 'b'}), "message truncated"},
        {"two-byte size cut short", bytes({7, 254, 1}), "message truncated"},
        {"unknown tag", bytes({99}), "unknown value type 99"},
        {"unknown tag inside a list", bytes({12, 2, 0, 42}), "unknown value type 42"},
        {"map key that is not a text", bytes({13, 1, 3, 1, 0, 0, 0, 0}), "map key is not a string"},
        {"absurd list size", bytes({12, 255, 0xFF, 0xFF, 0xFF, 0xFF}), "message truncated"},
        {"absurd map size", bytes({13, 255, 0xFF, 0xFF, 0xFF, 0x7F, 7}), "message truncated"},
        {"absurd bytes size", bytes({8, 255, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}), "message truncated"},
        {"absurd text size", bytes({7, 255, 0xFF, 0xFF, 0xFF, 0xFF}) + repeated('a', 100), "message truncated"},
        {"trailing bytes", bytes({0, 0}), "trailing bytes after value"},
        {"trailing bytes after a map", bytes({13, 0, 1}), "trailing bytes after value"},
        {"deep nesting", deepList, "value nested too deeply"},
        {"invalid UTF-8", bytes({7, 2, 0xC3, 0x28}), "text is not valid UTF-8"},
        {"overlong UTF-8", bytes({7, 2, 0xC0, 0xAF}), "text is not valid UTF-8"},
        {"UTF-8 cut inside a character", bytes({7, 2, 'a', 0xE2}), "text is not valid UTF-8"},
        {"UTF-16 surrogate in UTF-8", bytes({7, 3, 0xED, 0xA0, 0x80}), "text is not valid UTF-8"},
        {"invalid UTF-8 map key", bytes({13, 1, 7, 1, 0xFF, 0}), "text is not valid UTF-8"},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            StandardMethodCodec::decodeValue(c.input);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the other cases still run.
            ADD_FAILURE() << "decoded without error";
        } catch (const CodecError& error) {
            // Comparing the message makes sure that a case fails for its own reason and not for an
            // earlier one.
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

// Built by hand: filling an ordered map this wide key by key is itself quadratic.
QByteArray wideMap(int keys)
{
    // Tag 13 is a map, and 255 says that the size follows in four bytes.
    QByteArray out = bytes({13, 255});
    const auto count = std::uint32_t(keys);
    // Copied as it lies in memory, like the values below. This needs a little-endian host, since
    // the format stores the lowest byte first.
    out.append(reinterpret_cast<const char*>(&count), sizeof count);
    for (int i = 0; i < keys; ++i) {
        const QByteArray key = "k" + QByteArray::number(i);
        // The key's size fits its single byte: the longest key used here, "k399999", has 7
        // characters, far below 254.
        out += bytes({7, int(key.size())}) + key + bytes({3}) + QByteArray(reinterpret_cast<const char*>(&i), 4);
    }
    return out;
}

TEST(StandardMethodCodec, AWideMapDecodesInOnePass)
{
    // Looked up entry by entry, 400,000 keys took minutes (and would hit the test's time limit).
    const ChannelValue map = StandardMethodCodec::decodeValue(wideMap(400000));
    ASSERT_EQ(map.size(), 400000u);
    EXPECT_EQ(map.begin().key(), "k0");
    EXPECT_EQ(map.at("k399999"), 399999);

    // A repeated key keeps its first place and takes the last value, as assignment by key would.
    const ChannelValue repeated = StandardMethodCodec::decodeValue(
        bytes({13, 3, 7, 1, 'a', 3, 1, 0, 0, 0, 7, 1, 'b', 3, 2, 0, 0, 0, 7, 1, 'a', 3, 3, 0, 0, 0}));
    // The input is a=1, b=2, a=3 under a count of 3. Two entries remain, with "a" still in front
    // but holding 3.
    EXPECT_EQ(repeated.dump(), R"({"a":3,"b":2})");
}

TEST(StandardMethodCodec, MethodCallsAndEnvelopes)
{
    const MethodCall call{"sendRemoteInput", ChannelValue::parse(R"({"type":"KeyDown","keyCode":4,"x":0.5})")};
    const MethodCall decoded = StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(call));
    EXPECT_EQ(decoded.method, call.method);
    EXPECT_EQ(decoded.arguments, call.arguments);

    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(bytes({3, 1, 0, 0, 0, 0})), CodecError);  // name not a text
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(bytes({7, 1, 'a'})), CodecError);         // no argument
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(bytes({7, 1, 'a', 0, 0})), CodecError);   // trailing

    // Only a code is given. The absent message must come back as no message rather than an empty
    // one, and the details as null.
    const MethodResult error = StandardMethodCodec::decodeResult(StandardMethodCodec::encodeResult(
        MethodResult::error(QStringLiteral("window_closed"))));
    EXPECT_EQ(error.kind, MethodResult::Kind::error);
    EXPECT_EQ(error.code, QStringLiteral("window_closed"));
    EXPECT_FALSE(error.message.has_value());
    EXPECT_TRUE(error.details.is_null());

    EXPECT_EQ(StandardMethodCodec::decodeResult({}).kind, MethodResult::Kind::notImplemented);
    // Envelope 0 is success and 1 is error; other values are refused.
    EXPECT_THROW(StandardMethodCodec::decodeResult(bytes({2, 0})), CodecError);             // unknown envelope
    // Two nulls follow the integer in the places of message and details, so nothing but the type
    // of the code can cause the error.
    EXPECT_THROW(StandardMethodCodec::decodeResult(bytes({1, 3, 0, 0, 0, 0, 0, 0})), CodecError);  // code not a text
    EXPECT_THROW(StandardMethodCodec::decodeResult(bytes({1, 7, 1, 'e', 3, 0, 0, 0, 0, 0})), CodecError);  // message
    // The null after the code "e" is an accepted absent message; what fails is the end of the
    // input where the details should start.
    EXPECT_THROW(StandardMethodCodec::decodeResult(bytes({1, 7, 1, 'e', 0})), CodecError);  // details missing
    EXPECT_THROW(StandardMethodCodec::decodeResult(bytes({0})), CodecError);                // success without value
}

}  // namespace
}  // namespace zembra
