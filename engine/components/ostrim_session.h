// The session components: one engine session each, local or through a database server,
// with its settings, table passwords, database components and the hooks through which the
// engine asks for a table password, a remote login or hands over a trace line.
//
// The session list holds every session component in creation order, the first being the
// default session ("Default", made on first use of the list and freed at the end of the
// process after every other session). Its session lock is one process-wide recursive lock:
// activation, deactivation, automatic numbering and every LockSession take it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "component.h"
#include "data_session.h"
#include "sql_services.h"

namespace ostrim {

class TOSTRIMDatabase;
class TOSTRIMSession;

enum TSessionType : uint8_t { stLocal, stRemote };
enum TRemoteType : uint8_t { rtLAN, rtInternet };

// Thread contract: internally locked (the list's own lock for the list, the session lock
// for the automatic numbers).
class TOSTRIMSessionList {
  public:
    TOSTRIMSessionList() = default;
    TOSTRIMSessionList(const TOSTRIMSessionList&) = delete;
    TOSTRIMSessionList& operator=(const TOSTRIMSessionList&) = delete;

    void AddSession(TOSTRIMSession* session);
    void RemoveSession(TOSTRIMSession* session) noexcept;
    int Count();
    TOSTRIMSession* Sessions(int index);
    // "" is the default session; otherwise case-insensitive; none when no session has it.
    TOSTRIMSession* FindSession(std::string_view name);
    TOSTRIMSession& GetSessionByName(std::string_view name);
    // The first session whose engine session is the engine's current one.
    TOSTRIMSession* CurrentSession();
    TOSTRIMSession* DefaultSession();
    std::recursive_mutex& SessionLock() noexcept { return sessionLock_; }
    // Under the session lock: the lowest free automatic number, now taken; and back.
    int TakeAutoNumber();
    void ReleaseAutoNumber(int number);

  private:
    std::mutex listLock_;
    std::vector<TOSTRIMSession*> sessions_;
    std::recursive_mutex sessionLock_;
    std::vector<bool> autoNumbers_;
};

// The process's session list, with the default session made on first use.
TOSTRIMSessionList& Sessions();

// The password dialog without its widgets: the program's dialog shows it and calls these.
class TPasswordDialog {
  public:
    explicit TPasswordDialog(TOSTRIMSession& session) : session_(session) {}
    void EditChange(std::string_view text);
    void AddButtonClick();
    void RemoveButtonClick();
    void RemoveAllButtonClick();
    void OKButtonClick();
    const std::string& EditText() const noexcept { return edit_; }
    bool AddEnabled() const noexcept { return !edit_.empty(); }
    bool RemoveEnabled() const noexcept { return !edit_.empty(); }
    bool OKEnabled() const noexcept { return !edit_.empty() || added_; }

  private:
    TOSTRIMSession& session_;
    std::string edit_;
    bool added_ = false;
};

// What the program installs to ask the user; with none installed the answer is "give up".
class TPasswordPrompt {
  public:
    virtual ~TPasswordPrompt() = default;
    // Shows the dialog modally; true when it was closed with OK.
    virtual bool Execute(TPasswordDialog& dialog) = 0;
};
class TRemoteLoginPrompt {
  public:
    virtual ~TRemoteLoginPrompt() = default;
    // User name and password in and out; true to go on with them.
    virtual bool Execute(std::string& userName, std::string& password) = 0;
};
void SetPasswordPrompt(TPasswordPrompt* prompt) noexcept;
void SetRemoteLoginPrompt(TRemoteLoginPrompt* prompt) noexcept;

// Thread contract: main thread only, serialised by the session lock.
class TOSTRIMSession : public TComponent {
  public:
    using TNotifyEvent = std::function<void(TOSTRIMSession&)>;
    using TPasswordEvent = std::function<void(TOSTRIMSession&, bool& continueOn)>;
    using TLoginEvent = std::function<void(TOSTRIMSession&, std::string& userName,
                                           std::string& password, bool& continueOn)>;
    using TTraceEvent = std::function<void(TOSTRIMSession&, std::string_view line)>;

    explicit TOSTRIMSession(TComponent* owner);
    ~TOSTRIMSession() override;

    static constexpr const char* EngineVersion() noexcept { return "3.27"; }
    bool Active() const noexcept { return engine_ != nullptr; }
    void SetActive(bool active);
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    bool IsDefault() const noexcept { return isDefault_; }

    const std::string& SessionName() const noexcept { return sessionName_; }
    void SetSessionName(std::string_view name);
    bool AutoSessionName() const noexcept { return autoSessionName_; }
    // The automatically named session among owner's components, if any: databases and
    // datasets made beside it belong to it.
    static TOSTRIMSession* AutoSessionOf(const TComponent* owner) noexcept;
    void SetAutoSessionName(bool on);
    void SetName(std::string_view name) override;

    bool ForceBufferFlush() const noexcept { return forceBufferFlush_; }
    void SetForceBufferFlush(bool on);
    bool KeepConnections = true;
    uint8_t LockRetryCount() const noexcept { return lockRetryCount_; }
    void SetLockRetryCount(uint8_t count);
    uint16_t LockWaitTime() const noexcept { return lockWaitTime_; }
    void SetLockWaitTime(uint16_t milliseconds);
    TLockProtocol LockProtocol() const noexcept { return lockProtocol_; }
    void SetLockProtocol(TLockProtocol protocol);
    const std::string& PrivateDir() const noexcept { return privateDir_; }
    void SetPrivateDir(std::string_view folder);
    uint16_t ProgressSteps() const noexcept { return progressSteps_; }
    void SetProgressSteps(uint16_t steps);
    bool StrictChangeDetection() const noexcept { return strictChangeDetection_; }
    void SetStrictChangeDetection(bool on);

