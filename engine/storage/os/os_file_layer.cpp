/*
 * Carries out the engine's file, folder, lock, clock and wait calls on Linux, reporting most
 * failures as minus the errno. Callers reach the layer through OSFileLayer, which reads one atomic
 * pointer and falls back to the constant-initialised POSIX object when it is null. An
 * interruptible wait passes from SleepUnlessStopped to a TWaitStop, whose flag is shared under its
 * mutex. MapOSError turns a positive errno into an engine code, so a layer result has to be
 * negated first. SyncParentDirectory goes through whichever layer is current at the time of the
 * call.
 */
#include "os_file_layer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine_error.h"

namespace ostrim {
namespace {

// Constant-initialised, so it outlives every object that closes descriptors at exit (the
// registry among them).
constinit TPosixFileLayer posixLayer;

// Null stands for posixLayer, so a call works before anything has been installed.
std::atomic<TOSFileLayer*> currentLayer{nullptr};

// Call this straight after the failing system call: any later call may overwrite errno.
inline int Failed() noexcept {
    return -errno;
}

// Shared by SetLock and TestLock. heldType receives the type the kernel wrote back, which matters
// only for the query command.
int OFDLock(int fd, int command, short type, int64_t offset, int64_t length, short* heldType) {
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = length;
    // Open-file-description locks require a zero pid; the kernel rejects the command with EINVAL
    // otherwise.
    lock.l_pid = 0;
    if (fcntl(fd, command, &lock) != 0) return Failed();
    if (heldType) *heldType = lock.l_type;
    return 0;
}

}  // namespace

// The acquire load pairs with the exchange in SetOSFileLayer, so a thread that sees a new pointer
// also sees the layer object as it was built.
TOSFileLayer& OSFileLayer() noexcept {
    TOSFileLayer* layer = currentLayer.load(std::memory_order_acquire);
    return layer ? *layer : posixLayer;
}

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

// A signal that arrives before any byte moved restarts the call. A short count goes back as it is,
// and 0 means the offset is at or past the end of the file.
int64_t TPosixFileLayer::Read(int fd, void* buffer, size_t count, int64_t offset) {
    ssize_t n;
    do n = ::pread(fd, buffer, count, offset);
    while (n < 0 && errno == EINTR);
    return n < 0 ? Failed() : n;
}

// May write fewer bytes than asked, for instance on a nearly full disk; the caller has to go on
// from offset plus the count returned.
int64_t TPosixFileLayer::Write(int fd, const void* buffer, size_t count, int64_t offset) {
    ssize_t n;
    do n = ::pwrite(fd, buffer, count, offset);
    while (n < 0 && errno == EINTR);
    return n < 0 ? Failed() : n;
}

uint8_t* TPosixFileLayer::MapShared(int fd, size_t length, bool writable) {
    void* view = ::mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                        MAP_SHARED, fd, 0);
    // mmap signals failure with MAP_FAILED, which is not null, so it is translated here. A length
    // of 0 fails in mmap and gives null too.
    return view == MAP_FAILED ? nullptr : static_cast<uint8_t*>(view);
}

void TPosixFileLayer::Unmap(uint8_t* view, size_t length) {
    if (view) ::munmap(view, length);
}

// Also lengthens a file: the added range reads as zeros.
int TPosixFileLayer::Truncate(int fd, int64_t size) {
    int r;
    do r = ::ftruncate(fd, size);
    while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : Failed();
}

// fdatasync writes the data and the metadata needed to read it back, such as a changed size, but
// may leave out timestamps. The file's name in its folder is SyncDirectory's part.
int TPosixFileLayer::Sync(int fd) {
    return ::fdatasync(fd) == 0 ? 0 : Failed();
}

