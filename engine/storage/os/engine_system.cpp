/*
 * Answers the engine's questions about directories, host name and ids, and draws lock slots.
 * Directory work goes through OSFileLayer, and the temporary folder is a function-local static
 * made by its first user. RandomLockSlot draws from a thread-local stream, which is seeded again
 * when forkGeneration has moved since the last seeding; the fork handler moves it in the child.
 */
#include "engine_system.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <random>

#include "engine_error.h"
#include "os_file_layer.h"

namespace ostrim {
namespace {

constexpr size_t kComputerNameMax = 15;

// Steps the caller's state by a fixed odd constant and returns a mixed copy of it, so successive
// calls on one state give a sequence.
uint64_t SplitMix64(uint64_t& state) noexcept {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Counts the forks this process has come out of; a stream seeded under another count was
// copied from the parent and would repeat its draws.
std::atomic<uint64_t> forkGeneration{0};

void NoteFork() noexcept {
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

uint64_t FreshSeed() noexcept {
    // The static registers the handler once, before the first stream is seeded, so a seeded stream
    // is not copied by a fork that goes uncounted.
    [[maybe_unused]] static const int atForkRegistered = pthread_atfork(nullptr, nullptr, NoteFork);
    uint64_t seed = 0;
    try {
        std::random_device device;
        seed = (uint64_t(device()) << 32) ^ device();
    } catch (...) {
        // No random source: the process id, thread id and clock below still differ
        // between processes that start together.
    }
    // SplitMix64 changes its argument, so it works on a copy. Mixing between the two steps keeps
    // the ids and the clocks from simply cancelling in one XOR.
    uint64_t mix = seed;
    seed ^= SplitMix64(mix) ^ (uint64_t(CurrentProcessId()) << 32) ^ CurrentThreadId();
    mix = seed;
    seed ^= SplitMix64(mix) ^ uint64_t(OSFileLayer().MonotonicClock()) ^
            uint64_t(OSFileLayer().WallClock());
    return seed;
}

struct SlotStream {
    uint64_t State = 0;
    uint64_t Generation = 0;
    bool Seeded = false;
};

thread_local SlotStream slotStream;

}  // namespace

std::string GetCurrentDirectoryName() {
    std::string path;
    // The layer returns 0 or a negated errno; the sign is turned back here.
    int error = -OSFileLayer().CurrentDirectory(path);
    if (error == 0 && path.size() > kShortStringMax) error = ENAMETOOLONG;
    if (error != 0) {
        NoteOSError(error);
        RaiseEngineError(MapOSError(error));
    }
    return path;
}

TPrivateFolder::TPrivateFolder(std::string_view base) {
    if (MakePrivateFolder(base, path_) != 0) {
        // An empty path also tells the destructor that there is nothing to remove.
        path_.clear();
        return;
    }
    ownerProcess_ = CurrentProcessId();
}

TPrivateFolder::~TPrivateFolder() {
    if (path_.empty() || ownerProcess_ != CurrentProcessId()) return;
    OSFileLayer().RemoveTree(path_.c_str());
}

const std::string& TempDirectoryPath() {
    static const std::unique_ptr<TPrivateFolder> folder = [] {
        // A relative folder would move with the current directory.
        const std::string base = SystemTempDirectory();
        if (!base.empty() && base[0] == kPathSeparator) {
            auto inBase = std::make_unique<TPrivateFolder>(base);
            // An unusable base falls through to /tmp, whose folder may have an empty path as well.
            if (!inBase->Path().empty()) return inBase;
        }
        return std::make_unique<TPrivateFolder>("/tmp");
    }();
    return folder->Path();
}

std::string GetTempDirectory() {
    return TempDirectoryPath();
}

std::string GetComputerNameText() {
    char buffer[256] = {};
    // A cut host name need not be terminated, so the last byte is held back and stays zero.
    if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
    std::string name = buffer;
    if (name.size() > kComputerNameMax) name.resize(kComputerNameMax);
    return name;
}

uint32_t CurrentProcessId() noexcept {
    return static_cast<uint32_t>(getpid());
}
uint32_t CurrentThreadId() noexcept {
    return static_cast<uint32_t>(gettid());
}

uint16_t RandomLockSlot() noexcept {
    SlotStream& stream = slotStream;
    // Relaxed order is enough: only the number matters, and the child's handler runs on the one
    // thread the child has.
    const uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
    if (!stream.Seeded || stream.Generation != generation) {
        stream.State = FreshSeed();
        stream.Generation = generation;
        stream.Seeded = true;
    }
    const uint16_t slot = static_cast<uint16_t>(SplitMix64(stream.State) >> 48);
    // Zero is outside the slot range and becomes 1, so 1 comes up for two of the 65536 possible
    // values.
    return slot != 0 ? slot : 1;
}

}  // namespace ostrim
