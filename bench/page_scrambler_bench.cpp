#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "page_scrambler.h"

namespace {

// One index page on its way to or from an encrypted table's file.
void BM_ScramblePage(benchmark::State& state) {
    std::vector<uint8_t> page(4096, 0x5A);
    for (auto _ : state) {
        ostrim::ScrambleBlock(page.data(), uint32_t(page.size()), ostrim::FileContentSeeds);
        benchmark::DoNotOptimize(page.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(page.size()));
}
BENCHMARK(BM_ScramblePage);

// A short record, where the stream is not worth more than the bytes.
void BM_ScrambleRecord(benchmark::State& state) {
    std::vector<uint8_t> record(size_t(state.range(0)), 0x5A);
    for (auto _ : state) {
        ostrim::ScrambleBlock(record.data(), uint32_t(record.size()), ostrim::FileContentSeeds);
        benchmark::DoNotOptimize(record.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(record.size()));
}
BENCHMARK(BM_ScrambleRecord)->Arg(18)->Arg(100);

// The counters stepped byte by byte, the plain form of the same stream.
void BM_ScramblePageByCounters(benchmark::State& state) {
    std::vector<uint8_t> page(4096, 0x5A);
    for (auto _ : state) {
        uint8_t up = ostrim::FileContentSeeds.Seed1, down = ostrim::FileContentSeeds.Seed2;
        for (auto& b : page) {
            b ^= uint8_t(up ^ down);
            ++up;
            --down;
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(page.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(page.size()));
}
BENCHMARK(BM_ScramblePageByCounters);

}  // namespace
