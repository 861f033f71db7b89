/*
 * Checks the key encoding in two ways: against fixed byte strings, and against the order of the
 * values themselves. Small helpers build a field's stored bytes, FieldKey runs them through
 * EncodeKeyField, and Hex makes the result readable. For the order checks, SampleMaker produces
 * random stored values, CompareValues decides their order from the stored bytes, and the sign of a
 * memcmp of the keys must agree for each pair. The last test does the same for whole rows, joining
 * two fields and a unique id into one key.
 */
#include "sortable_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bcd.h"
#include "case_map.h"
#include "engine_error.h"
#include "field_types.h"

namespace ostrim {
namespace {

using Bytes = std::vector<uint8_t>;

// The low n bytes of v, least significant first, as a record stores them: LE(1500, 4) is DC 05 00
// 00, and its integer key is 80 00 05 DC. n must not exceed 8, as a shift by 64 bits is undefined.
Bytes LE(uint64_t v, int n) {
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) b[size_t(i)] = uint8_t(v >> (8 * i));
    return b;
}

// Going through the integer bits gives little-endian bytes on a host of either byte order, which
// is what EncodeKeyField loads.
Bytes DoubleBytes(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return LE(bits, 8);
}

// c counts ten-thousandths, so BcdBytes(2, 15000) is 1.5 and its key ends in 3A 98, which is 15000
// again.
Bytes BcdBytes(uint8_t places, Currency c) {
    TBcd bcd;
    CurrencyToBcd(places, bcd, c);
    Bytes b(34);
    std::memcpy(b.data(), &bcd, 34);
    return b;
}

// The buffer has one byte more than the declared size and starts zeroed, so the result is
// terminated even when s is cut to fit.
Bytes StringBytes(const std::string& s, uint8_t declared) {
    Bytes b(size_t(declared) + 1, 0);
    std::memcpy(b.data(), s.data(), std::min(s.size(), size_t(declared)));
    return b;
}

// The whole key part of a field: has-value byte and value bytes.
Bytes FieldKey(uint8_t type, uint8_t declared, Bytes stored, bool hasValue, bool descending,
               bool caseInsensitive = false, EngineLocale locale = {}) {
    const size_t keySize = FieldKeySize(type, FieldPhysicalSize(type, declared));
    // Only ever grows the buffer, with zeros, so that EncodeKeyField cannot read past the end of a
    // short value.
    stored.resize(std::max(stored.size(), size_t(FieldPhysicalSize(type, declared))));
    Bytes key(1 + keySize, 0xCC);  // not zero, so that every written byte shows
    // Has to come before the call: a descending field inverts this byte along with the value, 1 to
    // FE and 0 to FF.
    key[0] = hasValue ? 1 : 0;
    // stored was passed by value, so the upper-casing of a case-insensitive string stays in this
    // copy and callers can use their bytes again.
    EncodeKeyField(type, declared, stored.data(), key.data(), caseInsensitive, descending, locale);
    return key;
}

std::string Hex(const Bytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

TEST(SortableKey, VectorsByteForByte) {
    struct Case {
        const char* Name;
        uint8_t Type, Declared;
        Bytes Stored;
        bool Descending;
        const char* Key;  // has-value byte 1, then the value part
    } cases[] = {
        {"integer -1", ftInteger, 0, LE(uint32_t(-1), 4), false, "01 7F FF FF FF"},
        {"integer 0", ftInteger, 0, LE(0, 4), false, "01 80 00 00 00"},
        {"integer 1", ftInteger, 0, LE(1, 4), false, "01 80 00 00 01"},
        {"integer min", ftInteger, 0, LE(0x80000000u, 4), false, "01 00 00 00 00"},
        {"integer max", ftInteger, 0, LE(0x7FFFFFFFu, 4), false, "01 FF FF FF FF"},
        {"date day 1", ftDate, 0, LE(1, 4), false, "01 80 00 00 01"},
        {"time 00:00:01.500", ftTime, 0, LE(1500, 4), false, "01 80 00 05 DC"},
        {"smallint -32768", ftSmallInt, 0, LE(0x8000, 2), false, "01 00 00"},
        {"smallint -1", ftSmallInt, 0, LE(0xFFFF, 2), false, "01 7F FF"},
        {"smallint 32767", ftSmallInt, 0, LE(0x7FFF, 2), false, "01 FF FF"},
        {"word 1", ftWord, 0, LE(1, 2), false, "01 00 01"},
        {"word 65535", ftWord, 0, LE(65535, 2), false, "01 FF FF"},
        {"boolean true", ftBoolean, 0, LE(1, 2), false, "01 00 01"},
        {"float 1.0", ftFloat, 0, DoubleBytes(1.0), false, "01 BF F0 00 00 00 00 00 00"},
        {"float -1.0", ftFloat, 0, DoubleBytes(-1.0), false, "01 40 0F FF FF FF FF FF FF"},
        {"float 0.0", ftFloat, 0, DoubleBytes(0.0), false, "01 80 00 00 00 00 00 00 00"},
        {"float -0.0", ftFloat, 0, DoubleBytes(-0.0), false, "01 80 00 00 00 00 00 00 00"},
        {"timestamp 1899-12-30 00:00:00.001", ftTimeStamp, 0, DoubleBytes(693594.0 * 86400000 + 1),
         false, "01 C2 CB 40 5D 84 2C 00 80"},
        {"largeint -1", ftLargeInt, 0, LE(~0ull, 8), false, "01 7F FF FF FF FF FF FF FF"},
        {"largeint 1", ftLargeInt, 0, LE(1, 8), false, "01 80 00 00 00 00 00 00 01"},
        {"BCD 1.5", ftBCD, 0, BcdBytes(2, 15000), false, "01 80 00 00 00 00 00 3A 98"},
        {"BCD -0.0001", ftBCD, 0, BcdBytes(4, -1), false, "01 7F FF FF FF FF FF FF FF"},
        {"BCD precision 0", ftBCD, 0, Bytes(34, 0), false, "01 80 00 00 00 00 00 00 00"},
        {"string(5) AB", ftString, 5, StringBytes("AB", 5), false, "01 41 42 00 00 00 00"},
        {"string(5) AB descending", ftString, 5, StringBytes("AB", 5), true,
         "FE BE BD FF FF FF 00"},
        {"string(5) ABCDE descending", ftString, 5, StringBytes("ABCDE", 5), true,
         "FE BE BD BC BB BA 00"},
        {"integer 1 descending", ftInteger, 0, LE(1, 4), true, "FE 7F FF FF FE"},
        {"word 1 descending", ftWord, 0, LE(1, 2), true, "FE FF FE"},
        {"bytes(3) copied", ftBytes, 3, Bytes{0x00, 0xFF, 0x10}, false, "01 00 FF 10"},
        {"BLOB copied", ftBlob, 0, LE(0x0000000700000005ull, 8), false,
         "01 05 00 00 00 07 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Hex(FieldKey(c.Type, c.Declared, c.Stored, true, c.Descending)), c.Key);
    }
}

TEST(SortableKey, NullFieldsAndIndexKeySizes) {
    // A null field keeps the zero bytes the record holds; descending, it sorts last.
    EXPECT_EQ(Hex(FieldKey(ftInteger, 0, LE(0, 4), false, false)), "00 80 00 00 00");
    // The ascending key 00 80 00 00 00 inverted. FF in front is above the FE of a field with a
    // value, which puts the null last.
    EXPECT_EQ(Hex(FieldKey(ftInteger, 0, LE(0, 4), false, true)), "FF 7F FF FF FF");
    // Four bytes are inverted, the has-value byte and three characters; the terminator keeps its
    // 00.
    EXPECT_EQ(Hex(FieldKey(ftString, 3, Bytes(4, 0), false, true)), "FF FF FF FF 00");

    // One integer field: 1 + 4 bytes, and the unique-id tail of a non-unique index.
    uint8_t key[9] = {};
    key[0] = 1;
    Bytes v = LE(42, 4);
    EncodeKeyField(ftInteger, 0, v.data(), key, false, false, {});
    // The id follows directly after the field's 5 bytes and has no has-value byte of its own.
    EncodeIntegerKey(7, key + 5);
    EXPECT_EQ(Hex(Bytes(key, key + 9)), "01 80 00 00 2A 80 00 00 07");
    EXPECT_EQ(1 + FieldKeySize(ftInteger, FieldPhysicalSize(ftInteger, 0)), 5);
}

// Descending is requested here, yet the bytes come out as for ascending: in a byte-order table the
// integer 1 would give FE 7F FF FF FE instead.
TEST(SortableKey, OtherLocalesKeepAscendingBytes) {
    const EngineLocale german{1031, 0};
    EXPECT_EQ(Hex(FieldKey(ftInteger, 0, LE(1, 4), true, true, false, german)), "01 80 00 00 01");
    EXPECT_EQ(Hex(FieldKey(ftString, 2, StringBytes("AB", 2), true, true, false, german)),
              "01 41 42 00");
}

TEST(SortableKey, UnterminatedStringStopsAtDeclaredSize) {
    Bytes stored = {'A', 'B', 'C', 'D'};  // no terminator inside size 3 + 1
    // The scan stops after three characters, so the D is not copied and its place in the key takes
    // the terminator.
    EXPECT_EQ(Hex(FieldKey(ftString, 3, stored, true, false)), "01 41 42 43 00");
}

TEST(SortableKey, CaseInsensitiveStringsKeyInUpperCase) {
    // Language 0 maps like locale 1033, windows-1252: a-umlaut E4 to C4, y-diaeresis FF to
    // 9F; the sharp s DF has no one-byte capital and stays.
    Bytes stored = StringBytes("ab\xE4\xFF\xDF", 6);
    EXPECT_EQ(Hex(FieldKey(ftString, 6, stored, true, false, true)), "01 41 42 C4 9F DF 00 00");
    // C4 becomes 3B, 9F becomes 60 and DF becomes 20. The unused sixth character turns from 00 to
    // FF, while the terminator after it stays 00.
    EXPECT_EQ(Hex(FieldKey(ftString, 6, stored, true, true, true)), "FE BE BD 3B 60 20 FF 00");
    // Spellings that differ only in case must give identical keys, or a case-insensitive index
    // would treat them as different values.
    EXPECT_EQ(FieldKey(ftString, 6, StringBytes("Ab\xC4", 6), true, false, true),
              FieldKey(ftString, 6, StringBytes("aB\xE4", 6), true, false, true));

    // The value buffer itself is upper-cased, as callers are told.
    Bytes value = StringBytes("xy", 3);
    // One has-value byte, three characters and the terminator.
    uint8_t key[5] = {1};
    EncodeKeyField(ftString, 3, value.data(), key, true, false, {});
    EXPECT_EQ(value[0], 'X');

    // Case-sensitive keys keep the bytes.
    EXPECT_EQ(Hex(FieldKey(ftString, 2, StringBytes("ab", 2), true, false)), "01 61 62 00");
}

// With the sign bit set, a positive quiet NaN starts FF F8, above the FF F0 of +INF. Inverted, a
// negative one starts 00 07, below the 00 0F of -INF.
TEST(SortableKey, NaNHasOneFixedPlace) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Bytes pInf = FieldKey(ftFloat, 0, DoubleBytes(inf), true, false);
    const Bytes nInf = FieldKey(ftFloat, 0, DoubleBytes(-inf), true, false);
    EXPECT_GT(FieldKey(ftFloat, 0, DoubleBytes(nan), true, false), pInf);
    EXPECT_LT(FieldKey(ftFloat, 0, DoubleBytes(-nan), true, false), nInf);
}

TEST(SortableKey, BcdOutsideCurrencyRangeIsAnError) {
    // 10^15 does not fit a currency; a silently wrapped key would misplace the record.
    TBcd bcd;
    // Sixteen digits, no decimal places and a leading 1 put the amount past the limit: 64 signed
    // bits of ten-thousandths reach only about 9.22 * 10^14.
    bcd.Precision = 16;
    bcd.SignSpecialPlaces = 0;
    bcd.Fraction[0] = 0x10;
    Bytes stored(34);
    std::memcpy(stored.data(), &bcd, 34);
    // Caught by hand so that the error code can be checked as well as the exception's type.
    try {
        FieldKey(ftBCD, 0, stored, true, false);
        FAIL() << "no error";
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_FLDLIMIT);
    }
}

TEST(SortableKey, NegateHandle) {
    EXPECT_EQ(NegateHandle(5), -5);
    EXPECT_EQ(NegateHandle(-5), 5);
    // The minimum has no positive counterpart. The unsigned subtraction wraps 0x80000000 back to
    // itself, where a plain signed negation would overflow.
    EXPECT_EQ(NegateHandle(std::numeric_limits<int32_t>::min()),
              std::numeric_limits<int32_t>::min());
}

// --- the order property ----------------------------------------------------------------

struct Sample {
    // False means null; CompareValues then decides without reading Stored.
    bool HasValue;
    Bytes Stored;
};

// memcmp and strcmp promise only the sign of their result, so it is reduced to -1, 0 or 1 before
// being compared for equality.
int Sign(int v) {
    return (v > 0) - (v < 0);
}

// Two comparisons instead of a subtraction, which would overflow for pairs such as the smallest
// and largest int32_t.
template <class T>
int Cmp(T a, T b) {
    return (a > b) - (a < b);
}

// The inverse of LE. Each byte is widened before the shift because a plain int could not be
// shifted by 32 bits or more.
uint64_t LoadLE(const Bytes& b, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(b[i]) << (8 * i);
    return v;
}

double LoadDouble(const Bytes& b) {
    const uint64_t bits = LoadLE(b, 8);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// The exact amount of a BCD as digits and places, decoded without the engine's code.
int CompareBcd(const Bytes& a, const Bytes& b) {
    // Reads the digit count from byte 0, the decimal places from the low six bits of byte 1 and
    // the sign from its top bit. Digits start at byte 2, two to a byte with the high half first.
    auto decode = [](const Bytes& v, __int128& mantissa, int& places) {
        mantissa = 0;
        places = v[1] & 0x3F;
        for (int i = 0; i < v[0]; ++i) {
            const uint8_t byte = v[2 + size_t(i) / 2];
            mantissa = mantissa * 10 + ((i & 1) ? (byte & 15) : (byte >> 4));
        }
        if (v[1] & 0x80) mantissa = -mantissa;
    };
    __int128 ma, mb;
    int pa, pb;
    decode(a, ma, pa);
    decode(b, mb, pb);
    // Brings both amounts to the same number of places, so 15 with one place and 150 with two
    // compare equal. The scaled numbers can outgrow 64 bits, hence the 128-bit mantissas.
    for (; pa < pb; ++pa) ma *= 10;
    for (; pb < pa; ++pb) mb *= 10;
    return Cmp(ma, mb);
}

// The expected ascending order as -1, 0 or 1, worked out from the stored bytes without the key
// encoders. The caller negates it for descending keys.
int CompareValues(uint8_t type, const Sample& a, const Sample& b, bool caseInsensitive) {
    // A null is below every value and equal to another null, which matches has-value bytes 0 and
    // 1.
    if (!a.HasValue || !b.HasValue) return Cmp(int(a.HasValue), int(b.HasValue));
    if (type == ftString && caseInsensitive) {
        const CaseTable& upper = UpperCaseTable(kAnsiStandard);
        // Compares the mapped characters as unsigned bytes up to the first difference or the end
        // of both strings. It relies on the zero that StringBytes leaves after the text.
        for (size_t i = 0;; ++i) {
            const uint8_t x = upper[a.Stored[i]], y = upper[b.Stored[i]];
            if (x != y || x == 0) return Cmp(x, y);
        }
    }
    switch (type) {
        case ftString:
            // strcmp compares characters as unsigned, so E4 is above 'z' here just as it is in a
            // memcmp of the keys.
            return Sign(std::strcmp(reinterpret_cast<const char*>(a.Stored.data()),
                                    reinterpret_cast<const char*>(b.Stored.data())));
        case ftDate:
        case ftInteger:
        case ftTime:
            return Cmp(int32_t(LoadLE(a.Stored, 4)), int32_t(LoadLE(b.Stored, 4)));
        case ftSmallInt:
            return Cmp(int16_t(LoadLE(a.Stored, 2)), int16_t(LoadLE(b.Stored, 2)));
        case ftBoolean:
        case ftWord:
            return Cmp(uint16_t(LoadLE(a.Stored, 2)), uint16_t(LoadLE(b.Stored, 2)));
        case ftFloat:
        case ftTimeStamp:
            // 0.0 and -0.0 compare equal here, so the test also demands identical keys for them.
            return Cmp(LoadDouble(a.Stored), LoadDouble(b.Stored));
        case ftBCD:
            return CompareBcd(a.Stored, b.Stored);
        case ftLargeInt:
            return Cmp(int64_t(LoadLE(a.Stored, 8)), int64_t(LoadLE(b.Stored, 8)));
        default:
            return Sign(std::memcmp(a.Stored.data(), b.Stored.data(), a.Stored.size()));
    }
}

// Random stored values for one field type at a time, weighted towards nulls, extremes and near
// neighbours, where an encoding is most likely to go wrong. All draws come from one generator, so
// the samples depend on the seed and on the order of the calls.
class SampleMaker {
  public:
    explicit SampleMaker(uint32_t seed) : rng_(seed) {}

    Sample Make(uint8_t type, uint8_t declared) {
        const size_t size = FieldPhysicalSize(type, declared);
        // One sample in eight is null. Its bytes are zeroed because the encoder writes the value
        // part for nulls too, and two nulls must give equal keys.
        if (Pick(8) == 0) return {false, Bytes(size, 0)};
        switch (type) {
            case ftString: {
                std::string s(Pick(size_t(declared) + 1), ' ');
                // A small alphabet makes equal prefixes common; high bytes must sort high.
                static const char kChars[] = "\x01 AZaz\x7F\x80\xE4\xFF";
                // The size less 1 leaves out the literal's own terminator, so no character is 0
                // and the string does not end early for strcmp.
                for (char& c : s) c = kChars[Pick(sizeof kChars - 1)];
                return {true, StringBytes(s, declared)};
            }
            case ftDate:
            case ftInteger:
            case ftTime:
                return {true, LE(uint32_t(Int(32)), 4)};
            case ftSmallInt:
                return {true, LE(uint16_t(Int(16)), 2)};
            case ftBoolean:
                return {true, LE(Pick(2), 2)};
            case ftWord:
                // The signed edges wrap into the word range: -1 becomes 65535 and -32768 becomes
                // 32768.
                return {true, LE(uint16_t(Int(16)), 2)};
            case ftLargeInt:
                return {true, LE(uint64_t(Int(64)), 8)};
            case ftFloat:
                return {true, DoubleBytes(Float())};
            case ftTimeStamp:
                // Whole numbers below kMaxStamp, about 3.2 * 10^14, are exact in a double, so
                // different stamps stay different.
                return {true, DoubleBytes(double(Pick(kMaxStamp)))};
            case ftBCD:
                // Halving keeps the amount well away from the currency limits whatever number of
                // places is drawn, so encoding has no reason to raise the range error.
                return {true, BcdBytes(uint8_t(Pick(9)), Int(64) / 2)};
            default: {
                Bytes b(size);
                // Extra zeros make sure that these bytes are compared in full and not as text
                // ending at the first 0.
                for (auto& x : b) x = uint8_t(Pick(3) == 0 ? 0 : Pick(256));
                return {true, b};
            }
        }
    }

  private:
    static constexpr uint64_t kMaxStamp = 3652060ull * 86400000ull;

    // Uniform over 0 to n - 1. n must be at least 1, since 0 - 1 would wrap to the largest
    // uint64_t.
    uint64_t Pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

    // Extremes, small values around zero, or any value of the width.
    int64_t Int(int bits) {
        // 64 bits is a separate case because 1 << 63 does not fit the signed type. For 16 bits
        // this gives 32767, and min below becomes -32768.
        const int64_t max =
            bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t(1) << (bits - 1)) - 1;
        const int64_t min = -max - 1;
        switch (Pick(4)) {
            case 0: {
                const int64_t edges[] = {min, min + 1, -1, 0, 1, max - 1, max};
                return edges[Pick(7)];
            }
            case 1:
                return int64_t(Pick(7)) - 3;
            default:
                // Unsigned arithmetic, because max - min overflows int64_t at 64 bits. Pick stops
                // one short of its argument, so this branch ends at max - 1; max itself comes from
                // the edges.
                return int64_t(uint64_t(min) + Pick(uint64_t(max) - uint64_t(min)));
        }
    }

    double Float() {
        constexpr double inf = std::numeric_limits<double>::infinity();
        const double edges[] = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                inf,
                                -inf,
                                std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::denorm_min()};
        // A third of the draws are edges, because random bit patterns would hardly ever hit zero,
        // an infinity or the smallest denormal.
        if (Pick(3) == 0) return edges[Pick(std::size(edges))];
        for (;;) {  // any bit pattern but NaN, which has no order to compare with
            uint64_t bits = std::uniform_int_distribution<uint64_t>()(rng_);
            double d;
            std::memcpy(&d, &bits, 8);
            if (!std::isnan(d)) return d;
        }
    }

