// noteweald-server: serves the configured databases to remote sessions.
//
//   noteweald-server --config FILE                  runs the server until SIGTERM or SIGINT
//   noteweald-server user add NAME --config FILE    adds a user or sets its password
//   noteweald-server user remove NAME --config FILE
//   noteweald-server user list --config FILE
//
// Exit codes: 0 done, 1 the server failed, 2 wrong arguments, 3 bad configuration,
// 4 the users file cannot be read or written.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "database_server.h"
#include "password_input.h"
#include "server_config.h"
#include "users_file.h"

namespace noteweald::server {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitConfig = 3;
constexpr int kExitUsers = 4;

int Usage() {
    std::fputs(
        "usage: noteweald-server --config FILE\n"
        "       noteweald-server user add|remove NAME --config FILE\n"
        "       noteweald-server user list --config FILE\n"
        "A new password is read from the terminal without echo, or as one line from\n"
        "standard input when that is not a terminal.\n",
        stderr);
    return kExitUsage;
}

void Complain(const std::string& message) {
    std::fprintf(stderr, "noteweald-server: %s\n", message.c_str());
}

int RunServer(const TServerConfig& config) {
    TUsersFile users;
    std::string error;
    if (!users.Load(config.UsersFile, false, error)) {
        Complain(error);
        return kExitUsers;
    }
    // Signals are taken by sigwait below, so every thread the server starts blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    TDatabaseServer server(config, std::move(users));
    if (!server.Start(error)) {
        Complain(error);
        return kExitFailure;
    }
    // A test that asked for port 0 learns the port from this line.
    std::printf("listening on port %u\n", static_cast<unsigned>(server.Port()));
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    server.Log().Write(received == SIGTERM ? "SIGTERM received" : "SIGINT received");
    server.Stop();
    return 0;
}

int RunUserCommand(const std::vector<std::string>& words, const TServerConfig& config) {
    const std::string& verb = words[1];
    const bool known = (verb == "list" && words.size() == 2) ||
                       ((verb == "add" || verb == "remove") && words.size() == 3);
    if (!known) return Usage();
    TUsersFile users;
    std::string error;
    if (!TUsersFile::InitCrypto()) {
        Complain("the cryptography library cannot be started");
        return kExitFailure;
    }
    if (!users.Load(config.UsersFile, verb == "add", error)) {
        Complain(error);
        return kExitUsers;
    }
    if (verb == "list") {
        for (const std::string& name : users.Names()) std::printf("%s\n", name.c_str());
        return 0;
    }
    const std::string& name = words[2];
    if (verb == "remove") {
        if (!users.Remove(name)) {
            Complain("no user '" + name + "'");
            return kExitUsers;
        }
    } else if (verb == "add") {
        if (!TUsersFile::ValidName(name)) {
            Complain("a user name has 1 to 255 characters and no ':', blank or control character");
            return kExitUsage;
        }
        std::string password;
        const bool read = ReadNewPassword(password, error);
        const bool added = read && users.Add(name, password, THashCost::Interactive(), error);
        WipeSecret(password);
        if (!added) {
            Complain(error);
            return kExitUsers;
        }
    }
    if (!users.Save(config.UsersFile, error)) {
        Complain(error);
        return kExitUsers;
    }
    return 0;
}

int Main(int argc, char** argv) {
    std::vector<std::string> words;
    std::string configPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--config") {
            if (i + 1 >= argc || !configPath.empty()) return Usage();
            configPath = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        } else {
            words.push_back(arg);
        }
    }
    if (configPath.empty()) return Usage();
    const bool userCommand = !words.empty() && words[0] == "user";
    if (!words.empty() && (!userCommand || words.size() < 2)) return Usage();
    TServerConfig config;
    std::string error;
    if (!LoadServerConfig(configPath, config, error)) {
        Complain(error);
        return kExitConfig;
    }
    return userCommand ? RunUserCommand(words, config) : RunServer(config);
}

}  // namespace
}  // namespace noteweald::server

int main(int argc, char** argv) {
    return noteweald::server::Main(argc, argv);
}
