#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "field_types.h"
#include "little_endian.h"
#include "value_conversion.h"

namespace {

using namespace ostrim;

using Buffer = std::array<uint8_t, kConversionBufferSize>;

// An INSERT of text into an integer column.
void BM_ConvertStringToInteger(benchmark::State& state) {
    Buffer buffer{};
    for (auto _ : state) {
        std::memcpy(buffer.data(), "-1234567", 9);
        benchmark::DoNotOptimize(ConvertFieldValue(ftString, 9, buffer, 0, 4, ftInteger));
    }
}
BENCHMARK(BM_ConvertStringToInteger);

// Restructuring a float column into BCD, record by record.
void BM_ConvertFloatToBcd(benchmark::State& state) {
    Buffer buffer{};
    for (auto _ : state) {
        StoreLE(buffer.data(), 1234.5678);
        benchmark::DoNotOptimize(ConvertFieldValue(ftFloat, 8, buffer, 2, kBCDSize, ftBCD));
    }
}
BENCHMARK(BM_ConvertFloatToBcd);

// CAST of a timestamp to text.
void BM_ConvertTimeStampToString(benchmark::State& state) {
    Buffer buffer{};
    for (auto _ : state) {
        StoreLE(buffer.data(), 63118357500000.0);  // 2001-03-01 13:05
        benchmark::DoNotOptimize(ConvertFieldValue(ftTimeStamp, 8, buffer, 0, 30, ftString));
    }
}
BENCHMARK(BM_ConvertTimeStampToString);

}  // namespace