// With offset 0 and length 0 the range runs from the start to the end of the file.
void TPosixFileLayer::StartWriteback(int fd) {
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int TPosixFileLayer::Stat(const char* path, struct stat& st) {
    return ::stat(path, &st) == 0 ? 0 : Failed();
}

int TPosixFileLayer::FileStat(int fd, struct stat& st) {
    return ::fstat(fd, &st) == 0 ? 0 : Failed();
}

int TPosixFileLayer::SetLock(int fd, short type, int64_t offset, int64_t length) {
    return OFDLock(fd, F_OFD_SETLK, type, offset, length, nullptr);
}

int TPosixFileLayer::TestLock(int fd, short type, int64_t offset, int64_t length) {
    short held = F_UNLCK;
    // F_OFD_GETLK places nothing. It sets the type to F_UNLCK when the lock would fit, and
    // otherwise describes a conflicting lock, so any other type means 1.
    const int r = OFDLock(fd, F_OFD_GETLK, type, offset, length, &held);
    if (r != 0) return r;
    return held == F_UNLCK ? 0 : 1;
}

int TPosixFileLayer::Rename(const char* from, const char* to) {
    // The kernel checks for the target and renames in one step, so no other process can create the
    // target in between.
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // These two codes say the flag or the call is not supported; any other error is a real failure
    // of the rename.
    if (errno != EINVAL && errno != ENOSYS) return Failed();
    // A file system without the no-replace flag: a hard link fails on an existing target
    // just the same.
    if (::link(from, to) != 0) return Failed();
    // Until this succeeds the file has both names. On failure the new name is taken away again,
    // and the errno is saved first because that second unlink may change it.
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

namespace {

struct TCloseDirectory {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using TDirectoryStream = std::unique_ptr<DIR, TCloseDirectory>;

// A stream over the folder open at fd, which it then owns; null (fd closed, errno set)
// when none could be made.
TDirectoryStream OpenDirectoryStream(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // close may change errno, and the callers read it through Failed() after this returns.
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return TDirectoryStream(dir);
}

// Calls each for every entry of the stream but "." and ".."; 0 or minus the errno of the
// read.
template <typename Each>
int ForEachEntry(DIR* dir, Each&& each) {
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on every round because the callback may have set it.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) return errno ? Failed() : 0;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            each(*entry);
    }
}

// Removes what dirFd's entry name is, without following a link; 0 or minus the errno.
int RemoveEntryAt(int dirFd, const char* name, int depth) {
    // Tried on every entry first: it removes files and symbolic links themselves, and an entry
    // that is already gone counts as removed.
    if (::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return 0;
    // Linux answers EISDIR for a folder, POSIX names EPERM. EPERM can also come from a file that
    // may not be removed, which is why the type is checked below.
    if (errno != EISDIR && errno != EPERM) return Failed();
    // A folder: empty it first. Bounded, so a pathological tree cannot exhaust the stack.
    if (depth > 64) return -ELOOP;
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Failed();
    if (!S_ISDIR(st.st_mode)) return -EPERM;
    // A folder its owner shut for itself (a test may make one) is opened up, as the owner may.
    if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmodat(dirFd, name, st.st_mode | S_IRWXU, 0);
    // O_NOFOLLOW makes the open fail if a link has taken the folder's place since the fstatat, so
    // the walk does not descend through it.
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Failed();
    const TDirectoryStream dir = OpenDirectoryStream(fd);
    if (!dir) return Failed();
    // The names first: removing entries under an open stream may make it skip some.
    std::vector<std::string> names;
    int result = ForEachEntry(dir.get(), [&](const dirent& e) { names.emplace_back(e.d_name); });
    // The first failure ends the loop; entries removed before it stay removed. Each level keeps
    // its folder open while its children are handled, since their names are relative to that
    // descriptor.
    for (const std::string& n : names) {
        if (result != 0) break;
        result = RemoveEntryAt(::dirfd(dir.get()), n.c_str(), depth + 1);
    }
    if (result != 0) return result;
    return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : Failed();
}

}  // namespace

int TPosixFileLayer::ListDirectory(const char* path, std::vector<TDirectoryEntry>& entries) {
    entries.clear();
    const int dirFd = Open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dirFd < 0) return dirFd;
    const TDirectoryStream dir = OpenDirectoryStream(dirFd);
    if (!dir) return Failed();
    return ForEachEntry(dir.get(), [&](const dirent& entry) {
        TDirectoryEntry e;
        e.Name = entry.d_name;
        unsigned char type = entry.d_type;
        // Some file systems do not report a type, and a link reports only itself. Both need a stat
        // that follows links: a link to a folder ends up with IsDirectory set, while a dangling
        // one keeps both flags false.
        if (type == DT_UNKNOWN || type == DT_LNK) {
            struct stat st;
            if (::fstatat(::dirfd(dir.get()), entry.d_name, &st, 0) == 0)
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        e.IsRegular = type == DT_REG;
        e.IsDirectory = type == DT_DIR;
        entries.push_back(std::move(e));
    });
}

int TPosixFileLayer::MakeTempDirectory(std::string& pattern) {
    // mkdtemp overwrites the X's in the string's own buffer; the length does not change.
    return ::mkdtemp(pattern.data()) ? 0 : Failed();
}

int TPosixFileLayer::RemoveTree(const char* path) {
    return RemoveEntryAt(AT_FDCWD, path, 0);
}

int TPosixFileLayer::SyncDirectory(const char* path) {
    const int fd = Open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return fd;
    // The result is taken before close, which could replace errno.
    const int r = ::fsync(fd) == 0 ? 0 : Failed();
    ::close(fd);
    return r;
}

int TPosixFileLayer::CurrentDirectory(std::string& path) {
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer)) return Failed();
    path = buffer;
    return 0;
}

