#include "file_handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_error.h"
#include "file_test_support.h"
#include "path_utils.h"

namespace ostrim {
namespace {

using testkit::CatchEngineError;
using testkit::TTestFolder;

constexpr const char* kLimitChildFolder = "NW_OPEN_FILE_LIMIT_FOLDER";

// New descriptors take the lowest free number and must stay below the limit; those above
// it (inherited ones) stay usable.
int LowestFreeDescriptor() {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The child's part: with the descriptor limit just above what is open, files are created
// until the system refuses one. That refusal is the first engine error of the process.
void CreateFilesUntilTheLimit(const std::string& folder) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    const int lowest = LowestFreeDescriptor();
    ASSERT_GE(lowest, 0);
    low.rlim_cur = static_cast<rlim_t>(lowest + 4);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    std::vector<std::unique_ptr<TFileHandler>> open;
    std::optional<EOSTRIMEngineError> refused;
    std::string refusedName;
    for (int i = 0; i < 64 && !refused; ++i) {
        auto h = std::make_unique<TFileHandler>();
        refusedName = folder + "/run" + std::to_string(i) + ".TMP";
        h->SetFileName(refusedName);
        h->SetTemporary(true);
        refused = CatchEngineError([&] { h->CreateFile(); });
        if (!refused) open.push_back(std::move(h));
    }
    // A temporary name is refused the same way when no descriptor is left to make it with.
    const auto tempRefused = CatchEngineError([&] { MakeUniqueTempFileName(folder, ".TMP"); });

    for (auto& h : open) {
        h->Close();
        h->Delete();
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(open.empty());
    EXPECT_EQ(refused->ErrorCode(), OSTRIM_OSEMFILE);
    EXPECT_EQ(refused->OSErrorCode(), EMFILE);
    EXPECT_EQ(refused->TableName(), refusedName);
    EXPECT_EQ(std::string(refused->what()),
              "OSTRIM Engine Error # 11012 Too many operating system files open while "
              "attempting to open the table '" +
                  refusedName + "'");
    ASSERT_TRUE(tempRefused.has_value());
    EXPECT_EQ(tempRefused->ErrorCode(), OSTRIM_OSEMFILE);
}

// Runs in a fresh process (this test program started again for this one test), because a
// process that has raised an engine error before has already been through the sanitizer
// build's first check of the exception's type, which needs descriptors of its own; without
// care that check failed at the limit and ended the run with the files left behind.
TEST(OpenFileLimit, RaisingWithNoDescriptorLeftIsSafeAndLeavesNoFiles) {
    if (const char* folder = std::getenv(kLimitChildFolder)) {
        CreateFilesUntilTheLimit(folder);
        return;
    }
    TTestFolder folder;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv(kLimitChildFolder, folder.Path().c_str(), 1);
        char self[] = "/proc/self/exe";
        char filter[] =
            "--gtest_filter=OpenFileLimit.RaisingWithNoDescriptorLeftIsSafeAndLeavesNoFiles";
        char* args[] = {self, filter, nullptr};
        execv(self, args);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace ostrim
