/*
 * Checks how fields are read from parsed JSON: which values are taken, which give a default or
 * nothing, and which throw FormatError. A missing key and a null both count as absent. A value of
 * another type is an error for the integer readers, while flag returns false and text returns its
 * text form. The parsing tests cover malformed input and the limits on depth and on keys per
 * object.
 */
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

#include <gtest/gtest.h>

using zembra::FormatError;
using zembra::Json;
namespace json = zembra::json;

TEST(JsonRead, FlagIsSetOnlyByLiteralTrue)
{
    const Json object = Json::parse(R"({"t":true,"f":false,"s":"true","n":1,"z":null})");
    EXPECT_TRUE(json::flag(object, "t"));
    for (const char* key : {"f", "s", "n", "z", "missing"}) {
        EXPECT_FALSE(json::flag(object, key)) << key;
    }
    // Asking something that is not an object for a key gives false, not an exception.
    EXPECT_FALSE(json::flag(Json::array({true}), "t"));
}

TEST(JsonRead, TextTakesTheTextFormOrTheDefault)
{
    const Json object = Json::parse(R"({"s":"ciao","i":42,"d":1.5,"w":3.0,"b":false,"z":null,"o":{"a":1}})");
    // A whole double keeps its ".0", and an object comes out as compact JSON.
    const std::pair<const char*, const char*> cases[] = {
        {"s", "ciao"}, {"i", "42"}, {"d", "1.5"}, {"w", "3.0"}, {"b", "false"}, {"o", R"({"a":1})"},
    };
    for (auto [key, expected] : cases) {
        EXPECT_EQ(json::text(object, key, QStringLiteral("x")), QString::fromUtf8(expected)) << key;
    }
    EXPECT_EQ(json::text(object, "z", QStringLiteral("dflt")), QStringLiteral("dflt"));
    EXPECT_EQ(json::text(object, "missing", QStringLiteral("dflt")), QStringLiteral("dflt"));
}

TEST(JsonRead, IntegersAreStrict)
{
    // "huge" is 2^64 - 1, beyond a signed 64-bit integer. "d" is refused although 2.0 has no
    // fraction, because it is written as a double.
    const Json object = Json::parse(R"({"i":-7,"big":9223372036854775807,"huge":18446744073709551615,
                                        "d":2.0,"s":"3","z":null})");
    EXPECT_EQ(json::integer(object, "i"), -7);
    EXPECT_EQ(json::integer(object, "big"), INT64_MAX);
    EXPECT_EQ(json::integer(object, "z"), std::nullopt);
    EXPECT_EQ(json::integerOr(object, "missing", 5), 5);
    for (const char* key : {"huge", "d", "s"}) {
        EXPECT_THROW(json::integer(object, key), FormatError) << key;
    }
}

TEST(JsonRead, TruncationIsRangeCheckedFirst)
{
    const Json object = Json::parse(R"({"a":2.9,"b":-2.9,"c":1e300,"d":-1e300,"e":7,"f":"1"})");
    EXPECT_EQ(json::truncatedInteger(object, "a"), 2);
    // Cut toward zero; rounding down would give -3.
    EXPECT_EQ(json::truncatedInteger(object, "b"), -2);
    EXPECT_EQ(json::truncatedInteger(object, "e", 0, 10), 7);
    // A value outside the given bounds is refused, not clamped to 5.
    EXPECT_THROW(json::truncatedInteger(object, "e", 0, 5), FormatError);
    // Converting a double that is out of range to an integer is undefined in C++, so the range has
    // to be checked before the cast.
    for (const char* key : {"c", "d", "f"}) {
        EXPECT_THROW(json::truncatedInteger(object, key), FormatError) << key;
    }
    // Bounds that are no exact double: -2^63 rounds onto INT64_MIN + 1, 2^63 - 1024 stays below the top.
    const Json edges = Json::parse(R"({"low":-9.2233720368547758e18,"high":9.223372036854774784e18})");
    EXPECT_THROW(json::truncatedInteger(edges, "low", INT64_MIN + 1), FormatError);
    EXPECT_EQ(json::truncatedInteger(edges, "low"), INT64_MIN);
    // "high" is 2^63 - 1024, and doubles just below 2^63 are 1024 apart. The bound, 2^63 - 1026,
    // rounds to that same double, so a comparison in doubles would let the value pass although it
    // is 2 too large.
    EXPECT_THROW(json::truncatedInteger(edges, "high", 0, INT64_MAX - 1025), FormatError);
    EXPECT_EQ(json::truncatedInteger(edges, "high", 0, INT64_MAX - 1023), INT64_MAX - 1023);
    EXPECT_THROW(json::checkedInt32(std::int64_t(INT32_MAX) + 1, "x"), FormatError);
}

TEST(JsonRead, ParseReportsMalformedInput)
{
    EXPECT_THROW(json::parse("{\"a\":"), FormatError);
    // Valid JSON, but its top level is not an object.
    EXPECT_THROW(json::parseObject("[1]"), FormatError);
    // "b" stays first: keys keep the order of the text and are not sorted.
    EXPECT_EQ(json::parseObject(R"({"b":1,"a":2})").begin().key(), "b");
}

TEST(JsonRead, ParseRefusesValuesTooDeepOrTooWide)
{
    const auto nested = [](int levels, char open, char close) {
        return QByteArray(levels, open) + QByteArray(levels, close);
    };
    // Far past any protocol's depth; unbounded, copying or destroying this overflows the stack.
    EXPECT_THROW(json::parse(nested(100000, '[', ']')), FormatError);
    QByteArray deepObject;
    for (int i = 0; i < 100000; ++i) {
        deepObject += "{\"a\":";
    }
    EXPECT_THROW(json::parse(deepObject + "1" + QByteArray(100000, '}')), FormatError);
    // 64 levels is the default limit, inclusive; a caller can raise it for one call, as below.
    EXPECT_NO_THROW(json::parse(nested(64, '[', ']')));
    EXPECT_THROW(json::parse(nested(65, '[', ']')), FormatError);
    EXPECT_NO_THROW(json::parse(nested(65, '[', ']'), {.maxDepth = 65}));

    const auto wide = [](int keys) {
        QByteArray text = "{";
        for (int i = 0; i < keys; ++i) {
            // For two keys this builds {"k0":0,"k1":0}. The names differ, so the count of keys is
            // what gets tested.
            text += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":0";
        }
        return text + "}";
    };
    EXPECT_NO_THROW(json::parseObject(wide(1000)));
    EXPECT_THROW(json::parseObject(wide(1001)), FormatError);
    // The count is per object: many small objects side by side are fine.
    QByteArray many = "[";
    for (int i = 0; i < 5000; ++i) {
        many += i ? ",{\"a\":1}" : "{\"a\":1}";
    }
    EXPECT_EQ(json::parse(many + "]").size(), 5000u);
}
