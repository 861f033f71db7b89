// Round trips of a small request to the database server in this process, over loopback:
// the cost of the protocol, the sockets and (on the Internet transport) the compression,
// without a network's latency.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.h"
#include "data_session.h"
#include "database_server.h"

namespace {

using noteweald::server::TDatabaseServer;
using noteweald::server::THashCost;
using noteweald::server::TServerConfig;
using noteweald::server::TUsersFile;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench password";

// A server on a free loopback port serving "Notes", a private folder with one table file.
struct TBenchServer {
    TBenchServer() {
        if (!TUsersFile::InitCrypto()) std::abort();
        const std::filesystem::path notes = Folder.Path / "notes";
        std::filesystem::create_directory(notes);
        std::filesystem::path real = std::filesystem::canonical(notes);
        std::ofstream(real / "Cards.DAT").flush();
        TServerConfig config;
        config.Address = "127.0.0.1";
        config.Port = 0;
        config.UsersFile = (Folder.Path / "users").string();
        config.Databases.push_back({"Notes", real.string() + "/"});
        TUsersFile users;
        std::string error;
        if (!users.Add(kUser, kPassword, THashCost::Cheapest(), error)) std::abort();
        Server = std::make_unique<TDatabaseServer>(std::move(config), std::move(users),
                                                   [](std::string_view) {});
        if (!Server->Start(error)) std::abort();
    }
    ~TBenchServer() { Server->Stop(); }

    nwbench::TBenchFolder Folder;
    std::unique_ptr<TDatabaseServer> Server;
};

// TABLEEXISTS on the served database: one request of a few bytes, a one-byte answer.
void BM_RemoteRoundTrip(benchmark::State& state) {
    const bool lan = state.range(0) != 0;
    TBenchServer server;
    ostrim::TDataSession session(false);
    session.SetRemoteAddress("127.0.0.1");
    session.SetRemotePort(server.Server->Port());
    session.SetRemoteUser(kUser);
    session.SetRemotePassword(kPassword);
    session.SetLANTransport(lan);
    session.SetRemote(true);
    session.Connect();
    session.Login();
    ostrim::TDataDirectory& notes = session.OpenDataDirectory("Notes", "");
    for (auto _ : state) benchmark::DoNotOptimize(notes.TableExists("Cards", false));
    state.SetLabel(lan ? "LAN transport" : "Internet transport (compressed)");
    state.counters["round_trips/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    session.CloseDataDirectory(&notes);
    session.Logout();
}
BENCHMARK(BM_RemoteRoundTrip)->ArgName("lan")->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
