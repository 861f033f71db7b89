/*
 * Checks how index keys are built, ordered, bounded and stepped, and how the key state is loaded.
 * The helpers lay out a table in memory, fill record buffers, derive a 120-byte index descriptor
 * from a small spec and load a TIndexKeyState from it. Keys built from those records are then
 * judged in two ways: against a model that compares the field values themselves, and against byte
 * sequences written out by hand. The ordering and bounding tests run under a byte-order locale and
 * a collating one, because the two lay descending fields into the key differently. The last tests
 * load the state through real data and index files, and load it again after the files have
 * changed.
 */
#include "index_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bcd.h"
#include "case_map.h"
#include "collation.h"
#include "data_file.h"
#include "engine_error.h"
#include "field_descriptor.h"
#include "file_test_support.h"
#include "index_file.h"
#include "index_file_testing.h"
#include "little_endian.h"

namespace ostrim {
namespace {

using testkit::ErrorCodeOf;

// The collating counterpart of kAnsiStandard: IsByteOrder() is false here, so string parts of a
// key go through the locale's order and descending fields are reversed by the comparison, with
// their bytes left as they are.
constexpr EngineLocale kGerman{1031, 0};
using TKey = std::array<uint8_t, kMaxKeySize>;
using TRecordBuffer = std::vector<uint8_t>;

// A table's fields, numbered from 1 in order and laid out as the data file does.
class TTestTable {
  public:
    // Numbers have to match positions, as Field() turns a number back into an index by subtracting
    // one. Offsets are usable once LayOutRecordFields has run, so the setters below depend on this
    // constructor having finished.
    explicit TTestTable(std::vector<FieldDescriptor> fields) : fields_(std::move(fields)) {
        for (size_t i = 0; i < fields_.size(); ++i) fields_[i].SetFieldNumber(uint16_t(i + 1));
        recordSize_ = uint16_t(LayOutRecordFields(fields_));
    }
    const std::vector<FieldDescriptor>& Fields() const { return fields_; }
    // The number is 1-based and unchecked; 0 would wrap round to a huge index.
    const FieldDescriptor& Field(uint16_t number) const { return fields_[number - 1u]; }
    uint16_t RecordSize() const { return recordSize_; }

    // A record starts with the deleted flag at byte 0, the record number at bytes 1-4 and the
    // unique id at bytes 5-8, both little-endian. The zero fill makes the record live and leaves
    // each field null, since a has-value byte of 0 means null.
    TRecordBuffer NewRecord(int32_t uniqueId, int32_t recordNumber = 1) const {
        TRecordBuffer r(recordSize_, 0);
        StoreLE(&r[1], recordNumber);
        StoreLE(&r[5], uniqueId);
        return r;
    }
    // Writes sizeof(T) bytes after the has-value byte, so the argument's type must have exactly
    // the field's stored width. That is why callers spell out int32_t(5) or uint16_t(...): a wider
    // type would run into the next field.
    template <class T>
    void Set(TRecordBuffer& r, uint16_t number, T value) const {
        const FieldDescriptor& f = Field(number);
        r[f.Offset()] = 1;
        StoreLE(&r[f.Offset() + 1u], value);
    }
    // Reads the field's full physical size from the source, which must be at least that long.
    void SetBytes(TRecordBuffer& r, uint16_t number, const void* bytes) const {
        const FieldDescriptor& f = Field(number);
        r[f.Offset()] = 1;
        std::memcpy(&r[f.Offset() + 1u], bytes, f.PhysicalSize());
    }
    // Clears the whole value first, so a shorter string leaves nothing of a longer one behind. The
    // copy stops at the declared size, one byte short of the physical size, so the last byte stays
    // 0 as terminator; longer text is cut silently.
    void SetString(TRecordBuffer& r, uint16_t number, std::string_view s) const {
        const FieldDescriptor& f = Field(number);
        r[f.Offset()] = 1;
        std::memset(&r[f.Offset() + 1u], 0, f.PhysicalSize());
        std::memcpy(&r[f.Offset() + 1u], s.data(), std::min<size_t>(s.size(), f.Size()));
    }
    // Zeroes the value bytes along with the has-value byte, hence the extra 1 in the length.
    // Leftover value bytes therefore cannot make two null fields look different.
    void SetNull(TRecordBuffer& r, uint16_t number) const {
        const FieldDescriptor& f = Field(number);
        std::memset(&r[f.Offset()], 0, f.PhysicalSize() + 1u);
    }

