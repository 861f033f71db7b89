// OS layers for tests: one that forwards every call, one that fails or shortens a chosen
// call, one that forgets what was never synced, and one whose clock moves only when the
// engine sleeps. None of them ships in the engine library.
//
// Thread contract: each layer is internally locked; a test arms it before the calls it
// watches start.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "os_file_layer.h"

namespace ostrim {

// Forwards every call to an inner layer; the layers below override what they watch.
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
    int MakeTempDirectory(std::string& pattern) override;
    int RemoveTree(const char* path) override;
    int SyncDirectory(const char* path) override;
    int CurrentDirectory(std::string& path) override;
    void Sleep(int32_t milliseconds) override;
    bool SleepUnlessStopped(int32_t milliseconds, TWaitStop& stop) override;
    int64_t WallClock() override;
    int64_t MonotonicClock() override;

  protected:
    TOSFileLayer& inner_;
};

// Every operation of the layer that can fail.
enum class TFileOperation {
    Open,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    Stat,
    FileStat,
    SetLock,
    TestLock,
    Rename,
    Unlink,
    ListDirectory,
    MakeTempDirectory,
    RemoveTree,
    SyncDirectory,
    CurrentDirectory,
};
inline constexpr int kFileOperationCount = int(TFileOperation::CurrentDirectory) + 1;

// Fails the n-th call (counted from 1 after Arm) of an operation with a chosen errno, or
// makes the n-th read or write move fewer bytes than asked; the calls before it and after
// it go through. A failed Close still closes the descriptor, as close(2) does.
class TFaultFileLayer : public TForwardingFileLayer {
  public:
    explicit TFaultFileLayer(TOSFileLayer& inner) : TForwardingFileLayer(inner) {}

    // Counts the operation's calls from 0 again and fails the n-th one.
    void Arm(TFileOperation operation, int n, int errorNumber);
    // Counts the operation's calls from 0 again; the n-th moves at most bytes bytes.
    // Only Read and Write.
    void ArmShort(TFileOperation operation, int n, size_t bytes);
    void Disarm(TFileOperation operation);
    // Calls of the operation seen since it was last armed (or since the start).
    int Calls(TFileOperation operation) const;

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
    int MakeTempDirectory(std::string& pattern) override;
    int RemoveTree(const char* path) override;
    int SyncDirectory(const char* path) override;
    int CurrentDirectory(std::string& path) override;

  private:
    struct TTrap {
        int Calls = 0;
        int FailAt = 0;  // 0: never
        int ErrorNumber = 0;
        size_t ShortBytes = 0;
        bool Short = false;
    };
    struct TOutcome {
        int Error = 0;  // minus the errno the call fails with, or 0
        bool Short = false;
        size_t Bytes = 0;
    };
    TOutcome Count(TFileOperation operation);

    mutable std::mutex mutex_;
    TTrap traps_[kFileOperationCount];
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

// A clock that stands still until the engine sleeps: each Sleep adds its milliseconds to
// both clocks and returns at once, so a wait of 32767 tries of 3 ms runs in no time.
class TManualClockFileLayer : public TForwardingFileLayer {
  public:
    explicit TManualClockFileLayer(TOSFileLayer& inner) : TForwardingFileLayer(inner) {}

    void Sleep(int32_t milliseconds) override;
    // Its own clock, not the inner layer's real wait.
    bool SleepUnlessStopped(int32_t milliseconds, TWaitStop& stop) override {
        return TOSFileLayer::SleepUnlessStopped(milliseconds, stop);
    }
    int64_t WallClock() override;
    int64_t MonotonicClock() override;

    int64_t Sleeps() const { return sleeps_.load(); }
    // Milliseconds slept in all.
    int64_t SleptMilliseconds() const { return slept_.load(); }

  private:
    static constexpr int64_t kStart = 1'700'000'000'000'000'000;  // a fixed wall-clock start
    std::atomic<int64_t> sleeps_{0};
    std::atomic<int64_t> slept_{0};
};

}  // namespace ostrim
