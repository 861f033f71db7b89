// The page cache of one index slot: the shared caching scheme with the index file's
// constants. The index file keeps one per slot and reads, writes, allocates and frees the
// pages through it (TIndexFile::GetPage and the routines beside it).
#pragma once

#include <cstdint>

#include "engine_error.h"
#include "index_page.h"
#include "object_cache.h"

namespace ostrim {

struct TPageCacheTraits {
    // The slot's two most recent pages are tried before the lookup.
    static constexpr int kRecentProbe = 2;
    // A slot whose pages are all modified or in use grows by this many.
    static constexpr size_t kGrowStep = 4;
    static constexpr uint16_t kCorruptError = OSTRIM_INDEXCORRUPT;
    // Every key operation descends through the nodes above its leaf, and few come back to
    // the same leaf: a leaf read for one operation goes before the nodes that every
    // operation reads. Under plain recency the leaves of random key operations push the
    // nodes out, and each operation reads its nodes again.
    static bool Retain(const TPage& page) noexcept { return page.IsNode(); }
    // Every write of cached pages goes through WriteFlushList, which unparks what it wrote.
    static constexpr bool kUnparksWritten = true;
};

using TPageCache = TObjectCache<TPage, TPageCacheTraits>;

// Each slot keeps the session's index buffer size div this many bytes of pages.
inline constexpr int32_t kIndexBufferBytesPerPage = 8192;
// A new page may be numbered at most this, and may end at most at kMaxIndexFileBytes.
inline constexpr int32_t kMaxIndexPageNumber = 2000000000;
inline constexpr int64_t kMaxIndexFileBytes = 4000000000;

inline size_t PageCacheLimit(int32_t indexBufferSize) noexcept {
    return indexBufferSize > 0 ? static_cast<size_t>(indexBufferSize / kIndexBufferBytesPerPage)
                               : 0;
}

}  // namespace ostrim
