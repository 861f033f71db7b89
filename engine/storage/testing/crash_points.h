// Crash points for tests of whole operations: a workload is run once to count its calls
// that change files, then once per point under a layer that lets that many through and
// then goes down (every later call fails, as nothing after a crash happens). Its files are
// then left as that crash leaves them: either everything written stays (the process died,
// the system wrote its pages out) or only what was synced does (the power failed).
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "test_file_layers.h"

namespace ostrim::testkit {

enum class TCrashKind { ProcessDies, PowerFails };

inline const char* CrashKindName(TCrashKind kind) {
    return kind == TCrashKind::ProcessDies ? "the process dies" : "the power fails";
}

// The calls a crash point is counted in.
enum class TCrashCalls {
    // Writes and truncations: the points at which a file's bytes change.
    Writes,
    // Every call that changes files or folders: opens (which may create), writes,
    // truncations, syncs, renames, deletes, folder syncs, folders made and removed.
    Changes,
};

// Lets `calls` counted calls through (a negative count: all of them, counted); the next
// counted call is the crash, and from it on every call that changes, reads or looks fails
// with EIO. A close still lets its descriptor go, and so does an unlock.
class TDyingFileLayer : public TCrashFileLayer {
  public:
    TDyingFileLayer(TOSFileLayer& inner, int calls, TCrashCalls counted = TCrashCalls::Changes)
        : TCrashFileLayer(inner), left_(calls), all_(counted == TCrashCalls::Changes) {}

    // The counted calls let through so far.
    int Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool Dead() const {
        std::lock_guard lock(mutex_);
        return dead_;
    }

    int Open(const char* path, int flags, mode_t mode) override {
        return Take(all_) ? TCrashFileLayer::Open(path, flags, mode) : -EIO;
    }
    int64_t Write(int fd, const void* buffer, size_t count, int64_t offset) override {
        return Take(true) ? TCrashFileLayer::Write(fd, buffer, count, offset) : -EIO;
    }
    int Truncate(int fd, int64_t size) override {
        return Take(true) ? TCrashFileLayer::Truncate(fd, size) : -EIO;
    }
    int Sync(int fd) override { return Take(all_) ? TCrashFileLayer::Sync(fd) : -EIO; }
    int Rename(const char* from, const char* to) override {
        return Take(all_) ? TCrashFileLayer::Rename(from, to) : -EIO;
    }
    int Unlink(const char* path) override {
        return Take(all_) ? TCrashFileLayer::Unlink(path) : -EIO;
    }
    int SyncDirectory(const char* path) override {
        return Take(all_) ? TCrashFileLayer::SyncDirectory(path) : -EIO;
    }
    int RemoveTree(const char* path) override {
        return Take(all_) ? TCrashFileLayer::RemoveTree(path) : -EIO;
    }
    int MakeTempDirectory(std::string& pattern) override {
        return Take(all_) ? TCrashFileLayer::MakeTempDirectory(pattern) : -EIO;
    }
    int64_t Read(int fd, void* buffer, size_t count, int64_t offset) override {
        return Alive() ? TCrashFileLayer::Read(fd, buffer, count, offset) : -EIO;
    }
    int Stat(const char* path, struct stat& st) override {
        return Alive() ? TCrashFileLayer::Stat(path, st) : -EIO;
    }
    int FileStat(int fd, struct stat& st) override {
        return Alive() ? TCrashFileLayer::FileStat(fd, st) : -EIO;
    }
    int SetLock(int fd, short type, int64_t offset, int64_t length) override {
        return Alive() || type == F_UNLCK ? TCrashFileLayer::SetLock(fd, type, offset, length)
                                          : -EIO;
    }
    int ListDirectory(const char* path, std::vector<TDirectoryEntry>& entries) override {
        return Alive() ? TCrashFileLayer::ListDirectory(path, entries) : -EIO;
    }

