// Packed forms of index page entries. Leaves may drop the prefix an entry shares with the
// entry before it (D) and the zero bytes at the end of its key (T); node entries are never
// compressed. These routines run on every page load and save and on every leaf edit, so
// they work on the raw bytes in place and never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "little_endian.h"
#include "numeric_utils.h"

namespace ostrim {

// Leaf compression modes of an index descriptor.
inline constexpr uint8_t kCompressNone = 0;
inline constexpr uint8_t kCompressDuplicates = 1;
inline constexpr uint8_t kCompressTrailing = 2;
inline constexpr uint8_t kCompressBoth = 3;

// D and T are one byte each in the packed form.
inline constexpr uint32_t kMaxCompressCount = kMaxKeyCompressCount;
// Length of the unique-id suffix that ends every key of an index that is not unique.
inline constexpr uint32_t kKeySuffixSize = 4;

// Copies the few bytes of an entry, or of a part of one, without a call into the library:
// sixteen at a time, the last sixteen overlapping the ones before. The ranges do not
// overlap. A leaf of a word index repeats each word for many records, so most prefixes
// taken from the entry before are nearly the whole key: a string instruction's start-up
// would cost more than these moves.
inline void CopyEntryBytes(uint8_t* dst, const uint8_t* src, size_t n) noexcept {
    if (n >= 16) {
        if (n > 128) {
            std::memcpy(dst, src, n);
            return;
        }
        size_t i = 0;
        for (; i + 16 <= n; i += 16) std::memcpy(dst + i, src + i, 16);
        if (i < n) std::memcpy(dst + n - 16, src + n - 16, 16);
        return;
    }
    if (n >= 8) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + n - 8, src + n - 8, 8);
        return;
    }
    if (n >= 4) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + n - 4, src + n - 4, 4);
        return;
    }
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}

inline void ZeroEntryBytes(uint8_t* dst, size_t n) noexcept {
    static constexpr uint8_t kZeros[16] = {};
    if (n >= 16) {
        if (n > 128) {
            std::memset(dst, 0, n);
            return;
        }
        size_t i = 0;
        for (; i + 16 <= n; i += 16) std::memcpy(dst + i, kZeros, 16);
        if (i < n) std::memcpy(dst + n - 16, kZeros, 16);
        return;
    }
    if (n >= 8) {
        std::memcpy(dst, kZeros, 8);
        std::memcpy(dst + n - 8, kZeros, 8);
        return;
    }
    if (n >= 4) {
        std::memcpy(dst, kZeros, 4);
        std::memcpy(dst + n - 4, kZeros, 4);
        return;
    }
    for (size_t i = 0; i < n; ++i) dst[i] = 0;
}

// The key shape that decides how an entry packs.
struct TLeafKeyShape {
    uint32_t KeySize = 0;
    bool Unique = true;
    uint8_t Compression = kCompressNone;
};

// D and T of one leaf entry whose key shares `shared` bytes (at most kMaxCompressCount)
// with the key of the entry before it, as far as the compression takes shared bytes.
inline void LeafCompressionForShared(const TLeafKeyShape& shape, uint32_t shared,
                                     const uint8_t* key, uint8_t& d, uint8_t& t) noexcept {
    const uint32_t k = shape.KeySize;
    uint32_t zeros = 0;
    // The zeros are counted back from a key's last byte, or from the last byte before the
    // unique-id suffix; an empty key has neither.
    switch (k != 0 ? shape.Compression : kCompressNone) {
        case kCompressDuplicates:
            break;
        case kCompressTrailing:
            shared = 0;
            if (shape.Unique) {
                zeros = static_cast<uint32_t>(CountTrailingZeroBytes(key + k - 1, k));
            } else if (k > kKeySuffixSize) {
                zeros = static_cast<uint32_t>(
                    CountTrailingZeroBytes(key + k - kKeySuffixSize - 1, k - kKeySuffixSize));
            }
            break;
        case kCompressBoth:
            if (shape.Unique) {
                zeros = static_cast<uint32_t>(CountTrailingZeroBytes(key + k - 1, k - shared));
            } else if (k - shared > kKeySuffixSize) {
                zeros = static_cast<uint32_t>(CountTrailingZeroBytes(key + k - kKeySuffixSize - 1,
                                                                     k - shared - kKeySuffixSize));
            }
            break;
        default:
            shared = 0;
            break;
    }
    d = static_cast<uint8_t>(shared);
    t = static_cast<uint8_t>(zeros);
}

