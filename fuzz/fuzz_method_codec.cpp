// The method channel's standard codec, as the other side of the channel may send it.
#include "engine/standard_method_codec.h"
#include "fuzz/fuzz_support.h"

using namespace zembra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    try {
        // What decodes encodes again, and reads back to the same encoding.
        const QByteArray encoded = StandardMethodCodec::encodeValue(StandardMethodCodec::decodeValue(bytes));
        ZEMBRA_FUZZ_CHECK(StandardMethodCodec::encodeValue(StandardMethodCodec::decodeValue(encoded)) == encoded);
    } catch (const CodecError&) {
    }
    try {
        (void)StandardMethodCodec::decodeMethodCall(bytes);
    } catch (const CodecError&) {
    }
    try {
        (void)StandardMethodCodec::decodeResult(bytes);
    } catch (const CodecError&) {
    }
    return 0;
}
