/*
 * Checks the private folders, the process-wide temporary folder, the system queries and the lock
 * slot generator against the real system. Behaviour that depends on a fork is run by InChild,
 * which brings the child's result back through a pipe. Working directories that are hard to set up
 * for real are supplied by a file layer put in place for one scope.
 */
#include "engine_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "engine_error.h"
#include "file_test_support.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

namespace fs = std::filesystem;

using Draws = std::array<uint16_t, 32>;

// With 32 draws of 16 bits each, two independent sequences have practically no chance of being
// equal, so equality means a replayed stream.
Draws DrawSlots() {
    Draws draws;
    for (auto& d : draws) d = RandomLockSlot();
    return draws;
}

// Runs body in a forked child and returns what it wrote into the pipe.
template <typename T, typename Body>
T InChild(Body body) {
    // The value crosses as raw bytes, so T must be trivially copyable, and small enough for a
    // single write and read; Draws takes 64 bytes.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const T value = body();
        const bool ok = write(fds[1], &value, sizeof value) == ssize_t(sizeof value);
        // _exit skips static destructors and exit handlers, so the copied test process does not
        // run its parent's cleanup. The status reports whether the write was complete.
        _exit(ok ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies before writing makes read return 0
    // instead of blocking for ever.
    close(fds[1]);
    T value{};
    EXPECT_EQ(read(fds[0], &value, sizeof value), ssize_t(sizeof value));
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return value;
}

mode_t FolderMode(const std::string& path) {
    // lstat does not follow links, so a symbolic link to a folder fails the next check.
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_uid, getuid());
    // The mask keeps the set-id and sticky bits too, so a comparison with 0700 rules them out.
    return st.st_mode & 07777;
}

class PrivateFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's base
        // folder.
        base_ = fs::path(::testing::TempDir()) / ("nw_private_" + std::to_string(getpid()));
        fs::create_directories(base_);
    }
    void TearDown() override { fs::remove_all(base_); }
    fs::path base_;
};

TEST_F(PrivateFolderTest, IsMadeForThisUserAndRemovedWithItsContents) {
    std::string path;
    {
        TPrivateFolder folder(base_.string());
        path = folder.Path();
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(path.back(), '/');
        // The path ends in a separator, so the first parent_path only drops that: "/b/x/" gives
        // "/b/x", and the second gives "/b".
        EXPECT_EQ(fs::path(path).parent_path().parent_path(), base_);
        EXPECT_EQ(FolderMode(path), 0700u);
        std::ofstream(path + "run0.TMP") << "sort run";
        // A folder with a file in it shows that removal goes below the first level.
        fs::create_directory(path + "nested");
        std::ofstream(path + "nested/x.DAT") << "x";
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(base_));
}

TEST_F(PrivateFolderTest, TwoFoldersNeverShareAName) {
    TPrivateFolder a(base_.string()), b(base_.string());
    EXPECT_NE(a.Path(), b.Path());
}

TEST_F(PrivateFolderTest, AForkedChildLeavesItsParentsFolder) {
    auto folder = std::make_unique<TPrivateFolder>(base_.string());
    const std::string path = folder->Path();
    InChild<int>([&] {
        // Runs the destructor on the child's copy of the object, where the process id differs from
        // the recorded owner.
        folder.reset();
        return 0;
    });
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(PrivateFolderTest, NoFolderWhereNoneCanBeMade) {
    EXPECT_EQ(TPrivateFolder((base_ / "missing").string()).Path(), "");
    // A name that would not fit a short string is refused, not cut.
    const fs::path deep = base_ / std::string(240, 'd');
    fs::create_directories(deep);
    EXPECT_EQ(TPrivateFolder(deep.string()).Path(), "");
}

TEST(EngineSystem, TempDirectoryIsOnePrivateFolderPerProcess) {
    const std::string dir = GetTempDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir, GetTempDirectory());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_EQ(FolderMode(dir), 0700u);
    const char* tmpdir = std::getenv("TMPDIR");
    // Mirrors the choice in TempDirectoryPath: a relative or unset TMPDIR leads to /tmp.
    const fs::path base = tmpdir && tmpdir[0] == '/' ? fs::path(tmpdir) : fs::path("/tmp");
    // equivalent compares the folders themselves, so a link or another spelling of the base does
    // not matter.
    EXPECT_TRUE(fs::equivalent(fs::path(dir).parent_path().parent_path(), base));
}