// D and T of one leaf entry; `prior` is the key of the entry before it on the page, null
// for the first entry.
inline void ComputeLeafCompression(const TLeafKeyShape& shape, const uint8_t* prior,
                                   const uint8_t* key, uint8_t& d, uint8_t& t) noexcept {
    const uint32_t k = shape.KeySize;
    const bool shares = k != 0 && prior != nullptr &&
                        (shape.Compression == kCompressDuplicates ||
                         shape.Compression == kCompressBoth);
    LeafCompressionForShared(
        shape, shares ? static_cast<uint32_t>(CommonPrefixLength(prior, key, k)) : 0, key, d, t);
}

// Bytes one leaf entry takes packed.
inline uint32_t PackedLeafEntrySize(const TLeafKeyShape& shape, uint32_t d, uint32_t t) noexcept {
    switch (shape.Compression) {
        case kCompressDuplicates:
            return shape.KeySize - d + 5;
        case kCompressTrailing:
            return shape.KeySize - t + 5;
        case kCompressBoth:
            return shape.KeySize - d - t + 6;
        default:
            return shape.KeySize + 4;
    }
}

// Writes one packed leaf entry at `out` and returns the bytes written. The caller has
// checked that they fit. kMode is the shape's compression, fixed where the call is compiled,
// as for the unpacking below: a page save packs hundreds of entries of one mode in a row.
template <uint8_t kMode>
inline uint32_t PackLeafEntryAs(const TLeafKeyShape& shape, const uint8_t* key, uint32_t pointer,
                                uint8_t d, uint8_t t, uint8_t* out) noexcept {
    constexpr bool kShares = kMode == kCompressDuplicates || kMode == kCompressBoth;
    constexpr bool kTrims = kMode == kCompressTrailing || kMode == kCompressBoth;
    const uint32_t k = shape.KeySize;
    uint8_t* p = out;
    uint32_t from = 0;
    uint32_t zeros = 0;
    if constexpr (kShares) {
        *p++ = d;
        from = d;
    }
    if constexpr (kTrims) {
        *p++ = t;
        zeros = t;
    }
    if (kTrims && zeros != 0 && !shape.Unique) {
        // The zeros lie before the unique-id suffix, which is kept whole.
        const uint32_t body = k - kKeySuffixSize - zeros - from;
        CopyEntryBytes(p, key + from, body);
        p += body;
        std::memcpy(p, key + k - kKeySuffixSize, kKeySuffixSize);
        p += kKeySuffixSize;
    } else {
        const uint32_t body = k - zeros - from;
        CopyEntryBytes(p, key + from, body);
        p += body;
    }
    StoreLE(p, pointer);
    return static_cast<uint32_t>(p + 4 - out);
}

// The same for the shape's own mode.
inline uint32_t PackLeafEntry(const TLeafKeyShape& shape, const uint8_t* key, uint32_t pointer,
                              uint8_t d, uint8_t t, uint8_t* out) noexcept {
    switch (shape.Compression) {
        case kCompressDuplicates:
            return PackLeafEntryAs<kCompressDuplicates>(shape, key, pointer, d, t, out);
        case kCompressTrailing:
            return PackLeafEntryAs<kCompressTrailing>(shape, key, pointer, d, t, out);
        case kCompressBoth:
            return PackLeafEntryAs<kCompressBoth>(shape, key, pointer, d, t, out);
        default:
            return PackLeafEntryAs<kCompressNone>(shape, key, pointer, d, t, out);
    }
}

// The form of one packed leaf entry at `in`, as far as its first bytes tell it: the bytes
// taken from the entry before (D), the zeros left out (T), the key bytes stored and the
// bytes of the whole entry; false when the entry is damaged (D or T cannot be right, or it
// runs past `end`). `first`: the entry is the page's first, which takes nothing from one
// before it.
struct TPackedLeafEntryForm {
    uint32_t Shared = 0;
    uint32_t Zeros = 0;
    uint32_t Stored = 0;
    uint32_t Bytes = 0;
};

