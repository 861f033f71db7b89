// The program itself, run as a child: the account commands, configuration errors with
// their exit codes, and a server that serves until SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "server_test_support.h"

namespace noteweald::server::testing {
namespace {

using ostrim::testkit::ReadWholeFile;
using ostrim::testkit::WriteWholeFile;

struct TRun {
    int ExitCode = -1;
    std::string Out, Err;
};

// Owns one child process and the parent's ends of its output pipes. The constructor hands over the
// whole input and closes it; Wait collects the output and reaps the child, and the destructor
// kills a child that was not waited for.
class TChild {
  public:
    TChild(const std::vector<std::string>& args, const std::string& input) {
        int in[2], out[2], err[2];
        // Close-on-exec drops the pipe ends the child inherits, while the dup2 copies on 0, 1 and
        // 2 stay open. Otherwise the child would hold a write end of its own input and never see
        // that input end.
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Leaves without running the test program's exit handlers or flushing its copied
            // buffers; 127 lies outside the server's own codes 0 to 4.
            _exit(127);
        }
        close(in[0]);
        // While the parent kept these write ends open, Drain would never reach the end of the
        // output.
        close(out[1]);
        close(err[1]);
        (void)!write(in[1], input.data(), input.size());
        close(in[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~TChild() {
        // Wait sets pid_ to -1, so a reaped child is not signalled again. The kill comes first
        // because Wait blocks until the child's outputs close.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }
    // Reads standard output up to the end of a line holding text.
    std::string ReadLineWith(const std::string& text) {
        std::string got;
        char c;
        // One byte at a time, so that what follows the line stays in the pipe for Wait. The loop
        // also ends when the child closes its output, and the result includes any earlier lines.
        while (read(out_, &c, 1) == 1) {
            got += c;
            if (c == '\n' && got.find(text) != std::string::npos) break;
        }
        return got;
    }
    // Only for use before Wait: afterwards pid_ is -1, which kill takes as every process it may
    // signal.
    void Signal(int signal) { kill(pid_, signal); }
    TRun Wait() {
        TRun run;
        run.Out = Drain(out_);
        run.Err = Drain(err_);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        // Death by a signal gets a code of its own: SIGTERM (15) gives 143, so an orderly stop
        // with 0 can be told from a plain kill.
        run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return run;
    }

  private:
    static std::string Drain(int fd) {
        std::string all;
        char chunk[4096];
        ssize_t got;
        while ((got = read(fd, chunk, sizeof chunk)) > 0) all.append(chunk, size_t(got));
        return all;
    }
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

class ServerProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* binary = std::getenv("NW_SERVER_BINARY");
        if (!binary) GTEST_SKIP() << "NW_SERVER_BINARY is not set (ctest sets it)";
        binary_ = binary;
        std::filesystem::create_directory(folder_ / "notes");
        config_ = folder_ / "server.ini";
        // Port 0 lets the system pick a free port. The relative paths must resolve against the
        // configuration's folder, where the tests look for the users file.
        WriteWholeFile(config_,
                       "[server]\nport = 0\nusers_file = users\n[databases]\nNotes = notes\n");
    }
    TRun Run(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), binary_);
        return TChild(args, input).Wait();
    }

    ostrim::testkit::TTestFolder folder_;
    std::string binary_, config_;
};

TEST_F(ServerProgramTest, AccountsAreManagedWithoutThePasswordInTheClear) {
    TRun run = Run({"user", "add", "alice", "--config", config_}, std::string(kPassword) + "\n");
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    // Options may come before the words, as the program gathers the two separately.
    EXPECT_EQ(Run({"--config", config_, "user", "add", "bob"}, "pw2\n").ExitCode, 0);
    run = Run({"user", "list", "--config", config_});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out, "alice\nbob\n");
    const std::string stored = ReadWholeFile(folder_ / "users");
    EXPECT_EQ(stored.find(kPassword), std::string::npos);
    EXPECT_NE(stored.find("alice:$argon2id$"), std::string::npos);

    EXPECT_EQ(Run({"user", "remove", "bob", "--config", config_}).ExitCode, 0);
    // The second removal fails only if the first one was saved to the file.
    EXPECT_EQ(Run({"user", "remove", "bob", "--config", config_}).ExitCode, 4);
    EXPECT_EQ(Run({"user", "list", "--config", config_}).Out, "alice\n");
    EXPECT_EQ(Run({"user", "add", "carol", "--config", config_}, "").ExitCode, 4);  // no password
    // Gives 2 and not 4 because the name is checked before a password is read.
    EXPECT_EQ(Run({"user", "add", "a:b", "--config", config_}, "pw\n").ExitCode, 2);
}

TEST_F(ServerProgramTest, WrongArgumentsAndBadConfigurationsExitWithTheirCodes) {
    EXPECT_EQ(Run({}).ExitCode, 2);
    EXPECT_EQ(Run({"--config"}).ExitCode, 2);
    // The verb is judged only after the configuration has loaded, so config_ must still be valid
    // here, or the code would be 3.
    EXPECT_EQ(Run({"user", "rename", "x", "--config", config_}).ExitCode, 2);
    EXPECT_EQ(Run({"serve", "--config", config_}).ExitCode, 2);
    TRun run = Run({"--config", folder_ / "missing.ini"});
    EXPECT_EQ(run.ExitCode, 3);
    EXPECT_NE(run.Err.find("missing.ini"), std::string::npos) << run.Err;
    WriteWholeFile(config_, "[server]\nusers_file = users\nport = many\n[databases]\nN = notes\n");
    run = Run({"--config", config_});
    EXPECT_EQ(run.ExitCode, 3);
    EXPECT_NE(run.Err.find("line 3: port"), std::string::npos) << run.Err;
    // A good configuration whose users file is missing.
    WriteWholeFile(config_, "[server]\nusers_file = users\n[databases]\nN = notes\n");
    EXPECT_EQ(Run({"--config", config_}).ExitCode, 4);
}

TEST_F(ServerProgramTest, ServesUntilSigterm) {
    ASSERT_EQ(
        Run({"user", "add", kUser, "--config", config_}, std::string(kPassword) + "\n").ExitCode,
        0);
    TChild server({binary_, "--config", config_}, "");
    const std::string line = server.ReadLineWith("listening on port");
    const size_t at = line.rfind("port ");
    ASSERT_NE(at, std::string::npos) << line;
    // From "port 40123" and a newline, at + 5 starts at the digits and stoi stops at the line's
    // end.
    const auto port = static_cast<uint16_t>(std::stoi(line.substr(at + 5)));

    TRawClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_NE(client.Handshake(), 0u);
    // This one refusal produces the "1 of 3" looked for in the log below; another failed login
    // before it would change the count.
    EXPECT_EQ(client.Login(kUser, kWrongPassword), ostrim::OSTRIM_REMOTEINVLOGIN);
    EXPECT_EQ(client.Login(), 0);
    EXPECT_NE(client.OpenDatabase("Notes"), 0u);

    // Sent while the client is still logged in, so the stop has to end a live session, which the
    // last check sees from the client's side.
    server.Signal(SIGTERM);
    const TRun run = server.Wait();
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_NE(run.Err.find("SIGTERM received"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("login refused for the user 'alice' (1 of 3)"), std::string::npos);
    EXPECT_EQ(run.Err.find(kPassword), std::string::npos);
    EXPECT_EQ(run.Err.find(kWrongPassword), std::string::npos);
    EXPECT_TRUE(client.ServerClosed());
}

}  // namespace
}  // namespace noteweald::server::testing
