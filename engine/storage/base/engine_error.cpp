/*
 * Turns numeric engine error codes into a thrown exception with a readable message. A raise moves
 * the calling thread's noted system and socket error numbers, together with the caller's texts,
 * into one process-wide context; the exception then formats its message from a sorted table and
 * copies the context into itself. Access to that context goes through one recursive lock, and the
 * helpers with Locked in their names expect the caller to hold it already. The context stays
 * filled after the throw, so the query functions describe the last stored error while a caught
 * exception keeps its own copy. A separate table maps request codes to names by position.
 */
#include "engine_error.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace ostrim {
namespace {

// One row of the message table. FindMessage locates it by Code, FormatMessageLocked expands Text
// with Items, and GetErrorCodeName returns Name.
struct MessageEntry {
    uint16_t Code;
    const char* Name;
    // The only sequence given a meaning is the exact pair "%s"; a '%' followed by anything else is
    // copied out as it stands.
    const char* Text;
    uint8_t Items[3];  // context items substituted for the %s placeholders, in order
    // Needed because unused slots of Items are zero, and 0 is itself a valid item (the remote
    // name). Without the count an unused slot could not be told from a real one.
    uint8_t ItemCount;
};

// Sorted by code.
constexpr MessageEntry EngineErrorMessages[] = {
    {8705, "OSTRIM_BOF", "Beginning of table '%s' unexpectedly encountered", {3}, 1},
    {8706, "OSTRIM_EOF", "End of table '%s' unexpectedly encountered", {3}, 1},
    {8708,
     "OSTRIM_KEYORRECDELETED",
     "Record has been changed or deleted by another user, session, or table cursor in the table "
     "'%s'",
     {3},
     1},
    {8709, "OSTRIM_NOCURRREC", "No current record in the table '%s'", {3}, 1},
    {8710, "OSTRIM_RECNOTFOUND", "Record not found in the table '%s'", {3}, 1},
    {8711, "OSTRIM_ENDOFBLOB", "End of blob data in the table '%s' reached prematurely", {3}, 1},
    {8961, "OSTRIM_HEADERCORRUPT", "Header information corrupt in the table '%s'", {3}, 1},
    {8962, "OSTRIM_FILECORRUPT", "Data record buffers corrupt in the table '%s'", {3}, 1},
    {8963, "OSTRIM_MEMOCORRUPT", "BLOB block buffers corrupt in the table '%s'", {3}, 1},
    {8965, "OSTRIM_INDEXCORRUPT", "Index page buffers corrupt in the table '%s'", {3}, 1},
    {9217, "OSTRIM_READERR", "Error reading from the table '%s'", {3}, 1},
    {9218, "OSTRIM_WRITEERR", "Error writing to the table '%s'", {3}, 1},
    {9220, "OSTRIM_FILEDELETEFAIL", "Cannot delete the table '%s'", {3}, 1},
    {9221, "OSTRIM_FILENOACCESS", "Error accessing header information for the table '%s'", {3}, 1},
    {9477, "OSTRIM_RECTOOBIG", "Maximum record size exceeded in the table '%s'", {3}, 1},
    {9479, "OSTRIM_TABLEFULL", "The table '%s' is full and cannot contain any more data", {3}, 1},
    {9482, "OSTRIM_INTERNALLIMIT", "Too many filters defined for the table '%s'", {3}, 1},
    {9487,
     "OSTRIM_INDEXLIMIT",
     "Maximum or minimum limits on number of indexes or fields in an index exceeded in the table "
     "'%s'",
     {3},
     1},
    {9492,
     "OSTRIM_FLDLIMIT",
     "Maximum or minimum limits on number of fields, auto-increment field value, or field size "
     "exceeded in the table '%s'",
     {3},
     1},
    {9494, "OSTRIM_OPENBLOBLIMIT", "Too many blobs opened in the table '%s'", {3}, 1},
    {9498,
     "OSTRIM_BLOBLIMIT",
     "Too many blob fields or invalid blob block size specified for the table '%s'",
     {3},
     1},
    {9729, "OSTRIM_KEYVIOL", "Duplicate key found in the index '%s' of the table '%s'", {5, 3}, 2},
    {9730,
     "OSTRIM_MINVALERR",
     "The value for the field '%s' in the table '%s' is below the minimum allowable value",
     {4, 3},
     2},
    {9731,
     "OSTRIM_MAXVALERR",
     "The value for the field '%s' in the table '%s' is above the maximum allowable value",
     {4, 3},
     2},
    {9732,
     "OSTRIM_REQDERR",
     "A value must be provided for the field '%s' in the table '%s'",
     {4, 3},
     2},
    {9985,
     "OSTRIM_OUTOFRANGE",
     "Invalid field number or name '%s' specified for the table '%s'",
     {4, 3},
     2},
    {9993,
     "OSTRIM_PRIMARYKEYREDEFINE",
     "A primary index is already defined for the table '%s' and cannot be added again",
     {3},
     1},
    {9998, "OSTRIM_INVALIDBLOBOFFSET", "Invalid blob offset into the table '%s' specified", {3}, 1},
    {10000,
     "OSTRIM_INVALIDFLDTYPE",
     "Invalid field definition specified for the field '%s' in the table '%s'",
     {4, 3},
     2},
    {10006,
     "OSTRIM_INVALIDVCHKSTRUCT",
     "Invalid default, min or max validity check, or expression specified for the field '%s' in "
     "the table '%s'",
     {4, 3},
     2},
    {10010,
     "OSTRIM_INDEXNAMEREQUIRED",
     "The secondary index name is missing or not specified for the table '%s'",
     {3},
     1},
    {10015, "OSTRIM_INVALIDPASSWORD", "Password provided for the table '%s' is invalid", {3}, 1},
    {10022,
     "OSTRIM_INVALIDINDEXNAME",
     "Invalid secondary index name '%s' specified for the table '%s'",
     {5, 3},
     2},
    {10023,
     "OSTRIM_INVALIDIDXDESC",
     "Invalid field number '%s' specified in the index '%s' for the table '%s'",
     {4, 5, 3},
     3},
    {10026,
     "OSTRIM_INVALIDKEY",
     "Invalid key size specified in the index '%s' for the table '%s'",
     {5, 3},
     2},
    {10027,
     "OSTRIM_INDEXEXISTS",
     "The secondary index '%s' already exists for the table '%s'",
     {5, 3},
     2},
    {10029, "OSTRIM_INVALIDBLOBLEN", "Invalid blob length in the table '%s'", {3}, 1},
    {10030, "OSTRIM_INVALIDBLOBHANDLE", "Invalid blob handle for the table '%s' specified", {3}, 1},
    {10031, "OSTRIM_TABLEOPEN", "The table '%s' is already in use", {3}, 1},
    {10038,
     "OSTRIM_INVALIDFIELDNAME",
     "Invalid or duplicate field name '%s' specified for the table '%s'",
     {4, 3},
     2},
    {10050, "OSTRIM_NOSUCHFILTER", "Invalid filter handle specified for the table '%s'", {3}, 1},
    {10051, "OSTRIM_INVALIDFILTER", "Filter error for the table '%s' - %s", {3, 6}, 2},
    {10055,
     "OSTRIM_INVALIDINDEXDELETE",
     "The primary index cannot be removed from the table '%s'",
     {3},
     1},
    {10241, "OSTRIM_LOCKED", "The table '%s' is already locked by another user", {3}, 1},
    {10242, "OSTRIM_UNLOCKFAILED", "Cannot unlock table or record in the table '%s'", {3}, 1},
    {10249, "OSTRIM_LOCKTIMEOUT", "General lock failure with the table '%s'", {3}, 1},
    {10253, "OSTRIM_NEEDEXCLACCESS", "The table '%s' must be opened exclusively", {3}, 1},
    {10258, "OSTRIM_RECLOCKFAILED", "Record in the table '%s' is in use by another user", {3}, 1},
    {10498,
     "OSTRIM_NOTSUFFTABLERIGHTS",
     "Insufficient rights to the table '%s', a password is required",
     {3},
     1},
    {10753, "OSTRIM_NOTABLOB", "Invalid blob field '%s' specified for the table '%s'", {4, 3}, 2},
    {10758, "OSTRIM_NOTINITIALIZED", "The database engine is not initialized", {}, 0},
    {11010, "OSTRIM_OSENOENT", "Table '%s' does not exist", {3}, 1},
    {11012,
     "OSTRIM_OSEMFILE",
     "Too many operating system files open while attempting to open the table '%s'",
     {3},
     1},
    {11013, "OSTRIM_OSEACCES", "Access denied to table '%s'", {3}, 1},
    {11014, "OSTRIM_OSEBADF", "Invalid operating system file handle for the table '%s'", {3}, 1},
    {11016,
     "OSTRIM_OSENOMEM",
     "There is insufficient operating system memory available for the current operation",
     {},
     0},
    {11017, "OSTRIM_OSEINVMEM", "Invalid length for the in-memory table '%s'", {3}, 1},
    {11023,
     "OSTRIM_OSENODEV",
     "Access denied to logical operating system device for the table '%s'",
     {3},
     1},
    {11025, "OSTRIM_OSENOTSAM", "The table '%s' has been moved", {3}, 1},
    {11047,
     "OSTRIM_OSUNKNOWN",
     "An unknown operating system error %s occurred with the table '%s'",
     {7, 3},
     2},
    {11276,
     "OSTRIM_REMOTECOMMLOST",
     "The connection to the database server at '%s' has been lost",
     {0},
     1},
    {11279,
     "OSTRIM_REMOTEUNKNOWN",
     "An unknown error ('%s') occurred with the connection to the database server at '%s', please "
     "check the server log",
     {6, 0},
     2},
    {11280,
     "OSTRIM_REMOTECONNECT",
     "A connection to the database server at '%s' cannot be established",
     {0},
     1},
    {11281,
     "OSTRIM_REMOTENOLOGIN",
     "A connection to the database server at '%s' cannot be established, the server is not "
     "accepting new logins",
     {0},
     1},
    {11282,
     "OSTRIM_REMOTEMAXCONNECT",
     "A connection to the database server at '%s' cannot be established, the maximum number of "
     "connections has been reached",
     {0},
     1},
    {11283,
     "OSTRIM_REMOTEADDRESSBLOCK",
     "A connection to the database server at '%s' cannot be established, the client address is "
     "blocked",
     {0},
     1},
    {11285,
     "OSTRIM_REMOTECALLBACKERR",
     "A server callback error occurred for the database server at '%s'",
     {0},
     1},
    {11286,
     "OSTRIM_REMOTEVERSION",
     "A call to the database server at '%s' failed, the client engine version does not match the "
     "server",
     {0},
     1},
    {11287,
     "OSTRIM_REMOTEINVLOGIN",
     "A connection to the database server at '%s' cannot be established, the login information "
     "provided is invalid",
     {0},
     1},
    {11288,
     "OSTRIM_REMOTENOTAUTH",
     "The user '%s' is not authorized to perform this operation with the database '%s' on the "
     "database server at '%s'",
     {1, 2, 0},
     3},
    {11289,
     "OSTRIM_REMOTENOTADMIN",
     "The user '%s' is not authorized to perform administration functions on the database server "
     "at '%s'",
     {1, 0},
     2},
    {11290, "OSTRIM_REMOTEINVUSER", "The user name is either invalid or blank", {0}, 1},
    {11291,
     "OSTRIM_REMOTENOUSER",
     "The user '%s' does not exist on the database server at '%s'",
     {1, 0},
     2},
    {11292,
     "OSTRIM_REMOTEDUPUSER",
     "The user '%s' already exists on the database server at '%s'",
     {1, 0},
     2},
    {11293,
     "OSTRIM_REMOTEINVDB",
     "The database name or directory is either invalid or blank",
     {0},
     1},
    {11294,
     "OSTRIM_REMOTENODB",
     "The database '%s' does not exist on the database server at '%s'",
     {2, 0},
     2},
    {11295,
     "OSTRIM_REMOTEDUPDB",
     "The database '%s' already exists on the database server at '%s'",
     {2, 0},
     2},
    {11296, "OSTRIM_REMOTEINVDBUSER", "The database user name is either invalid or blank", {0}, 1},
    {11297,
     "OSTRIM_REMOTENODBUSER",
     "The database user '%s' does not exist for the database '%s' on the database server at '%s'",
     {1, 2, 0},
     3},
    {11298,
     "OSTRIM_REMOTEDUPDBUSER",
     "The database user '%s' already exists for the database '%s' on the database server at '%s'",
     {1, 2, 0},
     3},
    {11299,
     "OSTRIM_REMOTEINVREQUEST",
     "An invalid or unknown request was made to the database server at '%s'",
     {0},
     1},
    {11300,
     "OSTRIM_IMPORTERROR",
     "An error occurred during the import into the table '%s' - %s",
     {3, 6},
     2},
    {11301,
     "OSTRIM_EXPORTERROR",
     "An error occurred during the export from the table '%s' - %s",
     {3, 6},
     2},
    {11949, "OSTRIM_SQLPARSE", "SQL error - %s", {6}, 1},
    {12035, "OSTRIM_OLDVERSION", "The table '%s' is not the correct version", {3}, 1},
    {12292,
     "OSTRIM_SEARCHCOLREQD",
     "Invalid field '%s' specified for the index '%s' in the table '%s'",
     {4, 5, 3},
     3},
    {13060, "OSTRIM_TABLEEXISTS", "The table '%s' already exists", {3}, 1},
    {15001, "OSTRIM_COMPRESS", "Error compressing data", {}, 0},
    {15002, "OSTRIM_UNCOMPRESS", "Error uncompressing data", {}, 0},
    {15878,
     "OSTRIM_CANNOTLOADLDDRV",
     "The language driver for the table '%s' is not available or installed",
     {3},
     1},
};

// Indexed directly by the request code: 0 is "REQUEST_RECONNECT", 1 is "REQUEST_LOGIN". A name's
// position is its code, so inserting or removing an entry in the middle renumbers everything after
// it. The empty strings keep the positions of the names that follow them.
constexpr const char* kRequestNames[] = {
    "REQUEST_RECONNECT",
    "REQUEST_LOGIN",
    "REQUEST_LOGOUT",
    "REQUEST_SESSIONPARAMS",
    "REQUEST_GETTABLENAMES",
    "REQUEST_OPENDATADIR",
    "REQUEST_CLOSEDATADIR",
    "REQUEST_ADDPASSWORD",
    "REQUEST_DELPASSWORD",
    "REQUEST_DELALLPASSWORDS",
    "REQUEST_GETDBNAMES",
    "REQUEST_STARTTXN",
    "REQUEST_COMMITTXN",
    "REQUEST_ROLLBACKTXN",
    "REQUEST_CREATECURSOR",
    "REQUEST_OPENCURSOR",
    "REQUEST_CLOSECURSOR",
    "REQUEST_CLONECURSOR",
    "REQUEST_FREECURSOR",
    "REQUEST_SETINDEXNAME",
    "REQUEST_SETTOBEGIN",
    "REQUEST_SETTOEND",
    "REQUEST_SETTORECNO",
    "REQUEST_SETTOCURSOR",
    "REQUEST_GETCURRECORD",
    "REQUEST_CLONECURRECORD",
    "REQUEST_GETNEXTRECORD",
    "REQUEST_GETPRIORRECORD",
    "REQUEST_APPENDRECORD",
    "REQUEST_MODIFYRECORD",
    "REQUEST_DELETERECORD",
    "REQUEST_FLUSHBUFFERS",
    "REQUEST_FLUSHOSBUFFERS",
    "REQUEST_REFRESH",
    "REQUEST_SETTOBOOKMARK",
    "REQUEST_FIND",
    "REQUEST_SETRANGE",
    "REQUEST_RESETRANGE",
    "REQUEST_TABLEISLOCKED",
    "REQUEST_RECORDISLOCKED",
    "REQUEST_WRITELOCKTABLE",
    "REQUEST_WRITEUNLOCKTABLE",
    "REQUEST_WRITEUNLOCKRECORD",
    "REQUEST_LOCKSEMAPHORE",
    "REQUEST_UNLOCKSEMAPHORE",
    "REQUEST_GETDATAHEADER",
    "REQUEST_TABLEEXISTS",
    "REQUEST_PROGRESSCALLBACK",
    "REQUEST_CREATETABLE",
    "REQUEST_RESTRUCTURETABLE",
    "REQUEST_REPAIRTABLE",
    "REQUEST_UPGRADETABLE",
    "REQUEST_EMPTYTABLE",
    "REQUEST_DELETETABLE",
    "REQUEST_RENAMETABLE",
    "REQUEST_OPTIMIZETABLE",
    "REQUEST_COPYTABLE",
    "REQUEST_ADDPRIMARYINDEX",
    "REQUEST_ADDSECONDARYINDEX",
    "REQUEST_DELETEINDEX",
    "REQUEST_DELETEALLINDEXES",
    "REQUEST_SUPPRESSAUTOINC",
    "REQUEST_OPENBLOB",
    "REQUEST_FREEBLOB",
    "REQUEST_FREEALLBLOBS",
    "REQUEST_GETBLOB",
    "REQUEST_PUTBLOB",
    "REQUEST_TRUNCATEBLOB",
    "REQUEST_GETBLOBSIZE",
    "REQUEST_ADDEXPRFILTER",
    "REQUEST_ADDCALLBACKFILTER",
    "REQUEST_DROPFILTER",
    "REQUEST_ACTIVATEFILTER",
    "REQUEST_DEACTIVATEFILTER",
    "REQUEST_GETFILTEROPTIMIZELEVEL",
    "REQUEST_CALLBACKRESPONSE",
    "REQUEST_CREATESTMT",
    "REQUEST_PREPARESTMT",
    "REQUEST_SETSTMTPARAMS",
    "REQUEST_EXECUTESTMT",
    "REQUEST_FREESTMT",
    "REQUEST_SAVERESULT",
    "REQUEST_CONNECTPARAMS",
    "REQUEST_BEGINBUFFERLOAD",
    "REQUEST_ENDBUFFERLOAD",
    "REQUEST_BEGINBUFFERSAVE",
    "REQUEST_ENDBUFFERSAVE",
    "REQUEST_GETUSERNAMES",
    "REQUEST_ADDUSER",
    "REQUEST_MODIFYUSER",
    "REQUEST_DELETEUSER",
    "REQUEST_GETUSER",
    "REQUEST_ADDDB",
    "REQUEST_MODIFYDB",
    "REQUEST_DELETEDB",
    "REQUEST_GETDB",
    "REQUEST_GETDBUSERNAMES",
    "REQUEST_ADDDBUSER",
    "REQUEST_MODIFYDBUSER",
    "REQUEST_DELETEDBUSER",
    "REQUEST_GETDBUSER",
    "REQUEST_MODIFYCONFIG",
    "REQUEST_GETCONFIG",
    "REQUEST_GETLOG",
    "REQUEST_STARTSERVER",
    "REQUEST_STOPSERVER",
    "REQUEST_GETUPTIME",
    "REQUEST_GETMEMORYUSAGE",
    "REQUEST_GETMAINPORT",
    "REQUEST_GETADMINPORT",
    "REQUEST_GETSESSIONS",
    "REQUEST_GETCONNECTEDSESSIONS",
    "REQUEST_GETSESSIONINFO",
    "REQUEST_DISCONNECTSESSION",
    "REQUEST_REMOVESESSION",
    "REQUEST_IMPORTTABLE",
    "REQUEST_EXPORTTABLE",
    "",
    "",
    "",
    "REQUEST_TEXTINDEXPARAMS",
    "REQUEST_BACKUPTABLE",
    "REQUEST_RESTORETABLE",
    "REQUEST_READRECORDBLOCK",
    "REQUEST_CANCELRECORD",
    "REQUEST_GETMAINADDRESS",
    "REQUEST_GETADMINADDRESS",
    "REQUEST_GETSERVERNAME",
    "REQUEST_SETTORECBUF",
    "REQUEST_READNEXTRECORDBLOCK",
    "REQUEST_READPRIORRECORDBLOCK",
    "REQUEST_READFIRSTRECORDBLOCK",
    "REQUEST_READLASTRECORDBLOCK",
    "REQUEST_READABSOLUTERECORDBLOCK",
    "REQUEST_READBOOKMARKRECORDBLOCK",
    "REQUEST_REFRESHRECORDBLOCK",
    "REQUEST_ADDRECORDBLOCK",
    "REQUEST_UPDATERECORDBLOCK",
    "REQUEST_DELETERECORDBLOCK",
    "REQUEST_GETINDEXDESCRIPTORS",
};

// Checks the order that the binary search in FindMessage depends on. The comparison is >=, so a
// duplicate code fails as well as a misplaced one.
constexpr bool MessagesSorted() {
    // Starts at 1 because each row is compared with the one before it.
    for (size_t i = 1; i < std::size(EngineErrorMessages); ++i)
        if (EngineErrorMessages[i - 1].Code >= EngineErrorMessages[i].Code) return false;
    return true;
}
// Runs while compiling, so a new row put in the wrong place stops the build instead of making some
// codes impossible to find.
static_assert(MessagesSorted());
// Catches an entry added or lost by accident. It checks the count only; two names that have
// changed places would still pass.
static_assert(std::size(kRequestNames) == 140);

// Returns the row for the code, or nullptr when the table has none. Callers must handle nullptr,
// since codes such as 0 and 11284 are valid but have no row.
const MessageEntry* FindMessage(uint16_t code) {
    auto it = std::lower_bound(std::begin(EngineErrorMessages), std::end(EngineErrorMessages), code,
                               [](const MessageEntry& e, uint16_t c) { return e.Code < c; });
    // lower_bound gives the first row whose code is not below the one sought, which need not be a
    // match: 8707 lands on the row for 8708 and is rejected here. A code above 15878 gives the
    // end, which must be tested before it is dereferenced.
    return it != std::end(EngineErrorMessages) && it->Code == code ? it : nullptr;
}

// One context text: a short string kept in place, so that storing an error never
// allocates (the raise path must work when memory or descriptors have run out).
struct ContextText {
    // Not zero-terminated and not initialized; only the first Size bytes mean anything, so the
    // text has to be read through View.
    char Bytes[kShortStringMax];
    // One byte is enough because the longest text is 255 characters, the largest value a uint8_t
    // holds. Raising kShortStringMax would make the cast in Assign lose the upper bits.
    uint8_t Size = 0;

