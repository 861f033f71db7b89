/*
 * Implements the test layers as wrappers: a call may be counted, altered or recorded on its way,
 * and the inner layer does the file work. Results keep the layer's convention of zero or more for
 * success and minus the errno for failure. The fault layer sends each watched call through one
 * counter that picks its outcome. The crash layer saves old bytes and sizes before each change,
 * drops them when a sync succeeds, and plays back what is left on request. The manual clock
 * derives both times from one total of slept milliseconds.
 */
#include "test_file_layers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ostrim {

// ---- forwarding ----

int TForwardingFileLayer::Open(const char* path, int flags, mode_t mode) {
    return inner_.Open(path, flags, mode);
}
int TForwardingFileLayer::Close(int fd) {
    return inner_.Close(fd);
}
int64_t TForwardingFileLayer::Read(int fd, void* buffer, size_t count, int64_t offset) {
    return inner_.Read(fd, buffer, count, offset);
}
int64_t TForwardingFileLayer::Write(int fd, const void* buffer, size_t count, int64_t offset) {
    return inner_.Write(fd, buffer, count, offset);
}
int TForwardingFileLayer::Truncate(int fd, int64_t size) {
    return inner_.Truncate(fd, size);
}
int TForwardingFileLayer::Sync(int fd) {
    return inner_.Sync(fd);
}
int TForwardingFileLayer::Stat(const char* path, struct stat& st) {
    return inner_.Stat(path, st);
}
int TForwardingFileLayer::FileStat(int fd, struct stat& st) {
    return inner_.FileStat(fd, st);
}
int TForwardingFileLayer::SetLock(int fd, short type, int64_t offset, int64_t length) {
    return inner_.SetLock(fd, type, offset, length);
}
int TForwardingFileLayer::TestLock(int fd, short type, int64_t offset, int64_t length) {
    return inner_.TestLock(fd, type, offset, length);
}
int TForwardingFileLayer::Rename(const char* from, const char* to) {
    return inner_.Rename(from, to);
}
int TForwardingFileLayer::Unlink(const char* path) {
    return inner_.Unlink(path);
}
int TForwardingFileLayer::ListDirectory(const char* path, std::vector<TDirectoryEntry>& entries) {
    return inner_.ListDirectory(path, entries);
}

int TForwardingFileLayer::MakeTempDirectory(std::string& pattern) {
    return inner_.MakeTempDirectory(pattern);
}
int TForwardingFileLayer::RemoveTree(const char* path) {
    return inner_.RemoveTree(path);
}
int TForwardingFileLayer::SyncDirectory(const char* path) {
    return inner_.SyncDirectory(path);
}
int TForwardingFileLayer::CurrentDirectory(std::string& path) {
    return inner_.CurrentDirectory(path);
}
void TForwardingFileLayer::Sleep(int32_t milliseconds) {
    inner_.Sleep(milliseconds);
}

// The inner layer does the whole wait, so a Sleep overridden in a derived layer is not reached
// from here. A layer with its own clock must override this call as well.
bool TForwardingFileLayer::SleepUnlessStopped(int32_t milliseconds, TWaitStop& stop) {
    return inner_.SleepUnlessStopped(milliseconds, stop);
}
int64_t TForwardingFileLayer::WallClock() {
    return inner_.WallClock();
}
int64_t TForwardingFileLayer::MonotonicClock() {
    return inner_.MonotonicClock();
}

// ---- fault injection ----

void TFaultFileLayer::Arm(TFileOperation operation, int n, int errorNumber) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Replacing the whole trap restarts the count and drops an earlier fault or short transfer
    // armed for the same operation. The errno is given as a positive number; Count negates it.
    traps_[static_cast<int>(operation)] = {0, n, errorNumber, 0, false};
}

void TFaultFileLayer::ArmShort(TFileOperation operation, int n, size_t bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    traps_[static_cast<int>(operation)] = {0, n, 0, bytes, true};
}

