// A client's session on the server and the registry that keeps sessions across lost
// connections.
//
// A session holds its own engine session (settings, table passwords, open databases), so
// that clients share nothing but the files. It outlives its connection: when the
// connection is lost the session is detached and a RECONNECT from the same client can
// take it up again, until it expires.
//
// RECONNECT carries no credential, only the session id and what the client says about
// itself, so ids are random and a session is re-attached only for the same peer address,
// identity text and transport it was made with.
//
// Thread contract: TSessionRegistry is internally locked. A TServerSession is used by the
// one connection it is attached to (the registry hands it to one connection at a time);
// a detached session is touched by nobody but the registry.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data_session.h"
#include "server_cursors.h"
#include "server_statements.h"

namespace noteweald::server {

struct TClientIdentity {
    std::string PeerAddress;
    std::string IdentityText;  // computer name and process id, as the client sends it
    bool LANTransport = true;

    bool operator==(const TClientIdentity&) const = default;
};

class TServerSession {
  public:
    TServerSession(uint32_t id, TClientIdentity identity);
    ~TServerSession();
    TServerSession(const TServerSession&) = delete;
    TServerSession& operator=(const TServerSession&) = delete;

    uint32_t Id() const noexcept { return id_; }
    const TClientIdentity& Identity() const noexcept { return identity_; }
    ostrim::TDataSession& Engine() noexcept { return *engine_; }

    bool LoggedIn() const noexcept { return loggedIn_; }
    const std::string& User() const noexcept { return user_; }
    void SetLoggedIn(std::string user) {
        user_ = std::move(user);
        loggedIn_ = true;
    }
    // Refused logins so far; the session ends after the third.
    int RefusedLogins() const noexcept { return refusedLogins_; }
    int CountRefusedLogin() noexcept { return ++refusedLogins_; }

    // Databases by the handle the client was given. The same database opened twice
    // keeps its handle; the engine counts its holders.
    uint32_t AddDatabase(ostrim::TDataDirectory& database);
    // The database of a handle, or none.
    ostrim::TDataDirectory* FindDatabase(uint32_t handle) const noexcept;
    // Closes one hold; the handle goes when the engine frees the database (and with it
    // the twin cursors on it).
    bool CloseDatabase(uint32_t handle);

    // The folder of the session's own files (canned results, sorts), without a separator at
    // its end.
    const std::string& PrivateFolder() const noexcept { return privateFolder_; }

    // The twins of the client's cursors.
    TServerCursors& Cursors() noexcept { return cursors_; }
    // The client's SQL statements, whose results enter the cursor table.
    TServerStatements& Statements() noexcept { return statements_; }

  private:
    friend class TSessionRegistry;

    const uint32_t id_;
    const TClientIdentity identity_;
    std::string privateFolder_;  // made with the session, removed with it
    std::unique_ptr<ostrim::TDataSession> engine_;
    bool loggedIn_ = false;
    std::string user_;
    int refusedLogins_ = 0;
    std::map<uint32_t, ostrim::TDataDirectory*> databases_;
    uint32_t nextHandle_ = 1;
    // After the engine session: the cursors go before their databases.
    TServerCursors cursors_;
    // After the cursors: the statements go first, taking their results out of the table.
    TServerStatements statements_;

    // Guarded by the registry's lock.
    bool attached_ = true;
    int64_t detachedAt_ = 0;           // monotonic nanoseconds
    std::function<void()> dropOwner_;  // ends the connection the session is attached to
};

class TSessionRegistry {
  public:
    explicit TSessionRegistry(uint32_t detachedSessionSeconds)
        : expiryNanoseconds_(int64_t(detachedSessionSeconds) * 1'000'000'000) {}

    // A new attached session with a fresh random id (never 0, never one in use).
    // dropOwner ends the connection it is attached to.
    std::shared_ptr<TServerSession> Create(const TClientIdentity& identity,
                                           std::function<void()> dropOwner);
    // The session of that id when it has not expired and the identity is the one it was
    // made with; none otherwise. A session still attached to a connection (one that the
    // client gave up on before the server noticed) is taken from it: that connection is
    // ended and the session moves over once it let go.
    std::shared_ptr<TServerSession> Reattach(uint32_t id, const TClientIdentity& identity,
                                             std::function<void()> dropOwner);
    // The connection is lost: the session waits for a RECONNECT.
    void Detach(const std::shared_ptr<TServerSession>& session);
    // Logged out or refused: the session ends now.
    void Remove(const std::shared_ptr<TServerSession>& session);
    // Ends the detached sessions older than the expiry time; returns how many.
    size_t ExpireDetached();
    size_t Count() const;
    size_t DetachedCount() const;

  private:
    // Takes the expired sessions out; the caller frees them once the lock is let go, as
    // freeing one closes its tables.
    void ExpireLocked(std::vector<std::shared_ptr<TServerSession>>& expired);

    const int64_t expiryNanoseconds_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::map<uint32_t, std::shared_ptr<TServerSession>> sessions_;
};

// Refused logins by peer address, over all the sessions from it: a client that opens
// session after session to go on guessing is blocked for a while. Times are the engine's
// monotonic clock.
//
// Thread contract: internally locked.
class TAddressGuard {
  public:
    // blockSeconds 0 turns the guard off.
    TAddressGuard(uint32_t maxRefusals, uint32_t blockSeconds)
        : maxRefusals_(maxRefusals), blockNanoseconds_(int64_t(blockSeconds) * 1'000'000'000) {}

    bool Blocked(const std::string& address);
    // Counts a refused login; true when this refusal blocks the address.
    bool CountRefusal(const std::string& address);
    // Addresses with refusals or a block still in force.
    size_t Count();

  private:
    struct TEntry {
        uint32_t Refusals = 0;
        int64_t LastRefusalAt = 0;
        int64_t BlockedUntil = 0;  // 0: not blocked
    };
    // An entry whose block is over and whose last refusal is a block time old is
    // forgotten, so that the table holds only addresses that are misbehaving now.
    void ForgetStaleLocked(int64_t now);

    const uint32_t maxRefusals_;
    const int64_t blockNanoseconds_;
    std::mutex mutex_;
    std::map<std::string, TEntry> entries_;
};

}  // namespace noteweald::server