    // Points into this object and copies nothing, so for the shared context the view is good only
    // while the error lock is held.
    std::string_view View() const noexcept { return {Bytes, Size}; }
    void Assign(std::string_view s) noexcept {
        // Cut before copying, so that the copy below cannot run past Bytes: a text of 300
        // characters keeps its first 255.
        s = ShortString(s);
        // An empty string_view may carry a null pointer, which memcpy must not be given even for a
        // length of zero.
        if (!s.empty()) std::memcpy(Bytes, s.data(), s.size());
        Size = static_cast<uint8_t>(s.size());
    }
};

// The last stored error. Texts is indexed by items 0 to 6 of EngineErrorItem, while items 7 and 8
// stand for the two numbers and have no slot in the array.
struct EngineErrorContext {
    uint16_t ErrorCode = 0;
    int32_t OSErrorCode = 0;
    int32_t SocketErrorCode = 0;
    ContextText Texts[7];
};

// Recursive: the raise path holds it while the exception's constructor and the message
// formatting take it again.
std::recursive_mutex& EngineErrorLock() {
    // Being local to the function, the mutex is constructed at the first call, and that
    // construction is thread-safe. It can therefore be used by code that runs during static
    // initialization, as ProveEngineErrorType does.
    static std::recursive_mutex lock;
    return lock;
}

// Hands out the record without locking, so a caller must hold the error lock for as long as it
// uses the reference or a view taken from it. Constructed on first use, like the lock.
EngineErrorContext& Context() {
    static EngineErrorContext context;
    return context;
}

using TErrorLockGuard = std::lock_guard<std::recursive_mutex>;

// Each thread has its own pair, so noting and taking a number needs no lock, and one thread's
// failure cannot be attached to another thread's error.
thread_local int pendingOSError = 0;
thread_local int pendingSocketError = 0;

// A code whose text is loaded without formatting.
bool IsUnformatted(uint16_t code) {
    return code == OSTRIM_NOTINITIALIZED || code == OSTRIM_OSENOMEM || code == OSTRIM_COMPRESS ||
           code == OSTRIM_UNCOMPRESS;
}

// A message of at most 254 characters, built in place from the context; the caller holds
// the error lock.
struct FormattedMessage {
    // Not zero-terminated. Size stays at or below kMaxMessage, which is one less than the room
    // here.
    char Bytes[kShortStringMax];
    size_t Size = 0;

