// The operating system as the engine's files see it: one small interface that every disk
// operation goes through, so that a test can put a layer of its own in its place (one that
// fails a chosen call, one that forgets what was never synced).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ostrim {

struct TDirectoryEntry {
    std::string Name;
    bool IsRegular = false;  // a plain file (symbolic links are followed)
    bool IsDirectory = false;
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
    int Stat(const char* path, struct stat& st) override;
    int FileStat(int fd, struct stat& st) override;
    int SetLock(int fd, short type, int64_t offset, int64_t length) override;
    int TestLock(int fd, short type, int64_t offset, int64_t length) override;
    int Rename(const char* from, const char* to) override;
    int Unlink(const char* path) override;
    int ListDirectory(const char* path, std::vector<TDirectoryEntry>& entries) override;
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

// Forwards every call to an inner layer; fault layers override what they watch.
class TForwardingFileLayer : public TOSFileLayer {
  public:
    explicit TForwardingFileLayer(TOSFileLayer& inner) : inner_(inner) {}

    int Open(const char* path, int flags, mode_t mode) override;
    int Close(int fd) override;
    int64_t Read(int fd, void* buffer, size_t count, int64_t offset) override;
    int64_t Write(int fd, const void* buffer, size_t count, int64_t offset) override;
    int Truncate(int fd, int64_t size) override;
    int Sync(int fd) override;
    int Stat(const char* path, struct stat& st) override;
    int FileStat(int fd, struct stat& st) override;
    int SetLock(int fd, short type, int64_t offset, int64_t length) override;
    int TestLock(int fd, short type, int64_t offset, int64_t length) override;
    int Rename(const char* from, const char* to) override;
    int Unlink(const char* path) override;
    int ListDirectory(const char* path, std::vector<TDirectoryEntry>& entries) override;

  protected:
    TOSFileLayer& inner_;
};

enum class TFileOperation { Read, Write, Truncate, Sync, Rename, Open, Unlink };

// Fails the n-th call (counted from 1 after Arm) of an operation with a chosen errno; the
// calls before it and after it go through.
class TFaultFileLayer : public TForwardingFileLayer {
  public:
    explicit TFaultFileLayer(TOSFileLayer& inner) : TForwardingFileLayer(inner) {}

    // Counts the operation's calls from 0 again and fails the n-th one.
    void Arm(TFileOperation operation, int n, int errorNumber);
    void Disarm(TFileOperation operation);
    // Calls of the operation seen since it was last armed (or since the start).
    int Calls(TFileOperation operation) const;

    int Open(const char* path, int flags, mode_t mode) override;
    int64_t Read(int fd, void* buffer, size_t count, int64_t offset) override;
    int64_t Write(int fd, const void* buffer, size_t count, int64_t offset) override;
    int Truncate(int fd, int64_t size) override;
    int Sync(int fd) override;
    int Rename(const char* from, const char* to) override;
    int Unlink(const char* path) override;

  private:
    struct TTrap {
        int Calls = 0;
        int FailAt = 0;  // 0: never
        int ErrorNumber = 0;
    };
    // 0 to go on, or minus the errno the call fails with.
    int Count(TFileOperation operation);

    mutable std::mutex mutex_;
    TTrap traps_[7];
};

// Writes go through to the files, but the layer remembers what each write and truncation
// replaced until a sync of that file; DropUnsyncedWrites then puts every file back as a
// power failure would leave it: only what was synced survives.
class TCrashFileLayer : public TForwardingFileLayer {
  public:
    explicit TCrashFileLayer(TOSFileLayer& inner) : TForwardingFileLayer(inner) {}

    void DropUnsyncedWrites();
    // Writes and truncations not yet covered by a sync.
    size_t UnsyncedChanges() const;

    int Open(const char* path, int flags, mode_t mode) override;
    int Close(int fd) override;
    int64_t Write(int fd, const void* buffer, size_t count, int64_t offset) override;
    int Truncate(int fd, int64_t size) override;
    int Sync(int fd) override;
    int Rename(const char* from, const char* to) override;
    int Unlink(const char* path) override;

  private:
    struct TUndo {
        int64_t Offset = 0;
        std::vector<uint8_t> OldBytes;  // what the change overwrote, within the old size
        int64_t OldSize = 0;
    };
    struct TFileState {
        std::string Path;
        std::vector<TUndo> Undo;
    };
    using TFileKey = std::pair<dev_t, ino_t>;
    // Records what the range [offset, offset + count) and the size are before a change.
    int Remember(int fd, int64_t offset, int64_t count);

    mutable std::mutex mutex_;
    std::map<int, TFileKey> descriptors_;
    std::map<TFileKey, TFileState> files_;
};

// The engine code for an errno (11010 missing, 11013 access denied, ...; 11047 for any
// other, whose message then names the errno).
uint16_t MapOSError(int errorNumber) noexcept;

}  // namespace ostrim