  private:
    std::vector<FieldDescriptor> fields_;
    uint16_t recordSize_ = 0;
};

// An index as the tests describe it. Fields holds 1-based field numbers in key order.
// FieldDescending may be shorter than Fields, and the fields without an entry count as ascending.
struct TIndexSpec {
    std::vector<uint16_t> Fields;
    std::vector<uint8_t> FieldDescending = {};
    bool Descending = false;
    bool Unique = false;
    bool CaseInsensitive = false;
};

// Each field costs its key size plus one has-value byte, and a non-unique index adds 4 bytes for
// the unique id. An integer and a 5-character string give (4+1) + (6+1) + 4 = 16, or 12 when
// unique. LoadIndexState refuses a descriptor whose size differs from this sum.
uint16_t KeySizeOf(const TTestTable& t, const TIndexSpec& s) {
    uint32_t size = s.Unique ? 0 : 4;
    for (uint16_t n : s.Fields) size += GetFieldKeySize(t.Field(n)) + 1u;
    return uint16_t(size);
}

// The 120 bytes the index file keeps for such an index.
std::array<uint8_t, kIdxDescriptorSize> MakeDescriptor(const TTestTable& t, const TIndexSpec& s,
                                                       std::string_view name = "ByTest") {
    std::array<uint8_t, kIdxDescriptorSize> d{};
    // The name is stored with its length in front, so no terminator is needed; "ByTest" becomes
    // the byte 6 followed by six letters.
    d[kDescName] = uint8_t(name.size());
    std::memcpy(&d[kDescName + 1], name.data(), name.size());
    StoreLE(&d[kDescKeySize], KeySizeOf(t, s));
    d[kDescDescending] = s.Descending;
    d[kDescCaseInsensitive] = s.CaseInsensitive;
    d[kDescUnique] = s.Unique;
    d[kDescCompression] = kCompressBoth;
    d[kDescFieldCount] = uint8_t(s.Fields.size());
    for (size_t i = 0; i < s.Fields.size(); ++i) {
        // Flags take one byte per field but field numbers take two, hence the different strides.
        // With more than kMaxKeyFields fields these writes would leave their areas, so the test
        // for 17 fields alters the count afterwards instead of passing a long list here.
        d[kDescFieldDescending + i] = i < s.FieldDescending.size() ? s.FieldDescending[i] : 0;
        StoreLE(&d[kDescFieldNumbers + 2 * i], s.Fields[i]);
    }
    return d;
}

// Passes false for the internal primary, so slot 0 is loaded as a real index instead of standing
// for record order. The descriptor is a local that ends with this call, and the state returned
// does not depend on it.
TIndexKeyState LoadState(const TTestTable& t, const TIndexSpec& s, EngineLocale locale,
                         uint8_t slot = 1) {
    TIndexKeyState state;
    state.SetTable(locale, "Notes");
    const auto d = MakeDescriptor(t, s);
    state.LoadIndexState(slot, d.data(), t.Fields(), t.RecordSize(), false);
    return state;
}

TKey KeyOf(const TIndexKeyState& state, const TRecordBuffer& r) {
    TKey key;
    // The filler shows how far BuildKey writes: a byte past the key size must still be 0xA5
    // afterwards. It also keeps a skipped key byte from passing as a zero.
    key.fill(0xA5);
    state.BuildKey(r.data(), key.data());
    return key;
}

// --- The model: field values compared as values ---------------------------------------

// A table with one field of every type an index takes.
enum : uint16_t {
    // These numbers must follow the order of the list in AllTypesTable, because TTestTable numbers
    // its fields from 1 by position. A new field goes at the same place in both, and into the list
    // in OrderCases too if it is to be indexed.
    fString = 1,
    fDate,
    fBoolean,
    fSmallInt,
    fInteger,
    fFloat,
    fBcd,
    fBytes,
    fTime,
    fTimeStamp,
    fWord,
    fLargeInt,
    fAutoInc,
    fName,  // a second string, shorter
};

// Id carries the auto-increment subtype, so its key value is the record's unique id and not the
// field's own bytes. Title and Name differ in length so that string parts of different sizes meet
// in one key.
TTestTable AllTypesTable() {
    return TTestTable({
        MakeFieldDescriptor("Title", ftString, 12),
        MakeFieldDescriptor("Created", ftDate),
        MakeFieldDescriptor("Done", ftBoolean),
        MakeFieldDescriptor("Rank", ftSmallInt),
        MakeFieldDescriptor("Count", ftInteger),
        MakeFieldDescriptor("Weight", ftFloat),
        MakeFieldDescriptor("Price", ftBCD, 20),
        MakeFieldDescriptor("Tag", ftBytes, 3),
        MakeFieldDescriptor("At", ftTime),
        MakeFieldDescriptor("Stamp", ftTimeStamp),
        MakeFieldDescriptor("Flags", ftWord),
        MakeFieldDescriptor("Big", ftLargeInt),
        MakeFieldDescriptor("Id", ftInteger, 0, fstAutoInc),
        MakeFieldDescriptor("Name", ftString, 4),
    });
}

// Gives exactly -1, 0 or 1, which matters because the results are compared for equality with those
// of CompareKeys. For doubles -0.0 and 0.0 tie, so their keys have to tie as well. A NaN would tie
// with anything and break the ordering, and none is among the test values.
template <class T>
int Order(T a, T b) {
    return (a > b) - (a < b);
}

// The size bounds the search for the terminator, so a string that fills its field completely is
// still read within its own bytes.
std::string StoredString(const uint8_t* value, size_t size) {
    return std::string(reinterpret_cast<const char*>(value),
                       strnlen(reinterpret_cast<const char*>(value), size));
}

// Compares two non-null values as stored in the record, without touching any key code, so that a
// mistake in the key encoding cannot hide in the model. The type decides the width and signedness
// of the load; a wrong case here would show up as a failure of the keys.
int CompareValues(const FieldDescriptor& f, const uint8_t* a, const uint8_t* b, EngineLocale locale,
                  bool caseInsensitive) {
    switch (f.DataType()) {
        case ftString: {
            std::string sa = StoredString(a, f.Size()), sb = StoredString(b, f.Size());
            // Upper-casing works on the copies, since the record must stay as it is. It comes
            // before the comparison because a case-insensitive index upper-cases the string inside
            // the key, and the model has to see the same text.
            if (caseInsensitive) {
                UpperCaseLocale(locale, sa.data(), sa.size());
                UpperCaseLocale(locale, sb.data(), sb.size());
            }
            return CompareLocaleStringsWithoutShortcuts(locale, sa, sb, 0, false);
        }
        case ftDate:
        case ftInteger:
        case ftTime:
            return Order(LoadLE<int32_t>(a), LoadLE<int32_t>(b));
        case ftSmallInt:
            return Order(LoadLE<int16_t>(a), LoadLE<int16_t>(b));
        // Booleans are stored two bytes wide, like words, and compare unsigned: 65535 is the
        // highest word and not -1.
        case ftBoolean:
        case ftWord:
            return Order(LoadLE<uint16_t>(a), LoadLE<uint16_t>(b));
        case ftFloat:
        case ftTimeStamp:
            return Order(LoadLE<double>(a), LoadLE<double>(b));
        case ftBCD:
            // BCD values go through the currency type on both sides, so two encodings of the same
            // amount count as equal.
            return Order(BcdToCurrency(a), BcdToCurrency(b));
        case ftLargeInt:
            return Order(LoadLE<int64_t>(a), LoadLE<int64_t>(b));
        default: {
            // memcmp promises a sign and no particular value, so the result is brought to -1, 0 or
            // 1 like the other cases. It compares unsigned, which puts 0x80 after 0x7F.
            const int c = std::memcmp(a, b, f.PhysicalSize());
            return (c > 0) - (c < 0);
        }
    }
}

// The index's order of two records: nulls first, values by type and the locale's string
// order, descending fields reversed, then the unique id unless unique; a descending index
// reverses all of it (its fields' own flags then have nothing left to add).
int ModelOrder(const TTestTable& t, const TIndexSpec& s, EngineLocale locale,
               const TRecordBuffer& a, const TRecordBuffer& b) {
    int c = 0;
    // The loop ends at the first field that decides; later fields count only while the earlier
    // ones tie.
    for (size_t i = 0; i < s.Fields.size() && c == 0; ++i) {
        const FieldDescriptor& f = t.Field(s.Fields[i]);
        // For an auto-increment field the value is the unique id at bytes 5-8, and starting at 4
        // makes at + 1 point there. Byte 4 itself belongs to the record number and is no has-value
        // byte, so the next line takes the field as non-null without reading it.
        const size_t at = f.IsAutoInc() ? 4 : f.Offset();
        const bool va = f.IsAutoInc() || a[at] != 0, vb = f.IsAutoInc() || b[at] != 0;
        c = Order(va, vb);
        // Reached with both fields null or both set. Two nulls stay a tie, and their value bytes
        // are not looked at.
        if (c == 0 && va) c = CompareValues(f, &a[at + 1], &b[at + 1], locale, s.CaseInsensitive);
        const bool descending = i < s.FieldDescending.size() && s.FieldDescending[i];
        // Reversing the result also moves nulls to the end for a descending field, which matches
        // the inverted has-value byte in a byte-order key. Under a descending index the flag is
        // skipped; otherwise the two reversals would cancel out and the field would sort
        // ascending.
        if (descending && !s.Descending) c = -c;
    }
    // The id takes part before the final reversal, so ties in a descending index run from the
    // highest id to the lowest.
    if (c == 0 && !s.Unique) c = Order(LoadLE<int32_t>(&a[5]), LoadLE<int32_t>(&b[5]));
    return s.Descending ? -c : c;
}

// Records with nulls, negative numbers, extremes, accents and many ties, so that later
// fields and the unique ids decide often.
std::vector<TRecordBuffer> RandomRecords(const TTestTable& t, size_t count, uint32_t seed) {
    // A fixed seed makes a failing run repeatable with the same standard library. The generator is
    // shared by the ids, the nulls and the values, so an additional draw changes every value after
    // it.
    std::mt19937 rng(seed);
    // Takes the array by reference, which lets std::size see its length; a repeated value in a
    // table would simply be drawn more often.
    const auto pick = [&rng](const auto& values) { return values[rng() % std::size(values)]; };
    static const char kLetters[] = {'a',    'A',    'b',    'B',    'e',   'E',    'z',
                                    'Z',    ' ',    '-',    '0',    '9',   '\xE9', '\xC9',
                                    '\xE8', '\xF6', '\xD6', '\xFC', '\xDF'};
    // 255 and 256 catch a key that keeps little-endian bytes: FF 00 00 00 would sort after 00 01
    // 00 00. The negative values catch a sign bit left as it is, since -1 would then start with FF
    // and sort after all positive numbers.
    static const int32_t kIntegers[] = {
        std::numeric_limits<int32_t>::min(), -70000, -256, -1, 0, 1, 255, 256, 70000,
        std::numeric_limits<int32_t>::max()};
    static const int16_t kSmallInts[] = {-32768, -300, -1, 0, 1, 255, 256, 32767};
    static const uint16_t kWords[] = {0, 1, 255, 256, 65535};
    // Both zeros are here because the model counts them as equal, so the key must too. The
    // infinity and the exponents far apart test that negative values run in reverse order of
    // magnitude.
    static const double kFloats[] = {
        -1e300, -2.5, -1,  -0.0,  0.0,
        1e-300, 1,    2.5, 1e300, -std::numeric_limits<double>::infinity()};
    static const Currency kAmounts[] = {-500000000000, -10001, -10000,       -1, 0, 1,
                                        9999,          10000,  1234567890123};
    static const int64_t kLargeInts[] = {
        std::numeric_limits<int64_t>::min(), -1, 0, 1, int64_t(1) << 40,
        std::numeric_limits<int64_t>::max()};
    // 0x7F and 0x80 sit on either side of the point where a signed comparison would go wrong.
    static const uint8_t kTagBytes[] = {0x00, 0x7F, 0x80, 0xFF};

    // Shuffled ids keep id order and record order apart, so a key built from the wrong one is
    // noticed. The ids are distinct, and therefore a non-unique index has no two equal keys among
    // these records.
    std::vector<int32_t> ids(count);
    std::iota(ids.begin(), ids.end(), 1);
    std::shuffle(ids.begin(), ids.end(), rng);
    std::vector<TRecordBuffer> records;
    for (size_t i = 0; i < count; ++i) {
        TRecordBuffer r = t.NewRecord(ids[i] * 37, int32_t(i + 1));
        for (const FieldDescriptor& f : t.Fields()) {
            const uint16_t n = f.FieldNumber();
            // The field's own bytes stay 0 and look null, while the key must still show a value
            // taken from the unique id.
            if (f.IsAutoInc()) continue;
            // About one field in five becomes null, enough for nulls to meet both nulls and values
            // in each position.
            if (rng() % 5 == 0) {
                t.SetNull(r, n);
                continue;
            }
            switch (f.DataType()) {
                case ftString: {
                    // The length runs from 1 to the full declared size, so strings that fill the
                    // field occur as well as one-character ones.
                    std::string s(1 + rng() % f.Size(), ' ');
                    for (char& ch : s) ch = pick(kLetters);
                    t.SetString(r, n, s);
                    break;
                }
                case ftDate:
                case ftInteger:
                case ftTime:
                    t.Set(r, n, pick(kIntegers));
                    break;
                case ftSmallInt:
                    t.Set(r, n, pick(kSmallInts));
                    break;
                case ftBoolean:
                    // The cast picks the two-byte width that CompareValues reads back for a
                    // boolean.
                    t.Set(r, n, uint16_t(rng() % 2));
                    break;
                case ftWord:
                    t.Set(r, n, pick(kWords));
                    break;
                case ftFloat:
                case ftTimeStamp:
                    t.Set(r, n, pick(kFloats));
                    break;
                case ftBCD: {
                    TBcd bcd;
                    CurrencyToBcd(4, bcd, pick(kAmounts));
                    t.SetBytes(r, n, &bcd);
                    break;
                }
                case ftLargeInt:
                    t.Set(r, n, pick(kLargeInts));
                    break;
                default: {
                    uint8_t bytes[3];
                    for (uint8_t& b : bytes) b = pick(kTagBytes);
                    t.SetBytes(r, n, bytes);
                    break;
                }
            }
        }
        records.push_back(std::move(r));
    }
    return records;
}

struct TOrderCase {
    const char* Name;
    TIndexSpec Index;
};

// The mix covers the ways a key can be put together: one field or many, with and without the id,
// folded case, single descending fields, and a descending index with and without descending fields
// in it. The initialisers follow the member order of TIndexSpec: fields, field flags, descending,
// unique, case-insensitive.
std::vector<TOrderCase> OrderCases() {
    const std::vector<uint16_t> all = {fString, fDate,     fBoolean, fSmallInt, fInteger,
                                       fFloat,  fBcd,      fBytes,   fTime,     fTimeStamp,
                                       fWord,   fLargeInt, fAutoInc, fName};
    // Gives 0, 1, 0, 1 and so on, so each descending field stands next to an ascending one;
    // inverting one byte too many or too few would disturb the neighbour.
    std::vector<uint8_t> alternate(all.size());
    for (size_t i = 0; i < alternate.size(); ++i) alternate[i] = i % 2;
    return {
        {"string", {{fString}}},
        {"string case-insensitive", {{fString}, {}, false, false, true}},
        {"string unique", {{fString}, {}, false, true}},
        {"integer then descending string", {{fInteger, fString}, {0, 1}}},
        {"string, descending float, date", {{fString, fFloat, fDate}, {0, 1, 0}}},
        {"every type", {all}},
        {"every type, every other descending", {all, alternate}},
        {"every type, unique", {all, {}, false, true}},
        {"descending index", {{fName, fInteger}, {}, true}},
        {"descending index over descending fields", {{fName, fInteger, fString}, {0, 1, 1}, true}},
        {"descending unique index, case-insensitive", {{fString, fBcd}, {}, true, true, true}},
        {"numbers unique", {{fBcd, fLargeInt, fSmallInt}, {0, 0, 1}, false, true}},
        {"auto-increment", {{fAutoInc}, {}, false, true}},
        {"words, times and bytes descending",
         {{fWord, fBoolean, fTime, fTimeStamp, fBytes}, {1, 1, 0, 1, 1}}},
    };
}

// The parameter is the table's locale; the same cases run once per locale given in the
// instantiation below.
class IndexKeyOrder : public testing::TestWithParam<EngineLocale> {};

// Builds the keys of 120 records for each index, sorts them with CompareKeys and holds the result
// against ModelOrder. The seed depends on the language, so each locale has its own records.
TEST_P(IndexKeyOrder, SortedKeysFollowTheModel) {
    const EngineLocale locale = GetParam();
    const TTestTable table = AllTypesTable();
    const std::vector<TRecordBuffer> records = RandomRecords(table, 120, 7 + locale.LanguageId);
    for (const TOrderCase& c : OrderCases()) {
        SCOPED_TRACE(c.Name);
        const TIndexKeyState state = LoadState(table, c.Index, locale);
        const uint16_t size = state.GetKeySize();
        // Checked first, because the comparisons below use this size as their length; with a wrong
        // size they would cut the key or read filler.
        ASSERT_EQ(size, KeySizeOf(table, c.Index));
        std::vector<TKey> keys;
        for (const TRecordBuffer& r : records) keys.push_back(KeyOf(state, r));

        std::vector<size_t> order(records.size());
        std::iota(order.begin(), order.end(), size_t(0));
        // std::stable_sort needs a consistent ordering. If CompareKeys contradicted itself the
        // result would be meaningless, which is why the pairwise loop further down does not rely
        // on this sort.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return state.CompareKeys(keys[a].data(), keys[b].data(), size) < 0;
        });
        for (size_t i = 1; i < order.size(); ++i) {
            ASSERT_LE(ModelOrder(table, c.Index, locale, records[order[i - 1]], records[order[i]]),
                      0)
                << "at " << i;
        }
        // Every pair, not only neighbours: equal keys exactly where the model has ties.
        for (size_t a = 0; a < keys.size(); ++a) {
            for (size_t b = 0; b < keys.size(); ++b) {
                // Equality of the two results is stricter than the sorted check: a unique index
                // over a string has real ties, and both sides must say 0 for them. Each pair is
                // also seen in both directions, so an asymmetric comparison fails, and a key
                // against itself must give 0.
                ASSERT_EQ(state.CompareKeys(keys[a].data(), keys[b].data(), size),
                          ModelOrder(table, c.Index, locale, records[a], records[b]))
                    << a << " against " << b;
            }
        }
    }
}

