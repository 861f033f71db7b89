/*
 * Keeps the process's list of sessions and runs each session from settings to a live engine
 * session and back. Settings are stored in the component and reach the engine when Activate runs,
 * or at once through PassOn for those that may change while active. Work on the engine goes
 * through LockSession, which takes the process-wide session lock, activates the session if needed
 * and makes its engine session current. Databases are opened and closed by use count, and
 * Deactivate closes or frees those still attached before the engine session goes. The engine calls
 * back for passwords, logins and trace lines through static handlers that receive the session as a
 * plain pointer.
 */
#include "ostrim_session.h"

#include <algorithm>

#include "db_messages.h"
#include "engine_startup.h"
#include "field_defs.h"
#include "nw_assert.h"
#include "ostrim_database.h"
#include "ostrim_db_dataset.h"
#include "path_utils.h"

namespace ostrim {

// ---- the list ------------------------------------------------------------------------------

namespace {
// Holds the bare list, apart from Sessions(), so that the default session can register itself
// while Sessions() is still building it. Going through Sessions() at that point would re-enter a
// static initialiser that has not finished.
TOSTRIMSessionList& ListInstance() {
    static TOSTRIMSessionList list;
    return list;
}
// Both prompts are borrowed pointers that nothing here frees, so an installed prompt must stay
// alive until it is replaced or set back to null.
TPasswordPrompt* passwordPrompt = nullptr;
TRemoteLoginPrompt* remoteLoginPrompt = nullptr;
}  // namespace

TOSTRIMSessionList& Sessions() {
    TOSTRIMSessionList& list = ListInstance();
    // Made after the list, so freed before it at the end of the process: after every
    // session that a later static or the program freed.
    static const std::unique_ptr<TOSTRIMSession> defaultSession = [] {
        // The tagged constructor is private, so make_unique could not reach it. The public one
        // calls Sessions() and would come back into this very initialiser.
        auto s = std::unique_ptr<TOSTRIMSession>(
            new TOSTRIMSession(nullptr, TOSTRIMSession::TDefaultTag{}));
        s->SetName("Default");
        // Written straight to the field because SetSessionName looks for duplicates through
        // Sessions(), which is still initialising here.
        s->sessionName_ = "Default";
        return s;
    }();
    (void)defaultSession;
    return list;
}

void SetPasswordPrompt(TPasswordPrompt* prompt) noexcept {
    passwordPrompt = prompt;
}
void SetRemoteLoginPrompt(TRemoteLoginPrompt* prompt) noexcept {
    remoteLoginPrompt = prompt;
}

void TOSTRIMSessionList::AddSession(TOSTRIMSession* session) {
    std::lock_guard lock(listLock_);
    // Whoever registers first becomes the default. The public constructor calls Sessions() before
    // registering, so that place goes to the session made there.
    session->isDefault_ = sessions_.empty();
    sessions_.push_back(session);
}

void TOSTRIMSessionList::RemoveSession(TOSTRIMSession* session) noexcept {
    std::lock_guard lock(listLock_);
    std::erase(sessions_, session);
}

int TOSTRIMSessionList::Count() {
    std::lock_guard lock(listLock_);
    return int(sessions_.size());
}

TOSTRIMSession* TOSTRIMSessionList::Sessions(int index) {
    std::lock_guard lock(listLock_);
    // at() throws std::out_of_range for a bad index; a negative one turns into a huge size_t and
    // is refused the same way.
    return sessions_.at(size_t(index));
}

TOSTRIMSession* TOSTRIMSessionList::DefaultSession() {
    std::lock_guard lock(listLock_);
    for (TOSTRIMSession* s : sessions_)
        if (s->IsDefault()) return s;
    return nullptr;
}

TOSTRIMSession* TOSTRIMSessionList::FindSession(std::string_view name) {
    // Must come before the lock: DefaultSession takes listLock_ itself, and that mutex is not
    // recursive.
    if (name.empty()) return DefaultSession();
    std::lock_guard lock(listLock_);
    for (TOSTRIMSession* s : sessions_)
        if (SameName(s->SessionName(), name)) return s;
    return nullptr;
}

TOSTRIMSession& TOSTRIMSessionList::GetSessionByName(std::string_view name) {
    TOSTRIMSession* s = FindSession(name);
    if (!s) DatabaseError(msg::SessionNameInvalid, name);
    return *s;
}

TOSTRIMSession* TOSTRIMSessionList::CurrentSession() {
    // Before the engine has started there is no current session to compare with, so the answer is
    // null.
    if (!EngineStarted()) return nullptr;
    TDataSession* current = GetCurrentSession();
    std::lock_guard lock(listLock_);
    // An inactive session has a null engine session; the first test keeps it from matching a null
    // current one.
    for (TOSTRIMSession* s : sessions_)
        if (s->EngineSession() && s->EngineSession() == current) return s;
    return nullptr;
}

int TOSTRIMSessionList::TakeAutoNumber() {
    std::lock_guard lock(sessionLock_);
    // With numbers 0 and 2 taken the flags are {true, false, true}, so 1 is handed out. With
    // {true, true} the search reaches the end and n is 2, the index of the flag then appended.
    auto free = std::find(autoNumbers_.begin(), autoNumbers_.end(), false);
    const int n = int(free - autoNumbers_.begin());
    if (free == autoNumbers_.end())
        autoNumbers_.push_back(true);
    else
        *free = true;
    return n;
}

void TOSTRIMSessionList::ReleaseAutoNumber(int number) {
    std::lock_guard lock(sessionLock_);
    // The range test lets a session without a number pass -1 harmlessly. The vector never shrinks;
    // a released number is simply found again by the next search.
    if (number >= 0 && size_t(number) < autoNumbers_.size()) autoNumbers_[size_t(number)] = false;
}

// ---- the password dialog --------------------------------------------------------------------

void TPasswordDialog::EditChange(std::string_view text) {
    edit_ = text;
}

void TPasswordDialog::AddButtonClick() {
    session_.AddPassword(edit_);
    // Keeps OK enabled after the edit is cleared, so the user can confirm once a password has gone
    // in. If AddPassword throws, the text stays in the edit.
    added_ = true;
    edit_.clear();
}

void TPasswordDialog::RemoveButtonClick() {
    session_.RemovePassword(edit_);
    edit_.clear();
}

void TPasswordDialog::RemoveAllButtonClick() {
    session_.RemoveAllPasswords();
}

// An empty text is added too, as the dialog always did: the engine's password list
// ignores it, so it opens nothing and harms nothing.
void TPasswordDialog::OKButtonClick() {
    session_.AddPassword(edit_);
}

// ---- the session ----------------------------------------------------------------------------

TOSTRIMSession::TOSTRIMSession(TComponent* owner) : TComponent(owner) {
    Sessions();  // the default session is the first of the list
    if (owner) {
        // An automatically named session must be the only session of its owner; SetAutoSessionName
        // checks the same rule from the other side. The check runs before Initialise, because a
        // constructor that throws runs no destructor and would leave a dead pointer in the list.
        for (int i = 0; i < owner->ComponentCount(); ++i) {
            auto* other = dynamic_cast<TOSTRIMSession*>(owner->Components(i));
            if (other && other != this && other->AutoSessionName())
                DatabaseError(msg::AutoSessionExists);
        }
    }
    Initialise();
}

TOSTRIMSession::TOSTRIMSession(TComponent* owner, TDefaultTag) : TComponent(owner) {
    Initialise();
}

// Uses ListInstance because the default session passes through here while Sessions() is still
// initialising.
void TOSTRIMSession::Initialise() {
    ListInstance().AddSession(this);
}

// Deactivation comes first, while the databases are still attached and can be closed through the
// engine session. The session then leaves the list, so a search by name or for the default can no
// longer return it.
TOSTRIMSession::~TOSTRIMSession() {
    MarkDestroying();
    Deactivate();
    ListInstance().RemoveSession(this);
    // Its databases move to the default session while this one is still whole.
    NotifyRemoval();
    // Databases still pointing here lose the pointer, so none keeps a session that is gone. The
    // loop runs over a copy, independent of changes to databases_.
    for (TOSTRIMDatabase* db : std::vector<TOSTRIMDatabase*>(databases_))
        if (db->session_ == this) db->session_ = nullptr;
    databases_.clear();
}

void TOSTRIMSession::CheckInactive() const {
    if (Active()) DatabaseError(msg::SessionActive);
}

// Does nothing when the state already fits. The lock is recursive, so activating the default
// session from inside another session's Activate, on the same thread, does not block.
void TOSTRIMSession::SetActive(bool active) {
    // Read under the lock: other threads' sessions activate this one (the default) too.
    std::lock_guard lock(ListInstance().SessionLock());
    if (active == Active()) return;
    if (active)
        Activate();
    else
        Deactivate();
}

void TOSTRIMSession::Activate() {
    // Runs while the session is still inactive and before the settings are read, so a handler can
    // still set the name, type or remote settings that CheckInactive refuses later.
    if (OnStartup) OnStartup(*this);
    if (sessionName_.empty()) DatabaseError(msg::SessionNameMissing);
    // The default session is the one that starts the engine, so it has to be active before another
    // session creates its own engine session.
    if (!isDefault_) {
        TOSTRIMSession* def = Sessions().DefaultSession();
        if (def && def != this) def->SetActive(true);
    }
    if (isDefault_) {
        StartEngine();
        // The default session borrows the engine's current session; other sessions own theirs
        // through ownedEngine_. Deactivate follows the same split, stopping the engine for the
        // first and freeing the session for the second.
        engine_ = GetCurrentSession();
    } else {
        ownedEngine_ = CreateDataSession(false);
        engine_ = ownedEngine_.get();
    }
    // engine_ is set by now, so Active() is already true; a failure in here must go through
    // Deactivate to undo that.
    try {
        SetCurrentSession(engine_);
        TDataSession& e = *engine_;
        e.SetPrivateDirectory(ShortString(privateDir_));
        e.SetStrictChangeDetection(strictChangeDetection_);
        e.SetForceBufferFlush(forceBufferFlush_);
        e.SetLockRetryCount(lockRetryCount_);
        e.SetLockWaitTime(lockWaitTime_);
        e.SetLockProtocol(lockProtocol_);
        e.SetProgressSteps(progressSteps_);
        e.SetRecordCacheBytes(kRecordCacheBytes);
        e.SetRecordCacheLimit(kRecordCacheLimit);
        e.SetPageCacheBytes(kPageCacheBytes);
        e.SetBlockCacheBytes(kBlockCacheBytes);
        e.SetBlockCacheLimit(kBlockCacheLimit);
        if (sessionType_ == stLocal) {
            e.SetRemote(false);
        } else {
            e.SetLANTransport(remoteType_ == rtLAN);
            e.SetRemoteHost(ShortString(remoteHost_));
            e.SetRemoteAddress(ShortString(remoteAddress_));
            e.SetRemotePort(remotePort_);
            e.SetRemoteService(ShortString(remoteService_));
            e.SetRemoteTrace(remoteTrace_);
            e.SetRemoteUser(ShortString(remoteUser_));
            e.SetRemotePassword(ShortString(remotePassword_));
            e.SetRemote(true);
            e.Connect();
            e.SetTraceHook(this, &TraceHandler);
            // The login hook is installed just for the login and the sending of parameters and
            // removed on both ways out. The trace hook stays until Deactivate.
            e.SetLoginHook(this, &LoginHandler);
            try {
                e.Login();
                e.SendSessionParams();
            } catch (...) {
                e.SetLoginHook(nullptr, nullptr);
                throw;
            }
            e.SetLoginHook(nullptr, nullptr);
        }
    } catch (...) {
        // Deactivate cannot throw, so the caller gets the error that stopped the activation.
        Deactivate();
        throw;
    }
}

// Can be called at any time: without an engine session it returns at once, so the destructor may
// run it after an explicit Close.
void TOSTRIMSession::Deactivate() noexcept {
    std::lock_guard lock(ListInstance().SessionLock());
    if (!engine_) return;
    SetCurrentSession(engine_);
    // Runs backwards and rechecks the index because freeing a database can shrink the list. If
    // three are attached and freeing index 2 removes two of them, the size is 1, index 1 is
    // skipped and index 0 is still handled.
    for (auto it = databases_.size(); it-- > 0;) {
        if (it >= databases_.size()) continue;
        TOSTRIMDatabase* db = databases_[it];
        try {
            // Temporary databases were made by OpenDatabase and are freed here; components of the
            // program are just closed. One already being destroyed is not freed a second time.
            if (db->Temporary() && !db->IsDestroying())
                TComponent::Free(db);
            else
                db->Close();
        } catch (...) {
            // A database that fails to close is let go with its session all the same.
        }
    }
    // A failed logout is ignored so that the teardown goes on. The trace hook is cleared because
    // it holds a pointer to this session.
    if (engine_->Remote()) {
        try {
            engine_->Logout();
        } catch (...) {
        }
        engine_->SetTraceHook(nullptr, nullptr);
    }
    if (isDefault_) {
        engine_ = nullptr;
        StopEngine();
    } else {
        // Cleared before the engine session is freed, so Active() never reports a session that no
        // longer exists.
        engine_ = nullptr;
        FreeDataSession(std::move(ownedEngine_));
        TOSTRIMSession* def = Sessions().DefaultSession();
        // The session just freed was the current one, so the default takes its place if it is
        // active.
        if (def && def->engine_) SetCurrentSession(def->engine_);
    }
}

// ---- names ----------------------------------------------------------------------------------

void TOSTRIMSession::SetSessionName(std::string_view name) {
    // While automatic naming is on, the name can change only through MakeAutoName, which raises
    // autoNaming_ around its call.
    if (autoSessionName_ && !autoNaming_) DatabaseError(msg::AutoSessionActive);
    CheckInactive();
    // An empty name is accepted here without a duplicate check, but Activate refuses to start with
    // one. Setting a session's own name again, even in other letter case, is allowed.
    if (!name.empty()) {
        TOSTRIMSession* other = Sessions().FindSession(name);
        if (other && other != this) DatabaseError(msg::SessionNameExists, name);
    }
    sessionName_ = name;
}

void TOSTRIMSession::SetAutoSessionName(bool on) {
    if (on == autoSessionName_) return;
    if (on) {
        CheckInactive();
        if (TComponent* owner = Owner())
            for (int i = 0; i < owner->ComponentCount(); ++i) {
                auto* other = dynamic_cast<TOSTRIMSession*>(owner->Components(i));
                if (other && other != this) DatabaseError(msg::AutoSessionOnly);
            }
        // Held from taking the number until the name is made; TakeAutoNumber locks the same
        // recursive mutex again.
        std::lock_guard lock(ListInstance().SessionLock());
        autoNumber_ = ListInstance().TakeAutoNumber();
        autoSessionName_ = true;
        MakeAutoName();
    } else {
        // The number becomes free for another session, while the session name stays as it was.
        ListInstance().ReleaseAutoNumber(autoNumber_);
        autoNumber_ = -1;
        autoSessionName_ = false;
    }
}

void TOSTRIMSession::SetName(std::string_view name) {
    TComponent::SetName(name);
    if (autoSessionName_) MakeAutoName();
}

void TOSTRIMSession::MakeAutoName() {
    autoNaming_ = true;
    try {
        // Numbers count from 0 but names from 1: a component named "Main" with automatic number 0
        // becomes "Main_1", with number 2 "Main_3".
        SetSessionName(Name() + "_" + std::to_string(autoNumber_ + 1));
    } catch (...) {
        // Reset on failure too, or later calls to SetSessionName would slip past the automatic
        // naming check.
        autoNaming_ = false;
        throw;
    }
    autoNaming_ = false;
    PushNameToNeighbours();
}

TOSTRIMSession* TOSTRIMSession::AutoSessionOf(const TComponent* owner) noexcept {
    if (!owner) return nullptr;
    for (int i = 0; i < owner->ComponentCount(); ++i)
        if (auto* s = dynamic_cast<TOSTRIMSession*>(owner->Components(i)))
            if (s->AutoSessionName()) return s;
    return nullptr;
}

// Gives the new name to the datasets and databases of the same owner, so they keep belonging to
// this session. Those that already carry it, ignoring case, are left alone.
void TOSTRIMSession::PushNameToNeighbours() {
    TComponent* owner = Owner();
    if (!owner) return;
    for (int i = 0; i < owner->ComponentCount(); ++i) {
        TComponent* c = owner->Components(i);
        if (auto* ds = dynamic_cast<TOSTRIMDBDataSet*>(c)) {
            if (!SameName(ds->SessionName(), sessionName_)) ds->SetSessionName(sessionName_);
        } else if (auto* db = dynamic_cast<TOSTRIMDatabase*>(c)) {
            if (!SameName(db->SessionName(), sessionName_)) db->SetSessionName(sessionName_);
        }
    }
}

void TOSTRIMSession::Notification(TComponent* component, TOperation operation) {
    TComponent::Notification(component, operation);
    // The other half of the FreeNotification call in AddDatabase: a removed database leaves
    // databases_, so no stale pointer stays behind.
    if (operation == opRemove)
        if (auto* db = dynamic_cast<TOSTRIMDatabase*>(component)) RemoveDatabase(db);
}

// ---- settings -------------------------------------------------------------------------------

template <typename T, typename Apply>
void TOSTRIMSession::PassOn(T& stored, T value, Apply apply) {
    // Stored even when inactive, so the next Activate hands it over.
    stored = value;
    if (!Active()) return;
    std::lock_guard lock(ListInstance().SessionLock());
    // Checked again under the lock, since the session may have been deactivated after the first
    // test.
    if (engine_) apply(*engine_);
}

void TOSTRIMSession::SetForceBufferFlush(bool on) {
    PassOn(forceBufferFlush_, on, [on](TDataSession& e) {
        if (e.ForceBufferFlush() != on) e.SetForceBufferFlush(on);
    });
}
void TOSTRIMSession::SetLockRetryCount(uint8_t count) {
    PassOn(lockRetryCount_, count, [count](TDataSession& e) {
        if (e.LockRetryCount() != count) e.SetLockRetryCount(count);
    });
}
void TOSTRIMSession::SetLockWaitTime(uint16_t ms) {
    PassOn(lockWaitTime_, ms, [ms](TDataSession& e) {
        if (e.LockWaitTime() != ms) e.SetLockWaitTime(ms);
    });
}
void TOSTRIMSession::SetLockProtocol(TLockProtocol protocol) {
    PassOn(lockProtocol_, protocol, [protocol](TDataSession& e) {
        if (e.LockProtocol() != protocol) e.SetLockProtocol(protocol);
    });
}
void TOSTRIMSession::SetPrivateDir(std::string_view folder) {
    // The lambda may read privateDir_ because PassOn stores the new value before calling it.
    PassOn(privateDir_, std::string(folder),
           [this](TDataSession& e) { e.SetPrivateDirectory(ShortString(privateDir_)); });
}
void TOSTRIMSession::SetProgressSteps(uint16_t steps) {
    // A value above 100 is dropped without an error: 100 is taken, 101 leaves the old setting.
    if (steps > 100) return;
    PassOn(progressSteps_, steps, [steps](TDataSession& e) {
        if (e.ProgressSteps() != steps) e.SetProgressSteps(steps);
    });
}
void TOSTRIMSession::SetStrictChangeDetection(bool on) {
    PassOn(strictChangeDetection_, on, [on](TDataSession& e) {
        if (e.StrictChangeDetection() != on) e.SetStrictChangeDetection(on);
    });
}
void TOSTRIMSession::SetRemoteTrace(bool on) {
    PassOn(remoteTrace_, on, [on](TDataSession& e) { e.SetRemoteTrace(on); });
}

void TOSTRIMSession::SetSessionType(TSessionType type) {
    // The type and the remote connection settings reach the engine once, during Activate, so they
    // can change only while the session is inactive.
    CheckInactive();
    sessionType_ = type;
}
void TOSTRIMSession::SetRemoteType(TRemoteType type) {
    CheckInactive();
    remoteType_ = type;
}
void TOSTRIMSession::SetRemoteHost(std::string_view host) {
    CheckInactive();
    remoteHost_ = host;
}
void TOSTRIMSession::SetRemoteAddress(std::string_view address) {
    CheckInactive();
    remoteAddress_ = address;
}
void TOSTRIMSession::SetRemotePort(int32_t port) {
    CheckInactive();
    remotePort_ = port;
}
void TOSTRIMSession::SetRemoteService(std::string_view service) {
    CheckInactive();
    remoteService_ = service;
}
void TOSTRIMSession::SetRemoteUser(std::string_view user) {
    CheckInactive();
    remoteUser_ = user;
}
void TOSTRIMSession::SetRemotePassword(std::string_view password) {
    CheckInactive();
    remotePassword_ = password;
}

// ---- the lock and the engine ----------------------------------------------------------------

TDataSession& TOSTRIMSession::GetEngineSession() {
    // Either way this engine session is the current one on return, as Activate makes it current
    // itself.
    if (!Active())
        SetActive(true);
    else
        SetCurrentSession(engine_);
    return *engine_;
}

void TOSTRIMSession::LockSession() {
    // Only the outermost call takes the mutex and readies the engine session; nested calls just
    // count. Two nested guards take the depth through 1, 2, 1, 0, and the mutex is released at 0.
    if (lockDepth_ == 0) {
        ListInstance().SessionLock().lock();
        try {
            GetEngineSession();
        } catch (...) {
            // The depth is still 0, and a guard whose constructor throws never runs its
            // destructor, so the mutex has to be released here.
            ListInstance().SessionLock().unlock();
            throw;
        }
    }
    ++lockDepth_;
}

void TOSTRIMSession::UnlockSession() noexcept {
    NW_ASSERT(lockDepth_ > 0);
    if (lockDepth_ > 0 && --lockDepth_ == 0) ListInstance().SessionLock().unlock();
}

void TOSTRIMSession::AddPassword(std::string_view password) {
    // The guard also activates the session when needed, which is why engine_ can be used without a
    // test.
    TSessionLockGuard lock(*this);
    engine_->AddPassword(ShortString(password));
}

void TOSTRIMSession::RemovePassword(std::string_view password) {
    TSessionLockGuard lock(*this);
    engine_->RemovePassword(ShortString(password));
}

void TOSTRIMSession::RemoveAllPasswords() {
    TSessionLockGuard lock(*this);
    engine_->RemoveAllPasswords();
}

// ---- hooks ----------------------------------------------------------------------------------

bool TOSTRIMSession::PasswordHook() {
    if (OnPassword) {
        // A handler replaces the prompt altogether. Since the answer starts as false, a handler
        // that leaves it alone makes the engine give up.
        bool continueOn = false;
        OnPassword(*this, continueOn);
        return continueOn;
    }
    if (!passwordPrompt) return false;
    TPasswordDialog dialog(*this);
    if (!passwordPrompt->Execute(dialog)) return false;
    return true;
}

TPasswordHook TOSTRIMSession::CursorPasswordHook() noexcept {
    // The session travels as a plain pointer, so it must outlive any cursor that still holds this
    // pair.
    return {this, [](void* owner, TDataCursor*) -> uint8_t {
                return static_cast<TOSTRIMSession*>(owner)->PasswordHook() ? 1 : 0;
            }};
}

bool TOSTRIMSession::LoginHandler(void* owner, std::string& userName, size_t userNameLimit,
                                  std::string& password, size_t passwordLimit) {
    auto& self = *static_cast<TOSTRIMSession*>(owner);
    // Unlike PasswordHook this starts as true, so a login handler that leaves it alone goes on
    // with the names it was given. With neither handler nor prompt the login is declined.
    bool continueOn = true;
    if (self.OnRemoteLogin)
        self.OnRemoteLogin(self, userName, password, continueOn);
    else
        continueOn = remoteLoginPrompt && remoteLoginPrompt->Execute(userName, password);
    // Cuts the answers to the limits the engine passed in: with a limit of 8, a name of 10
    // characters loses its last two.
    if (userName.size() > userNameLimit) userName.resize(userNameLimit);
    if (password.size() > passwordLimit) password.resize(passwordLimit);
    return continueOn;
}

void TOSTRIMSession::TraceHandler(void* owner, std::string_view line) {
    auto& self = *static_cast<TOSTRIMSession*>(owner);
    if (self.OnRemoteTrace) self.OnRemoteTrace(self, line);
}

// ---- databases ------------------------------------------------------------------------------

void TOSTRIMSession::AddDatabase(TOSTRIMDatabase* database) {
    // A database is listed once, however often it is added, and the removal notice is asked for
    // just that once.
    if (std::find(databases_.begin(), databases_.end(), database) == databases_.end()) {
        databases_.push_back(database);
        FreeNotification(database);
    }
}

void TOSTRIMSession::RemoveDatabase(TOSTRIMDatabase* database) noexcept {
    std::erase(databases_, database);
}

TOSTRIMDatabase* TOSTRIMSession::FindDatabase(std::string_view name) const {
    for (TOSTRIMDatabase* db : databases_) {
        // An unnamed database component of the program can match only an empty name.
        if (!db->Temporary() && db->DatabaseName().empty() && !name.empty()) continue;
        if (SameName(db->DatabaseName(), NormalizePathSeparators(name))) return db;
    }
    return nullptr;
}

TOSTRIMDatabase* TOSTRIMSession::FindDatabaseForOwner(std::string_view name,
                                                      TComponent* owner) const {
    // A shared database of the same owner is preferred; without one the search falls back to the
    // whole session.
    if (owner)
        for (TOSTRIMDatabase* db : databases_)
            if (db->Owner() == owner && db->HandleShared &&
                SameName(db->DatabaseName(), NormalizePathSeparators(name)))
                return db;
    return FindDatabase(name);
}

TDataDirectory* TOSTRIMSession::FindSharedDirectory(std::string_view name,
                                                    const TOSTRIMDatabase* except) const {
    // The directory handle is borrowed from the database found. The asking database passes itself
    // as except so that it is not offered its own handle.
    for (TOSTRIMDatabase* db : databases_)
        if (db != except && db->HandleShared && db->Connected() &&
            SameName(db->DatabaseName(), name))
            return db->Handle();
    return nullptr;
}

TOSTRIMDatabase& TOSTRIMSession::OpenDatabase(std::string_view name, TComponent* owner) {
    TSessionLockGuard lock(*this);
    // Reuses a matching database or makes a temporary one named after the request. Each successful
    // call needs one CloseDatabase.
    TOSTRIMDatabase* db = FindDatabaseForOwner(name, owner);
    bool made = false;
    if (!db) {
        db = &TComponent::Make<TOSTRIMDatabase>(*this);
        made = true;
        try {
            db->SetTemporary(true);
            db->SetDatabaseName(name);
            const bool remote = sessionType_ == stRemote;
            // In a local session "Memory" gets no directory, whereas any other name is used as the
            // folder. In a remote session every name, "Memory" included, is a database on the
            // server.
            if (!SameName(name, "Memory")) {
                if (remote)
                    db->SetRemoteDatabase(name);
                else
                    db->SetDirectory(name);
            } else if (remote) {
                db->SetRemoteDatabase(name);
            }
            db->SetKeepConnection(KeepConnections);
        } catch (...) {
            TComponent::Free(db);
            throw;
        }
    }
    try {
        db->Open();
    } catch (...) {
        // Only a database made by this call is freed; one that was there before belongs to someone
        // else.
        if (made) TComponent::Free(db);
        throw;
    }
    // Counted after a successful open, so a failed call leaves nothing to close.
    ++db->useCount_;
    return *db;
}

void TOSTRIMSession::CloseDatabase(TOSTRIMDatabase* database) {
    if (!database) return;
    if (database->useCount_ > 0) --database->useCount_;
    // After two opens the first close brings the count to 1 and changes nothing else; the second
    // brings it to 0 and, unless the connection is kept, closes the database or frees a temporary
    // one. The caller must not use the database afterwards.
    if (database->useCount_ == 0 && !database->KeepConnection()) {
        if (database->Temporary()) {
            if (!database->IsDestroying()) TComponent::Free(database);
        } else {
            database->Close();
        }
    }
}

void TOSTRIMSession::GetTableNames(std::string_view databaseName, std::vector<std::string>& list) {
    list.clear();
    TOSTRIMDatabase& db = OpenDatabase(databaseName);
    try {
        db.Handle()->GetTableNames(list);
    } catch (...) {
        // The use taken by OpenDatabase is given back on the error path as well, or the count
        // would never return to 0.
        CloseDatabase(&db);
        throw;
    }
    CloseDatabase(&db);
}

void TOSTRIMSession::GetDatabaseNames(std::vector<std::string>& list) const {
    list.clear();
    for (const TOSTRIMDatabase* db : databases_)
        if (!ContainsPathDelimiter(db->DatabaseName())) list.push_back(db->DatabaseName());
    std::sort(list.begin(), list.end());
}

}  // namespace ostrim
