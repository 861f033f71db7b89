// A test layer for crash tests of whole operations: the machine goes down after a chosen
// number of the calls that change files (every later call fails, as nothing after the
// crash happens), while what was written and never synced can still be dropped as a
// power failure drops it.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "test_file_layers.h"

namespace ostrim::testkit {

class TDyingFileLayer : public TCrashFileLayer {
  public:
    // Lets `calls` changing calls through (a negative count: all of them, counted).
    TDyingFileLayer(TOSFileLayer& inner, int calls) : TCrashFileLayer(inner), left_(calls) {}

    // The changing calls let through so far.
    int Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool Dead() const {
        std::lock_guard lock(mutex_);
        return dead_;
    }

    int Open(const char* path, int flags, mode_t mode) override {
        return Take() ? TCrashFileLayer::Open(path, flags, mode) : -EIO;
    }
    int64_t Write(int fd, const void* buffer, size_t count, int64_t offset) override {
        return Take() ? TCrashFileLayer::Write(fd, buffer, count, offset) : -EIO;
    }
    int Truncate(int fd, int64_t size) override {
        return Take() ? TCrashFileLayer::Truncate(fd, size) : -EIO;
    }
    int Sync(int fd) override { return Take() ? TCrashFileLayer::Sync(fd) : -EIO; }
    int Rename(const char* from, const char* to) override {
        return Take() ? TCrashFileLayer::Rename(from, to) : -EIO;
    }
    int Unlink(const char* path) override { return Take() ? TCrashFileLayer::Unlink(path) : -EIO; }
    int SyncDirectory(const char* path) override {
        return Take() ? TCrashFileLayer::SyncDirectory(path) : -EIO;
    }
    int RemoveTree(const char* path) override {
        return Take() ? TCrashFileLayer::RemoveTree(path) : -EIO;
    }
    int MakeTempDirectory(std::string& pattern) override {
        return Take() ? TCrashFileLayer::MakeTempDirectory(pattern) : -EIO;
    }
    // After the crash nothing reads or looks either; a close still lets the descriptor go.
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
    bool Take() {
        std::lock_guard lock(mutex_);
        if (dead_) return false;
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
    int calls_ = 0;
    bool dead_ = false;
};

}  // namespace ostrim::testkit