    // Takes what still fits and silently drops the rest. With Size at 250, a text of 10 characters
    // adds its first 4 and brings Size to 254; later calls then add nothing.
    void Append(std::string_view s) noexcept {
        // The subtraction cannot wrap below zero, because Size never grows past kMaxMessage.
        const size_t n = std::min(s.size(), kMaxMessage - Size);
        if (n > 0) std::memcpy(Bytes + Size, s.data(), n);
        Size += n;
    }
    std::string_view View() const noexcept { return {Bytes, Size}; }

    static constexpr size_t kMaxMessage = 254;
};

// Item 7 and 8 as decimal text, without allocating.
std::string_view NumberText(int32_t value, char (&buffer)[12]) noexcept {
    char* end = buffer + sizeof buffer;
    char* p = end;
    // Widened to 64 bits because the smallest int32_t has no positive counterpart in 32 bits, so
    // negating it there would overflow.
    int64_t v = value;
    const bool negative = v < 0;
    if (negative) v = -v;
    // The body runs at least once, so that 0 gives "0" and not an empty text.
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) *--p = '-';
    return {p, static_cast<size_t>(end - p)};
}

// The result points either into the shared context or into the caller's number buffer, so it must
// be used or copied while the lock is held and the buffer still exists. An item outside 0 to 8
// gives an empty view.
std::string_view ContextItemLocked(int item, char (&number)[12]) noexcept {
    const EngineErrorContext& c = Context();
    if (item >= 0 && item < 7) return c.Texts[item].View();
    if (item == ItemOSErrorCode) return NumberText(c.OSErrorCode, number);
    if (item == ItemSocketErrorCode) return NumberText(c.SocketErrorCode, number);
    return {};
}

