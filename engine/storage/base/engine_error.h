// The engine's coded errors: the process-wide error context, the one raise path and
// the exception every engine failure turns into.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrim {

// Error codes. 0 and 11284 have names but no message.
inline constexpr uint16_t OSTRIM_NONE = 0;
inline constexpr uint16_t OSTRIM_REMOTECALLBACK = 11284;
inline constexpr uint16_t OSTRIM_BOF = 8705;
inline constexpr uint16_t OSTRIM_EOF = 8706;
inline constexpr uint16_t OSTRIM_KEYORRECDELETED = 8708;
inline constexpr uint16_t OSTRIM_NOCURRREC = 8709;
inline constexpr uint16_t OSTRIM_RECNOTFOUND = 8710;
inline constexpr uint16_t OSTRIM_ENDOFBLOB = 8711;
inline constexpr uint16_t OSTRIM_HEADERCORRUPT = 8961;
inline constexpr uint16_t OSTRIM_FILECORRUPT = 8962;
inline constexpr uint16_t OSTRIM_MEMOCORRUPT = 8963;
inline constexpr uint16_t OSTRIM_INDEXCORRUPT = 8965;
inline constexpr uint16_t OSTRIM_READERR = 9217;
inline constexpr uint16_t OSTRIM_WRITEERR = 9218;
inline constexpr uint16_t OSTRIM_FILEDELETEFAIL = 9220;
inline constexpr uint16_t OSTRIM_FILENOACCESS = 9221;
inline constexpr uint16_t OSTRIM_RECTOOBIG = 9477;
inline constexpr uint16_t OSTRIM_TABLEFULL = 9479;
inline constexpr uint16_t OSTRIM_INTERNALLIMIT = 9482;
inline constexpr uint16_t OSTRIM_INDEXLIMIT = 9487;
inline constexpr uint16_t OSTRIM_FLDLIMIT = 9492;
inline constexpr uint16_t OSTRIM_OPENBLOBLIMIT = 9494;
inline constexpr uint16_t OSTRIM_BLOBLIMIT = 9498;
inline constexpr uint16_t OSTRIM_KEYVIOL = 9729;
inline constexpr uint16_t OSTRIM_MINVALERR = 9730;
inline constexpr uint16_t OSTRIM_MAXVALERR = 9731;
inline constexpr uint16_t OSTRIM_REQDERR = 9732;
inline constexpr uint16_t OSTRIM_OUTOFRANGE = 9985;
inline constexpr uint16_t OSTRIM_PRIMARYKEYREDEFINE = 9993;
inline constexpr uint16_t OSTRIM_INVALIDBLOBOFFSET = 9998;
inline constexpr uint16_t OSTRIM_INVALIDFLDTYPE = 10000;
inline constexpr uint16_t OSTRIM_INVALIDVCHKSTRUCT = 10006;
inline constexpr uint16_t OSTRIM_INDEXNAMEREQUIRED = 10010;
inline constexpr uint16_t OSTRIM_INVALIDPASSWORD = 10015;
inline constexpr uint16_t OSTRIM_INVALIDINDEXNAME = 10022;
inline constexpr uint16_t OSTRIM_INVALIDIDXDESC = 10023;
inline constexpr uint16_t OSTRIM_INVALIDKEY = 10026;
inline constexpr uint16_t OSTRIM_INDEXEXISTS = 10027;
inline constexpr uint16_t OSTRIM_INVALIDBLOBLEN = 10029;
inline constexpr uint16_t OSTRIM_INVALIDBLOBHANDLE = 10030;
inline constexpr uint16_t OSTRIM_TABLEOPEN = 10031;
inline constexpr uint16_t OSTRIM_INVALIDFIELDNAME = 10038;
inline constexpr uint16_t OSTRIM_NOSUCHFILTER = 10050;
inline constexpr uint16_t OSTRIM_INVALIDFILTER = 10051;
inline constexpr uint16_t OSTRIM_INVALIDINDEXDELETE = 10055;
inline constexpr uint16_t OSTRIM_LOCKED = 10241;
inline constexpr uint16_t OSTRIM_UNLOCKFAILED = 10242;
inline constexpr uint16_t OSTRIM_LOCKTIMEOUT = 10249;
inline constexpr uint16_t OSTRIM_NEEDEXCLACCESS = 10253;
inline constexpr uint16_t OSTRIM_RECLOCKFAILED = 10258;
inline constexpr uint16_t OSTRIM_NOTSUFFTABLERIGHTS = 10498;
inline constexpr uint16_t OSTRIM_NOTABLOB = 10753;
inline constexpr uint16_t OSTRIM_NOTINITIALIZED = 10758;
inline constexpr uint16_t OSTRIM_OSENOENT = 11010;
inline constexpr uint16_t OSTRIM_OSEMFILE = 11012;
inline constexpr uint16_t OSTRIM_OSEACCES = 11013;
inline constexpr uint16_t OSTRIM_OSEBADF = 11014;
inline constexpr uint16_t OSTRIM_OSENOMEM = 11016;
inline constexpr uint16_t OSTRIM_OSEINVMEM = 11017;
inline constexpr uint16_t OSTRIM_OSENODEV = 11023;
inline constexpr uint16_t OSTRIM_OSENOTSAM = 11025;
inline constexpr uint16_t OSTRIM_OSUNKNOWN = 11047;
inline constexpr uint16_t OSTRIM_REMOTECOMMLOST = 11276;
inline constexpr uint16_t OSTRIM_REMOTEUNKNOWN = 11279;
inline constexpr uint16_t OSTRIM_REMOTECONNECT = 11280;
inline constexpr uint16_t OSTRIM_REMOTENOLOGIN = 11281;
inline constexpr uint16_t OSTRIM_REMOTEMAXCONNECT = 11282;
inline constexpr uint16_t OSTRIM_REMOTEADDRESSBLOCK = 11283;
inline constexpr uint16_t OSTRIM_REMOTECALLBACKERR = 11285;
inline constexpr uint16_t OSTRIM_REMOTEVERSION = 11286;
inline constexpr uint16_t OSTRIM_REMOTEINVLOGIN = 11287;
inline constexpr uint16_t OSTRIM_REMOTENOTAUTH = 11288;
inline constexpr uint16_t OSTRIM_REMOTENOTADMIN = 11289;
inline constexpr uint16_t OSTRIM_REMOTEINVUSER = 11290;
inline constexpr uint16_t OSTRIM_REMOTENOUSER = 11291;
inline constexpr uint16_t OSTRIM_REMOTEDUPUSER = 11292;
inline constexpr uint16_t OSTRIM_REMOTEINVDB = 11293;
inline constexpr uint16_t OSTRIM_REMOTENODB = 11294;
inline constexpr uint16_t OSTRIM_REMOTEDUPDB = 11295;
inline constexpr uint16_t OSTRIM_REMOTEINVDBUSER = 11296;
inline constexpr uint16_t OSTRIM_REMOTENODBUSER = 11297;
inline constexpr uint16_t OSTRIM_REMOTEDUPDBUSER = 11298;
inline constexpr uint16_t OSTRIM_REMOTEINVREQUEST = 11299;
inline constexpr uint16_t OSTRIM_IMPORTERROR = 11300;
inline constexpr uint16_t OSTRIM_EXPORTERROR = 11301;
inline constexpr uint16_t OSTRIM_SQLPARSE = 11949;
inline constexpr uint16_t OSTRIM_OLDVERSION = 12035;
inline constexpr uint16_t OSTRIM_SEARCHCOLREQD = 12292;
inline constexpr uint16_t OSTRIM_TABLEEXISTS = 13060;
inline constexpr uint16_t OSTRIM_COMPRESS = 15001;
inline constexpr uint16_t OSTRIM_UNCOMPRESS = 15002;
inline constexpr uint16_t OSTRIM_CANNOTLOADLDDRV = 15878;
// Context items, in the order of the error context.
enum EngineErrorItem : int {
    ItemRemoteName = 0,
    ItemUserName = 1,
    ItemDatabaseName = 2,
    ItemTableName = 3,
    ItemFieldName = 4,
    ItemIndexName = 5,
    ItemMessage = 6,
    ItemOSErrorCode = 7,
    ItemSocketErrorCode = 8,
};