    TSessionType SessionType() const noexcept { return sessionType_; }
    void SetSessionType(TSessionType type);
    TRemoteType RemoteType() const noexcept { return remoteType_; }
    void SetRemoteType(TRemoteType type);
    const std::string& RemoteHost() const noexcept { return remoteHost_; }
    void SetRemoteHost(std::string_view host);
    const std::string& RemoteAddress() const noexcept { return remoteAddress_; }
    void SetRemoteAddress(std::string_view address);
    int32_t RemotePort() const noexcept { return remotePort_; }
    void SetRemotePort(int32_t port);
    const std::string& RemoteService() const noexcept { return remoteService_; }
    void SetRemoteService(std::string_view service);
    bool RemoteTrace() const noexcept { return remoteTrace_; }
    void SetRemoteTrace(bool on);
    const std::string& RemoteUser() const noexcept { return remoteUser_; }
    void SetRemoteUser(std::string_view user);
    // Held in memory only: nothing of this layer writes it anywhere.
    void SetRemotePassword(std::string_view password);

    TPasswordEvent OnPassword;
    TNotifyEvent OnStartup;
    TLoginEvent OnRemoteLogin;
    TTraceEvent OnRemoteTrace;

    // ---- passwords, databases, the engine ---------------------------------------------------
    void AddPassword(std::string_view password);
    void RemovePassword(std::string_view password);
    void RemoveAllPasswords();
    void GetTableNames(std::string_view databaseName, std::vector<std::string>& list);
    void GetDatabaseNames(std::vector<std::string>& list) const;
    TOSTRIMDatabase& OpenDatabase(std::string_view name, TComponent* owner = nullptr);
    void CloseDatabase(TOSTRIMDatabase* database);
    TOSTRIMDatabase* FindDatabase(std::string_view name) const;
    TOSTRIMDatabase* FindDatabaseForOwner(std::string_view name, TComponent* owner) const;
    TDataDirectory* FindSharedDirectory(std::string_view name, const TOSTRIMDatabase* except) const;
    int DatabaseCount() const noexcept { return int(databases_.size()); }
    TOSTRIMDatabase* Databases(int index) const { return databases_.at(size_t(index)); }
    // Activates the session when inactive, else makes its engine session current.
    TDataSession& GetEngineSession();
    TDataSession* EngineSession() const noexcept { return engine_; }
    void LockSession();
    void UnlockSession() noexcept;
    // Whether the engine should look at the session's passwords again.
    bool PasswordHook();
    // The pair a cursor takes to ask this session for table passwords.
    TPasswordHook CursorPasswordHook() noexcept;

  protected:
    void Notification(TComponent* component, TOperation operation) override;

  private:
    struct TDefaultTag {};
    friend TOSTRIMSessionList& Sessions();
    friend class TOSTRIMSessionList;
    friend class TOSTRIMDatabase;
    TOSTRIMSession(TComponent* owner, TDefaultTag);
    void Initialise();
    void CheckInactive() const;
    void Activate();
    void Deactivate() noexcept;
    void MakeAutoName();
    void PushNameToNeighbours();
    template <typename T, typename Apply>
    void PassOn(T& stored, T value, Apply apply);
    void AddDatabase(TOSTRIMDatabase* database);
    void RemoveDatabase(TOSTRIMDatabase* database) noexcept;
    static bool LoginHandler(void* owner, std::string& userName, size_t userNameLimit,
                             std::string& password, size_t passwordLimit);
    static void TraceHandler(void* owner, std::string_view line);

    TDataSession* engine_ = nullptr;
    std::unique_ptr<TDataSession> ownedEngine_;
    bool isDefault_ = false;
    std::vector<TOSTRIMDatabase*> databases_;
    int autoNumber_ = -1;
    bool autoNaming_ = false;
    int lockDepth_ = 0;
    std::string sessionName_;
    bool autoSessionName_ = false;
    bool forceBufferFlush_ = false;
    uint8_t lockRetryCount_ = 15;
    uint16_t lockWaitTime_ = 100;
    TLockProtocol lockProtocol_ = lpPessimistic;
    std::string privateDir_;
    uint16_t progressSteps_ = 20;
    bool strictChangeDetection_ = false;
    TSessionType sessionType_ = stLocal;
    TRemoteType remoteType_ = rtLAN;
    std::string remoteHost_;
    std::string remoteAddress_ = "127.0.0.1";
    int32_t remotePort_ = 12005;
    std::string remoteService_;
    bool remoteTrace_ = false;
    std::string remoteUser_;
    std::string remotePassword_;
    // The engine's buffer limits, handed over at activation.
    static constexpr int32_t kRecordCacheBytes = 16384, kRecordCacheLimit = 8192,
                             kPageCacheBytes = 16384, kBlockCacheBytes = 32768,
                             kBlockCacheLimit = 8192;
};

// Holds a session's lock for a scope.
class TSessionLockGuard {
  public:
    explicit TSessionLockGuard(TOSTRIMSession& session) : session_(session) {
        session_.LockSession();
    }
    ~TSessionLockGuard() { session_.UnlockSession(); }
    TSessionLockGuard(const TSessionLockGuard&) = delete;
    TSessionLockGuard& operator=(const TSessionLockGuard&) = delete;

  private:
    TOSTRIMSession& session_;
};

}  // namespace ostrim