// Walks the table text and replaces each "%s" with the next item of the row. For 9729 the items
// are {5, 3}, so with index "ByName" and table "orders" the result is "Duplicate key found in the
// index 'ByName' of the table 'orders'". It appends to out, which callers therefore pass in empty.
void FormatMessageLocked(uint16_t code, FormattedMessage& out) noexcept {
    const MessageEntry* entry = FindMessage(code);
    // A code without a row still gives a message, so the exception can be built for any number.
    if (!entry) {
        out.Append("An unknown error occurred");
        return;
    }
    std::string_view text = entry->Text;
    if (IsUnformatted(code)) {
        out.Append(text);
        return;
    }
    // The context texts are data: they are copied in, never read as a format.
    int next = 0;
    // The loop runs over the table text only. A "%s" inside a table name or message is therefore
    // not expanded again.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
            // Used only when the item is a number. It may go out of scope after each placeholder
            // because Append has copied the digits by then.
            char number[12];
            // A placeholder beyond ItemCount adds nothing but is still consumed, so Items is not
            // read past its used part.
            if (next < entry->ItemCount) out.Append(ContextItemLocked(entry->Items[next], number));
            ++next;
            // Steps over the 's'; the loop's own increment moves past the '%'.
            ++i;
        } else {
            out.Append(text.substr(i, 1));
        }
    }
}