// Only the trigger is cleared, so Calls keeps its total and goes on counting.
void TFaultFileLayer::Disarm(TFileOperation operation) {
    std::lock_guard<std::mutex> guard(mutex_);
    traps_[static_cast<int>(operation)].FailAt = 0;
}

int TFaultFileLayer::Calls(TFileOperation operation) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return traps_[static_cast<int>(operation)].Calls;
}

// Counts the call whether or not a trap is armed, and releases the lock before the inner call
// runs. The test for equality makes a trap fire once: after Arm(Write, 3, ENOSPC), calls 1 and 2
// pass, call 3 gets -ENOSPC and call 4 passes again.
TFaultFileLayer::TOutcome TFaultFileLayer::Count(TFileOperation operation) {
    std::lock_guard<std::mutex> guard(mutex_);
    TTrap& trap = traps_[static_cast<int>(operation)];
    ++trap.Calls;
    if (trap.FailAt == 0 || trap.Calls != trap.FailAt) return {};
    if (trap.Short) return {0, true, trap.ShortBytes};
    return {-trap.ErrorNumber, false, 0};
}

// Each watched call: the armed failure, or the inner layer's answer.
#define NW_FAULT_FORWARD(operation, call)                               \
    if (const int r = Count(TFileOperation::operation).Error) return r; \
    return inner_.call

int TFaultFileLayer::Open(const char* path, int flags, mode_t mode) {
    NW_FAULT_FORWARD(Open, Open(path, flags, mode));
}

int TFaultFileLayer::Close(int fd) {
    // The forwarding macro would return before the inner close and leak the descriptor, so the
    // outcome is held until the close is done. An armed error wins over the inner result.
    const int r = Count(TFileOperation::Close).Error;
    const int closed = inner_.Close(fd);
    return r != 0 ? r : closed;
}

int64_t TFaultFileLayer::Read(int fd, void* buffer, size_t count, int64_t offset) {
    const TOutcome o = Count(TFileOperation::Read);
    if (o.Error) return o.Error;
    // The cap only lowers the request: a cap of 3 turns 8 bytes into 3, while a request for 2
    // stays 2. A cap of 0 still reaches the inner layer, with a count of 0.
    return inner_.Read(fd, buffer, o.Short ? std::min(count, o.Bytes) : count, offset);
}

int64_t TFaultFileLayer::Write(int fd, const void* buffer, size_t count, int64_t offset) {
    const TOutcome o = Count(TFileOperation::Write);
    if (o.Error) return o.Error;
    return inner_.Write(fd, buffer, o.Short ? std::min(count, o.Bytes) : count, offset);
}

int TFaultFileLayer::Truncate(int fd, int64_t size) {
    NW_FAULT_FORWARD(Truncate, Truncate(fd, size));
}
int TFaultFileLayer::Sync(int fd) {
    NW_FAULT_FORWARD(Sync, Sync(fd));
}
int TFaultFileLayer::Stat(const char* path, struct stat& st) {
    NW_FAULT_FORWARD(Stat, Stat(path, st));
}
int TFaultFileLayer::FileStat(int fd, struct stat& st) {
    NW_FAULT_FORWARD(FileStat, FileStat(fd, st));
}
int TFaultFileLayer::SetLock(int fd, short type, int64_t offset, int64_t length) {
    NW_FAULT_FORWARD(SetLock, SetLock(fd, type, offset, length));
}
int TFaultFileLayer::TestLock(int fd, short type, int64_t offset, int64_t length) {
    NW_FAULT_FORWARD(TestLock, TestLock(fd, type, offset, length));
}
int TFaultFileLayer::Rename(const char* from, const char* to) {
    NW_FAULT_FORWARD(Rename, Rename(from, to));
}
int TFaultFileLayer::Unlink(const char* path) {
    NW_FAULT_FORWARD(Unlink, Unlink(path));
}
int TFaultFileLayer::ListDirectory(const char* path, std::vector<TDirectoryEntry>& entries) {
    NW_FAULT_FORWARD(ListDirectory, ListDirectory(path, entries));
}
int TFaultFileLayer::MakeTempDirectory(std::string& pattern) {
    NW_FAULT_FORWARD(MakeTempDirectory, MakeTempDirectory(pattern));
}
int TFaultFileLayer::RemoveTree(const char* path) {
    NW_FAULT_FORWARD(RemoveTree, RemoveTree(path));
}
int TFaultFileLayer::SyncDirectory(const char* path) {
    NW_FAULT_FORWARD(SyncDirectory, SyncDirectory(path));
}
int TFaultFileLayer::CurrentDirectory(std::string& path) {
    NW_FAULT_FORWARD(CurrentDirectory, CurrentDirectory(path));
}