// Bounds: the lowest and highest keys enclose every key, and a prefix filled low and
// high encloses exactly the keys that share the prefix.
TEST_P(IndexKeyOrder, BoundsEncloseEveryKeyAndEachPrefix) {
    // Checks the bounds that a range scan starts and stops at. A bound that is too tight would
    // lose records, and one that is too wide would return foreign ones, so both sides are tested.
    const EngineLocale locale = GetParam();
    const TTestTable table = AllTypesTable();
    const std::vector<TRecordBuffer> records = RandomRecords(table, 60, 11 + locale.LanguageId);
    for (const TOrderCase& c : OrderCases()) {
        const bool fieldDescending =
            std::any_of(c.Index.FieldDescending.begin(), c.Index.FieldDescending.end(),
                        [](uint8_t d) { return d != 0; });
        // A descending field of a table with a locale reverses only in the comparison:
        // its callers bound such a field from the other end.
        if (!locale.IsByteOrder() && fieldDescending && !c.Index.Descending) continue;
        SCOPED_TRACE(c.Name);
        const TIndexKeyState state = LoadState(table, c.Index, locale);
        const uint16_t size = state.GetKeySize();
        // A descending index reads its bounds from the other end.
        const int sign = c.Index.Descending ? -1 : 1;
        // The sign turns the reversed result of a descending index back, so that low and high keep
        // their plain meaning in the checks. It multiplies and does not swap the two keys, which
        // leaves the length rules of CompareKeys as they are.
        const auto compare = [&](const TKey& a, const TKey& b, uint16_t n) {
            return sign * state.CompareKeys(a.data(), b.data(), n);
        };
        // Left without a fill, as bytes up to the key size are written by SetKeyLow and SetKeyHigh
        // and nothing past that size is compared.
        TKey low, high;
        state.SetKeyLow(low.data());
        state.SetKeyHigh(high.data());
        std::vector<TKey> keys;
        for (const TRecordBuffer& r : records) keys.push_back(KeyOf(state, r));
        for (const TKey& k : keys) {
            ASSERT_LE(compare(low, k, size), 0);
            ASSERT_GE(compare(high, k, size), 0);
        }

        // Prefixes: whole fields, and two characters into each string. Two characters of
        // a collated string are no byte prefix: a key whose characters differ from them in
        // case alone sorts between the bounds by its letters, so there the bounds only
        // have to hold every key with those characters.
        struct TPrefix {
            int Length;
            bool Exact;
        };
        std::vector<TPrefix> prefixes;
        int at = 0;
        for (uint16_t n : c.Index.Fields) {
            const FieldDescriptor& f = table.Field(n);
            // at + 3 covers the has-value byte and two characters. For an integer followed by the
            // 12-character Title the prefixes are 5, then 5 + 3 = 8, then 5 + 14 = 19, with the 4
            // id bytes after that.
            if (f.DataType() == ftString) prefixes.push_back({at + 3, locale.IsByteOrder()});
            at += GetFieldKeySize(f) + 1;
            prefixes.push_back({at, true});
        }
        for (const TPrefix& p : prefixes) {
            // Every seventh key serves as the source of a prefix, which gives nine of the 60; each
            // of them is still tried against all keys.
            for (size_t i = 0; i < keys.size(); i += 7) {
                TKey from = keys[i], to = keys[i];
                state.FillKeyTailLow(from.data(), p.Length);
                state.FillKeyTailHigh(to.data(), p.Length);
                for (const TKey& m : keys) {
                    // The reference answer: whether the key agrees with the source over the prefix
                    // alone, without use of the filled bounds. The line after it asks the same
                    // question through the two bounds.
                    const int prefixOrder = compare(m, keys[i], uint16_t(p.Length));
                    const bool inside = compare(from, m, size) <= 0 && compare(m, to, size) <= 0;
                    // With an exact prefix the two answers must agree both ways. Without it just
                    // one direction is required, namely that a key sharing the prefix lies inside.
                    if (prefixOrder == 0 || p.Exact) {
                        ASSERT_EQ(inside, prefixOrder == 0) << "prefix " << p.Length;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, IndexKeyOrder, testing::Values(kAnsiStandard, kGerman),
                         [](const testing::TestParamInfo<EngineLocale>& info) {
                             // The name becomes part of the test's name, so it has to be unique
                             // among the parameters and made of letters and digits.
                             return info.param.IsByteOrder() ? std::string("AnsiStandard")
                                                             : std::string("German");
                         });

// --- Key bytes --------------------------------------------------------------------------

TEST(IndexKeyBytes, TextKeysOrderedByWordThenIdAsTheirBytesOrderThem) {
    // Words alike in their first bytes (the field number and the word's start), a word that
    // is the prefix of another, two fields, ids coming in rising order and falling, many
    // keys of few words as a load gathers them, and whole keys repeated.
    const std::vector<std::string> words = {
        "a",        "ab", "abcdefgh", "abcdefghi",          "abcdefghij",
        "abcdefgz", "zz", "",         std::string(61, 'q'), "\xff\xfe"};
    std::mt19937 rng(7);
    // 0 and 1 are the edge cases of a sort. With 3000 keys over ten words and two fields, each
    // word comes with many ids, the situation the ordering by distinct words is made for.
    for (const int keysCount : {0, 1, 2, 50, 3000}) {
        SCOPED_TRACE(keysCount);
        std::vector<std::array<uint8_t, kTextKeySize>> keys(static_cast<size_t>(keysCount));
        for (int i = 0; i < keysCount; ++i) {
            const std::string& word = words[rng() % words.size()];
            const uint16_t field = uint16_t(1 + rng() % 2);
            // Mostly rising ids, as appended records bring them; some falling and repeated.
            const int32_t id = (rng() % 8 == 0) ? int32_t(rng() % 100) - 50 : i;
            // The arrays are exactly kTextKeySize bytes long and follow each other in the vector
            // without gaps, so together they form the end-to-end run that OrderTextKeysByBytes
            // expects.
            TIndexKeyState::BuildTextKey(kAnsiStandard, field, word, id, keys[size_t(i)].data());
        }
        std::vector<uint32_t> order;
        // front() on an empty vector is undefined, hence the null pointer for a count of 0.
        OrderTextKeysByBytes(keys.empty() ? nullptr : keys.front().data(), keys.size(), order);
        ASSERT_EQ(order.size(), keys.size());
        // Sorting the returned positions must give 0, 1, 2 and so on, which proves that no key was
        // dropped or returned twice. The neighbour check alone would accept an order that repeats
        // one key.
        std::vector<uint32_t> seen(order);
        std::sort(seen.begin(), seen.end());
        for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i);
        for (size_t i = 1; i < order.size(); ++i)
            ASSERT_LE(std::memcmp(keys[order[i - 1]].data(), keys[order[i]].data(), kTextKeySize),
                      0)
                << i;
    }
}

TEST(IndexKeyBytes, LayoutOfAnOrdinaryKey) {
    const TTestTable table(
        {MakeFieldDescriptor("Count", ftInteger), MakeFieldDescriptor("Title", ftString, 5)});
    TRecordBuffer r = table.NewRecord(0x01020304);
    table.Set(r, 1, int32_t(-1));
    table.SetString(r, 2, "ab");
    // Kept so that the end of the test can show that building keys, upper-cased ones included,
    // left the record alone.
    const TRecordBuffer before = r;

    const TIndexKeyState plain = LoadState(table, {{1, 2}}, kAnsiStandard);
    EXPECT_EQ(plain.GetKeySize(), 5 + 7 + 4);
    const TKey key = KeyOf(plain, r);
    // -1 is FF FF FF FF; with the sign bit flipped and the high byte first it becomes 7F FF FF FF,
    // below the 80 00 00 00 of zero. The id 0x01020304 becomes 81 02 03 04 in the same way. The
    // string takes six value bytes, five characters and a terminator.
    const std::vector<uint8_t> expected = {1, 0x7F, 0xFF, 0xFF, 0xFF, 1,    'a',  'b',
                                           0, 0,    0,    0,    0x81, 0x02, 0x03, 0x04};
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.begin() + 16), expected);
    EXPECT_EQ(key[16], 0xA5) << "nothing past the key";

    // A descending string field of a byte-order table is inverted, has-value byte too; the
    // last value byte stays 0.
    const TKey down = KeyOf(LoadState(table, {{1, 2}, {0, 1}}, kAnsiStandard), r);
    // 'a' is 0x61 and inverts to 0x9E, 'b' is 0x62 and gives 0x9D, the padding zeros become FF,
    // and the has-value byte 1 becomes FE. The string part begins at byte 5, after the integer's
    // five.
    const std::vector<uint8_t> inverted = {0xFE, 0x9E, 0x9D, 0xFF, 0xFF, 0xFF, 0};
    EXPECT_EQ(std::vector<uint8_t>(down.begin() + 5, down.begin() + 12), inverted);

    // A descending index keeps its bytes ascending, whatever its fields say; so does every
    // descending field of a table with a locale.
    EXPECT_EQ(KeyOf(LoadState(table, {{1, 2}, {0, 1}, true}, kAnsiStandard), r), key);
    EXPECT_EQ(KeyOf(LoadState(table, {{1, 2}, {1, 1}}, kGerman), r), key);

    // Unique: no id; case-insensitive: upper-cased in the key, never in the record.
    const TKey unique = KeyOf(LoadState(table, {{1, 2}, {}, false, true, true}, kAnsiStandard), r);
    EXPECT_EQ(unique[6], 'A');
    // The unique key ends after 5 + 7 = 12 bytes, so byte 12, where the id would begin, still
    // holds the filler.
    EXPECT_EQ(unique[12], 0xA5);
    EXPECT_EQ(r, before);

    // A null field keeps has-value 0 and sorts before every value.
    TRecordBuffer null = r;
    table.SetNull(null, 1);
    const TKey nullKey = KeyOf(plain, null);
    EXPECT_EQ(nullKey[0], 0);
    // The has-value byte decides at byte 0, before the integer's bytes are reached.
    EXPECT_LT(plain.CompareKeys(nullKey.data(), key.data(), plain.GetKeySize()), 0);
}

TEST(IndexKeyBytes, AutoIncrementIsTheUniqueIdAndNeverNull) {
    const TTestTable table({MakeFieldDescriptor("Id", ftInteger, 0, fstAutoInc),
                            MakeFieldDescriptor("Title", ftString, 5)});
    // Slot 0 is an ordinary index here, as LoadState says there is no internal primary.
    const TIndexKeyState state = LoadState(table, {{1}, {}, false, true}, kAnsiStandard, 0);
    // The record's own Id bytes are zero, has-value byte included, so the expected 1 and the value
    // can come from nowhere but the rule for this field type. The id -2 is FF FF FF FE and turns
    // into 7F FF FF FE.
    const TKey key = KeyOf(state, table.NewRecord(-2));
    const std::vector<uint8_t> expected = {1, 0x7F, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.begin() + 5), expected);
}

TEST(IndexKeyBytes, PrefixComparisonCutsWholeFields) {
    const TTestTable table(
        {MakeFieldDescriptor("Title", ftString, 5), MakeFieldDescriptor("Count", ftInteger)});
    for (const EngineLocale locale : {kAnsiStandard, kGerman}) {
        SCOPED_TRACE(locale.LanguageId);
        const TIndexKeyState state = LoadState(table, {{1, 2}}, locale);
        const auto key = [&](std::string_view title, int32_t count) {
            TRecordBuffer r = table.NewRecord(1);
            table.SetString(r, 1, title);
            table.Set(r, 2, count);
            return KeyOf(state, r);
        };
        const auto compare = [&](const TKey& a, const TKey& b, uint16_t n) {
            return state.CompareKeys(a.data(), b.data(), n);
        };
        // aby also has the larger count, so a comparison that read past its length would still
        // give "less"; the check for 0 at three bytes is the one that would notice it.
        const TKey abx = key("abx", 5), aby = key("aby", 6), b = key("b", 5);
        // Has-value byte and two characters.
        EXPECT_EQ(compare(abx, aby, 3), 0);
        // The fourth byte brings in 'x' against 'y'.
        EXPECT_LT(compare(abx, aby, 4), 0);
        // Only the has-value byte of the string: its characters are not looked at.
        EXPECT_EQ(compare(abx, b, 1), 0);
        EXPECT_LT(compare(abx, b, 2), 0);
        // The whole string, then part of the integer.
        const TKey abx5 = key("abx", 5), abx256 = key("abx", 256);
        EXPECT_EQ(compare(abx5, abx256, 7 + 3), 0);
        EXPECT_LT(compare(abx5, abx256, 7 + 4), 0);
        EXPECT_LT(compare(abx5, abx256, 7 + 5), 0);
    }
    // By locale the accent counts for nothing and the order is the alphabet's, where byte
    // order puts every accented letter last.
    const TIndexKeyState german = LoadState(table, {{1}}, kGerman);
    const TIndexKeyState plain = LoadState(table, {{1}}, kAnsiStandard);
    const auto title = [&](const TIndexKeyState& s, std::string_view t) {
        TRecordBuffer r = table.NewRecord(1);
        table.SetString(r, 1, t);
        return KeyOf(s, r);
    };
    // 0xE9 is above 'f' (0x66) as a byte, but under German it sorts with 'e'. Both records have
    // the same unique id, and length 7 stops at the end of the string part anyway.
    const TKey eAcute = title(german, "\xE9t"), f = title(german, "f");
    EXPECT_LT(german.CompareKeys(eAcute.data(), f.data(), 7), 0);
    EXPECT_GT(plain.CompareKeys(title(plain, "\xE9t").data(), title(plain, "f").data(), 7), 0);
}

TEST(IndexKeyBytes, SysDeletedKeys) {
    const TTestTable table({MakeFieldDescriptor("Count", ftInteger)});
    TIndexKeyState state;
    state.SetTable(kGerman);
    // The keys of index 31 are built and compared the same way whatever index is current
    // and whatever the locale: byte order.
    std::array<uint8_t, kIdxDescriptorSize> deleted{};
    // The key size is the one value filled in. With a field count of 0 an ordinary slot would
    // refuse this descriptor; the built-in slot has a fixed layout and needs no fields.
    StoreLE(&deleted[kDescKeySize], kDeletedKeySize);
    state.LoadIndexState(kDeletedIndexSlot, deleted.data(), table.Fields(), table.RecordSize(),
                         false);
    EXPECT_EQ(state.GetKeySize(), kDeletedKeySize);
    // Byte order holds even with the German locale set, since the key consists of a flag and an
    // integer and has no string part to collate.
    EXPECT_EQ(state.KeyOrder(), TKeyOrder::Bytes);

    TRecordBuffer live = table.NewRecord(300), gone = table.NewRecord(2);
    // Byte 0 of a record is the deleted flag, and it becomes the first byte of the key.
    gone[0] = 1;
    const TKey liveKey = KeyOf(state, live), goneKey = KeyOf(state, gone);
    const std::vector<uint8_t> expected = {1, 0x80, 0, 0, 2};
    EXPECT_EQ(std::vector<uint8_t>(goneKey.begin(), goneKey.begin() + 5), expected);
    EXPECT_EQ(liveKey[0], 0);
    // The flag outranks the id: the live record has the higher id, 300 against 2, and still comes
    // first.
    EXPECT_LT(state.CompareKeys(liveKey.data(), goneKey.data(), 5), 0);
    EXPECT_EQ(state.CompareKeys(goneKey.data(), liveKey.data(), 1), 1);

    // Under an ordinary index the key is cleared over that index's size first.
    const TIndexKeyState counts = LoadState(table, {{1}}, kGerman);
    TKey key;
    key.fill(0xA5);
    counts.BuildDeletedKey(gone.data(), key.data());
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.begin() + 5), expected);
    EXPECT_EQ(key[8], 0);
    EXPECT_EQ(key[9], 0xA5);

    // The scan of the deleted records: [1][0 0 0 0] .. [1][FF FF FF FF], stepped as bytes.
    TKey low{}, high{};
    low[0] = high[0] = 1;
    state.FillKeyTailLow(low.data(), 1);
    state.FillKeyTailHigh(high.data(), 1);
    EXPECT_EQ(high[4], 0xFF);
    // From 1 00 00 00 00 to 1 00 00 00 01: a plain byte step, although the locale is a collating
    // one.
    state.IncrementKey(low.data(), 5);
    EXPECT_EQ(low[4], 1);
    // 1 FF FF FF FF carries through all four id bytes into the flag and gives 2 00 00 00 00, which
    // lies past every deleted record's key.
    state.IncrementKey(high.data(), 5);
    EXPECT_EQ(high[0], 2);
    EXPECT_EQ(high[1], 0);
}

