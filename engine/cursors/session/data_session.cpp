/*
 * Keeps what one engine session works with: its open databases, folders, passwords, cache and lock
 * settings, and the callbacks its owner installs. Opening and closing databases and adding or
 * removing passwords branch on remote_: a local session changes its own lists, a remote one sends
 * the server a request. Databases are shared by reference count, so an OpenDataDirectory call is
 * to be paired with one CloseDataDirectory call. Lock, progress and flush settings are stored
 * first and then passed on to the server if the session is logged in. The choice between local and
 * remote is frozen while connected.
 */
#include "data_session.h"

#include <sys/stat.h>
#include <algorithm>

#include <cerrno>

#include "engine_error.h"
#include "engine_startup.h"
#include "engine_system.h"
#include "os_file_layer.h"
#include "path_utils.h"
#include "string_utils.h"

namespace ostrim {
namespace {

// A folder with a trailing separator, or empty when it would be longer than a short string.
// A folder of at most a short string with its separator; a longer one is refused.
std::string WithTrailingSeparator(std::string folder) {
    // An empty folder stays empty instead of becoming "/", because the empty string is how the
    // in-memory database is told from one on disk.
    if (!folder.empty() && folder.back() != kPathSeparator) folder += kPathSeparator;
    // The length is checked after the separator is added, so a folder of exactly kShortStringMax
    // characters without one is refused, while the same length ending in a separator passes.
    if (folder.size() > kShortStringMax) {
        NoteOSError(ENAMETOOLONG);
        RaiseEngineError(OSTRIM_OSUNKNOWN);
    }
    return folder;
}

// Two folders are one database only when they are the same folder on disk: on Linux
// "KB" and "kb" are two folders. Folders compare as written (separators normalised, one
// trailing) and, when both exist, by the file system's identity of the folder, which sees
// through links and ".." alike.
bool SameFolder(const std::string& a, const std::string& b) {
    // This also matches two empty names, which is how a second open of the in-memory database
    // finds the first. An empty name against a real folder stops at the next line.
    if (a == b) return true;
    if (a.empty() || b.empty()) return false;
    struct stat sa, sb;
    TOSFileLayer& os = OSFileLayer();
    // When either folder can't be examined, only the spelling counts, so two different spellings
    // of a missing folder are two databases.
    if (os.Stat(a.c_str(), sa) != 0 || os.Stat(b.c_str(), sb) != 0) return false;
    return S_ISDIR(sa.st_mode) && S_ISDIR(sb.st_mode) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Gives how many entries fit in a byte budget, capped by limit; a budget or limit of zero or less
// gives 0. With a budget of 65536 and a limit of 500, entries of 200 bytes give 327, while entries
// of 100 bytes would give 655 and are held to 500. An entry larger than the whole budget gives 0.
uint32_t CacheCapacity(int64_t budget, uint32_t entrySize, int32_t limit) noexcept {
    const uint64_t cap = limit > 0 ? static_cast<uint64_t>(limit) : 0;
    // Without an entry size there is nothing to divide by, so the limit alone decides.
    if (entrySize == 0) return static_cast<uint32_t>(cap);
    const uint64_t byBudget = budget > 0 ? static_cast<uint64_t>(budget) / entrySize : 0;
    return static_cast<uint32_t>(std::min(byBudget, cap));
}

}  // namespace

TDataSession::TDataSession(bool objectLists)
    : objectLists_(objectLists) {
    // A session still works in a folder it cannot name, as long as it is given another
    // private folder; the refusal is kept for when it is needed.
    try {
        // A working directory that is too long for WithTrailingSeparator ends in the same handler
        // as one that can't be read. In both cases workingDirectory_ stays empty and the error
        // code kept is not zero.
        workingDirectory_ = WithTrailingSeparator(GetCurrentDirectoryName());
    } catch (const EOSTRIMEngineError& e) {
        workingDirectoryError_ = e.OSErrorCode() ? e.OSErrorCode() : ENOENT;
    }
}

const std::string& TDataSession::PrivateDirectory() const {
    // Once SetPrivateDirectory has stored a value, that value is used whatever it holds; the
    // system's temporary folder serves only until then.
    return privateDirSet_ ? privateDir_ : TempDirectoryPath();
}

const std::string& TDataSession::TempFilesDirectory() const {
    // The private folder comes first and the working directory second. The error saved by the
    // constructor is raised only here, when neither is known.
    if (const std::string& folder = PrivateDirectory(); !folder.empty()) return folder;
    if (workingDirectory_.empty()) {
        NoteOSError(workingDirectoryError_);
        RaiseEngineError(MapOSError(workingDirectoryError_));
    }
    return workingDirectory_;
}

TDataSession::~TDataSession() {
    // The components log out before; a session that goes only drops its connection.
    Disconnect();
    WipeRemotePassword();
    request_.Wipe();
    if (!remote_) passwords_.clear();
    // Each database was built with a reference to this session, so they are destroyed here, in
    // list order, while the session's members still exist. The list keeps its length during the
    // loop, with null in the slots already freed.
    for (auto& database : databases_) database.reset();
    databases_.clear();
    ForgetCurrentSession(this);
}

// Returns the listed database that matches, or adds a new one, and counts one more user either
// way. A local session matches by folder alone, so a second name for the same folder gets the
// existing database under its first name. A remote session matches by name alone and ignores
// directory. The reference stays good until the count falls to zero or the session ends.
TDataDirectory& TDataSession::OpenDataDirectory(std::string_view name, std::string_view directory,
                                                bool noRemoteOpen) {
    const std::string_view trimmedName = TrimBlanks(ShortString(name));
    TDataDirectory* database = nullptr;
    if (!remote_) {
        std::string folder;
        if (!TrimBlanks(directory).empty())
            folder = WithTrailingSeparator(NormalizePathSeparators(TrimBlanks(directory)));
        else if (!SameTextIgnoringAsciiCase(trimmedName, "Memory"))
            folder = workingDirectory_;
        for (auto& open : databases_) {
            if (SameFolder(open->Directory, folder)) {
                database = open.get();
                break;
            }
        }
        if (!database) {
            databases_.push_back(std::make_unique<TDataDirectory>(*this, trimmedName, folder));
            database = databases_.back().get();
        }
    } else {
        for (auto& open : databases_) {
            if (SameTextIgnoringAsciiCase(TrimBlanks(open->Name), trimmedName)) {
                database = open.get();
                break;
            }
        }
        if (!database) {
            // The stand-ins for server-side result sets are not opened on the server.
            uint32_t handle = 0;
            // The server is asked before anything is added to the list, so a refused open throws
            // and leaves databases_ as it was. With noRemoteOpen the handle stays 0.
            if (!noRemoteOpen) {
                CheckConnection();
                request_.Begin(REQUEST_OPENDATADIR);
                request_.AddItem(trimmedName);
                FinishRequest();
                SendAndReceive();
                CheckReplyError();
                handle = reply_.ReadInteger<uint32_t>();
            }
            databases_.push_back(std::make_unique<TDataDirectory>(*this, trimmedName, ""));
            database = databases_.back().get();
            database->RemoteHandle = handle;
        }
    }
    // The count stops at 65535. Wrapped round to 0, it would make CloseDataDirectory return
    // without closing.
    if (database->RefCount < UINT16_MAX) ++database->RefCount;
    return *database;
}

void TDataSession::CloseDataDirectory(TDataDirectory* database, bool noRemoteClose) {
    auto it = std::find_if(databases_.begin(), databases_.end(),
                           [&](const auto& d) { return d.get() == database; });
    // The pointer is looked up in the list before it is followed, so one that is null or belongs
    // to another session is ignored without being read.
    if (it == databases_.end() || database->RefCount == 0) return;
    // Only the last user closes: after six opens, five closes leave a count of 1 and the database
    // stays listed.
    if (--database->RefCount > 0) return;
    if (remote_ && !noRemoteClose) {
        // The database goes on the client whatever the server says.
        try {
            CheckConnection();
            request_.Begin(REQUEST_CLOSEDATADIR);
            request_.AddInteger<uint32_t>(database->RemoteHandle);
            FinishRequest();
            SendAndReceive();
            CheckReplyError();
        } catch (const EOSTRIMEngineError&) {
        }
    }
    // Erasing the entry destroys the database, so references handed out by OpenDataDirectory end
    // here.
    databases_.erase(it);
}

void TDataSession::SetPrivateDirectory(std::string_view folder) {
    std::string value = NormalizePathSeparators(IncludeTrailingSeparator(folder));
    // The comparison uses the normalised form, so the same folder written with other separators
    // changes nothing. The flag is tested too, so that a first call is recorded even when its
    // value equals the initial privateDir_.
    if (privateDirSet_ && value == privateDir_) return;
    privateDir_ = std::move(value);
    privateDirSet_ = true;
}

void TDataSession::SettingChanged(bool lockProtocol) {
    if (!remote_ || !loggedIn_) return;
    // A server older than kLockProtocolServerVersion is not told of a lock protocol change; the
    // new value then stays on this side.
    if (lockProtocol && serverVersion_ < kLockProtocolServerVersion) return;
    SendSessionParams();
}

template <typename T>
void TDataSession::ChangeSetting(T& setting, T value, bool lockProtocol) {
    // An unchanged value returns early and so costs no request to the server. The field is set
    // before SettingChanged runs, so that whatever is sent can be read from the new state.
    if (setting == value) return;
    setting = value;
    SettingChanged(lockProtocol);
}

void TDataSession::SetProgressSteps(uint16_t steps) {
    ChangeSetting(progressSteps_, steps);
}
void TDataSession::SetForceBufferFlush(bool on) {
    ChangeSetting(forceBufferFlush_, on);
}
void TDataSession::SetStrictChangeDetection(bool on) {
    ChangeSetting(strictChangeDetection_, on);
}
void TDataSession::SetLockRetryCount(uint8_t count) {
    ChangeSetting(lockRetryCount_, count);
}
void TDataSession::SetLockWaitTime(uint16_t milliseconds) {
    ChangeSetting(lockWaitTime_, milliseconds);
}
void TDataSession::SetLockProtocol(TLockProtocol protocol) {
    ChangeSetting(lockProtocol_, protocol, true);
}

uint32_t TDataSession::RecordCacheCapacity(uint32_t recordSize) const noexcept {
    return CacheCapacity(recordCacheBytes_, recordSize, recordCacheLimit_);
}

uint32_t TDataSession::PageCachePagesPerIndex() const noexcept {
    // Whole units only: a remainder is dropped, and less than one unit gives 0. The sign is tested
    // before the cast because a negative number would turn into a huge unsigned one.
    return pageCacheBytes_ > 0 ? static_cast<uint32_t>(pageCacheBytes_) / kPageCacheUnit : 0;
}

uint32_t TDataSession::BlockCacheCapacity(uint32_t blockSize) const noexcept {
    return CacheCapacity(blockCacheBytes_, blockSize, blockCacheLimit_);
}

TTableFileSettings TDataSession::TableFileSettings() const noexcept {
    // Negative settings become 0 here; converted directly, -1 would become 4294967295.
    const auto budget = [](int32_t value) { return static_cast<uint32_t>(std::max(value, 0)); };
    TTableFileSettings settings;
    settings.RecordCacheBytes = budget(recordCacheBytes_);
    settings.RecordCacheLimit = budget(recordCacheLimit_);
    settings.BlockCacheBytes = budget(blockCacheBytes_);
    settings.BlockCacheLimit = budget(blockCacheLimit_);
    settings.ForceBufferFlush = forceBufferFlush_;
    settings.StrictChangeDetection = strictChangeDetection_;
    settings.FileLockRetry = fileLockRetry_;
    return settings;
}

uint32_t TDataSession::DefaultCommitInterval(uint32_t recordSize) const noexcept {
    // Works from twice the record cache budget but the same record limit. With 65536 bytes,
    // records of 200 bytes and a limit of 1000 this gives 655, against 327 from
    // RecordCacheCapacity. The budget is widened to 64 bits before doubling so that a large
    // setting can't overflow.
    return CacheCapacity(int64_t{recordCacheBytes_} * 2, recordSize, recordCacheLimit_);
}

void TDataSession::AddPassword(std::string_view password) {
    password = ShortString(password);
    if (remote_) return SendPasswordRequest(REQUEST_ADDPASSWORD, password);
    // Empty and duplicate passwords are dropped, so one RemovePassword call is enough to take a
    // password out of the local list.
    if (password.empty() || HasPassword(password)) return;
    passwords_.emplace_back(password);
}

void TDataSession::RemovePassword(std::string_view password) {
    password = ShortString(password);
    if (remote_) return SendPasswordRequest(REQUEST_DELPASSWORD, password);
    auto it = std::find(passwords_.begin(), passwords_.end(), password);
    if (it != passwords_.end()) passwords_.erase(it);
}

void TDataSession::RemoveAllPasswords() {
    if (remote_) return SendPasswordRequest(REQUEST_DELALLPASSWORDS, {});
    passwords_.clear();
}

bool TDataSession::HasPassword(std::string_view password) const noexcept {
    password = ShortString(password);
    return std::find(passwords_.begin(), passwords_.end(), password) != passwords_.end();
}

// Tries the passwords in the order they were added and returns the first that the callback
// accepts, or null. The pointer leads into passwords_, so don't add or remove passwords while
// holding it.
const std::string* TDataSession::FindPassword(
    const std::function<bool(std::string_view password)>& matches) const {
    for (const std::string& password : passwords_)
        if (matches(password)) return &password;
    return nullptr;
}

void TDataSession::SetRemote(bool remote) noexcept {
    // While connected the call is ignored without an error. Switching then would send later opens
    // and closes down the other path, away from the databases already listed.
    if (!connected_) remote_ = remote;
}

void TDataSession::SetLANTransport(bool lan) noexcept {
    if (!connected_) lanTransport_ = lan;
}

void TDataSession::SetRemoteHost(std::string_view host) {
    remoteHost_ = ShortString(host);
}
void TDataSession::SetRemoteAddress(std::string_view address) {
    remoteAddress_ = ShortString(address);
}
void TDataSession::SetRemoteService(std::string_view service) {
    remoteService_ = ShortString(service);
}
void TDataSession::SetRemoteUser(std::string_view user) {
    remoteUser_ = ShortString(user);
}
void TDataSession::SetRemotePassword(std::string_view password) {
    remotePassword_ = ShortString(password);
}

// The hook setters keep the owner pointer as given and hand it back as the handler's first
// argument, so the owner must outlive the hook or replace it first. A null handler turns the hook
// off.
void TDataSession::SetLoginHook(void* owner, TLoginHandler handler) noexcept {
    loginHook_ = {owner, handler};
}
void TDataSession::SetTraceHook(void* owner, TTraceHandler handler) noexcept {
    traceHook_ = {owner, handler};
}
void TDataSession::SetLogHook(void* owner, TLogHandler handler) noexcept {
    logHook_ = {owner, handler};
}
void TDataSession::SetDirectoryHook(void* owner, TDirectoryHandler handler) noexcept {
    directoryHook_ = {owner, handler};
}
void TDataSession::SetNamedDirectoryHook(void* owner, TNamedDirectoryHandler handler) noexcept {
    namedDirectoryHook_ = {owner, handler};
}
void TDataSession::SetDatabaseFlagHook(void* owner, TDatabaseFlagHandler handler) noexcept {
    databaseFlagHook_ = {owner, handler};
}
void TDataSession::SetStatementHook(void* owner, TStatementHandler handler) noexcept {
    statementHook_ = {owner, handler};
}

// The handler edits both strings in place and its result says whether to go on; with no handler
// the answer is false. Strings longer than the maximum it was told are cut afterwards.
bool TDataSession::CallLoginHook(std::string& userName, std::string& password) {
    if (!loginHook_.Call) return false;
    const bool proceed =
        loginHook_.Call(loginHook_.Owner, userName, kShortStringMax, password, kShortStringMax);
    if (userName.size() > kShortStringMax) userName.resize(kShortStringMax);
    if (password.size() > kShortStringMax) password.resize(kShortStringMax);
    return proceed;
}

void TDataSession::CallTraceHook(std::string_view line) noexcept {
    if (!traceHook_.Call) return;
    try {
        // The method is noexcept, so an exception leaving the handler would end the program; it is
        // swallowed instead. CallLogHook does the same but passes its line on whole, without
        // ShortString.
        traceHook_.Call(traceHook_.Owner, ShortString(line));
    } catch (...) {
    }
}

void TDataSession::CallLogHook(std::string_view line) noexcept {
    if (!logHook_.Call) return;
    try {
        logHook_.Call(logHook_.Owner, line);
    } catch (...) {
    }
}

void TDataSession::CallDirectoryHook(std::string& directory) {
    if (!directoryHook_.Call) return;
    // Unlike the trace and log hooks, this one lets the handler's exceptions through to the
    // caller. Without a handler the directory is left as it came in.
    directoryHook_.Call(directoryHook_.Owner, directory, kShortStringMax);
    if (directory.size() > kShortStringMax) directory.resize(kShortStringMax);
}

void TDataSession::CallNamedDirectoryHook(std::string_view databaseName, std::string& directory) {
    if (!namedDirectoryHook_.Call) return;
    namedDirectoryHook_.Call(namedDirectoryHook_.Owner, databaseName, directory, kShortStringMax);
    if (directory.size() > kShortStringMax) directory.resize(kShortStringMax);
}

void TDataSession::CallDatabaseFlagHook(std::string_view databaseName, bool& flag) {
    // Without a handler the flag keeps the caller's value, so the caller must set its default
    // first.
    if (databaseFlagHook_.Call) databaseFlagHook_.Call(databaseFlagHook_.Owner, databaseName, flag);
}

void TDataSession::CallStatementHook(TDataDirectory& database, uint8_t kind) {
    if (statementHook_.Call) statementHook_.Call(statementHook_.Owner, database, kind);
}

}  // namespace ostrim