void TPosixFileLayer::Sleep(int32_t milliseconds) {
    if (milliseconds <= 0) return;
    // 1500 ms becomes 1 s and 500,000,000 ns; tv_nsec has to stay below one second.
    timespec request{milliseconds / 1000, long(milliseconds % 1000) * 1'000'000L};
    // An interrupted nanosleep stores the time left in request, so the next round waits only for
    // the rest.
    while (::nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

bool TPosixFileLayer::SleepUnlessStopped(int32_t milliseconds, TWaitStop& stop) {
    return stop.WaitFor(milliseconds);
}

void TWaitStop::Stop() {
    {
        // Setting the flag under the mutex keeps a waiter from testing it, missing the
        // notification and then sleeping out its full time.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    woken_.notify_all();
}

bool TWaitStop::Stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

// The predicate absorbs spurious wake-ups and returns at once if the stop came earlier. Zero or a
// negative time does not wait and only reports the state.
bool TWaitStop::WaitFor(int32_t milliseconds) {
    std::unique_lock lock(mutex_);
    if (milliseconds > 0)
        woken_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return stopped_; });
    return !stopped_;
}

namespace {

int64_t ReadClock(clockid_t clock) noexcept {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int64_t TPosixFileLayer::WallClock() {
    return ReadClock(CLOCK_REALTIME);
}

int64_t TPosixFileLayer::MonotonicClock() {
    return ReadClock(CLOCK_MONOTONIC);
}

// ---- error codes ----

uint16_t MapOSError(int errorNumber) noexcept {
    // EAGAIN is what a conflicting byte-range lock reports, hence its place among the access
    // errors.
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
        default:
            return OSTRIM_OSUNKNOWN;
    }
}

int SyncParentDirectory(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    // "/data/t.db" gives "/data", "/t.db" gives "/" (the one slash is kept), and "t.db" gives ".".
    const std::string folder = slash == std::string_view::npos
                                   ? std::string(".")
                                   : std::string(path.substr(0, slash == 0 ? 1 : slash));
    const int r = OSFileLayer().SyncDirectory(folder.c_str());
    // A file system that cannot sync a folder has nothing there to make durable.
    return r == -EINVAL ? 0 : r;
}

}  // namespace ostrim