// "OSTRIM Engine Error # <code> <message>", built from the context under the lock.
std::string WhatText(uint16_t code) {
    FormattedMessage message;
    FormatMessageLocked(code, message);
    char number[12];
    std::string what = "OSTRIM Engine Error # ";
    // The 6 covers the longest uint16_t code, 65535, with its five digits, and the space after it.
    what.reserve(what.size() + 6 + message.Size);
    what += NumberText(code, number);
    what += ' ';
    what += message.View();
    return what;
}

}  // namespace

// Held from before the message is built until the texts are copied, so that the exception
// describes one error even when it is made outside the raise path.
struct EOSTRIMEngineError::LockedContext {
    // The member takes the lock when the object is created and releases it when the object is
    // destroyed, so the lifetime of a LockedContext is exactly the time the lock is held.
    TErrorLockGuard Guard{EngineErrorLock()};
};

// The temporary LockedContext lives until the delegated constructor has finished, body included.
// That keeps the lock across both the base class initializer, which formats the message, and the
// copying of the texts.
EOSTRIMEngineError::EOSTRIMEngineError(uint16_t code) : EOSTRIMEngineError(code, LockedContext{}) {}

// The reference parameter is not read; it shows that the lock is held and selects this overload.
// WhatText runs in the base initializer, before the body, which is why a lock taken in the body
// would come too late.
EOSTRIMEngineError::EOSTRIMEngineError(uint16_t code, const LockedContext&)
    : EDatabaseError(WhatText(code)), errorCode_(code) {
    const EngineErrorContext& c = Context();
    osErrorCode_ = c.OSErrorCode;
    socketErrorCode_ = c.SocketErrorCode;
    // Makes owned copies, so the exception stays unchanged when the shared context is cleared or
    // overwritten later.
    for (int i = 0; i < 7; ++i) texts_[i].assign(c.Texts[i].View());
}

