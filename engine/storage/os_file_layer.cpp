/*
 * Routes the engine's file operations to the operating system through a layer that can be swapped
 * at run time. OSFileLayer picks the installed layer, or the POSIX one when none is set, and calls
 * report failure as minus the errno, which MapOSError turns into an engine code once the sign is
 * removed. The other layers wrap an inner one: forwarding passes calls on, fault injection counts
 * them and fails a chosen one. The crash layer saves what each write or truncate is about to
 * destroy, forgets it after a successful sync, and can play it back to imitate a loss of unsynced
 * data.
 */
#include "os_file_layer.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine_error.h"

namespace ostrim {
namespace {

// Constant-initialised, so it outlives every object that closes descriptors at exit (the
// registry among them).
constinit TPosixFileLayer posixLayer;

// Null stands for the POSIX layer, so nothing has to be installed first. The pointer does not own
// its layer: an installed one must outlive its use.
std::atomic<TOSFileLayer*> currentLayer{nullptr};

// Call it straight after the failing call, before anything else can change errno. Errno values are
// positive, so the result is negative and cannot pass for a descriptor or a byte count.
inline int Failed() noexcept {
    return -errno;
}

// Open file description locks belong to the description, not the process: closing another
// descriptor of the same file does not drop them, and two descriptions in one process can
// conflict. A length of 0 reaches to the end of the file, however far it grows.
int OFDLock(int fd, int command, short type, int64_t offset, int64_t length, short* heldType) {
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = length;
    // The kernel refuses these commands with EINVAL unless l_pid is 0.
    lock.l_pid = 0;
    if (fcntl(fd, command, &lock) != 0) return Failed();
    if (heldType) *heldType = lock.l_type;
    return 0;
}

}  // namespace

TOSFileLayer& OSFileLayer() noexcept {
    TOSFileLayer* layer = currentLayer.load(std::memory_order_acquire);
    return layer ? *layer : posixLayer;
}

// Returns the layer installed before, null for the default, so that a caller can put it back. The
// exchange pairs with the acquire load in OSFileLayer: a thread that sees the pointer also sees
// the layer fully built.
TOSFileLayer* SetOSFileLayer(TOSFileLayer* layer) noexcept {
    return currentLayer.exchange(layer, std::memory_order_acq_rel);
}

// ---- POSIX ----

int TPosixFileLayer::Open(const char* path, int flags, mode_t mode) {
    int fd;
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? Failed() : fd;
}

int TPosixFileLayer::Close(int fd) {
    // Linux releases the descriptor even when close reports EINTR: never close it twice.
    return ::close(fd) == 0 || errno == EINTR ? 0 : Failed();
}

// Reads at an explicit offset and leaves the descriptor's own position alone, so users of a shared
// descriptor do not disturb each other. It may return fewer bytes than asked, and 0 at the end of
// the file.
int64_t TPosixFileLayer::Read(int fd, void* buffer, size_t count, int64_t offset) {
    ssize_t n;
    do n = ::pread(fd, buffer, count, offset);
    while (n < 0 && errno == EINTR);
    return n < 0 ? Failed() : n;
}

int64_t TPosixFileLayer::Write(int fd, const void* buffer, size_t count, int64_t offset) {
    ssize_t n;
    do n = ::pwrite(fd, buffer, count, offset);
    while (n < 0 && errno == EINTR);
    return n < 0 ? Failed() : n;
}

int TPosixFileLayer::Truncate(int fd, int64_t size) {
    int r;
    do r = ::ftruncate(fd, size);
    while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : Failed();
}

// Not repeated on failure: after a failed sync a second one can succeed although the data was
// lost.
int TPosixFileLayer::Sync(int fd) {
    return ::fdatasync(fd) == 0 ? 0 : Failed();
}

int TPosixFileLayer::Stat(const char* path, struct stat& st) {
    return ::stat(path, &st) == 0 ? 0 : Failed();
}

int TPosixFileLayer::FileStat(int fd, struct stat& st) {
    return ::fstat(fd, &st) == 0 ? 0 : Failed();
}

// Does not wait: a conflicting lock gives -EAGAIN or -EACCES at once, and MapOSError treats both
// as access denied.
int TPosixFileLayer::SetLock(int fd, short type, int64_t offset, int64_t length) {
    return OFDLock(fd, F_OFD_SETLK, type, offset, length, nullptr);
}

// Takes nothing: 0 means the range is free, 1 that another description holds a conflicting lock,
// negative an error. The answer may be out of date as soon as it is returned.
int TPosixFileLayer::TestLock(int fd, short type, int64_t offset, int64_t length) {
    short held = F_UNLCK;
    const int r = OFDLock(fd, F_OFD_GETLK, type, offset, length, &held);
    if (r != 0) return r;
    return held == F_UNLCK ? 0 : 1;
}

int TPosixFileLayer::Rename(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // Only these two errors mean that the flag is unsupported. Others, such as EEXIST for an
    // existing target, are the final answer.
    if (errno != EINVAL && errno != ENOSYS) return Failed();
    // A file system without the no-replace flag: a hard link fails on an existing target
    // just the same.
    if (::link(from, to) != 0) return Failed();
    // If the old name cannot be removed, the new one is taken away again so the file does not keep
    // two names. The error is saved first because that second unlink may change errno.
    if (::unlink(from) != 0) {
        const int error = errno;
        ::unlink(to);
        return -error;
    }
    return 0;
}

int TPosixFileLayer::Unlink(const char* path) {
    return ::unlink(path) == 0 ? 0 : Failed();
}

int TPosixFileLayer::ListDirectory(const char* path, std::vector<TDirectoryEntry>& entries) {
    entries.clear();
    const int dirFd = Open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dirFd < 0) return dirFd;
    // On success the stream owns the descriptor and closedir closes it; only on failure must it be
    // closed here.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        const int error = errno;
        ::close(dirFd);
        return -error;
    }
    int result = 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each pass because the calls below may leave a value in it.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno) result = Failed();
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        TDirectoryEntry e;
        e.Name = entry->d_name;
        unsigned char type = entry->d_type;
        // Some file systems give no type, and a link counts as what it points to, so both need a
        // stat that follows links. A dangling link is still listed, with neither flag set.
        if (type == DT_UNKNOWN || type == DT_LNK) {
            struct stat st;
            if (::fstatat(dirFd, entry->d_name, &st, 0) == 0)
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        e.IsRegular = type == DT_REG;
        e.IsDirectory = type == DT_DIR;
        entries.push_back(std::move(e));
    }
    ::closedir(dir);
    return result;
}

