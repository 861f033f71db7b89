#include "server_session.h"

#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "os_file_layer.h"
#include "path_utils.h"

namespace noteweald::server {
namespace {

// How long a RECONNECT waits for the connection that still holds its session to let go.
constexpr auto kTakeOverWait = std::chrono::seconds(10);

int64_t Now() {
    return ostrim::OSFileLayer().MonotonicClock();
}

}  // namespace

TServerSession::TServerSession(uint32_t id, TClientIdentity identity)
    : id_(id),
      identity_(std::move(identity)),
      engine_(std::make_unique<ostrim::TDataSession>(false)) {
    // What a session's statements make for themselves (result tables, sort runs, index
    // files) goes to a folder of its own, never to the server's working directory.
    privateFolder_ = ostrim::MakePrivateTempFolder();
    engine_->SetPrivateDirectory(privateFolder_);
}

TServerSession::~TServerSession() {
    // The cursors first, as they use the databases; then the engine session frees its
    // databases (rolling back what they left open).
    statements_.FreeAll();
    cursors_.FreeAll();
    engine_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(privateFolder_, ignored);
}

uint32_t TServerSession::AddDatabase(ostrim::TDataDirectory& database) {
    for (const auto& [handle, open] : databases_)
        if (open == &database) return handle;
    while (nextHandle_ == 0 || databases_.count(nextHandle_)) ++nextHandle_;
    const uint32_t handle = nextHandle_++;
    databases_[handle] = &database;
    return handle;
}

ostrim::TDataDirectory* TServerSession::FindDatabase(uint32_t handle) const noexcept {
    const auto it = databases_.find(handle);
    return it == databases_.end() ? nullptr : it->second;
}

bool TServerSession::CloseDatabase(uint32_t handle) {
    const auto it = databases_.find(handle);
    if (it == databases_.end()) return false;
    ostrim::TDataDirectory* database = it->second;
    // The last hold frees the database: its twin cursors must not outlive it.
    if (database->RefCount <= 1) {
        statements_.FreeStatementsOf(*database);
        cursors_.FreeCursorsOf(*database);
    }
    engine_->CloseDataDirectory(database);
    bool stillOpen = false;
    for (const auto& open : engine_->Databases())
        if (open.get() == database) stillOpen = true;
    if (!stillOpen) databases_.erase(it);
    return true;
}

std::shared_ptr<TServerSession> TSessionRegistry::Create(const TClientIdentity& identity,
                                                         std::function<void()> dropOwner) {
    std::vector<std::shared_ptr<TServerSession>> expired;  // freed after the lock is let go
    std::unique_lock lock(mutex_);
    ExpireLocked(expired);
    uint32_t id = 0;
    while (id == 0 || sessions_.count(id)) id = randombytes_random();
    auto session = std::make_shared<TServerSession>(id, identity);
    session->dropOwner_ = std::move(dropOwner);
    sessions_[id] = session;
    return session;
}

std::shared_ptr<TServerSession> TSessionRegistry::Reattach(uint32_t id,
                                                           const TClientIdentity& identity,
                                                           std::function<void()> dropOwner) {
    std::vector<std::shared_ptr<TServerSession>> expired;  // freed after the lock is let go
    std::unique_lock lock(mutex_);
    ExpireLocked(expired);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    std::shared_ptr<TServerSession> session = it->second;
    if (!(session->identity_ == identity)) return nullptr;
    if (session->attached_) {
        if (session->dropOwner_) session->dropOwner_();
        if (!released_.wait_for(lock, kTakeOverWait,
                                [&] { return !session->attached_ || !sessions_.count(id); }))
            return nullptr;
        if (!sessions_.count(id)) return nullptr;  // it ended meanwhile (logout, refusal)
    }
    session->attached_ = true;
    session->dropOwner_ = std::move(dropOwner);
    return session;
}

void TSessionRegistry::Detach(const std::shared_ptr<TServerSession>& session) {
    std::lock_guard lock(mutex_);
    session->attached_ = false;
    session->dropOwner_ = nullptr;
    session->detachedAt_ = Now();
    released_.notify_all();
}

void TSessionRegistry::Remove(const std::shared_ptr<TServerSession>& session) {
    std::lock_guard lock(mutex_);
    session->attached_ = false;
    session->dropOwner_ = nullptr;
    const auto it = sessions_.find(session->Id());
    if (it != sessions_.end() && it->second == session) sessions_.erase(it);
    released_.notify_all();
}

size_t TSessionRegistry::ExpireDetached() {
    std::vector<std::shared_ptr<TServerSession>> expired;
    std::lock_guard lock(mutex_);
    ExpireLocked(expired);
    return expired.size();
}

void TSessionRegistry::ExpireLocked(std::vector<std::shared_ptr<TServerSession>>& expired) {
    // The clock is read only once a session waits to be re-attached: the housekeeping of a
    // server whose sessions are all attached asks nothing of the file layer, which a
    // process (a test among them) may be swapping on another thread.
    std::optional<int64_t> now;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const TServerSession& session = *it->second;
        if (!session.attached_) {
            if (!now) now = Now();
            if (*now - session.detachedAt_ >= expiryNanoseconds_) {
                expired.push_back(std::move(it->second));
                it = sessions_.erase(it);
                continue;
            }
        }
        ++it;
    }
}

size_t TSessionRegistry::Count() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

}  // namespace noteweald::server

namespace noteweald::server {

size_t TSessionRegistry::DetachedCount() const {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const auto& entry : sessions_)
        if (!entry.second->attached_) ++count;
    return count;
}

}  // namespace noteweald::server

namespace noteweald::server {

bool TAddressGuard::Blocked(const std::string& address) {
    if (blockNanoseconds_ == 0) return false;
    std::lock_guard lock(mutex_);
    const int64_t now = Now();
    ForgetStaleLocked(now);
    const auto it = entries_.find(address);
    return it != entries_.end() && it->second.BlockedUntil != 0 && now < it->second.BlockedUntil;
}

bool TAddressGuard::CountRefusal(const std::string& address) {
    if (blockNanoseconds_ == 0) return false;
    std::lock_guard lock(mutex_);
    const int64_t now = Now();
    ForgetStaleLocked(now);
    TEntry& entry = entries_[address];
    entry.LastRefusalAt = now;
    if (entry.BlockedUntil != 0) return false;  // blocked already
    if (++entry.Refusals < maxRefusals_) return false;
    entry.Refusals = 0;
    entry.BlockedUntil = now + blockNanoseconds_;
    return true;
}

size_t TAddressGuard::Count() {
    std::lock_guard lock(mutex_);
    ForgetStaleLocked(Now());
    return entries_.size();
}

void TAddressGuard::ForgetStaleLocked(int64_t now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        TEntry& entry = it->second;
        if (entry.BlockedUntil != 0 && now >= entry.BlockedUntil) entry.BlockedUntil = 0;
        if (entry.BlockedUntil == 0 && now - entry.LastRefusalAt >= blockNanoseconds_)
            it = entries_.erase(it);
        else
            ++it;
    }
}

}  // namespace noteweald::server
