// The claims of an ID token from the sign-in service.
#include "fuzz/fuzz_support.h"
#include "platform/errors/errors.h"
#include "platform/firebase_auth/firebase_auth.h"

using namespace zembra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const Json claims = FirebaseAuth::decodeClaims(QString::fromUtf8(fuzzBytes(data, size)));
        ZEMBRA_FUZZ_CHECK(claims.is_object());
    } catch (const FormatError&) {
    }
    return 0;
}