    std::mt19937_64 rng_;
};

TEST(SortableKey, ByteOrderOfKeysIsTheOrderOfValues) {
    // Types with no case of their own in EncodeKeyField, such as ftBytes, are listed too: they
    // check that copied bytes sort as memcmp orders the stored ones.
    struct TypeCase {
        uint8_t Type, Declared;
        bool CaseInsensitive = false;
    } types[] = {
        {ftString, 6},    {ftString, 1},     {ftString, 6, true}, {ftDate, 0},
        {ftBlob, 0},      {ftBoolean, 0},    {ftSmallInt, 0},     {ftInteger, 0},
        {ftFloat, 0},     {ftBCD, 0},        {ftBytes, 5},        {ftTime, 0},
        {ftTimeStamp, 0}, {ftWord, 0},       {ftReserved13, 0},   {ftReserved14, 0},
        {ftVarBytes, 4},  {ftReserved16, 3}, {ftReserved17, 2},   {ftLargeInt, 0},
        {ftNone, 3},      {19, 2},
    };
    // A fixed seed, so that a failure can be repeated.
    SampleMaker maker(20261215);
    for (const auto& t : types) {
        for (bool descending : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "type " << int(t.Type) << " descending " << descending);
            std::vector<Sample> samples;
            for (int i = 0; i < 300; ++i) samples.push_back(maker.Make(t.Type, t.Declared));
            std::vector<Bytes> keys;
            for (const auto& s : samples)
                keys.push_back(FieldKey(t.Type, t.Declared, s.Stored, s.HasValue, descending,
                                        t.CaseInsensitive));
            int failures = 0;
            // Compares every sample with every other in both directions, 90000 pairs per type and
            // direction, and stops after five failures to keep the output readable.
            for (size_t i = 0; i < samples.size() && failures < 5; ++i) {
                for (size_t j = 0; j < samples.size() && failures < 5; ++j) {
                    // The negation covers nulls as well: first in ascending order, last in
                    // descending.
                    const int expected =
                        CompareValues(t.Type, samples[i], samples[j], t.CaseInsensitive) *
                        (descending ? -1 : 1);
                    // All keys of one type and declared size have the same length, so the first
                    // key's size serves for both.
                    const int actual =
                        Sign(std::memcmp(keys[i].data(), keys[j].data(), keys[i].size()));
                    if (expected != actual) {
                        ++failures;
                        ADD_FAILURE() << Hex(samples[i].Stored) << " vs " << Hex(samples[j].Stored)
                                      << ": keys " << Hex(keys[i]) << " / " << Hex(keys[j]);
                    }
                }
            }
        }
    }
}

