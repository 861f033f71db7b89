// Test helpers for the file layer: a private folder that cleans itself up, whole-file
// reads and writes that bypass the engine, and a forked peer process driven over pipes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine_error.h"
#include "file_list.h"

namespace ostrim::testkit {

// The engine error a call raised, or none.
template <typename F>
std::optional<EOSTRIMEngineError> CatchEngineError(F&& f) {
    try {
        f();
    } catch (const EOSTRIMEngineError& e) {
        return e;
    }
    return std::nullopt;
}

// The code of the engine error a call raised; 0 when it raised none.
template <typename F>
uint16_t ErrorCodeOf(F&& f) {
    const auto e = CatchEngineError(std::forward<F>(f));
    return e ? e->ErrorCode() : 0;
}

// A mkdtemp folder (mode 0700) under $TMPDIR or /tmp, removed with its contents.
class TTestFolder {
  public:
    explicit TTestFolder(const char* base = nullptr) {
        std::string root = base ? base : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
        std::string pattern = root + "/nw-files-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TTestFolder() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TTestFolder(const TTestFolder&) = delete;
    TTestFolder& operator=(const TTestFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline void WriteWholeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool PathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A forked peer. The child runs `body`, which opens files and takes locks and then calls
// the hold routine it is given: that tells the parent the child is ready and waits until
// the parent releases it. The child then leaves `body` (closing what it opened) and exits.
// Nothing the parent opened before the fork may be used by the child: the child starts
// with an empty file registry, so every file it opens gets a descriptor of its own instead
// of sharing the parent's (and with it the parent's locks and file position).
class TPeerProcess {
  public:
    using THold = std::function<void()>;

    explicit TPeerProcess(const std::function<void(const THold& hold)>& body) {
        // A child that ended early (its body failed) must show as a failed expectation of
        // the test, not end the test program on the release's write to its closed pipe.
        std::signal(SIGPIPE, SIG_IGN);
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) RunChild(body, ready, release);
        close(ready[1]);
        close(release[0]);
        readyFd_ = ready[0];
        releaseFd_ = release[1];
        pollfd p{readyFd_, POLLIN, 0};
        char status = 0;
        // A loaded machine running the sanitizers may take its time to start the child.
        if (poll(&p, 1, 60000) == 1 && read(readyFd_, &status, 1) == 1) ready_ = status == 'R';
    }
    ~TPeerProcess() { Release(); }
    TPeerProcess(const TPeerProcess&) = delete;
    TPeerProcess& operator=(const TPeerProcess&) = delete;

    // The child did what it was asked and holds it.
    bool Ready() const { return ready_; }

    // Lets the child end and waits for it; true when it exited cleanly.
    bool Release() {
        if (pid_ <= 0) return exitedCleanly_;
        (void)!write(releaseFd_, "G", 1);
        close(releaseFd_);
        close(readyFd_);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        exitedCleanly_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return exitedCleanly_;
    }

  private:
    [[noreturn]] static void RunChild(const std::function<void(const THold& hold)>& body,
                                      int ready[2], int release[2]) {
        close(ready[0]);
        close(release[1]);
        // The copied objects hold copies of the parent's descriptors; closing those in the
        // child leaves the parent's files and locks as they are.
        EngineFileList().FreeAll();
        bool signalled = false;
        const THold hold = [&] {
            signalled = true;
            (void)!write(ready[1], "R", 1);
            char c;
            (void)!read(release[0], &c, 1);  // returns when the parent writes or goes away
        };
        try {
            body(hold);
        } catch (...) {
            if (!signalled) (void)!write(ready[1], "E", 1);
            _exit(1);
        }
        if (!signalled) hold();
        _exit(0);
    }

    pid_t pid_ = -1;
    int readyFd_ = -1;
    int releaseFd_ = -1;
    bool ready_ = false;
    bool exitedCleanly_ = false;
};

}  // namespace ostrim::testkit