// Covers the texts only: items 7 and 8 give an empty string here, unlike in GetErrorContextItem,
// and their values come from OSErrorCode and SocketErrorCode. The static string gives an
// out-of-range item something lasting to refer to.
const std::string& EOSTRIMEngineError::ContextText(int item) const {
    static const std::string empty;
    return item >= 0 && item < 7 ? texts_[item] : empty;
}

// A later note on the same thread replaces this one. The value stays until RaiseEngineError takes
// it, whichever error that raise is for; noting 0 drops it.
void NoteOSError(int osError) noexcept {
    pendingOSError = osError;
}
void NoteSocketError(int socketError) noexcept {
    pendingSocketError = socketError;
}
// Only looks at the value; it remains pending for the next raise.
int PendingOSError() noexcept {
    return pendingOSError;
}
int PendingSocketError() noexcept {
    return pendingSocketError;
}

// Each call needs one LeaveErrorLock on the same thread, on every way out, including when an
// exception passes. Until the last matching call, other threads wait in any routine that uses the
// error context.
void EnterErrorLock() {
    EngineErrorLock().lock();
}
void LeaveErrorLock() {
    EngineErrorLock().unlock();
}

void ClearErrorContext() {
    TErrorLockGuard guard(EngineErrorLock());
    EngineErrorContext& c = Context();
    c.ErrorCode = 0;
    c.OSErrorCode = 0;
    c.SocketErrorCode = 0;
    // Setting the sizes to 0 is enough to empty the texts, since View never reaches past Size.
    for (auto& t : c.Texts) t.Size = 0;
}