// ---- forwarding ----

int TForwardingFileLayer::Open(const char* path, int flags, mode_t mode) {
    // A derived layer overrides just the calls it wants to watch or change; the others reach the
    // inner layer with their results untouched.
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

// ---- fault injection ----

void TFaultFileLayer::Arm(TFileOperation operation, int n, int errorNumber) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The count restarts at 0, so n is relative to this call: Arm with Sync, 1 and EIO makes the
    // next sync return -EIO.
    traps_[static_cast<int>(operation)] = {0, n, errorNumber};
}

void TFaultFileLayer::Disarm(TFileOperation operation) {
    std::lock_guard<std::mutex> guard(mutex_);
    traps_[static_cast<int>(operation)].FailAt = 0;
}

int TFaultFileLayer::Calls(TFileOperation operation) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return traps_[static_cast<int>(operation)].Calls;
}

int TFaultFileLayer::Count(TFileOperation operation) {
    std::lock_guard<std::mutex> guard(mutex_);
    TTrap& trap = traps_[static_cast<int>(operation)];
    ++trap.Calls;
    // The trap fires once: with FailAt 3, calls 1 and 2 pass, call 3 fails, and call 4 passes
    // because the count has moved on.
    return trap.FailAt != 0 && trap.Calls == trap.FailAt ? -trap.ErrorNumber : 0;
}

int TFaultFileLayer::Open(const char* path, int flags, mode_t mode) {
    // A call that is made to fail never reaches the inner layer, so it changes nothing on disk.
    if (int r = Count(TFileOperation::Open)) return r;
    return inner_.Open(path, flags, mode);
}

int64_t TFaultFileLayer::Read(int fd, void* buffer, size_t count, int64_t offset) {
    if (int r = Count(TFileOperation::Read)) return r;
    return inner_.Read(fd, buffer, count, offset);
}

int64_t TFaultFileLayer::Write(int fd, const void* buffer, size_t count, int64_t offset) {
    if (int r = Count(TFileOperation::Write)) return r;
    return inner_.Write(fd, buffer, count, offset);
}

int TFaultFileLayer::Truncate(int fd, int64_t size) {
    if (int r = Count(TFileOperation::Truncate)) return r;
    return inner_.Truncate(fd, size);
}

int TFaultFileLayer::Sync(int fd) {
    if (int r = Count(TFileOperation::Sync)) return r;
    return inner_.Sync(fd);
}

int TFaultFileLayer::Rename(const char* from, const char* to) {
    if (int r = Count(TFileOperation::Rename)) return r;
    return inner_.Rename(from, to);
}

int TFaultFileLayer::Unlink(const char* path) {
    if (int r = Count(TFileOperation::Unlink)) return r;
    return inner_.Unlink(path);
}