TEST(IndexKeyBytes, SysTextKeys) {
    const TTestTable table({MakeFieldDescriptor("Body", ftBlob, 0, fstMemo),
                            MakeFieldDescriptor("Title", ftString, 40)});
    std::array<uint8_t, kIdxDescriptorSize> d{};
    StoreLE(&d[kDescKeySize], kTextKeySize);
    d[kDescCompression] = kCompressBoth;
    // Field 1 is a memo BLOB. The text index accepts it, because its keys hold a field number and
    // a word and no field value; an ordinary index over the same field is refused.
    d[kDescFieldCount] = 2;
    StoreLE<uint16_t>(&d[kDescFieldNumbers], 1);
    StoreLE<uint16_t>(&d[kDescFieldNumbers + 2], 2);

    for (const EngineLocale locale : {kAnsiStandard, kGerman}) {
        SCOPED_TRACE(locale.LanguageId);
        TIndexKeyState state;
        state.SetTable(locale);
        state.LoadIndexState(kTextIndexSlot, d.data(), table.Fields(), table.RecordSize(), false);
        EXPECT_EQ(state.GetKeySize(), kTextKeySize);
        EXPECT_EQ(state.GetFieldCount(), 2);
        ASSERT_NE(state.GetIndexFieldDef(0), nullptr);
        EXPECT_EQ(state.GetIndexFieldDef(0)->DataType(), ftBlob);

        const auto key = [&](uint16_t field, std::string_view word, int32_t id) {
            TKey k;
            k.fill(0xA5);
            TIndexKeyState::BuildTextKey(locale, field, word, id, k.data());
            return k;
        };
        const TKey apfel = key(2, "\xE4pfel", 9);  // äpfel
        // The field number is stored high byte first, 00 02, so that byte order is also number
        // order. The upper case of 0xE4 is 0xC4, and zeros follow the word up to byte 63.
        const std::vector<uint8_t> head = {1, 0, 2, 0xC4, 'P', 'F', 'E', 'L', 0};
        EXPECT_EQ(std::vector<uint8_t>(apfel.begin(), apfel.begin() + 9), head);
        EXPECT_EQ(apfel[63], 0);
        const std::vector<uint8_t> id = {0x80, 0, 0, 9};
        EXPECT_EQ(std::vector<uint8_t>(apfel.begin() + 64, apfel.begin() + 68), id);
        EXPECT_EQ(apfel[68], 0xA5);

        const auto compare = [&](const TKey& a, const TKey& b) {
            // The length is not looked at: "Sys Text" keys compare whole.
            return state.CompareKeys(a.data(), b.data(), 3);
        };
        // Field number first, then the word by the locale, then the id.
        EXPECT_LT(compare(key(1, "zebra", 1), apfel), 0);
        // As bytes the 0xC4 of the umlaut is above 'B' (0x42), so the word comes second; by German
        // collation it sorts with 'A' and comes first. The same two keys thus give opposite
        // answers under the two locales.
        EXPECT_EQ(compare(apfel, key(2, "birne", 1)), locale.IsByteOrder() ? 1 : -1);
        // The words are equal here, so the ids 8 and 9 decide, in the last byte of the key.
        EXPECT_LT(compare(key(2, "\xE4pfel", 8), apfel), 0);
        EXPECT_EQ(compare(key(2, "\xC4PFEL", 9), apfel), 0);
        // A word of 61 characters fills its bytes, no terminator.
        const TKey longest = key(2, std::string(70, 'w'), 1);
        EXPECT_EQ(longest[63], 'W');
        // Sixty letters leave a zero in byte 63, where the longer word has a 'W', so the shorter
        // word sorts first.
        EXPECT_LT(compare(key(2, std::string(60, 'w'), 1), longest), 0);

        // The prefix search for "AP*": two characters, passed as 2 + 1.
        TKey from = key(2, "ap", 0), to = from;
        state.FillKeyTailLow(from.data(), 3);
        state.FillKeyTailHigh(to.data(), 3);
        // Both bounds are inclusive: "ap" itself must be found, and so must "APZZZ", where the
        // first byte after the two fixed letters is a high one.
        for (const char* w : {"ap", "apfel", "APZZZ", "apex"}) {
            EXPECT_LE(compare(from, key(2, w, 5)), 0) << w;
            EXPECT_GE(compare(to, key(2, w, 5)), 0) << w;
        }
        // "ao" falls short in the second letter, "aq" goes beyond it, and "a" has nothing after
        // its first letter and so sorts before any word that begins with "ap".
        for (const char* w : {"ao", "aq", "a"}) {
            const TKey k = key(2, w, 5);
            EXPECT_TRUE(compare(k, from) < 0 || compare(k, to) > 0) << w;
        }
        // The field number is part of the bound: the same word under field 3 must not turn up in a
        // search of field 2.
        EXPECT_GT(compare(key(3, "ap", 0), to), 0);
        // A whole word keeps its bytes and spans every record id.
        TKey whole = key(2, "birne", 77), wholeLow = whole, wholeHigh = whole;
        state.FillKeyTailLow(wholeLow.data(), 64);
        state.FillKeyTailHigh(wholeHigh.data(), 64);
        // 64 is the offset of the unique id, so the field number and the word remain and the tail
        // consists of the four id bytes alone. The id 77 then lies strictly between the two
        // bounds.
        EXPECT_EQ(std::memcmp(whole.data(), wholeLow.data(), 64), 0);
        EXPECT_LT(compare(wholeLow, whole), 0);
        EXPECT_GT(compare(wholeHigh, whole), 0);

        TKey low, high;
        state.SetKeyLow(low.data());
        state.SetKeyHigh(high.data());
        EXPECT_EQ(low[0], 0);
        EXPECT_EQ(high[2], 0xFF);
        // The word's bytes are filled from the locale's order map, as the character that sorts
        // first need not be byte 0; the has-value byte, the field number and the id take plain 0
        // and 255.
        EXPECT_EQ(low[3], state.GetCharMap()[0]);
        EXPECT_EQ(high[63], state.GetCharMap()[255]);
        EXPECT_EQ(high[67], 0xFF);
        EXPECT_LT(compare(low, apfel), 0);
        EXPECT_GT(compare(high, longest), 0);

        EXPECT_EQ(state.GetKeyByteType(0), ftWord);
        EXPECT_EQ(state.GetKeyByteType(2), ftWord);
        EXPECT_EQ(state.GetKeyByteType(3), ftString);
        EXPECT_EQ(state.GetKeyByteType(63), ftString);
        EXPECT_EQ(state.GetKeyByteType(64), ftInteger);
        EXPECT_EQ(state.GetKeyByteType(67), ftInteger);
        // 68 is the first position after the key, and a position outside the key has type 0.
        EXPECT_EQ(state.GetKeyByteType(68), 0);
    }
}