// Replaces the whole record, so a text passed as empty wipes the one from the previous error. The
// texts are copied, cut to 255 characters, and the caller's strings are not needed after the
// return.
void StoreErrorContext(uint16_t code, int32_t osErrorCode, int32_t socketErrorCode,
                       std::string_view remoteName, std::string_view userName,
                       std::string_view databaseName, std::string_view tableName,
                       std::string_view fieldName, std::string_view indexName,
                       std::string_view message) {
    TErrorLockGuard guard(EngineErrorLock());
    EngineErrorContext& c = Context();
    c.ErrorCode = code;
    c.OSErrorCode = osErrorCode;
    c.SocketErrorCode = socketErrorCode;
    // The order must follow EngineErrorItem 0 to 6, because the message rows refer to these
    // positions by number. Swapping two entries here would put, for example, the field name where
    // the table name belongs.
    const std::string_view texts[7] = {remoteName, userName,  databaseName, tableName,
                                       fieldName,  indexName, message};
    for (int i = 0; i < 7; ++i) c.Texts[i].Assign(texts[i]);
}

// Leaves the context and the pending numbers as they are. The code is the caller's choice, while
// the items and error numbers are whatever was stored last.
void RaiseStoredEngineError(uint16_t code) {
    throw EOSTRIMEngineError(code);
}

void RaiseEngineError(uint16_t code, std::string_view remoteName, std::string_view userName,
                      std::string_view databaseName, std::string_view tableName,
                      std::string_view fieldName, std::string_view indexName,
                      std::string_view message) {
    // Taken and cleared before anything else, so the numbers belong to this error only and the
    // next raise on this thread starts from 0.
    const int socketError = pendingSocketError;
    const int osError = pendingOSError;
    pendingSocketError = 0;
    pendingOSError = 0;
    // Held until the throw unwinds this function. Without it another thread could store its own
    // error between the store below and the copy made by the exception's constructor.
    TErrorLockGuard guard(EngineErrorLock());
    ClearErrorContext();
    StoreErrorContext(code, osError, socketError, remoteName, userName, databaseName, tableName,
                      fieldName, indexName, message);
    // The exception copies the context before the guard leaves the lock.
    RaiseStoredEngineError(code);
}