template <uint8_t kMode>
inline bool ReadPackedLeafEntryForm(const TLeafKeyShape& shape, const uint8_t* in,
                                    const uint8_t* end, bool first,
                                    TPackedLeafEntryForm& form) noexcept {
    constexpr bool kShares = kMode == kCompressDuplicates || kMode == kCompressBoth;
    constexpr bool kTrims = kMode == kCompressTrailing || kMode == kCompressBoth;
    constexpr uint32_t kHeader = uint32_t(kShares) + uint32_t(kTrims);
    const uint32_t k = shape.KeySize;
    const size_t available = static_cast<size_t>(end - in);
    if (available < kHeader) return false;
    uint32_t from = 0;
    uint32_t zeros = 0;
    if constexpr (kShares) from = in[0];
    if constexpr (kTrims) zeros = in[kHeader - 1];
    if (from > kMaxCompressCount || zeros > kMaxCompressCount) return false;
    if (from != 0 && first) return false;
    const bool split = kTrims && zeros != 0 && !shape.Unique;
    if (from + zeros + (split ? kKeySuffixSize : 0) > k) return false;
    const uint32_t stored = k - from - zeros;
    if (available - kHeader < static_cast<size_t>(stored) + 4) return false;
    form = {from, zeros, stored, kHeader + stored + 4};
    return true;
}

// Reads one packed leaf entry from [in, end): restores the key into `key` (the shared
// prefix from `prior`, the key of the entry before it, null for the first entry; `prior`
// may be `key` itself, holding the entry before, which is then written over) and
// returns the bytes read, or 0 when the entry is damaged (see ReadPackedLeafEntryForm).
// kMode is the shape's compression, fixed where the call is
// compiled: a page load unpacks hundreds of entries of one mode in a row, and each would
// otherwise ask again which mode it has.
template <uint8_t kMode>
inline uint32_t UnpackLeafEntryAs(const TLeafKeyShape& shape, const uint8_t* in, const uint8_t* end,
                                  const uint8_t* prior, uint8_t* key, uint32_t& pointer, uint8_t& d,
                                  uint8_t& t) noexcept {
    constexpr bool kShares = kMode == kCompressDuplicates || kMode == kCompressBoth;
    constexpr bool kTrims = kMode == kCompressTrailing || kMode == kCompressBoth;
    constexpr uint32_t kHeader = uint32_t(kShares) + uint32_t(kTrims);
    const uint32_t k = shape.KeySize;
    TPackedLeafEntryForm form;
    if (!ReadPackedLeafEntryForm<kMode>(shape, in, end, prior == nullptr, form)) return 0;
    const uint32_t from = form.Shared;
    const uint32_t zeros = form.Zeros;
    const uint32_t stored = form.Stored;
    const bool split = kTrims && zeros != 0 && !shape.Unique;
    const uint8_t* p = in + kHeader;
    if constexpr (kShares) {
        // A short key is taken whole from the entry before, in moves of a size fixed for
        // the page, and the stored bytes written over its end: a leaf of consecutive
        // numbers shares all of a key but its last byte or two, whose copies by the byte
        // would cost more.
        if (from != 0 && key != prior) CopyEntryBytes(key, prior, k <= 16 ? k : from);
    }
    if (split) {
        const uint32_t body = stored - kKeySuffixSize;
        CopyEntryBytes(key + from, p, body);
        ZeroEntryBytes(key + from + body, zeros);
        std::memcpy(key + k - kKeySuffixSize, p + body, kKeySuffixSize);
    } else {
        CopyEntryBytes(key + from, p, stored);
        if constexpr (kTrims) ZeroEntryBytes(key + from + stored, zeros);
    }
    p += stored;
    pointer = LoadLE<uint32_t>(p);
    d = static_cast<uint8_t>(from);
    t = static_cast<uint8_t>(zeros);
    return static_cast<uint32_t>(p + 4 - in);
}

// The same for the shape's own mode.
inline uint32_t UnpackLeafEntry(const TLeafKeyShape& shape, const uint8_t* in, const uint8_t* end,
                                const uint8_t* prior, uint8_t* key, uint32_t& pointer, uint8_t& d,
                                uint8_t& t) noexcept {
    switch (shape.Compression) {
        case kCompressDuplicates:
            return UnpackLeafEntryAs<kCompressDuplicates>(shape, in, end, prior, key, pointer, d,
                                                          t);
        case kCompressTrailing:
            return UnpackLeafEntryAs<kCompressTrailing>(shape, in, end, prior, key, pointer, d, t);
        case kCompressBoth:
            return UnpackLeafEntryAs<kCompressBoth>(shape, in, end, prior, key, pointer, d, t);
        default:
            return UnpackLeafEntryAs<kCompressNone>(shape, in, end, prior, key, pointer, d, t);
    }
}

}  // namespace ostrim
