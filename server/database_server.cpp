#include "database_server.h"

#include <cstdio>
#include <ctime>

#include "engine_startup.h"
#include "server_connection.h"

namespace noteweald::server {
namespace {

// How often the listening thread looks for finished connections and expired sessions.
constexpr int kHousekeepingMilliseconds = 500;

}  // namespace

void TServerLog::Write(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (sink_) {
        sink_(line);
        return;
    }
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
    std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

TDatabaseServer::TDatabaseServer(TServerConfig config, TUsersFile users, TServerLog::TSink logSink)
    : config_(std::move(config)),
      users_(std::move(users)),
      log_(std::move(logSink)),
      sessions_(config_.Limits.DetachedSessionSeconds),
      addresses_(config_.Limits.MaxRefusedLoginsPerAddress, config_.Limits.AddressBlockSeconds),
      faultsLeft_(config_.Faults.Enabled ? config_.Faults.FaultCount : 0) {}

TDatabaseServer::~TDatabaseServer() {
    Stop();
}

bool TDatabaseServer::Start(std::string& error) {
    if (started_) return true;
    if (!TUsersFile::InitCrypto()) {
        error = "the cryptography library cannot be started";
        return false;
    }
    ostrim::StartEngine();
    // A server started again after a stop lets its sessions wait again.
    if (lockWaits_->Stopped()) lockWaits_ = std::make_shared<ostrim::TWaitStop>();
    if (!Listen(config_.Address, config_.Port, listener_, port_, error)) return false;
    started_ = true;
    if (config_.Faults.Enabled) log_.Write("fault injection is on: for tests only");
    log_.Write("listening on " + config_.Address + " port " + std::to_string(port_));
    listenThread_ = std::thread([this] { ListenLoop(); });
    return true;
}

void TDatabaseServer::Stop() {
    if (!started_) return;
    started_ = false;
    // Before the connections are joined: one whose request waits for a lock would keep
    // the stop waiting for all its retries.
    lockWaits_->Stop();
    stop_.Raise();
    if (listenThread_.joinable()) listenThread_.join();
    listener_.Close();
    log_.Write("stopped");
}

bool TDatabaseServer::TakeFault(uint16_t requestCode) noexcept {
    const TServerFaults& faults = config_.Faults;
    if (!faults.Enabled) return false;
    if (faults.FaultRequest >= 0 && faults.FaultRequest != requestCode) return false;
    int32_t left = faultsLeft_.load();
    while (left > 0)
        if (faultsLeft_.compare_exchange_weak(left, left - 1)) return true;
    return false;
}

void TDatabaseServer::ListenLoop() {
    for (;;) {
        TSocket socket;
        std::string peer;
        const TAcceptResult result =
            Accept(listener_, stop_, kHousekeepingMilliseconds, socket, peer);
        if (result == TAcceptResult::Woken) break;
        ReapFinished(false);
        sessions_.ExpireDetached();
        if (result != TAcceptResult::Accepted) continue;
        // Past the limit a connection still hears why (11282); past twice the limit it is
        // closed unanswered, so that no flood of refusals can tie up threads.
        if (connections_.size() >= 2 * size_t(config_.Limits.MaxConnections)) {
            log_.Write(peer + ": closed unanswered, far past the connection limit");
            continue;
        }
        const bool refuse = connections_.size() >= config_.Limits.MaxConnections;
        TConnectionThread& entry = connections_.emplace_back();
        entry.Connection =
            std::make_unique<TClientConnection>(*this, std::move(socket), peer, refuse);
        try {
            entry.Thread = std::thread([&entry] {
                entry.Connection->Run();
                entry.Done = true;
            });
        } catch (const std::system_error&) {
            log_.Write(peer + ": no thread for the connection, closed");
            connections_.pop_back();
        }
    }
    // Reads and writes in progress end when their sockets shut down.
    for (TConnectionThread& entry : connections_) entry.Connection->Drop();
    ReapFinished(true);
}

void TDatabaseServer::ReapFinished(bool all) {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (all || it->Done) {
            if (it->Thread.joinable()) it->Thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace noteweald::server
