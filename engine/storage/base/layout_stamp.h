// Stamps that tell a reader whether a file's layout (its field or index descriptors) may have
// changed since it last looked: every change takes a new one, unique in the process, so a
// stamp seen again means the same layout in the same file object.
#pragma once

#include <atomic>
#include <cstdint>

namespace ostrim {

inline uint64_t NextLayoutStamp() noexcept {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace ostrim