// ---- unsynced writes dropped ----

int TCrashFileLayer::Open(const char* path, int flags, mode_t mode) {
    const int fd = inner_.Open(path, flags, mode);
    if (fd < 0) return fd;
    struct stat st;
    if (inner_.FileStat(fd, st) == 0 && S_ISREG(st.st_mode)) {
        std::lock_guard<std::mutex> guard(mutex_);
        // Device and inode identify the file, so descriptors opened separately or under different
        // names share one undo list.
        const TFileKey key{st.st_dev, st.st_ino};
        descriptors_[fd] = key;
        files_[key].Path = path;
    }
    return fd;
}

int TCrashFileLayer::Close(int fd) {
    {
        // Forgotten before the close: afterwards the system may give the same number to a new
        // open, whose entry would then be erased. The undo records stay, since closing a file does
        // not sync it.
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
        if (n == 0) break;
        done += n;
    }
    // Shrinks the buffer to what was read when the file ends early. On an error it keeps its size,
    // which lets Remember retry with the same buffer.
    bytes.resize(static_cast<size_t>(done));
    return 0;
}

}  // namespace

// Must run before the change, while the old bytes are still there. A negative result makes the
// caller give up the change, as it could not be undone.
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
        // Only bytes inside the old file need saving. Writing 8 bytes at offset 6 of a 10-byte
        // file saves min(8, 4) = 4 bytes, and OldSize 10 later cuts off the growth.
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
    file.Undo.push_back(std::move(undo));
    return 0;
}

int64_t TCrashFileLayer::Write(int fd, const void* buffer, size_t count, int64_t offset) {
    if (int r = Remember(fd, offset, static_cast<int64_t>(count))) return r;
    return inner_.Write(fd, buffer, count, offset);
}

int TCrashFileLayer::Truncate(int fd, int64_t size) {
    struct stat st;
    // Cutting 1000 bytes to 300 saves the 700 from offset 300; growing a file saves only its old
    // size.
    if (int r = inner_.FileStat(fd, st)) return r;
    // Shrinking loses the tail: remember it.
    if (int r = Remember(fd, size, st.st_size > size ? st.st_size - size : 0)) return r;
    return inner_.Truncate(fd, size);
}

int TCrashFileLayer::Sync(int fd) {
    const int r = inner_.Sync(fd);
    // A failed sync keeps the records, so those changes can still be dropped. A successful one
    // clears them for the file as a whole, whichever descriptor made them.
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
        // DropUnsyncedWrites reopens files by path, so the stored path has to follow the rename.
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

void TCrashFileLayer::DropUnsyncedWrites() {
    // The calls below go to inner_, not to this layer's own methods, which would record the
    // undoing as new changes and lock the mutex a second time.
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [key, file] : files_) {
        if (file.Undo.empty()) continue;
        // A description of our own: it takes no locks, so closing it releases none of the
        // engine's.
        const int fd = inner_.Open(file.Path.c_str(), O_WRONLY | O_CLOEXEC, 0);
        if (fd < 0) continue;
        // Newest first, since each record holds the state just before its own change. If "ab"
        // became "cd" and then "ef", the records hold "ab" and "cd"; going backwards writes "cd",
        // then "ab".
        for (auto u = file.Undo.rbegin(); u != file.Undo.rend(); ++u) {
            if (!u->OldBytes.empty())
                inner_.Write(fd, u->OldBytes.data(), u->OldBytes.size(), u->Offset);
            // Set after the bytes are back: this removes what a write had appended, or restores
            // the full length after a cut.
            inner_.Truncate(fd, u->OldSize);
        }
        inner_.Close(fd);
        file.Undo.clear();
    }
}

// ---- error codes ----

uint16_t MapOSError(int errorNumber) noexcept {
    switch (errorNumber) {
        case ENOENT:
        case ENOTDIR:
        case EISDIR:
            return OSTRIM_OSENOENT;
        case EMFILE:
        case ENFILE:
            return OSTRIM_OSEMFILE;
        case EACCES:
        case EPERM:
        case EBUSY:
        case ETXTBSY:
        case EROFS:
        case EAGAIN:
            return OSTRIM_OSEACCES;
        case EBADF:
            return OSTRIM_OSEBADF;
        case ENOMEM:
            return OSTRIM_OSENOMEM;
        case ENODEV:
        case ENXIO:
            return OSTRIM_OSENODEV;
        case EXDEV:
            return OSTRIM_OSENOTSAM;
        // Everything else, a full disk (ENOSPC) or an I/O error (EIO) included, shares the unknown
        // code, so only the errno itself tells them apart.
        default:
            return OSTRIM_OSUNKNOWN;
    }
}

}  // namespace ostrim
