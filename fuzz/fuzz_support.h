/*
 * Gives the fuzz targets a check that aborts the process on a false condition, and a conversion of
 * the raw input to a byte array.
 */
#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A broken rule is a finding: report it and stop, so libFuzzer keeps the input.
#define ZEMBRA_FUZZ_CHECK(condition)                                                     \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                \
        }                                                                                \
    } while (false)

// The constructor copies the bytes, and the explicit length keeps zero bytes inside the input
// instead of ending at the first one.
inline QByteArray fuzzBytes(const std::uint8_t* data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}
