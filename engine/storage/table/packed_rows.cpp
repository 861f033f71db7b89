#include "packed_rows.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "engine_error.h"

namespace ostrim {

namespace {

constexpr size_t kPageBytes = 4096;
constexpr size_t kFirstMapBytes = 65536;

// Mappings given back, kept for the rows and sorts that follow on the thread: each page
// touched for the first time costs a fault, as much as the work done in it, and a query
// run again needs the same memory again. Their pages stay as they are: pages handed back
// lazily would cost a trap on their next write on virtual machines that track writes, as
// much as a fault. What is kept is bounded, about two sorts' memory.
struct TMappingShelf {
    static constexpr size_t kMostMappings = 4;
    static constexpr size_t kMostBytes = size_t(128) << 20;
    struct TKept {
        uint8_t* Memory = nullptr;
        size_t Bytes = 0;
    };
    std::array<TKept, kMostMappings> Kept{};
    size_t Count = 0;
    size_t Bytes = 0;
    ~TMappingShelf();
};
thread_local bool tShelfGone = false;
thread_local TMappingShelf tShelf;

TMappingShelf::~TMappingShelf() {
    for (size_t i = 0; i < Count; ++i) ::munmap(Kept[i].Memory, Kept[i].Bytes);
    Count = 0;
    // Mappings given back later in the thread's exit are unmapped at once.
    tShelfGone = true;
}

}  // namespace

uint8_t* TakeRowMemory(size_t& bytes) {
    bytes = std::max<size_t>((bytes + kPageBytes - 1) / kPageBytes * kPageBytes, kPageBytes);
    if (!tShelfGone) {
        // The shortest kept mapping that is long enough.
        size_t best = tShelf.Count;
        for (size_t i = 0; i < tShelf.Count; ++i) {
            if (tShelf.Kept[i].Bytes >= bytes &&
                (best == tShelf.Count || tShelf.Kept[i].Bytes < tShelf.Kept[best].Bytes))
                best = i;
        }
        if (best < tShelf.Count) {
            const TMappingShelf::TKept kept = tShelf.Kept[best];
            tShelf.Kept[best] = tShelf.Kept[--tShelf.Count];
            tShelf.Bytes -= kept.Bytes;
            bytes = kept.Bytes;
            return kept.Memory;
        }
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        NoteOSError(errno);
        RaiseEngineError(OSTRIM_OSENOMEM);
    }
    return static_cast<uint8_t*>(p);
}

void GiveRowMemory(uint8_t* memory, size_t bytes) noexcept {
    if (!memory) return;
    if (tShelfGone || bytes > TMappingShelf::kMostBytes) {
        ::munmap(memory, bytes);
        return;
    }
    // Room is made by unmapping the shortest kept mappings, as long as they are shorter.
    while (tShelf.Count > 0 && (tShelf.Count == TMappingShelf::kMostMappings ||
                                tShelf.Bytes + bytes > TMappingShelf::kMostBytes)) {
        size_t shortest = 0;
        for (size_t i = 1; i < tShelf.Count; ++i)
            if (tShelf.Kept[i].Bytes < tShelf.Kept[shortest].Bytes) shortest = i;
        if (tShelf.Kept[shortest].Bytes > bytes) {
            ::munmap(memory, bytes);
            return;
        }
        ::munmap(tShelf.Kept[shortest].Memory, tShelf.Kept[shortest].Bytes);
        tShelf.Bytes -= tShelf.Kept[shortest].Bytes;
        tShelf.Kept[shortest] = tShelf.Kept[--tShelf.Count];
    }
    tShelf.Kept[tShelf.Count++] = {memory, bytes};
    tShelf.Bytes += bytes;
}

TPackedRows::~TPackedRows() {
    Free();
}

void TPackedRows::Free() noexcept {
    GiveRowMemory(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    Clear();
}

void TPackedRows::GrowTo(size_t bytes) {
    if (bytes <= capacity_) return;
    if (!data_) {
        data_ = TakeRowMemory(bytes);
        capacity_ = bytes;
        return;
    }
    // Whole pages; the kernel moves the pages of a longer mapping without copying them.
    const size_t size = (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
    void* p = ::mremap(data_, capacity_, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
        NoteOSError(errno);
        RaiseEngineError(OSTRIM_OSENOMEM);
    }
    data_ = static_cast<uint8_t*>(p);
    capacity_ = size;
}

void TPackedRows::Reserve(size_t rows) {
    GrowTo(rows * rowSize_);
}

uint8_t* TPackedRows::Append() {
    return AppendRun(1);
}

uint8_t* TPackedRows::AppendRun(int32_t rows) {
    const size_t at = Bytes();
    const size_t end = at + size_t(rows) * rowSize_;
    if (end > capacity_) GrowTo(std::max({end, 2 * capacity_, kFirstMapBytes}));
    count_ += rows;
    return data_ + at;
}

}  // namespace ostrim