// Members the caller left out are empty views, so they arrive as empty texts.
void RaiseEngineError(uint16_t code, const EngineErrorTexts& t) {
    RaiseEngineError(code, t.RemoteName, t.UserName, t.DatabaseName, t.TableName, t.FieldName,
                     t.IndexName, t.Message);
}

// An exception that is not an engine error is reported as OSTRIM_OSUNKNOWN (11047), not as
// OSTRIM_NONE, so a foreign failure is not mistaken for no error.
uint16_t GetEngineErrorCode(const std::exception& e) noexcept {
    if (auto* engineError = dynamic_cast<const EOSTRIMEngineError*>(&e))
        return engineError->ErrorCode();
    return OSTRIM_OSUNKNOWN;
}

uint16_t GetEngineErrorCode(const std::exception_ptr& e) noexcept {
    // Must come first, because rethrowing a null exception_ptr is undefined.
    if (!e) return OSTRIM_OSUNKNOWN;
    try {
        // An exception_ptr does not expose its object, so it is thrown again to find its type.
        // Both handlers return, and nothing leaves this noexcept function.
        std::rethrow_exception(e);
    } catch (const EOSTRIMEngineError& engineError) {
        return engineError.ErrorCode();
    } catch (...) {
        return OSTRIM_OSUNKNOWN;
    }
}

// Gives 0 when nothing has been stored yet or the context has been cleared. Catching an exception
// does not reset it.
uint16_t GetLastEngineErrorCode() {
    TErrorLockGuard guard(EngineErrorLock());
    return Context().ErrorCode;
}

std::string GetErrorContextItem(int item) {
    TErrorLockGuard guard(EngineErrorLock());
    char number[12];
    // The string is built before the guard and the number buffer are destroyed, so the view it
    // copies from is still good.
    return std::string(ContextItemLocked(item, number));
}

// The code need not be the stored one: any code is formatted with whatever items the context holds
// at the moment.
std::string GetEngineErrorMessage(uint16_t code) {
    FormattedMessage message;
    {
        // One lock for the whole message: its texts all come from the same error.
        TErrorLockGuard guard(EngineErrorLock());
        FormatMessageLocked(code, message);
    }
    // The message is a local copy by now, so the string can be allocated after the lock is
    // released.
    return std::string(message.View());
}

std::string GetErrorCodeName(uint16_t code) {
    // This code and the next have no row in the message table, so FindMessage would return nullptr
    // and their names would be lost.
    if (code == OSTRIM_NONE) return "OSTRIM_NONE";
    if (code == OSTRIM_REMOTECALLBACK) return "OSTRIM_REMOTECALLBACK";
    const MessageEntry* entry = FindMessage(code);
    return entry ? entry->Name : "";
}

std::string GetRequestCodeName(int code) {
    // Negative codes are refused as well as those from 140 up. Both give an empty string, the same
    // result as an empty position in the table.
    if (code < 0 || code >= static_cast<int>(std::size(kRequestNames))) return {};
    return kRequestNames[code];
}

namespace {

// The sanitizer build proves the dynamic type of a polymorphic object the first time it
// meets each (type, static type) pair, and it does so through a pipe of its own: with every
// descriptor of the process in use that proof fails and the run ends with a false "invalid
// vptr" inside the exception's constructor, before any cleanup (run files, temporary
// files) can happen. The first engine error of a process is often raised exactly then (too
// many files open), so each way the exception is made and looked at is gone through once
// here, while descriptors are still free. Without the sanitizer this costs one small
// object at load.
int ProveEngineErrorType() noexcept {
    try {
        // Only reads the context, so no error is recorded by this. OSTRIM_NONE has no row, so the
        // text is built from the unknown-error message.
        const EOSTRIMEngineError made(OSTRIM_NONE);
        const EOSTRIMEngineError copy = made;
        const EDatabaseError& database = copy;
        const std::runtime_error& runtime = copy;
        const std::exception& any = copy;
        // The results are added up so that each accessor and each base class view is really used.
        // The sum itself means nothing.
        int sink = copy.ErrorCode() + copy.OSErrorCode() + copy.SocketErrorCode();
        sink += static_cast<int>(copy.ContextText(0).size() + copy.TableName().size());
        sink += database.what()[0] + runtime.what()[0] + any.what()[0];
        sink += GetEngineErrorCode(any);
        try {
            // Throwing makes another copy of the object and sends it through a typed handler, the
            // way callers meet it.
            throw copy;
        } catch (const EOSTRIMEngineError& caught) {
            sink += caught.ErrorCode();
        }
        return sink;
    } catch (...) {
        // The function is noexcept and runs at load, where an escaping exception, such as a failed
        // allocation, would end the process.
        return 0;
    }
}

// Its initializer is what makes the call happen. Being volatile, the stored result counts as an
// observable effect, so the work is not dropped even though nothing reads the value.
[[maybe_unused]] volatile const int engineErrorTypeProven = ProveEngineErrorType();

}  // namespace

}  // namespace ostrim
