/*
 * Keeps a file's bytes in one heap block and leaves handles, positions and the file's size to the
 * base class. Read and Write take the handle's position before they call the base method; Read
 * copies as many bytes as that call returned, while Write fills the block first. SetBufferSize
 * takes no lock itself: its callers here hold section_.
 */
#include "memory_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine_error.h"

namespace ostrim {
namespace {

using TSectionGuard = std::lock_guard<std::recursive_mutex>;

constexpr int64_t kMaxMemoryFileSize = INT32_MAX;

}  // namespace

int64_t TMemoryFile::Capacity() const {
    TSectionGuard guard(section_);
    return capacity_;
}

bool TMemoryFile::SetBufferSize(int64_t size) {
    if (size < 1) {
        buffer_.reset();
        allocated_ = 0;
        capacity_ = 0;
        return true;
    }
    // 5000 bytes give 9095 / 4096 = 2 pages, so 8192.
    const int64_t rounded = (size + 4095) / 4096 * 4096;
    if (rounded <= capacity_) return true;
    if (rounded > allocated_) {
        // Grows by at least half. The cap still holds the largest file: INT32_MAX bytes round up
        // to INT32_MAX + 1.
        const int64_t grown = std::min<int64_t>(
            std::max<int64_t>(rounded, allocated_ + allocated_ / 2), kMaxMemoryFileSize + 4096);
        void* p = std::realloc(buffer_.get(), static_cast<size_t>(grown));
        if (!p) return false;
        // realloc has already given up the old block, so the owner lets go without freeing it;
        // reset alone would free it a second time.
        buffer_.release();
        buffer_.reset(static_cast<uint8_t*>(p));
        std::memset(buffer_.get() + allocated_, 0, static_cast<size_t>(grown - allocated_));
        allocated_ = grown;
    }
    capacity_ = rounded;
    return true;
}

int32_t TMemoryFile::CreateFile() {
    TSectionGuard guard(section_);
    SetBufferSize(0);
    return TAbstractFile::CreateFile();
}

int32_t TMemoryFile::Read(int32_t id, void* buffer, int32_t count) {
    TSectionGuard guard(section_);
    const int index = FindHandle(id);
    if (index < 0) return 0;
    const int64_t start = handles_[index].Position;
    const int32_t n = TAbstractFile::Read(id, buffer, count);
    if (n > 0) std::memcpy(buffer, buffer_.get() + start, static_cast<size_t>(n));
    return n;
}

int32_t TMemoryFile::Write(int32_t id, const void* buffer, int32_t count) {
    TSectionGuard guard(section_);
    const int index = FindHandle(id);
    if (index < 0) return 0;
    const int64_t position = handles_[index].Position;
    if (position < 0 || count < 0 || position > kMaxMemoryFileSize - count) {
        NoteOSError(EFBIG);
        return -1;
    }
    if (count == 0) {
        // Cut bytes are wiped while the buffer still holds them (emptying frees it).
        if (position < size_)
            std::memset(buffer_.get() + position, 0, static_cast<size_t>(size_ - position));
        if (!SetBufferSize(position)) {
            NoteOSError(ENOMEM);
            return -1;
        }
        return TAbstractFile::Write(id, buffer, 0);
    }
    // Failing here leaves the file's size and bytes as they were.
    if (!SetBufferSize(position + count)) {
        NoteOSError(ENOMEM);
        return -1;
    }
    std::memcpy(buffer_.get() + position, buffer, static_cast<size_t>(count));
    return TAbstractFile::Write(id, buffer, count);
}

}  // namespace ostrim
