// Key encoding: the cost of writing one index key field, per type, as the key builder and
// the result sort call it for every record. SQLite has no public routine of this kind (its
// record comparison decodes on the fly), so there is no peer here.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bcd.h"
#include "field_types.h"
#include "sortable_key.h"

namespace {

using namespace ostrim;

constexpr int kValues = 1024;

// Stored values of one type, ready to be copied into the key builder's value buffer.
std::vector<uint8_t> MakeValues(uint8_t type, uint8_t declared) {
    const size_t size = FieldPhysicalSize(type, declared);
    std::vector<uint8_t> values(size * kValues);
    std::mt19937_64 rng(1);
    for (int i = 0; i < kValues; ++i) {
        uint8_t* v = values.data() + size_t(i) * size;
        if (type == ftString) {
            const size_t n = rng() % (size_t(declared) + 1);
            for (size_t j = 0; j < n; ++j) v[j] = uint8_t('a' + rng() % 26);
        } else if (type == ftBCD) {
            TBcd bcd;
            CurrencyToBcd(2, bcd, int64_t(rng() % 100000000000) - 50000000000);
            std::memcpy(v, &bcd, sizeof bcd);
        } else if (type == ftFloat) {
            const double d = double(int64_t(rng() % 2000000) - 1000000) / 7;
            std::memcpy(v, &d, sizeof d);
        } else {
            const uint64_t r = rng();
            std::memcpy(v, &r, size);
        }
    }
    return values;
}

void EncodeField(benchmark::State& state, uint8_t type, uint8_t declared, bool caseInsensitive,
                 bool descending) {
    const size_t size = FieldPhysicalSize(type, declared);
    const std::vector<uint8_t> values = MakeValues(type, declared);
    uint8_t value[256];
    uint8_t key[257];
    int i = 0;
    for (auto _ : state) {
        std::memcpy(value, values.data() + size_t(i) * size, size);  // the builder's copy
        key[0] = 1;
        EncodeKeyField(type, declared, value, key, caseInsensitive, descending, kAnsiStandard);
        benchmark::DoNotOptimize(key);
        i = (i + 1) % kValues;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_KeyInteger(benchmark::State& s) {
    EncodeField(s, ftInteger, 0, false, false);
}
void BM_KeyIntegerDescending(benchmark::State& s) {
    EncodeField(s, ftInteger, 0, false, true);
}
void BM_KeyLargeInt(benchmark::State& s) {
    EncodeField(s, ftLargeInt, 0, false, false);
}
void BM_KeyFloat(benchmark::State& s) {
    EncodeField(s, ftFloat, 0, false, false);
}
void BM_KeyBcd(benchmark::State& s) {
    EncodeField(s, ftBCD, 0, false, false);
}
void BM_KeyString40(benchmark::State& s) {
    EncodeField(s, ftString, 40, false, false);
}
void BM_KeyString40CaseInsensitive(benchmark::State& s) {
    EncodeField(s, ftString, 40, true, false);
}
void BM_KeyString250Descending(benchmark::State& s) {
    EncodeField(s, ftString, 250, false, true);
}
BENCHMARK(BM_KeyInteger);
BENCHMARK(BM_KeyIntegerDescending);
BENCHMARK(BM_KeyLargeInt);
BENCHMARK(BM_KeyFloat);
BENCHMARK(BM_KeyBcd);
BENCHMARK(BM_KeyString40);
BENCHMARK(BM_KeyString40CaseInsensitive);
BENCHMARK(BM_KeyString250Descending);

// A whole key of a non-unique index on (integer, string(40)): fields and unique-id tail.
void BM_KeyTwoFieldsWithUniqueId(benchmark::State& state) {
    const std::vector<uint8_t> numbers = MakeValues(ftInteger, 0);
    const std::vector<uint8_t> texts = MakeValues(ftString, 40);
    uint8_t value[41];
    uint8_t key[1 + 4 + 1 + 41 + 4];
    int i = 0;
    for (auto _ : state) {
        std::memset(key, 0, sizeof key);
        key[0] = 1;
        std::memcpy(value, numbers.data() + size_t(i) * 4, 4);
        EncodeKeyField(ftInteger, 0, value, key, false, false, kAnsiStandard);
        key[5] = 1;
        std::memcpy(value, texts.data() + size_t(i) * 41, 41);
        EncodeKeyField(ftString, 40, value, key + 5, false, false, kAnsiStandard);
        EncodeIntegerKey(i, key + 47);
        benchmark::DoNotOptimize(key);
        i = (i + 1) % kValues;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyTwoFieldsWithUniqueId);

}  // namespace
