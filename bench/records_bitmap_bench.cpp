#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "records_bitmap.h"

namespace {

using ostrim::TRecordsBitmap;

// A bitmap over `records` with about one record in `every` set, at random.
void FillSparse(TRecordsBitmap& bitmap, int32_t records, uint32_t every, uint32_t seed) {
    std::mt19937 random(seed);
    bitmap.SetSize(records);
    for (int32_t r = 1; r <= records; ++r)
        if (random() % every == 0) bitmap.Include(r);
}

// Combining the bitmaps of two filters over a table of n records, the optimiser's step.
void BM_AndOrOfTwoFilters(benchmark::State& state) {
    const auto records = int32_t(state.range(0));
    TRecordsBitmap a, b, result;
    FillSparse(a, records, 2, 1);
    FillSparse(b, records, 3, 2);
    for (auto _ : state) {
        result.Assign(a);
        result.AndWith(b);
        result.OrWith(a);
        result.InvertAll();
        benchmark::DoNotOptimize(result.Words());
    }
    state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_AndOrOfTwoFilters)->Arg(100000)->Arg(10000000);

void BM_CountSet(benchmark::State& state) {
    const auto records = int32_t(state.range(0));
    TRecordsBitmap bitmap;
    FillSparse(bitmap, records, 2, 3);
    for (auto _ : state) benchmark::DoNotOptimize(bitmap.CountSet());
    state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_CountSet)->Arg(100000)->Arg(10000000);

// The cursor's position among visible records after a jump: a count down from the middle.
void BM_CountSetBefore(benchmark::State& state) {
    const auto records = int32_t(state.range(0));
    TRecordsBitmap bitmap;
    FillSparse(bitmap, records, 2, 4);
    for (auto _ : state) benchmark::DoNotOptimize(bitmap.CountSetBefore(records / 2));
    state.SetItemsProcessed(state.iterations() * records / 2);
}
BENCHMARK(BM_CountSetBefore)->Arg(10000000);

// Stepping one visible record at a time through a sparse visible set, the way a cursor in
// record order reads a filtered table front to back.
void BM_SkipForwardByOne(benchmark::State& state) {
    const auto records = int32_t(state.range(0));
    const auto every = uint32_t(state.range(1));
    TRecordsBitmap bitmap;
    FillSparse(bitmap, records, every, 5);
    int64_t steps = 0;
    for (auto _ : state) {
        int32_t position = 0, counter = 0;
        while (bitmap.SkipForward(position, 1, counter)) ++steps;
        benchmark::DoNotOptimize(counter);
    }
    state.SetItemsProcessed(steps);
}
BENCHMARK(BM_SkipForwardByOne)->Args({1000000, 2})->Args({1000000, 1000});

// A jump by many visible records (GotoPosition, a page down in a grid).
void BM_SkipForwardFar(benchmark::State& state) {
    const auto records = int32_t(state.range(0));
    TRecordsBitmap bitmap;
    FillSparse(bitmap, records, 2, 6);
    const int32_t visible = bitmap.CountSet();
    for (auto _ : state) {
        int32_t position = 0, counter = 0;
        benchmark::DoNotOptimize(bitmap.SkipForward(position, visible - 1, counter));
        int32_t back = position, backCounter = counter;
        benchmark::DoNotOptimize(bitmap.SkipBackward(back, visible - 2, backCounter));
    }
    state.SetItemsProcessed(state.iterations() * records * 2);
}
BENCHMARK(BM_SkipForwardFar)->Arg(10000000);

// The peer of a bitmap: a sorted list of record numbers intersected the plain way.
void BM_SortedListIntersection(benchmark::State& state) {
    const auto records = int32_t(state.range(0));
    std::mt19937 random(1);
    std::vector<int32_t> a, b, out;
    for (int32_t r = 1; r <= records; ++r) {
        if (random() % 2 == 0) a.push_back(r);
        if (random() % 3 == 0) b.push_back(r);
    }
    out.reserve(a.size());
    for (auto _ : state) {
        out.clear();
        size_t i = 0, j = 0;
        while (i < a.size() && j < b.size()) {
            if (a[i] < b[j]) {
                ++i;
            } else if (b[j] < a[i]) {
                ++j;
            } else {
                out.push_back(a[i]);
                ++i;
                ++j;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_SortedListIntersection)->Arg(100000);

void BM_PoolAllocRelease(benchmark::State& state) {
    for (auto _ : state) {
        auto bitmap = ostrim::AllocRecordsBitmap();
        bitmap->SetSize(8192);
        benchmark::DoNotOptimize(bitmap.get());
        ostrim::ReleaseRecordsBitmap(bitmap);
    }
}
BENCHMARK(BM_PoolAllocRelease);

}  // namespace