TEST(SortableKey, CompositeKeysOrderFieldByFieldThenByUniqueId) {
    // (integer ascending, string(3) descending) with the unique-id tail, against the
    // order of the tuples.
    struct Row {
        int32_t Number;
        std::string Text;
        int32_t UniqueId;
    };
    std::mt19937 rng(7);
    std::vector<Row> rows;
    // Numbers run from -2 to 2 and texts are up to three equal letters from a to c, which allows
    // only 50 combinations. Among 200 rows some must therefore tie on both fields and be ordered
    // by the id, which is unique.
    for (int i = 0; i < 200; ++i)
        rows.push_back(
            {int32_t(rng() % 5) - 2, std::string(rng() % 4, char('a' + rng() % 3)), int32_t(i)});
    auto keyOf = [](const Row& r) {
        // The integer field is at 0, the string field at 5 and the unique id at 10, 14 bytes in
        // all.
        Bytes key(1 + 4 + 1 + 4 + 4, 0);
        key[0] = 1;
        Bytes n = LE(uint32_t(r.Number), 4);
        EncodeKeyField(ftInteger, 0, n.data(), key.data(), false, false, {});
        key[5] = 1;
        Bytes s = StringBytes(r.Text, 3);
        // Only this field's bytes are inverted, so one ascending comparison of the whole key
        // handles the mixed directions. "aa" becomes 9E 9E FF and "a" becomes 9E FF FF, which puts
        // the longer text first.
        EncodeKeyField(ftString, 3, s.data(), key.data() + 5, false, true, {});
        EncodeIntegerKey(r.UniqueId, key.data() + 10);
        return key;
    };
    std::vector<Row> byKey = rows;
    // Vectors of uint8_t compare byte by byte as unsigned numbers, the same order as memcmp on
    // keys of equal length.
    std::sort(byKey.begin(), byKey.end(),
              [&](const Row& a, const Row& b) { return keyOf(a) < keyOf(b); });
    std::vector<Row> byValue = rows;
    std::sort(byValue.begin(), byValue.end(), [](const Row& a, const Row& b) {
        if (a.Number != b.Number) return a.Number < b.Number;
        if (a.Text != b.Text) return a.Text > b.Text;
        return a.UniqueId < b.UniqueId;
    });
    // Unique ids leave no ties, so each sort has exactly one correct result and comparing the ids
    // compares the whole order.
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(byKey[i].UniqueId, byValue[i].UniqueId);
}

}  // namespace
}  // namespace ostrim