inline constexpr size_t kShortStringMax = 255;

// The seven context texts of an error; callers name the ones that apply:
//   RaiseEngineError(OSTRIM_KEYVIOL, {.TableName = table, .IndexName = index});
struct EngineErrorTexts {
    std::string_view RemoteName = {};
    std::string_view UserName = {};
    std::string_view DatabaseName = {};
    std::string_view TableName = {};
    std::string_view FieldName = {};
    std::string_view IndexName = {};
    std::string_view Message = {};
};

// The class library's database error, the base of the engine's exception.
class EDatabaseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class EOSTRIMEngineError : public EDatabaseError {
  public:
    // Built from the error context as it stands, under the error lock (taken here; the
    // raise path already holds it, so the exception is the error it stored).
    explicit EOSTRIMEngineError(uint16_t code);

    uint16_t ErrorCode() const noexcept { return errorCode_; }
    int32_t OSErrorCode() const noexcept { return osErrorCode_; }
    int32_t SocketErrorCode() const noexcept { return socketErrorCode_; }
    // Items 0 to 6 of the context as they were when the error was raised.
    const std::string& ContextText(int item) const;
    const std::string& RemoteName() const { return texts_[ItemRemoteName]; }
    const std::string& UserName() const { return texts_[ItemUserName]; }
    const std::string& DatabaseName() const { return texts_[ItemDatabaseName]; }
    const std::string& TableName() const { return texts_[ItemTableName]; }
    const std::string& FieldName() const { return texts_[ItemFieldName]; }
    const std::string& IndexName() const { return texts_[ItemIndexName]; }
    const std::string& ErrorMessage() const { return texts_[ItemMessage]; }