TEST(EngineSystem, CurrentDirectoryAndIds) {
    EXPECT_EQ(GetCurrentDirectoryName(), fs::current_path().string());
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(GetComputerNameText(), std::string(host).substr(0, 15));
    EXPECT_EQ(CurrentProcessId(), uint32_t(getpid()));
    uint32_t otherThread = 0;
    // join comes before the comparison, so the id has been written by the time it is read.
    std::thread([&] { otherThread = CurrentThreadId(); }).join();
    EXPECT_NE(otherThread, CurrentThreadId());
}

TEST(EngineSystem, LockSlotsCoverTheirRangeAndNeverZero) {
    std::set<uint16_t> seen;
    for (int i = 0; i < 100000; ++i) {
        const uint16_t slot = RandomLockSlot();
        ASSERT_NE(slot, 0);
        seen.insert(slot);
    }
    // 100000 fair draws from 65535 slots leave about 51000 distinct values.
    EXPECT_GT(seen.size(), 45000u);
}

TEST(EngineSystem, ProcessesAndThreadsDrawTheirOwnSlots) {
    // The parent has drawn, so a forked child starts from a copy of its stream; it must
    // not replay it, nor match a sibling forked at the same moment.
    DrawSlots();
    // The parent draws nothing between the two forks, so both children copy the same stream and
    // count the same fork generation. Only the fresh seed can make them differ.
    const Draws first = InChild<Draws>(DrawSlots);
    const Draws second = InChild<Draws>(DrawSlots);
    const Draws parent = DrawSlots();
    EXPECT_NE(first, second);
    EXPECT_NE(first, parent);
    EXPECT_NE(second, parent);

    Draws inThread{};
    // A new thread starts with an unseeded stream of its own, in the same process and fork
    // generation.
    std::thread([&] { inThread = DrawSlots(); }).join();
    EXPECT_NE(inThread, DrawSlots());
}

// A working directory the layer names as the test says.
class TNamedDirectoryLayer : public TForwardingFileLayer {
  public:
    // error is a positive errno, returned negated as the layer's convention asks; when it is not 0
    // the path is left alone. Other calls go to the layer in place at construction.
    TNamedDirectoryLayer(std::string path, int error)
        : TForwardingFileLayer(OSFileLayer()), path_(std::move(path)), error_(error) {}
    int CurrentDirectory(std::string& path) override {
        if (error_) return -error_;
        path = path_;
        return 0;
    }

  private:
    std::string path_;
    int error_;
};

// The working directory is read whole; one too long for a short string, or one the system
// cannot name, is refused, never cut or taken as empty.
TEST(EngineSystem, TheWorkingDirectoryIsReadWholeOrRefused) {
    // 255 characters, the most that is accepted; one more must be refused.
    const std::string longest = "/" + std::string(254, 'd');
    const struct {
        std::string Path;
        int Error;
        uint16_t Code;
        int OSError;
    } cases[] = {
        {longest, 0, 0, 0},
        {longest + "d", 0, OSTRIM_OSUNKNOWN, ENAMETOOLONG},
        {"/" + std::string(4000, 'd'), 0, OSTRIM_OSUNKNOWN, ENAMETOOLONG},
        {"", ENOENT, OSTRIM_OSENOENT, ENOENT},
        {"", EACCES, OSTRIM_OSEACCES, EACCES},
    };
    for (const auto& c : cases) {
        // Built before it is installed, so it forwards to the previous layer and not to itself,
        // and it outlives the scope that uses it.
        TNamedDirectoryLayer layer(c.Path, c.Error);
        TScopedOSFileLayer use(layer);
        std::string name;
        const auto e = testkit::CatchEngineError([&] { name = GetCurrentDirectoryName(); });
        // No error counts as code 0, so accepted and refused paths share one check. The message
        // gives the length, as a path may have 4001 characters.
        EXPECT_EQ(e ? e->ErrorCode() : 0, c.Code) << c.Path.size();
        EXPECT_EQ(e ? e->OSErrorCode() : 0, c.OSError) << c.Path.size();
        if (!e) {
            EXPECT_EQ(name, c.Path);
        }
    }
}

}  // namespace
}  // namespace ostrim