TEST(IndexKeyBytes, KeyByteTypesFollowTheFieldSpans) {
    const TTestTable table(
        {MakeFieldDescriptor("Count", ftInteger), MakeFieldDescriptor("Title", ftString, 4)});
    const TIndexKeyState state = LoadState(table, {{1, 2}}, kGerman);
    // The integer's has-value byte and four value bytes give five times 6, and the 4-character
    // string gives six times 1. The last four zeros are the unique id, which in an ordinary key
    // belongs to no field.
    const std::vector<uint8_t> expected = {6, 6, 6, 6, 6, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0};
    for (size_t p = 0; p < expected.size(); ++p)
        EXPECT_EQ(state.GetKeyByteType(int(p)), expected[p]) << p;
}

// --- Next and previous keys -------------------------------------------------------------

enum TShape { kIntegerIndex, kStringIndex };

// Key may be longer than Length; the bytes past Length then have to come out unchanged, which
// Expected spells out. Shape selects the single field that the index is built on.
struct TStepCase {
    const char* Name;
    EngineLocale Locale;
    TShape Shape;
    bool Up;
    std::vector<uint8_t> Key;
    uint16_t Length;
    std::vector<uint8_t> Expected;
};

TEST(IndexKeySteps, IncrementAndDecrementCarryAndBorrow) {
    const TTestTable table(
        {MakeFieldDescriptor("Count", ftInteger), MakeFieldDescriptor("Title", ftString, 4)});
    TIndexKeyState german;
    german.SetTable(kGerman);
    const LanguageCharMap& map = german.GetCharMap();
    // The ends of the locale's order, which is where a step has to carry or borrow. Taken from the
    // map, as the characters that sit there depend on the collation.
    const uint8_t lo = map[0], hi = map[255];
    // The German order: small letters before capitals, accents ignored.
    ASSERT_LT(CompareLocaleChars(kGerman, 'b', 'B'), 0);
    // An assertion, since the expected bytes below are built on this order. On a system whose
    // collation differs the test stops here and does not report misleading step failures.
    ASSERT_EQ(CompareLocaleChars(kGerman, 'a', '\xE4'), 0);

    // A step works from the last byte of the prefix towards the first. 1 80 00 00 FF becomes 1 80
    // 00 01 00: the full byte turns to its lowest and the one before goes up. Under German a
    // string byte moves to the next character that sorts differently, so 'b' gives 'B', and 0xE4,
    // which ties with 'a', gives 'A'. When each byte is already at its end nothing changes, so a
    // bound cannot wrap round to the other end of the index.
    const std::vector<TStepCase> cases = {
        {"adds one", kAnsiStandard, kIntegerIndex, true, {1, 0x80, 0, 0, 5}, 5, {1, 0x80, 0, 0, 6}},
        {"carries",
         kAnsiStandard,
         kIntegerIndex,
         true,
         {1, 0x80, 0, 0, 0xFF},
         5,
         {1, 0x80, 0, 1, 0}},
        {"carries far",
         kAnsiStandard,
         kIntegerIndex,
         true,
         {1, 0x80, 0xFF, 0xFF, 0xFF},
         5,
         {1, 0x81, 0, 0, 0}},
        {"carries into the has-value byte",
         kAnsiStandard,
         kIntegerIndex,
         true,
         {1, 0xFF, 0xFF, 0xFF, 0xFF},
         5,
         {2, 0, 0, 0, 0}},
        {"all 255 stays",
         kAnsiStandard,
         kIntegerIndex,
         true,
         {0xFF, 0xFF, 0xFF},
         3,
         {0xFF, 0xFF, 0xFF}},
        {"only the prefix",
         kAnsiStandard,
         kIntegerIndex,
         true,
         {1, 0x80, 0xFF, 0xFF, 0xFF},
         3,
         {1, 0x81, 0, 0xFF, 0xFF}},
        {"subtracts one",
         kAnsiStandard,
         kIntegerIndex,
         false,
         {1, 0x80, 0, 0, 6},
         5,
         {1, 0x80, 0, 0, 5}},
        {"borrows",
         kAnsiStandard,
         kIntegerIndex,
         false,
         {1, 0x80, 0, 1, 0},
         5,
         {1, 0x80, 0, 0, 0xFF}},
        {"borrows from the has-value byte",
         kAnsiStandard,
         kIntegerIndex,
         false,
         {1, 0, 0, 0, 0},
         5,
         {0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"all zero stays",
         kAnsiStandard,
         kIntegerIndex,
         false,
         {0, 0, 0, 0, 0},
         5,
         {0, 0, 0, 0, 0}},
        {"string bytes as bytes",
         kAnsiStandard,
         kStringIndex,
         true,
         {1, 'a', 'b'},
         3,
         {1, 'a', 'c'}},
        {"next character", kGerman, kStringIndex, true, {1, 'a', 'b'}, 3, {1, 'a', 'B'}},
        {"next letter", kGerman, kStringIndex, true, {1, 'a', 'B'}, 3, {1, 'a', 'c'}},
        {"past an accent", kGerman, kStringIndex, true, {1, 'a', 0xE4}, 3, {1, 'a', 'A'}},
        {"carries past the highest character",
         kGerman,
         kStringIndex,
         true,
         {1, 'a', hi},
         3,
         {1, 'A', lo}},
        {"carries into the has-value byte",
         kGerman,
         kStringIndex,
         true,
         {1, hi, hi},
         3,
         {2, lo, lo}},
        {"highest stays", kGerman, kStringIndex, true, {0xFF, hi, hi}, 3, {0xFF, hi, hi}},
        {"previous character", kGerman, kStringIndex, false, {1, 'a', 'B'}, 3, {1, 'a', 'b'}},
        {"previous letter", kGerman, kStringIndex, false, {1, 'a', 'c'}, 3, {1, 'a', 'B'}},
        {"borrows past the lowest character",
         kGerman,
         kStringIndex,
         false,
         {1, 'B', lo},
         3,
         {1, 'b', hi}},
        {"lowest stays", kGerman, kStringIndex, false, {0, lo, lo}, 3, {0, lo, lo}},
        {"integers step as bytes",
         kGerman,
         kIntegerIndex,
         true,
         {1, 0x80, 0, 0, 0xFF},
         5,
         {1, 0x80, 0, 1, 0}},
    };
    for (const TStepCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TIndexKeyState state =
            LoadState(table, {{uint16_t(c.Shape == kIntegerIndex ? 1 : 2)}}, c.Locale);
        TKey key;
        // The filler is neither 0 nor 0xFF, so a step that ran past the prefix would show.
        key.fill(0x5A);
        std::copy(c.Key.begin(), c.Key.end(), key.begin());
        if (c.Up) {
            state.IncrementKey(key.data(), c.Length);
        } else {
            state.DecrementKey(key.data(), c.Length);
        }
        EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.begin() + c.Expected.size()), c.Expected);
        EXPECT_EQ(key[c.Key.size()], 0x5A) << "a byte past the prefix changed";
    }
}

