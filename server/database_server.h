// The database server: listens on the configured address, gives each connection a
// thread of its own and serves the configured databases to logged-in clients.
//
// Thread contract: Start and Stop are called by one controlling thread; everything
// else runs on the server's own threads. TServerLog is internally locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>

#include "server_config.h"
#include "server_session.h"
#include "server_socket.h"
#include "users_file.h"

namespace noteweald::server {

// The server's log: one line per event, to standard error unless a sink is given.
// Nothing that passes through it holds a password.
class TServerLog {
  public:
    using TSink = std::function<void(std::string_view line)>;
    explicit TServerLog(TSink sink = nullptr) : sink_(std::move(sink)) {}
    void Write(std::string_view line);

  private:
    std::mutex mutex_;
    TSink sink_;
};

class TClientConnection;

class TDatabaseServer {
  public:
    TDatabaseServer(TServerConfig config, TUsersFile users, TServerLog::TSink logSink = nullptr);
    ~TDatabaseServer();
    TDatabaseServer(const TDatabaseServer&) = delete;
    TDatabaseServer& operator=(const TDatabaseServer&) = delete;

    // Binds and starts listening; false with a message when it cannot.
    bool Start(std::string& error);
    // Stops listening, ends every connection and waits for their threads.
    void Stop();
    uint16_t Port() const noexcept { return port_; }

    const TServerConfig& Config() const noexcept { return config_; }
    const TUsersFile& Users() const noexcept { return users_; }
    TSessionRegistry& Sessions() noexcept { return sessions_; }
    TAddressGuard& Addresses() noexcept { return addresses_; }
    TServerLog& Log() noexcept { return log_; }
    const TWakeSignal& StopSignal() const noexcept { return stop_; }
    // Given to every session: the lock waits of its requests end when the server stops.
    const std::shared_ptr<ostrim::TWaitStop>& LockWaits() const noexcept { return lockWaits_; }
    // Each password check takes the hash's memory (64 MiB for the accounts the program
    // makes): only a few run at once, so a crowd of logins cannot exhaust the machine.
    std::counting_semaphore<>& PasswordChecks() noexcept { return passwordChecks_; }
    // True when a configured fault applies to this reply, counting it.
    bool TakeFault(uint16_t requestCode) noexcept;

  private:
    struct TConnectionThread {
        std::unique_ptr<TClientConnection> Connection;
        std::thread Thread;
        std::atomic<bool> Done{false};
    };

    void ListenLoop();
    void ReapFinished(bool all);

    const TServerConfig config_;
    const TUsersFile users_;
    TServerLog log_;
    TSessionRegistry sessions_;
    TAddressGuard addresses_;
    TWakeSignal stop_;
    std::shared_ptr<ostrim::TWaitStop> lockWaits_ = std::make_shared<ostrim::TWaitStop>();
    TSocket listener_;
    uint16_t port_ = 0;
    std::thread listenThread_;
    std::list<TConnectionThread> connections_;  // touched by the listening thread only
    std::atomic<int32_t> faultsLeft_;
    std::counting_semaphore<> passwordChecks_{4};
    bool started_ = false;
};

}  // namespace noteweald::server
