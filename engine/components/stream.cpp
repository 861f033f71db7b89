/*
 * Moves bytes for the stream classes: whole-value helpers built on the virtual Read and Write, a
 * growing memory buffer and a POSIX file. The helpers loop until a read gives nothing more or all
 * bytes are written, so they work with any implementation. The two streams differ on bad
 * positions: memory accepts them in Seek and refuses them on use, while a file reports a failed
 * system call as an engine error.
 */
#include "stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine_error.h"

namespace ostrim {

std::string TStream::ReadAll() {
    std::string out;
    char chunk[65536];
    for (;;) {
        const int32_t n = Read(chunk, int32_t(sizeof chunk));
        if (n <= 0) break;
        out.append(chunk, size_t(n));
    }
    return out;
}

// Write takes a signed 32-bit count, so larger buffers go in pieces of at most 2^30 bytes: 2^31 +
// 5 bytes take three calls, the last with 5. A short write is an error here.
void TStream::WriteAll(const void* buffer, size_t count) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        const int32_t n = int32_t(std::min<size_t>(count, size_t(1) << 30));
        if (Write(p, n) != n) RaiseEngineError(OSTRIM_WRITEERR);
        p += n;
        count -= size_t(n);
    }
}

void TStream::CopyFrom(TStream& source, int32_t count) {
    char chunk[65536];
    // A negative count becomes a limit that is not reached, so the source's end stops the loop.
    int64_t left = count < 0 ? INT64_MAX : count;
    while (left > 0) {
        const int32_t n = source.Read(chunk, int32_t(std::min<int64_t>(left, sizeof chunk)));
        // A source that ends early is no error; the caller gets what there was.
        if (n <= 0) break;
        WriteAll(chunk, size_t(n));
        left -= n;
    }
}

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
    if (count <= 0 || position_ < 0 || size_t(position_) >= data_.size()) return 0;
    const size_t n = std::min(size_t(count), data_.size() - size_t(position_));
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += int32_t(n);
    return int32_t(n);
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
    if (count <= 0 || position_ < 0) return 0;
    const size_t end = size_t(position_) + size_t(count);
    // Writing past the end fills the gap with zeros: 4 bytes held and 2 written at position 10
    // give 12, with bytes 4 to 9 zero.
    if (end > data_.size()) data_.resize(end);
    std::memcpy(data_.data() + position_, buffer, size_t(count));
    position_ = int32_t(end);
    return count;
}

int32_t TMemoryStream::Seek(int32_t offset, TSeekOrigin origin) {
    position_ = SeekPosition(position_, offset, origin, origin == soEnd ? Size() : 0);
    return position_;
}

int32_t SeekPosition(int32_t position, int32_t offset, TSeekOrigin origin, int32_t size) noexcept {
    switch (origin) {
        case soBeginning:
            return offset;
        case soCurrent:
            return int32_t(uint32_t(position) + uint32_t(offset));
        case soEnd:
            return int32_t(uint32_t(size) + uint32_t(offset));
    }
    return position;
}

namespace {
[[noreturn]] void FileError(uint16_t code, const std::string& path) {
    // errno is noted before anything else can change it.
    NoteOSError(errno);
    RaiseEngineError(code, {.Message = path});
}
}  // namespace

TFileStream::TFileStream(const std::string& path, Mode mode) : path_(path) {
    fd_ = mode == Mode::Read ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC)
                             : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) FileError(OSTRIM_FILENOACCESS, path_);
}

TFileStream::~TFileStream() {
    if (fd_ >= 0) ::close(fd_);
}

int32_t TFileStream::Read(void* buffer, int32_t count) {
    if (count <= 0) return 0;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size_t(count));
        if (n >= 0) return int32_t(n);
        // A signal that interrupts the call is no failure; the read is tried again.
        if (errno != EINTR) FileError(OSTRIM_READERR, path_);
    }
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd_, p + done, size_t(count - done));
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, otherwise the loop could run without progress.
        if (n <= 0) FileError(OSTRIM_WRITEERR, path_);
        done += int32_t(n);
    }
    return done;
}

int32_t TFileStream::Seek(int32_t offset, TSeekOrigin origin) {
    const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(fd_, off_t(offset), whence);
    if (at < 0) FileError(OSTRIM_READERR, path_);
    return int32_t(at);
}

int32_t TFileStream::Size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) FileError(OSTRIM_READERR, path_);
    return int32_t(st.st_size);
}

}  // namespace ostrim