// The stepped prefix is the next (previous) one in index order: nothing lies between.
TEST(IndexKeySteps, SteppedPrefixesAreNeighbours) {
    const TTestTable table({MakeFieldDescriptor("Title", ftString, 4)});
    for (const EngineLocale locale : {kAnsiStandard, kGerman}) {
        SCOPED_TRACE(locale.LanguageId);
        const TIndexKeyState state = LoadState(table, {{1}, {}, false, true}, locale);
        std::vector<TKey> keys;
        // Starts at 1 because a zero would end the string. Each key is 'm' and one other
        // character, so the 255 keys cover the second position completely.
        for (int c = 1; c < 256; ++c) {
            TRecordBuffer r = table.NewRecord(1);
            table.SetString(r, 1, std::string{'m', char(c)});
            keys.push_back(KeyOf(state, r));
        }
        for (const TKey& k : keys) {
            TKey up = k, down = k;
            state.IncrementKey(up.data(), 3);
            state.DecrementKey(down.data(), 3);
            // A carry into the character before changes a letter, which by a collation
            // is no next key; the case tables cover it.
            if (up[1] != k[1] || state.CompareKeys(up.data(), k.data(), 3) == 0) continue;
            // Reached with the first character unchanged and no tie, so the second character alone
            // has moved and the key must now be later.
            ASSERT_GT(state.CompareKeys(up.data(), k.data(), 3), 0);
            for (const TKey& m : keys) {
                // Strictly between on both sides: characters that tie with the start or with the
                // stepped key are allowed, a character sorting between them is not.
                const bool between = state.CompareKeys(m.data(), k.data(), 3) > 0 &&
                                     state.CompareKeys(m.data(), up.data(), 3) < 0;
                ASSERT_FALSE(between);
            }
            // A tie is accepted, since a character at the lowest end may have nothing before it to
            // move to.
            if (state.CompareKeys(down.data(), k.data(), 3) != 0) {
                ASSERT_LT(state.CompareKeys(down.data(), k.data(), 3), 0);
            }
        }
    }
}

