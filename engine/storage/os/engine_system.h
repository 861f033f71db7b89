// The engine's few facts about the system it runs on: the path separator
// texts, the current and temporary directories, the computer name, process and thread
// ids, and the generator that picks read-lock slots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine_version.h"
#include "path_utils.h"

namespace ostrim {

// '/' separates the parts of a path here (kPathSeparator); '\' is accepted on input.
inline constexpr std::string_view PathSeparatorText() noexcept {
    return "/";
}
inline constexpr std::string_view SlashText() noexcept {
    return "/";
}
inline constexpr std::string_view DriveSeparatorText() noexcept {
    return ":";
}
inline constexpr std::string_view ExtensionSeparatorText() noexcept {
    return ".";
}

// The process's current directory, without a trailing separator, read whole. One that
// cannot be read, or is longer than a short string, is refused with the engine's file
// error (11047 for a long one, whose errno is ENAMETOOLONG): a path is never cut.
std::string GetCurrentDirectoryName();

// A folder only this user can enter (MakePrivateFolder under a base folder),
// removed with everything in it when the object goes, but only by the process that made
// it: a forked child that ends must not take its parent's files along.
class TPrivateFolder {
  public:
    // Path() is empty when no folder could be made under base.
    explicit TPrivateFolder(std::string_view base);
    ~TPrivateFolder();
    TPrivateFolder(const TPrivateFolder&) = delete;
    TPrivateFolder& operator=(const TPrivateFolder&) = delete;

    // With a trailing separator.
    const std::string& Path() const noexcept { return path_; }

  private:
    std::string path_;
    uint32_t ownerProcess_ = 0;
};

// The folder for this process's temporary files, with a trailing separator: one private
// folder per process under the system temp directory, or /tmp when that is not absolute
// or unusable,
// made at the first call and removed when the process ends. Empty when none can be made;
// callers then fall back to their working directory.
std::string GetTempDirectory();
// The same folder, as the process keeps it.
const std::string& TempDirectoryPath();

// The host name, cut to 15 characters as network names are.
std::string GetComputerNameText();

uint32_t CurrentProcessId() noexcept;
uint32_t CurrentThreadId() noexcept;

// A read-lock slot, 1 to 65535, for the index and BLOB files. Every process draws its own
// sequence (seeded from the process id, the clock and the system's random source, and
// drawn again in a forked child), so two processes that start together do not collide on
// every retry. Each thread draws from its own stream: no lock on the retry path.
uint16_t RandomLockSlot() noexcept;

}  // namespace ostrim