  private:
    struct LockedContext;
    EOSTRIMEngineError(uint16_t code, const LockedContext&);

    uint16_t errorCode_;
    int32_t osErrorCode_;
    int32_t socketErrorCode_;
    std::string texts_[7];
};

// The one raise path: stores the code, the pending system error numbers and the texts
// as the process's last engine error and throws EOSTRIMEngineError.
[[noreturn]] void RaiseEngineError(uint16_t code, const EngineErrorTexts& texts = {});
[[noreturn]] void RaiseEngineError(uint16_t code, std::string_view remoteName,
                                   std::string_view userName, std::string_view databaseName,
                                   std::string_view tableName, std::string_view fieldName,
                                   std::string_view indexName, std::string_view message);

// Builds the exception from the stored context and throws it.
[[noreturn]] void RaiseStoredEngineError(uint16_t code);

// errno is gone by the time an error is raised, so the failing call notes it here
// (per thread, as the system's last-error value is). RaiseEngineError takes the noted
// values and clears them.
void NoteOSError(int osError) noexcept;
void NoteSocketError(int socketError) noexcept;
int PendingOSError() noexcept;
int PendingSocketError() noexcept;

uint16_t GetEngineErrorCode(const std::exception& e) noexcept;
uint16_t GetEngineErrorCode(const std::exception_ptr& e) noexcept;
std::string GetErrorCodeName(uint16_t code);
std::string GetRequestCodeName(int code);

// The error context is one record for the whole process, written by every thread that
// raises. Each routine below takes the error lock itself for its own duration, so each one
// reads or writes a whole error, never half of one. Several calls that must see the same
// error (an item and the message, or the code and an item) are bracketed by the caller
// with EnterErrorLock / LeaveErrorLock; another thread's raise may otherwise come between
// them. The error a caller caught is best read from the exception itself, which holds its
// own copy: the context may already describe another thread's error.
uint16_t GetLastEngineErrorCode();
// Items 0 to 6 are the texts, 7 and 8 the system and socket error numbers in decimal.
std::string GetErrorContextItem(int item);
// The message of the code formatted with the current context, at most 254 characters.
std::string GetEngineErrorMessage(uint16_t code);

// Re-entrant for the thread that holds it.
void EnterErrorLock();
void LeaveErrorLock();
void ClearErrorContext();
void StoreErrorContext(uint16_t code, int32_t osErrorCode, int32_t socketErrorCode,
                       std::string_view remoteName, std::string_view userName,
                       std::string_view databaseName, std::string_view tableName,
                       std::string_view fieldName, std::string_view indexName,
                       std::string_view message);

// Cuts a text to a short string of at most 255 characters.
inline std::string_view ShortString(std::string_view s) noexcept {
    return s.size() > kShortStringMax ? s.substr(0, kShortStringMax) : s;
}

}  // namespace ostrim
