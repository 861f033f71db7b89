// The database server in the benchmark's process on a free loopback port, serving "Notes",
// a private folder that fill gives its tables before the server starts; and a session
// logged in to it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bench_support.h"
#include "data_session.h"
#include "database_server.h"
#include "loopback_session.h"

namespace nwbench {

inline constexpr const char* kBenchUser = "bench";
inline constexpr const char* kBenchPassword = "bench password";

struct TBenchServer {
    // replyLevel: the Internet transport's reply compression (0: the configured default).
    explicit TBenchServer(int replyLevel = 0,
                          const std::function<void(const std::filesystem::path&)>& fill = {}) {
        using namespace noteweald::server;
        if (!TUsersFile::InitCrypto()) std::abort();
        const std::filesystem::path notes = Folder.Path / "notes";
        std::filesystem::create_directory(notes);
        Served = std::filesystem::canonical(notes);
        if (fill) fill(Served);
        TServerConfig config;
        config.Address = "127.0.0.1";
        config.Port = 0;
        config.UsersFile = (Folder.Path / "users").string();
        config.Databases.push_back({"Notes", Served.string() + "/"});
        if (replyLevel > 0) config.ReplyCompressionLevel = replyLevel;
        TUsersFile users;
        std::string error;
        if (!users.Add(kBenchUser, kBenchPassword, THashCost::Cheapest(), error)) std::abort();
        Server = std::make_unique<TDatabaseServer>(std::move(config), std::move(users),
                                                   [](std::string_view) {});
        if (!Server->Start(error)) std::abort();
    }
    ~TBenchServer() { Server->Stop(); }

    // A session logged in to this server over the LAN or the Internet transport.
    std::unique_ptr<ostrim::TDataSession> Session(bool lan) const {
        return noteweald::server::LoopbackSession(Server->Port(), kBenchUser, kBenchPassword, lan);
    }

    TBenchFolder Folder;
    std::filesystem::path Served;
    std::unique_ptr<noteweald::server::TDatabaseServer> Server;
};

}  // namespace nwbench
