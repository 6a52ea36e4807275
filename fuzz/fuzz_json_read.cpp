// The shared JSON reader and its reading rules, as every peer, backend and file input meets them.
#include "fuzz/fuzz_support.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

#include <algorithm>
#include <cstring>

using namespace zembra;

namespace {

// Reads every member with every rule; each may refuse the value, none may break its promise.
void readMembers(const Json& object, std::int64_t min, std::int64_t max)
{
    for (const auto& [key, value] : object.items()) {
        (void)json::textForm(value);
        (void)json::flag(object, key);
        try {
            const auto whole = json::truncatedInteger(object, key, min, max);
            ZEMBRA_FUZZ_CHECK(!whole || (*whole >= min && *whole <= max));
        } catch (const FormatError&) {
        }
        try {
            const auto whole = json::integerOrText(object, key, min, max);
            ZEMBRA_FUZZ_CHECK(!whole || (*whole >= min && *whole <= max));
        } catch (const FormatError&) {
        }
        try {
            (void)json::integer(object, key);
            (void)json::number(object, key);
        } catch (const FormatError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first sixteen bytes choose the bounds the rules are asked to keep.
    std::int64_t bounds[2] = {INT64_MIN, INT64_MAX};
    if (size >= sizeof bounds) {
        std::memcpy(bounds, data, sizeof bounds);
        data += sizeof bounds;
        size -= sizeof bounds;
    }
    const std::int64_t min = std::min(bounds[0], bounds[1]);
    const std::int64_t max = std::max(bounds[0], bounds[1]);
    Json value;
    try {
        value = json::parse(fuzzBytes(data, size));
    } catch (const FormatError&) {
        return 0;
    }
    // Copying, dumping and comparing recurse once per level: the reader's depth bound keeps them safe.
    const Json copy = value;
    ZEMBRA_FUZZ_CHECK(copy == value);
    const QByteArray text = json::toBytes(value);
    if (value.is_object()) {
        readMembers(value, min, max);
    }
    // Invalid UTF-8 in a text is written replaced, so what was read reads again.
    ZEMBRA_FUZZ_CHECK(json::parse(text) == value || text.contains("\xEF\xBF\xBD"));
    return 0;
}
