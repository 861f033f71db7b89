// Key comparison: the cursor's CompareKeys is called for every probe of every binary
// search in the index pages. Keys of a non-unique index on (string(40), integer) whose
// titles share long prefixes, as neighbouring keys of a page do; each probe compares a key
// with its neighbour in index order. The floor is a plain memcmp of the same bytes, which
// is what a byte-order table's comparison comes down to.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "field_descriptor.h"
#include "index_file.h"
#include "index_keys.h"
#include "little_endian.h"

namespace {

using namespace ostrim;

constexpr int kKeys = 1024;
constexpr EngineLocale kGerman{1031, 0};

struct TKeySet {
    TIndexKeyState State;
    std::vector<uint8_t> Keys;  // kKeys keys of the key size, in index order
    uint16_t KeySize = 0;
    const uint8_t* Key(int i) const { return Keys.data() + size_t(i) * KeySize; }
};

// Index fields by number: 1 the title, 2 the count.
TKeySet MakeKeys(EngineLocale locale, std::vector<uint16_t> indexFields, bool descendingTitle) {
    std::vector<FieldDescriptor> fields = {MakeFieldDescriptor("Title", ftString, 40),
                                           MakeFieldDescriptor("Count", ftInteger)};
    for (size_t i = 0; i < fields.size(); ++i) fields[i].SetFieldNumber(uint16_t(i + 1));
    const uint16_t recordSize = uint16_t(LayOutRecordFields(fields));

    std::array<uint8_t, kIdxDescriptorSize> d{};
    uint16_t keySize = 4;
    for (size_t i = 0; i < indexFields.size(); ++i) {
        keySize += GetFieldKeySize(fields[indexFields[i] - 1u]) + 1;
        StoreLE(&d[kDescFieldNumbers + 2 * i], indexFields[i]);
        d[kDescFieldDescending + i] = indexFields[i] == 1 && descendingTitle;
    }
    StoreLE(&d[kDescKeySize], keySize);
    d[kDescFieldCount] = uint8_t(indexFields.size());

    TKeySet set;
    set.State.SetTable(locale, "Notes");
    set.State.LoadIndexState(1, d.data(), fields, recordSize, false);
    set.KeySize = keySize;
    set.Keys.resize(size_t(kKeys) * keySize);

    // Titles with a shared start and accented words, counts with many repeats.
    std::mt19937 rng(1);
    const char* const words[] = {
        "Kn\xF6"
        "chel",
        "Fu\xDF"
        "ball",
        "\xC4pfel",
        "Birne",
        "Zebra",
        "apfel"};
    std::vector<uint8_t> record(recordSize);
    for (int i = 0; i < kKeys; ++i) {
        std::fill(record.begin(), record.end(), 0);
        std::string title = "Protokoll der Sitzung ";
        title += words[rng() % std::size(words)];
        title += ' ';
        title += words[rng() % std::size(words)];
        record[fields[0].Offset()] = 1;
        std::memcpy(&record[fields[0].Offset() + 1u], title.data(),
                    std::min<size_t>(title.size(), 40));
        record[fields[1].Offset()] = 1;
        StoreLE(&record[fields[1].Offset() + 1u], int32_t(rng() % 16));
        StoreLE(&record[5], int32_t(i + 1));
        set.State.BuildKey(record.data(), set.Keys.data() + size_t(i) * keySize);
    }
    // Index order, so that each key's neighbour shares as much of it as in a page.
    std::vector<std::vector<uint8_t>> sorted;
    for (int i = 0; i < kKeys; ++i) sorted.emplace_back(set.Key(i), set.Key(i) + keySize);
    std::sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
        return set.State.CompareKeys(a.data(), b.data(), keySize) < 0;
    });
    for (int i = 0; i < kKeys; ++i)
        std::memcpy(set.Keys.data() + size_t(i) * keySize, sorted[size_t(i)].data(), keySize);
    return set;
}

void CompareNeighbours(benchmark::State& state, const TKeySet& set) {
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.State.CompareKeys(set.Key(i), set.Key(i + 1), set.KeySize));
        i = (i + 1) % (kKeys - 1);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CompareKeys(benchmark::State& state, EngineLocale locale, std::vector<uint16_t> fields,
                    bool descendingTitle) {
    const TKeySet set = MakeKeys(locale, std::move(fields), descendingTitle);
    CompareNeighbours(state, set);
}
BENCHMARK_CAPTURE(BM_CompareKeys, AnsiStandard, kAnsiStandard, std::vector<uint16_t>{1, 2}, false);
BENCHMARK_CAPTURE(BM_CompareKeys, German, kGerman, std::vector<uint16_t>{1, 2}, false);
BENCHMARK_CAPTURE(BM_CompareKeys, GermanDescendingTitle, kGerman, std::vector<uint16_t>{1, 2},
                  true);

// The floor: memcmp over the same keys.
void BM_CompareKeysPeerMemcmp(benchmark::State& state) {
    const TKeySet set = MakeKeys(kAnsiStandard, {1, 2}, false);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memcmp(set.Key(i), set.Key(i + 1), set.KeySize));
        i = (i + 1) % (kKeys - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompareKeysPeerMemcmp);

}  // namespace
