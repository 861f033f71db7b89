// Memory that may have held a secret (a LOGIN's password, a table password in a request)
// is overwritten before it goes back to the heap. Wiping the one buffer a message ends in
// is not enough: every step a vector grows through frees a copy, and so does every
// intermediate buffer (an inflated payload, a saved request). Giving those vectors this
// allocator wipes each copy on its release path, whoever frees it and however.
//
// Thread contract: the allocator is stateless and safe for concurrent use; the observer is
// set by a test before the threads that release memory start.
#pragma once

#include <string.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ostrim {

// Sees each released block after its wipe, before it is freed: a test's way of watching
// the release path.
using TWipeObserver = void (*)(const uint8_t* bytes, size_t size);

inline std::atomic<TWipeObserver>& WipeObserverSlot() noexcept {
    static std::atomic<TWipeObserver> observer{nullptr};
    return observer;
}
// Installs an observer (null removes it) and returns the one it replaces.
inline TWipeObserver SetWipeObserver(TWipeObserver observer) noexcept {
    return WipeObserverSlot().exchange(observer);
}

template <class T>
struct TWipingAllocator {
    using value_type = T;

    TWipingAllocator() noexcept = default;
    template <class U>
    TWipingAllocator(const TWipingAllocator<U>&) noexcept {}

    T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* block, size_t count) noexcept {
        const size_t size = count * sizeof(T);
        explicit_bzero(block, size);
        if (const TWipeObserver observer = WipeObserverSlot().load(std::memory_order_relaxed))
            observer(reinterpret_cast<const uint8_t*>(block), size);
        std::allocator<T>().deallocate(block, count);
    }

    template <class U>
    bool operator==(const TWipingAllocator<U>&) const noexcept {
        return true;
    }
};

// Bytes that are wiped whenever the vector lets a block go.
using TWipedBytes = std::vector<uint8_t, TWipingAllocator<uint8_t>>;

}  // namespace ostrim