#undef NW_FAULT_FORWARD

// ---- unsynced writes dropped ----

int TCrashFileLayer::Open(const char* path, int flags, mode_t mode) {
    const int fd = inner_.Open(path, flags, mode);
    if (fd < 0) return fd;
    struct stat st;
    if (inner_.FileStat(fd, st) == 0 && S_ISREG(st.st_mode)) {
        std::lock_guard<std::mutex> guard(mutex_);
        // Device and inode identify the file, so descriptors opened separately on it share one
        // undo list. Opening it again updates the path but keeps the changes already recorded.
        const TFileKey key{st.st_dev, st.st_ino};
        descriptors_[fd] = key;
        files_[key].Path = path;
    }
    return fd;
}

int TCrashFileLayer::Close(int fd) {
    {
        // The entry goes before the descriptor is closed: afterwards another thread's Open could
        // get the same number, and a late erase would remove its entry. The file's undo list
        // stays, since closing does not sync.
        std::lock_guard<std::mutex> guard(mutex_);
        descriptors_.erase(fd);
    }
    return inner_.Close(fd);
}

namespace {

// Reads [offset, offset + count) as far as the file has it; 0 or minus the errno.
int ReadRange(TOSFileLayer& os, int fd, int64_t offset, std::vector<uint8_t>& bytes) {
    int64_t done = 0;
    const auto want = static_cast<int64_t>(bytes.size());
    while (done < want) {
        const int64_t n =
            os.Read(fd, bytes.data() + done, static_cast<size_t>(want - done), offset + done);
        if (n < 0) return static_cast<int>(n);
        // End of file: the buffer is then cut to the bytes really read.
        if (n == 0) break;
        done += n;
    }
    bytes.resize(static_cast<size_t>(done));
    return 0;
}

}  // namespace

// Must run before the change, while the old content is still there. With an 8-byte file and a
// write of 4 bytes at offset 6, it saves min(4, 8 - 6) = 2 old bytes and the old size 8. A write
// starting at or past the end saves the size alone.
int TCrashFileLayer::Remember(int fd, int64_t offset, int64_t count) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto d = descriptors_.find(fd);
    if (d == descriptors_.end()) return 0;  // not opened through this layer: not watched
    TFileState& file = files_[d->second];
    struct stat st;
    if (int r = inner_.FileStat(fd, st)) return r;
    TUndo undo;
    undo.Offset = offset;
    undo.OldSize = st.st_size;
    if (offset < st.st_size && count > 0) {
        undo.OldBytes.resize(static_cast<size_t>(std::min<int64_t>(count, st.st_size - offset)));
        int r = ReadRange(inner_, fd, offset, undo.OldBytes);
        if (r == -EBADF) {
            // A descriptor that only writes: read the old bytes through one of our own.
            const int reader = inner_.Open(file.Path.c_str(), O_RDONLY | O_CLOEXEC, 0);
            if (reader < 0) return reader;
            r = ReadRange(inner_, reader, offset, undo.OldBytes);
            inner_.Close(reader);
        }
        if (r != 0) return r;
    }
    // Added only once the old bytes are complete, and in the order of the changes, which the
    // playback relies on.
    file.Undo.push_back(std::move(undo));
    return 0;
}

