// The operating system as the engine sees it: one small interface that every call for
// files, folders, time and waiting goes through, so that a test can put a layer of its own
// in its place (one that fails a chosen call, one that forgets what was never synced, one
// whose clock moves only when the engine sleeps). The test layers live in the test-support
// library; the engine itself holds only the POSIX layer.
//
// Thread contract: a layer is safe for concurrent use; the current-layer switch is atomic,
// and a test installs its layer before it starts threads that use it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrim {

struct TDirectoryEntry {
    std::string Name;
    bool IsRegular = false;  // a plain file (symbolic links are followed)
    bool IsDirectory = false;
};

// Ends lock waits early: a server that stops wakes every lock wait of its sessions at
// once instead of joining connections that sleep through their retries.
//
// Thread contract: internally locked; Stop may come from any thread, once or more.
class TWaitStop {
  public:
    void Stop();
    bool Stopped() const;
    // Waits up to that many milliseconds of the real clock; false when stopped, before
    // the wait or during it.
    bool WaitFor(int32_t milliseconds);

  private:
    mutable std::mutex mutex_;
    std::condition_variable woken_;
    bool stopped_ = false;
};

// Every call returns a descriptor, a count or 0 on success and minus the errno on failure;
// the layer never sets or reads errno on the caller's behalf.
class TOSFileLayer {
  public:
    virtual ~TOSFileLayer() = default;

    virtual int Open(const char* path, int flags, mode_t mode) = 0;
    virtual int Close(int fd) = 0;
    // One transfer at the offset; a count below the one asked is not an error.
    virtual int64_t Read(int fd, void* buffer, size_t count, int64_t offset) = 0;
    virtual int64_t Write(int fd, const void* buffer, size_t count, int64_t offset) = 0;
    virtual int Truncate(int fd, int64_t size) = 0;
    virtual int Sync(int fd) = 0;
    // Starts writing the file's changed pages to the disk and returns without waiting, so
    // that the writes of several files about to be synced overlap; no promise of its own,
    // and no failure: the sync that follows reports whatever went wrong. A test layer starts
    // nothing: only its syncs count.
    virtual void StartWriteback(int /*fd*/) {}
    virtual int Stat(const char* path, struct stat& st) = 0;
    virtual int FileStat(int fd, struct stat& st) = 0;
    // Open-file-description byte-range locks, never the waiting form. type is F_RDLCK,
    // F_WRLCK or F_UNLCK; length is above 0.
    virtual int SetLock(int fd, short type, int64_t offset, int64_t length) = 0;
    // 0 when the lock could be placed, 1 when another description holds a conflicting one.
    virtual int TestLock(int fd, short type, int64_t offset, int64_t length) = 0;
    // Never replaces an existing file: -EEXIST then.
    virtual int Rename(const char* from, const char* to) = 0;
    virtual int Unlink(const char* path) = 0;
    virtual int ListDirectory(const char* path, std::vector<TDirectoryEntry>& entries) = 0;
    // Makes the folder named by a mkdtemp pattern (ending in "XXXXXX", which it fills in)
    // with mode 0700.
    virtual int MakeTempDirectory(std::string& pattern) = 0;
    // Removes a folder with everything in it; symbolic links are removed, not followed.
    virtual int RemoveTree(const char* path) = 0;
    // Makes a folder's entries (files created, renamed or deleted in it) durable.
    virtual int SyncDirectory(const char* path) = 0;
    virtual int CurrentDirectory(std::string& path) = 0;
    // Waits; the engine's lock retries wait only through this.
    virtual void Sleep(int32_t milliseconds) = 0;
    // The same wait, ended early by the stop: false when it was stopped. A layer with a
    // clock of its own waits through its Sleep and looks at the stop before and after.
    virtual bool SleepUnlessStopped(int32_t milliseconds, TWaitStop& stop) {
        if (stop.Stopped()) return false;
        Sleep(milliseconds);
        return !stop.Stopped();
    }
    // Nanoseconds since the epoch (wall clock) and since an unspecified start (monotonic).
    virtual int64_t WallClock() = 0;
    virtual int64_t MonotonicClock() = 0;
    // A view of the file's first `length` bytes, shared with the file (it may reach past
    // the end; only bytes the file holds may be touched through it), writable when asked
    // and the descriptor allows it, or null when the layer gives none. A test layer gives
    // none: it sees every read and write.
    virtual uint8_t* MapShared(int /*fd*/, size_t /*length*/, bool /*writable*/) {
        return nullptr;
    }
    virtual void Unmap(uint8_t* /*view*/, size_t /*length*/) {}
};

// The real thing.
class TPosixFileLayer : public TOSFileLayer {
  public:
    int Open(const char* path, int flags, mode_t mode) override;
    int Close(int fd) override;
    int64_t Read(int fd, void* buffer, size_t count, int64_t offset) override;
    int64_t Write(int fd, const void* buffer, size_t count, int64_t offset) override;
    int Truncate(int fd, int64_t size) override;
    int Sync(int fd) override;
    void StartWriteback(int fd) override;
    int Stat(const char* path, struct stat& st) override;
    int FileStat(int fd, struct stat& st) override;
    int SetLock(int fd, short type, int64_t offset, int64_t length) override;
    int TestLock(int fd, short type, int64_t offset, int64_t length) override;
    int Rename(const char* from, const char* to) override;
    int Unlink(const char* path) override;
    int ListDirectory(const char* path, std::vector<TDirectoryEntry>& entries) override;
    int MakeTempDirectory(std::string& pattern) override;
    int RemoveTree(const char* path) override;
    int SyncDirectory(const char* path) override;
    int CurrentDirectory(std::string& path) override;
    void Sleep(int32_t milliseconds) override;
    bool SleepUnlessStopped(int32_t milliseconds, TWaitStop& stop) override;
    int64_t WallClock() override;
    int64_t MonotonicClock() override;
    uint8_t* MapShared(int fd, size_t length, bool writable) override;
    void Unmap(uint8_t* view, size_t length) override;
};

// The layer the engine uses now; the POSIX one unless a test installed another.
TOSFileLayer& OSFileLayer() noexcept;
// Installs a layer (null puts the POSIX one back) and returns the one it replaces. The
// layer must outlive its use; descriptors opened through one layer stay valid in another.
TOSFileLayer* SetOSFileLayer(TOSFileLayer* layer) noexcept;

class TScopedOSFileLayer {
  public:
    explicit TScopedOSFileLayer(TOSFileLayer& layer) : previous_(SetOSFileLayer(&layer)) {}
    ~TScopedOSFileLayer() { SetOSFileLayer(previous_); }
    TScopedOSFileLayer(const TScopedOSFileLayer&) = delete;
    TScopedOSFileLayer& operator=(const TScopedOSFileLayer&) = delete;

  private:
    TOSFileLayer* previous_;
};

// The engine code for an errno (11010 missing, 11013 access denied, ...; 11047 for any
// other, whose message then names the errno).
uint16_t MapOSError(int errorNumber) noexcept;

// Syncs the folder that holds path ("." for a bare name): after a file there was created,
// renamed or deleted, so that the change survives a crash. 0 or minus the errno; 0 also
// where the file system cannot sync a folder.
int SyncParentDirectory(std::string_view path);

}  // namespace ostrim