  private:
    // Whether the call may go through; a counted one uses up a call.
    bool Take(bool counted) {
        std::lock_guard lock(mutex_);
        if (dead_) return false;
        if (!counted) return true;
        if (left_ == 0) {
            dead_ = true;
            return false;
        }
        if (left_ > 0) --left_;
        ++calls_;
        return true;
    }
    bool Alive() const {
        std::lock_guard lock(mutex_);
        return !dead_;
    }

    mutable std::mutex mutex_;
    int left_;
    const bool all_;
    int calls_ = 0;
    bool dead_ = false;
};

// Where a run cannot afford every point of every sweep (the ThreadSanitizer run), its
// runner sets NW_CRASH_POINT_EVERY=k to keep each k-th point of a sweep, from the one at
// NW_CRASH_POINT_OFFSET (taken modulo k). The runner moves the offset on from run to run,
// so every point is reached within k runs; the first point and the last (the workload
// whole) run always. Unset or below 2: every point.
struct TCrashSampling {
    int Every = 1;
    int Offset = 0;

    static TCrashSampling FromEnvironment() {
        const auto read = [](const char* name, int fallback) {
            const char* text = std::getenv(name);
            if (!text || !*text) return fallback;
            char* end = nullptr;
            const long value = std::strtol(text, &end, 10);
            return *end == 0 && value >= 0 && value <= 1000000 ? static_cast<int>(value) : fallback;
        };
        TCrashSampling sampling;
        sampling.Every = std::max(1, read("NW_CRASH_POINT_EVERY", 1));
        sampling.Offset = read("NW_CRASH_POINT_OFFSET", 0) % sampling.Every;
        return sampling;
    }
    // Whether the point at `position` of a sweep's points, of which `last` is the last, runs.
    bool Keeps(int position, int last) const {
        return position == 0 || position == last || position % Every == Offset;
    }
};

struct TCrashSweep {
    TCrashCalls Counted = TCrashCalls::Writes;
    // At most about this many points of each kind, evenly spread, the last among them;
    // 0: every point.
    int MostPoints = 0;
    // Puts the files back as the workload expects to find them, before each run (the
    // counting one too), with no layer in place.
    std::function<void()> Reset;
};

// Runs workload(layer) at every crash point of both kinds: under a layer that dies after k
// counted calls, for k from 0 to the workload's count of them; then drops the unsynced
// writes for a power failure, and calls check(kind, k) with the layer gone. The workload
// closes its files before it returns, whether it ran to its end or met the crash. Returns
// the count of calls.
inline int ForEachCrashPoint(const std::function<void(TDyingFileLayer&)>& workload,
                             const std::function<void(TCrashKind, int)>& check,
                             const TCrashSweep& sweep = {}) {
    const auto reset = [&] {
        if (sweep.Reset) sweep.Reset();
    };
    int total = 0;
    reset();
    {
        TDyingFileLayer counting(OSFileLayer(), -1, sweep.Counted);
        TScopedOSFileLayer use(counting);
        workload(counting);
        total = counting.Calls();
    }
    const int stride = sweep.MostPoints > 0 ? std::max(1, total / sweep.MostPoints) : 1;
    const TCrashSampling sampling = TCrashSampling::FromEnvironment();
    const int last = (total + stride - 1) / stride;
    for (const TCrashKind kind : {TCrashKind::ProcessDies, TCrashKind::PowerFails}) {
        for (int k = 0, position = 0;; k = k + stride < total ? k + stride : total, ++position) {
            if (!sampling.Keeps(position, last)) continue;
            reset();
            {
                TDyingFileLayer layer(OSFileLayer(), k, sweep.Counted);
                TScopedOSFileLayer use(layer);
                workload(layer);
                if (kind == TCrashKind::PowerFails) layer.DropUnsyncedWrites();
            }
            check(kind, k);
            if (k == total) break;
        }
    }
    return total;
}

}  // namespace ostrim::testkit
