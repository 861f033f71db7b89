/*
 * Keeps a file's contents in one byte vector, while TAbstractFile looks after handles, positions
 * and the logical size. Read and Write note the handle's position, let the base do its bookkeeping
 * and copy the bytes themselves. The public operations hold section_, a recursive mutex, so a base
 * method may lock it again on the same thread.
 */
#include "memory_file.h"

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
    return static_cast<int64_t>(buffer_.size());
}

void TMemoryFile::SetBufferSize(int64_t size) {
    if (size < 1) {
        std::vector<uint8_t>().swap(buffer_);
        return;
    }
    // Rounds up to whole blocks: 1 gives 4096, 4097 gives 8192. resize zero-fills what it adds,
    // and a smaller size leaves the buffer alone.
    const int64_t rounded = (size + 4095) / 4096 * 4096;
    // resize grows the storage geometrically, so appending stays linear.
    if (static_cast<int64_t>(buffer_.size()) < rounded)
        buffer_.resize(static_cast<size_t>(rounded));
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
    // Taken before the base call, which may move the position.
    const int64_t start = handles_[index].Position;
    const int32_t n = TAbstractFile::Read(id, buffer, count);
    if (n > 0) std::memcpy(buffer, buffer_.data() + start, static_cast<size_t>(n));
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
    // An empty write sets the file's end at the position. The bytes cut off are zeroed, and
    // position 0 releases the whole buffer.
    if (count == 0) {
        const int64_t oldSize = size_;
        TAbstractFile::Write(id, buffer, 0);
        if (position < oldSize)
            std::memset(buffer_.data() + position, 0, static_cast<size_t>(oldSize - position));
        SetBufferSize(position);
        return 0;
    }
    // The buffer must grow before the copy, which would otherwise run past its end.
    SetBufferSize(position + count);
    std::memcpy(buffer_.data() + position, buffer, static_cast<size_t>(count));
    return TAbstractFile::Write(id, buffer, count);
}

}  // namespace ostrim