// --- Loading ------------------------------------------------------------------------------

TEST(IndexKeyLoad, RecordOrderWithoutAnIndex) {
    const TTestTable table({MakeFieldDescriptor("Count", ftInteger)});
    TIndexKeyState state;
    EXPECT_TRUE(state.IsRecordOrder());
    EXPECT_EQ(state.GetKeySize(), kRecordOrderKeySize);

    state = LoadState(table, {{1}}, kAnsiStandard);
    EXPECT_FALSE(state.IsRecordOrder());
    // A null descriptor is allowed for kNoIndex alone, as it is not read then. The state held an
    // index until now, so this also shows that the previous fields are gone.
    state.LoadIndexState(kNoIndex, nullptr, table.Fields(), table.RecordSize(), false);
    EXPECT_EQ(state.GetIndexNumber(), kNoIndex);
    EXPECT_TRUE(state.IsRecordOrder());
    EXPECT_EQ(state.GetKeySize(), 4);
    EXPECT_EQ(state.GetFieldCount(), 0);
    EXPECT_EQ(state.GetIndexFieldDef(0), nullptr);

    // Index 0 standing for the internal primary.
    std::array<uint8_t, kIdxDescriptorSize> cleared{};
    // The all-zero descriptor names no fields and would be refused as an ordinary index. It passes
    // because record order is decided before the descriptor counts.
    state.LoadIndexState(0, cleared.data(), table.Fields(), table.RecordSize(), true);
    EXPECT_TRUE(state.IsRecordOrder());
    EXPECT_EQ(state.GetKeySize(), 4);

    // The record number stands in for the key and compares as a number.
    const TKey second = KeyOf(state, table.NewRecord(9, 2));
    const TKey later = KeyOf(state, table.NewRecord(9, 256));
    EXPECT_EQ(LoadLE<int32_t>(second.data()), 2);
    // 2 is stored as 02 00 00 00 and 256 as 00 01 00 00. Compared as bytes 256 would come first,
    // so this order needs a numeric comparison.
    EXPECT_LT(state.CompareKeys(second.data(), later.data(), 4), 0);
}

TEST(IndexKeyLoad, TakesPrivateCopiesOfTheFieldsAndFreesThem) {
    const TTestTable table(
        {MakeFieldDescriptor("Count", ftInteger), MakeFieldDescriptor("Title", ftString, 5)});
    TIndexKeyState state;
    state.SetTable(kGerman);
    // The index takes the fields in the opposite order to the table, so a state that mixed up the
    // place in the index with the field number would return the wrong descriptor below.
    TIndexSpec spec{{2, 1}, {1, 0}, false, false, true};
    auto d = MakeDescriptor(table, spec, "ByTitle");
    d[kDescNoKeyCounts] = 1;
    state.LoadIndexState(3, d.data(), table.Fields(), table.RecordSize(), false);
    EXPECT_EQ(state.GetIndexNumber(), 3);
    EXPECT_EQ(state.GetIndexName(), "ByTitle");
    EXPECT_EQ(state.GetKeySize(), 7 + 5 + 4);
    EXPECT_EQ(state.GetFieldCount(), 2);
    EXPECT_EQ(state.GetCompression(), kCompressBoth);
    EXPECT_TRUE(state.IsCaseInsensitive());
    EXPECT_FALSE(state.IsUnique());
    EXPECT_FALSE(state.IsDescending());
    EXPECT_TRUE(state.IsFieldDescending(0));
    EXPECT_FALSE(state.IsFieldDescending(1));
    EXPECT_TRUE(state.HasNoKeyCounts());
    // A collated string part means an index page cannot compare the raw bytes by itself and has to
    // go through the key state.
    EXPECT_EQ(state.KeyOrder(), TKeyOrder::Custom);
    ASSERT_NE(state.GetIndexFieldDef(1), nullptr);
    EXPECT_EQ(*state.GetIndexFieldDef(0), table.Field(2));
    EXPECT_EQ(*state.GetIndexFieldDef(1), table.Field(1));
    // Equal in content but at another address: the state does not refer to the table's own list,
    // whose descriptors may change or go away.
    EXPECT_NE(state.GetIndexFieldDef(0), &table.Field(2));
    EXPECT_EQ(state.GetIndexFieldDef(2), nullptr);

    state.FreeIndexFieldDefs();
    EXPECT_EQ(state.GetIndexFieldDef(0), nullptr);

    // Byte-order tables let the pages compare inline.
    EXPECT_EQ(LoadState(table, {{1}}, kAnsiStandard).KeyOrder(), TKeyOrder::Bytes);
    EXPECT_EQ(LoadState(table, {{1}, {}, true}, kAnsiStandard).KeyOrder(),
              TKeyOrder::BytesReversed);
}

TEST(IndexKeyLoad, DescriptorsThatDoNotFitTheTableAreRefused) {
    const TTestTable table({MakeFieldDescriptor("Count", ftInteger),
                            MakeFieldDescriptor("Body", ftBlob, 0, fstMemo),
                            MakeFieldDescriptor("Title", ftString, 5)});
    // An integer and a 5-character string, non-unique: 5 + 7 + 4 = 16 bytes. Each case below
    // spoils one thing in a copy of it, so a refusal can be traced to that one thing.
    const auto good = MakeDescriptor(table, {{1, 3}});
    struct TCase {
        const char* Name;
        uint8_t Slot;
        // Record size is a member of its own next to the damage, because a field can also fail to
        // fit through a record that is too short while the descriptor is sound.
        std::function<void(std::array<uint8_t, kIdxDescriptorSize>&)> Damage;
        uint16_t RecordSize;
    };
    const uint16_t size = table.RecordSize();
    const std::vector<TCase> cases = {
        {"key size too small", 1, [](auto& d) { StoreLE<uint16_t>(&d[kDescKeySize], 15); }, size},
        {"key size too large", 1, [](auto& d) { StoreLE<uint16_t>(&d[kDescKeySize], 600); }, size},
        {"unique with the id's bytes", 1, [](auto& d) { d[kDescUnique] = 1; }, size},
        {"17 fields", 1, [](auto& d) { d[kDescFieldCount] = 17; }, size},
        {"no fields", 1, [](auto& d) { d[kDescFieldCount] = 0; }, size},
        {"a missing field", 1, [](auto& d) { StoreLE<uint16_t>(&d[kDescFieldNumbers + 2], 9); },
         size},
        {"field number 0", 1, [](auto& d) { StoreLE<uint16_t>(&d[kDescFieldNumbers], 0); }, size},
        {"a BLOB field", 1, [](auto& d) { StoreLE<uint16_t>(&d[kDescFieldNumbers], 2); }, size},
        {"a field past the record", 1, [](auto&) {}, uint16_t(size - 1)},
        {"Sys Deleted of another size", kDeletedIndexSlot, [](auto&) {}, size},
        {"Sys Text of another size", kTextIndexSlot, [](auto&) {}, size},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto d = good;
        c.Damage(d);
        TIndexKeyState state;
        state.SetTable(kAnsiStandard, "Notes");
        EXPECT_EQ(ErrorCodeOf([&] {
                      state.LoadIndexState(c.Slot, d.data(), table.Fields(), c.RecordSize, false);
                  }),
                  OSTRIM_HEADERCORRUPT);
        // The number of the refused index must not stay behind: after the error the state is in
        // record order, as if no index had been chosen.
        EXPECT_TRUE(state.IsRecordOrder());
        EXPECT_EQ(state.GetIndexFieldDef(0), nullptr);
    }
    // Within bounds the good one loads, and an index number past the slots is refused.
    TIndexKeyState state;
    state.LoadIndexState(1, good.data(), table.Fields(), size, false);
    EXPECT_EQ(state.GetKeySize(), 5 + 7 + 4);
    EXPECT_EQ(
        ErrorCodeOf([&] { state.LoadIndexState(40, good.data(), table.Fields(), size, false); }),
        OSTRIM_INVALIDIDXDESC);

    // The longest key there is: 522 bytes.
    std::vector<FieldDescriptor> wide;
    // Each of these takes 254 characters, a terminator and a has-value byte, 256 in all. Two of
    // them and the 9 bytes with their has-value byte make 512 + 10 = 522, exactly kMaxKeySize.
    for (int i = 0; i < 2; ++i) wide.push_back(MakeFieldDescriptor("Text", ftString, 254));
    wide.push_back(MakeFieldDescriptor("Rest", ftBytes, 9));
    const TTestTable widest(wide);
    EXPECT_EQ(KeySizeOf(widest, {{1, 2, 3}, {}, false, true}), kMaxKeySize);
    state.LoadIndexState(1, MakeDescriptor(widest, {{1, 2, 3}, {}, false, true}).data(),
                         widest.Fields(), widest.RecordSize(), false);
    EXPECT_EQ(state.GetKeySize(), kMaxKeySize);
    // The same three fields without uniqueness need four more bytes for the id, 526, and are
    // refused although the size is the correct sum.
    EXPECT_EQ(ErrorCodeOf([&] {
                  state.LoadIndexState(1, MakeDescriptor(widest, {{1, 2, 3}}).data(),
                                       widest.Fields(), widest.RecordSize(), false);
              }),
              OSTRIM_HEADERCORRUPT);
}