// If the old content cannot be saved, the write is refused with that error. A write that then
// fails or falls short leaves a harmless record, because playback puts back bytes that were there
// before.
int64_t TCrashFileLayer::Write(int fd, const void* buffer, size_t count, int64_t offset) {
    if (int r = Remember(fd, offset, static_cast<int64_t>(count))) return r;
    return inner_.Write(fd, buffer, count, offset);
}

// Cutting 16 bytes to 4 saves the 12 bytes from offset 4; growing the file saves only its old
// size.
int TCrashFileLayer::Truncate(int fd, int64_t size) {
    struct stat st;
    if (int r = inner_.FileStat(fd, st)) return r;
    // Shrinking loses the tail: remember it.
    if (int r = Remember(fd, size, st.st_size > size ? st.st_size - size : 0)) return r;
    return inner_.Truncate(fd, size);
}

int TCrashFileLayer::Sync(int fd) {
    const int r = inner_.Sync(fd);
    // A failed sync keeps the undo list, so those changes still count as unsynced. A successful
    // one clears the list for the file, including writes made through its other descriptors.
    if (r == 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto d = descriptors_.find(fd);
        if (d != descriptors_.end()) files_[d->second].Undo.clear();
    }
    return r;
}

int TCrashFileLayer::Rename(const char* from, const char* to) {
    const int r = inner_.Rename(from, to);
    if (r == 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        // A rename leaves the inode, and so the key, unchanged. Only the path needs to follow,
        // because Remember and DropUnsyncedWrites reopen the file by it. The match is on the exact
        // string given to Open.
        for (auto& [key, file] : files_)
            if (file.Path == from) file.Path = to;
    }
    return r;
}

int TCrashFileLayer::Unlink(const char* path) {
    const int r = inner_.Unlink(path);
    if (r == 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto it = files_.begin(); it != files_.end();) {
            // The undo list goes with the entry, so a new file that is given the same inode number
            // does not inherit it.
            if (it->second.Path == path)
                it = files_.erase(it);
            else
                ++it;
        }
    }
    return r;
}

size_t TCrashFileLayer::UnsyncedChanges() const {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = 0;
    for (const auto& [key, file] : files_) n += file.Undo.size();
    return n;
}

// Works through the inner layer: this object's own Write and Truncate would record the repairs as
// new changes and wait for the mutex already held here.
void TCrashFileLayer::DropUnsyncedWrites() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [key, file] : files_) {
        if (file.Undo.empty()) continue;
        // A description of our own: it takes no locks, so closing it releases none of the
        // engine's.
        const int fd = inner_.Open(file.Path.c_str(), O_WRONLY | O_CLOEXEC, 0);
        if (fd < 0) continue;
        // Newest first, so each step meets the file as its change left it. Take "synced--" with 4
        // bytes written at 6, 4 more at 12, then a cut to 4: the sizes return to 16, 10 and 8, and
        // the last step puts "--" back at offset 6.
        for (auto u = file.Undo.rbegin(); u != file.Undo.rend(); ++u) {
            if (!u->OldBytes.empty())
                inner_.Write(fd, u->OldBytes.data(), u->OldBytes.size(), u->Offset);
            // Comes after the old bytes are written back and removes what the change had added
            // beyond the old end.
            inner_.Truncate(fd, u->OldSize);
        }
        inner_.Close(fd);
        file.Undo.clear();
    }
}

// ---- a clock that moves when the engine sleeps ----

void TManualClockFileLayer::Sleep(int32_t milliseconds) {
    sleeps_.fetch_add(1);
    // Zero or negative sleeps are counted but move no time, so the clocks cannot run backwards.
    if (milliseconds > 0) slept_.fetch_add(milliseconds);
}

int64_t TManualClockFileLayer::WallClock() {
    // Milliseconds become nanoseconds: a sleep of 3 adds 3,000,000.
    return kStart + slept_.load() * 1'000'000;
}

// Starts at 0 and advances in step with WallClock, which differs from it by the fixed start.
int64_t TManualClockFileLayer::MonotonicClock() {
    return slept_.load() * 1'000'000;
}

}  // namespace ostrim
