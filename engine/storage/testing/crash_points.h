// Crash points for the table files: a workload is run once to count its write calls, then
// once per point, stopped after that many writes (every later write, truncation and sync
// fails, as on a machine that has gone down), and its files are left as that crash leaves
// them: either everything written stays (the process died, the system wrote its pages
// out) or only what was synced does (the power failed).
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include "test_file_layers.h"

namespace ostrim::testkit {

enum class TCrashKind { ProcessDies, PowerFails };

inline const char* CrashKindName(TCrashKind kind) {
    return kind == TCrashKind::ProcessDies ? "the process dies" : "the power fails";
}

// Lets the first `writes` write calls (writes and truncations) through; after them every
// write, truncation and sync fails with EIO. A negative count lets everything through.
class TStoppingCrashLayer : public TCrashFileLayer {
  public:
    TStoppingCrashLayer(TOSFileLayer& inner, int writes) : TCrashFileLayer(inner), left_(writes) {}

    int64_t Write(int fd, const void* buffer, size_t count, int64_t offset) override {
        if (!Take()) return -EIO;
        return TCrashFileLayer::Write(fd, buffer, count, offset);
    }
    int Truncate(int fd, int64_t size) override {
        if (!Take()) return -EIO;
        return TCrashFileLayer::Truncate(fd, size);
    }
    int Sync(int fd) override { return stopped_ ? -EIO : TCrashFileLayer::Sync(fd); }

    int Writes() const { return writes_; }
    bool Stopped() const { return stopped_; }

  private:
    bool Take() {
        if (stopped_) return false;
        if (left_ == 0) {
            stopped_ = true;
            return false;
        }
        if (left_ > 0) --left_;
        ++writes_;
        return true;
    }

    int left_;
    int writes_ = 0;
    bool stopped_ = false;
};

// Runs workload(layer) at every crash point of both kinds: under a layer that stops after
// k writes, for k from 0 to the workload's count of writes; then drops the unsynced writes
// for a power failure, and calls check(kind, k) with the layer gone. The workload closes
// its files before it returns, whether it ran to its end or met the crash. Returns the
// count of writes.
inline int ForEachCrashPoint(const std::function<void(TStoppingCrashLayer&)>& workload,
                             const std::function<void(TCrashKind, int)>& check) {
    int total = 0;
    {
        TStoppingCrashLayer counting(OSFileLayer(), -1);
        TScopedOSFileLayer use(counting);
        workload(counting);
        total = counting.Writes();
    }
    for (const TCrashKind kind : {TCrashKind::ProcessDies, TCrashKind::PowerFails}) {
        for (int k = 0; k <= total; ++k) {
            {
                TStoppingCrashLayer layer(OSFileLayer(), k);
                TScopedOSFileLayer use(layer);
                workload(layer);
                if (kind == TCrashKind::PowerFails) layer.DropUnsyncedWrites();
            }
            check(kind, k);
        }
    }
    return total;
}

}  // namespace ostrim::testkit