// A notes table's data and index files, Title and Count, as a cursor finds them.
struct TNotesFiles {
    // Creates both files in the test folder. The index side receives its own account of the fields
    // by number, with name, type, subtype and key size, which has to agree with the table laid out
    // for the data file.
    explicit TNotesFiles(EngineLocale locale) {
        data.SetFileName(folder.Path() + "/NOTES.DAT");
        data.InitHeader(locale, 1, 0, false, "", "", 0, table.Fields());
        for (const FieldDescriptor& f : table.Fields())
            indexOwner.Fields[f.FieldNumber()] = {std::string(f.Name()), f.DataType(), f.SubType(),
                                                  GetFieldKeySize(f)};
        index.SetFileName(folder.Path() + "/NOTES.IDX");
        index.CreateFile();
    }

    // The order of the members matters: the folder must exist before a path is taken from it, and
    // each owner before the file object that is given it. Destruction runs the other way, so the
    // files go before their owners and the folder.
    testkit::TTestFolder folder;
    const TTestTable table{
        {MakeFieldDescriptor("Title", ftString, 20), MakeFieldDescriptor("Count", ftInteger)}};
    TPlainTableFileOwner dataOwner;
    TDataFile data{dataOwner};
    testkit::TTestIndexOwner indexOwner{folder.Path()};
    TIndexFile index{indexOwner};
};

// The cursor's way in: the descriptor from the table's index file, the fields and the
// record size from its data file.
TEST(IndexKeyLoad, FromTheTablesFiles) {
    TNotesFiles files(kGerman);
    const testkit::TTestFolder& folder = files.folder;
    const TTestTable& table = files.table;
    TDataFile& data = files.data;
    TIndexFile& index = files.index;
    TIndexDefinition byCount;
    byCount.Name = "ByCount";
    byCount.FieldCount = 2;
    byCount.FieldNumbers = {2, 1};
    byCount.FieldDescending = {1, 0};
    // The size is computed without the descending flag, because direction has no influence on it.
    // Count takes 5 bytes, the 20-character Title 22 and the id 4, 31 in all.
    byCount.KeySize = KeySizeOf(table, {{2, 1}});
    index.AddSecondaryIndex(byCount);
    // Makes slot 0 stand for the internal primary, which is what turns the load of index 0 further
    // down into record order.
    index.SetInternalPrimary(true);

    TIndexKeyState state;
    state.SetTable(data.GetLocale(), "NOTES", folder.Path());
    state.LoadIndexState(1, index, data);
    EXPECT_EQ(state.GetIndexName(), "ByCount");
    EXPECT_EQ(state.GetKeySize(), 5 + 22 + 4);
    EXPECT_TRUE(state.IsFieldDescending(0));
    ASSERT_NE(state.GetIndexFieldDef(1), nullptr);
    EXPECT_EQ(state.GetIndexFieldDef(1)->Name(), "Title");

    TRecordBuffer low = table.NewRecord(1), high = table.NewRecord(2);
    table.Set(low, 2, int32_t(1));
    table.Set(high, 2, int32_t(2));
    const TKey lowKey = KeyOf(state, low), highKey = KeyOf(state, high);
    // Count is the descending first field, so the record with 1 comes after the one with 2. The
    // table has a locale, hence the key bytes are not inverted and the comparison does the
    // reversing.
    EXPECT_GT(state.CompareKeys(lowKey.data(), highKey.data(), state.GetKeySize()), 0);

    state.LoadIndexState(0, index, data);
    EXPECT_TRUE(state.IsRecordOrder());
    EXPECT_EQ(state.GetKeySize(), kRecordOrderKeySize);
    // The test added no index for this slot or for the text slot; their descriptors come with the
    // index file and load like the others.
    state.LoadIndexState(kDeletedIndexSlot, index, data);
    EXPECT_EQ(state.GetKeySize(), kDeletedKeySize);
    state.LoadIndexState(kTextIndexSlot, index, data);
    EXPECT_EQ(state.GetKeySize(), kTextKeySize);
}

// An index loaded from the files before comes back as it was only while the files still
// describe it so: a redefined index, a changed field definition and a new locale each give
// the state worked out afresh.
TEST(IndexKeyLoad, AnIndexLoadedAgainFollowsWhatTheFilesSayNow) {
    TNotesFiles files(kAnsiStandard);
    const testkit::TTestFolder& folder = files.folder;
    const TTestTable& table = files.table;
    TDataFile& data = files.data;
    TIndexFile& index = files.index;
    index.SetInternalPrimary(true);
    TIndexDefinition byCount;
    byCount.Name = "ByCount";
    byCount.FieldCount = 1;
    byCount.FieldNumbers = {2};
    byCount.Unique = true;
    byCount.KeySize = KeySizeOf(table, {{2}, {}, false, true});
    index.AddSecondaryIndex(byCount);

    TRecordBuffer record = table.NewRecord(7), lower = table.NewRecord(8);
    table.SetString(record, 1, "Beta");
    table.Set(record, 2, int32_t(5));
    table.SetString(lower, 1, "alpha");
    TIndexKeyState state;
    state.SetTable(data.GetLocale(), "NOTES", folder.Path());
    // Loads the slot twice with a different index between, so the second load has a kept index to
    // return to. The checks after each call therefore see the result of the reuse and not just
    // that of the first load.
    const auto load = [&](uint8_t slot) {
        state.LoadIndexState(slot, index, data);
        // Another slot in between, as an edit's turn over the indexes has it.
        state.LoadIndexState(kDeletedIndexSlot, index, data);
        state.LoadIndexState(slot, index, data);
    };
    load(1);
    const TKey before = KeyOf(state, record);
    load(1);
    EXPECT_EQ(KeyOf(state, record), before);
    EXPECT_EQ(state.GetIndexName(), "ByCount");
    ASSERT_NE(state.GetIndexFieldDef(0), nullptr);
    EXPECT_EQ(state.GetIndexFieldDef(0)->Name(), "Count");

    // Redefined over Title, not unique, under another name.
    TIndexDefinition byTitle = byCount;
    // Name, field, uniqueness and key size change together while the slot stays 1, so a kept index
    // found by its number alone would answer with the old Count key.
    byTitle.Name = "ByTitle";
    byTitle.FieldNumbers = {1};
    byTitle.Unique = false;
    byTitle.KeySize = KeySizeOf(table, {{1}});
    index.SetIndexDescriptor(1, byTitle);
    load(1);
    EXPECT_EQ(state.GetIndexName(), "ByTitle");
    EXPECT_FALSE(state.IsUnique());
    EXPECT_EQ(state.GetKeySize(), byTitle.KeySize);
    EXPECT_EQ(state.GetIndexFieldDef(0)->Name(), "Title");

    // The field renamed in the data file: the index's copy of it follows.
    FieldDescriptor renamed = data.GetFieldDescriptor(1);
    renamed.SetName("Heading");
    // The index descriptor is not touched here. The change can be noticed only by comparing the
    // kept field definitions with those of the data file.
    data.UpdateFieldDescriptor(1, renamed);
    load(1);
    EXPECT_EQ(state.GetIndexFieldDef(0)->Name(), "Heading");

    // Under a locale the titles compare by collation, no longer by their bytes.
    const auto order = [&] {
        const TKey a = KeyOf(state, lower), b = KeyOf(state, record);
        return state.CompareKeys(a.data(), b.data(), state.GetKeySize());
    };
    // As bytes 'a' (0x61) is above 'B' (0x42), so "alpha" follows "Beta"; the ids 8 and 7 are not
    // reached.
    EXPECT_GT(order(), 0);
    // The files still describe the index just as before, but the kept one was worked out for byte
    // order. After the new locale the load must choose the comparison anew, and "alpha" then sorts
    // before "Beta".
    state.SetTable(kGerman, "NOTES", folder.Path());
    load(1);
    EXPECT_LT(order(), 0);
}

}  // namespace
}  // namespace ostrim
