// The remote database protocol as bytes: the message header, the items of a payload,
// the request codes, the zlib form of payloads on the Internet transport, and the checks
// every received message goes through before anything is allocated for it. Pure code over
// byte buffers, no sockets: the client session and the server both build on it.
//
// A message is a 10-byte header (u32 TotalLength including the header, u16 Code, u32
// PayloadLength), then the payload: items, each a u32 length and that many bytes. All
// integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine_error.h"
#include "little_endian.h"
#include "wiping_allocator.h"

namespace ostrim {

// ---- versions ------------------------------------------------------------------------------

// This engine's number on the servers' scale ("3.27").
inline constexpr int64_t kClientEngineVersion = 32700;
// A server that announces no version at connection.
inline constexpr int64_t kServerVersionUnannounced = 30300;
// The server versions from which request and reply forms change.
inline constexpr int64_t kServerVersion30400 = 30400;  // lock protocol, text-index items
inline constexpr int64_t kServerVersion30500 = 30500;
inline constexpr int64_t kServerVersion30600 = 30600;
inline constexpr int64_t kServerVersion30800 = 30800;
inline constexpr int64_t kServerVersion30900 = 30900;  // CANCELRECORD
inline constexpr int64_t kServerVersion31100 = 31100;  // record and BLOB items

// ---- request codes -------------------------------------------------------------------------

inline constexpr uint16_t REQUEST_RECONNECT = 0;
inline constexpr uint16_t REQUEST_LOGIN = 1;
inline constexpr uint16_t REQUEST_LOGOUT = 2;
inline constexpr uint16_t REQUEST_SESSIONPARAMS = 3;
inline constexpr uint16_t REQUEST_GETTABLENAMES = 4;
inline constexpr uint16_t REQUEST_OPENDATADIR = 5;
inline constexpr uint16_t REQUEST_CLOSEDATADIR = 6;
inline constexpr uint16_t REQUEST_ADDPASSWORD = 7;
inline constexpr uint16_t REQUEST_DELPASSWORD = 8;
inline constexpr uint16_t REQUEST_DELALLPASSWORDS = 9;
inline constexpr uint16_t REQUEST_GETDBNAMES = 10;
inline constexpr uint16_t REQUEST_STARTTXN = 11;
inline constexpr uint16_t REQUEST_COMMITTXN = 12;
inline constexpr uint16_t REQUEST_ROLLBACKTXN = 13;
inline constexpr uint16_t REQUEST_CREATECURSOR = 14;
inline constexpr uint16_t REQUEST_OPENCURSOR = 15;
inline constexpr uint16_t REQUEST_CLOSECURSOR = 16;
inline constexpr uint16_t REQUEST_CLONECURSOR = 17;
inline constexpr uint16_t REQUEST_FREECURSOR = 18;
inline constexpr uint16_t REQUEST_SETINDEXNAME = 19;
inline constexpr uint16_t REQUEST_SETTOBEGIN = 20;
inline constexpr uint16_t REQUEST_SETTOEND = 21;
inline constexpr uint16_t REQUEST_SETTORECNO = 22;
inline constexpr uint16_t REQUEST_SETTOCURSOR = 23;
inline constexpr uint16_t REQUEST_GETCURRECORD = 24;
inline constexpr uint16_t REQUEST_CLONECURRECORD = 25;
inline constexpr uint16_t REQUEST_GETNEXTRECORD = 26;
inline constexpr uint16_t REQUEST_GETPRIORRECORD = 27;
inline constexpr uint16_t REQUEST_APPENDRECORD = 28;
inline constexpr uint16_t REQUEST_MODIFYRECORD = 29;
inline constexpr uint16_t REQUEST_DELETERECORD = 30;
inline constexpr uint16_t REQUEST_FLUSHBUFFERS = 31;
inline constexpr uint16_t REQUEST_FLUSHOSBUFFERS = 32;
inline constexpr uint16_t REQUEST_REFRESH = 33;
inline constexpr uint16_t REQUEST_SETTOBOOKMARK = 34;
inline constexpr uint16_t REQUEST_FIND = 35;
inline constexpr uint16_t REQUEST_SETRANGE = 36;
inline constexpr uint16_t REQUEST_RESETRANGE = 37;
inline constexpr uint16_t REQUEST_TABLEISLOCKED = 38;
inline constexpr uint16_t REQUEST_RECORDISLOCKED = 39;
inline constexpr uint16_t REQUEST_WRITELOCKTABLE = 40;
inline constexpr uint16_t REQUEST_WRITEUNLOCKTABLE = 41;
inline constexpr uint16_t REQUEST_WRITEUNLOCKRECORD = 42;
inline constexpr uint16_t REQUEST_LOCKSEMAPHORE = 43;
inline constexpr uint16_t REQUEST_UNLOCKSEMAPHORE = 44;
inline constexpr uint16_t REQUEST_GETDATAHEADER = 45;
inline constexpr uint16_t REQUEST_TABLEEXISTS = 46;
inline constexpr uint16_t REQUEST_PROGRESSCALLBACK = 47;
inline constexpr uint16_t REQUEST_CREATETABLE = 48;
inline constexpr uint16_t REQUEST_RESTRUCTURETABLE = 49;
inline constexpr uint16_t REQUEST_REPAIRTABLE = 50;
inline constexpr uint16_t REQUEST_UPGRADETABLE = 51;
inline constexpr uint16_t REQUEST_EMPTYTABLE = 52;
inline constexpr uint16_t REQUEST_DELETETABLE = 53;
inline constexpr uint16_t REQUEST_RENAMETABLE = 54;
inline constexpr uint16_t REQUEST_OPTIMIZETABLE = 55;
inline constexpr uint16_t REQUEST_COPYTABLE = 56;
inline constexpr uint16_t REQUEST_ADDPRIMARYINDEX = 57;
inline constexpr uint16_t REQUEST_ADDSECONDARYINDEX = 58;
inline constexpr uint16_t REQUEST_DELETEINDEX = 59;
inline constexpr uint16_t REQUEST_DELETEALLINDEXES = 60;
inline constexpr uint16_t REQUEST_SUPPRESSAUTOINC = 61;
inline constexpr uint16_t REQUEST_OPENBLOB = 62;
inline constexpr uint16_t REQUEST_FREEBLOB = 63;
inline constexpr uint16_t REQUEST_FREEALLBLOBS = 64;
inline constexpr uint16_t REQUEST_GETBLOB = 65;
inline constexpr uint16_t REQUEST_PUTBLOB = 66;
inline constexpr uint16_t REQUEST_TRUNCATEBLOB = 67;
inline constexpr uint16_t REQUEST_GETBLOBSIZE = 68;
inline constexpr uint16_t REQUEST_ADDEXPRFILTER = 69;
inline constexpr uint16_t REQUEST_ADDCALLBACKFILTER = 70;
inline constexpr uint16_t REQUEST_DROPFILTER = 71;
inline constexpr uint16_t REQUEST_ACTIVATEFILTER = 72;
inline constexpr uint16_t REQUEST_DEACTIVATEFILTER = 73;
inline constexpr uint16_t REQUEST_GETFILTEROPTIMIZELEVEL = 74;
inline constexpr uint16_t REQUEST_CALLBACKRESPONSE = 75;
inline constexpr uint16_t REQUEST_CREATESTMT = 76;
inline constexpr uint16_t REQUEST_PREPARESTMT = 77;
inline constexpr uint16_t REQUEST_SETSTMTPARAMS = 78;
inline constexpr uint16_t REQUEST_EXECUTESTMT = 79;
inline constexpr uint16_t REQUEST_FREESTMT = 80;
inline constexpr uint16_t REQUEST_SAVERESULT = 81;
inline constexpr uint16_t REQUEST_CONNECTPARAMS = 82;
inline constexpr uint16_t REQUEST_BEGINBUFFERLOAD = 83;
inline constexpr uint16_t REQUEST_ENDBUFFERLOAD = 84;
inline constexpr uint16_t REQUEST_BEGINBUFFERSAVE = 85;
inline constexpr uint16_t REQUEST_ENDBUFFERSAVE = 86;
inline constexpr uint16_t REQUEST_GETUSERNAMES = 87;
inline constexpr uint16_t REQUEST_ADDUSER = 88;
inline constexpr uint16_t REQUEST_MODIFYUSER = 89;
inline constexpr uint16_t REQUEST_DELETEUSER = 90;
inline constexpr uint16_t REQUEST_GETUSER = 91;
inline constexpr uint16_t REQUEST_ADDDB = 92;
inline constexpr uint16_t REQUEST_MODIFYDB = 93;
inline constexpr uint16_t REQUEST_DELETEDB = 94;
inline constexpr uint16_t REQUEST_GETDB = 95;
inline constexpr uint16_t REQUEST_GETDBUSERNAMES = 96;
inline constexpr uint16_t REQUEST_ADDDBUSER = 97;
inline constexpr uint16_t REQUEST_MODIFYDBUSER = 98;
inline constexpr uint16_t REQUEST_DELETEDBUSER = 99;
inline constexpr uint16_t REQUEST_GETDBUSER = 100;
inline constexpr uint16_t REQUEST_MODIFYCONFIG = 101;
inline constexpr uint16_t REQUEST_GETCONFIG = 102;
inline constexpr uint16_t REQUEST_GETLOG = 103;
inline constexpr uint16_t REQUEST_STARTSERVER = 104;
inline constexpr uint16_t REQUEST_STOPSERVER = 105;
inline constexpr uint16_t REQUEST_GETUPTIME = 106;
inline constexpr uint16_t REQUEST_GETMEMORYUSAGE = 107;
inline constexpr uint16_t REQUEST_GETMAINPORT = 108;
inline constexpr uint16_t REQUEST_GETADMINPORT = 109;
inline constexpr uint16_t REQUEST_GETSESSIONS = 110;
inline constexpr uint16_t REQUEST_GETCONNECTEDSESSIONS = 111;
inline constexpr uint16_t REQUEST_GETSESSIONINFO = 112;
inline constexpr uint16_t REQUEST_DISCONNECTSESSION = 113;
inline constexpr uint16_t REQUEST_REMOVESESSION = 114;
inline constexpr uint16_t REQUEST_IMPORTTABLE = 115;
inline constexpr uint16_t REQUEST_EXPORTTABLE = 116;
inline constexpr uint16_t REQUEST_TEXTINDEXPARAMS = 120;
inline constexpr uint16_t REQUEST_BACKUPTABLE = 121;
inline constexpr uint16_t REQUEST_RESTORETABLE = 122;
inline constexpr uint16_t REQUEST_READRECORDBLOCK = 123;
inline constexpr uint16_t REQUEST_CANCELRECORD = 124;
inline constexpr uint16_t REQUEST_GETMAINADDRESS = 125;
inline constexpr uint16_t REQUEST_GETADMINADDRESS = 126;
inline constexpr uint16_t REQUEST_GETSERVERNAME = 127;
inline constexpr uint16_t REQUEST_SETTORECBUF = 128;
inline constexpr uint16_t REQUEST_READNEXTRECORDBLOCK = 129;
inline constexpr uint16_t REQUEST_READPRIORRECORDBLOCK = 130;
inline constexpr uint16_t REQUEST_READFIRSTRECORDBLOCK = 131;
inline constexpr uint16_t REQUEST_READLASTRECORDBLOCK = 132;
inline constexpr uint16_t REQUEST_READABSOLUTERECORDBLOCK = 133;
inline constexpr uint16_t REQUEST_READBOOKMARKRECORDBLOCK = 134;
inline constexpr uint16_t REQUEST_REFRESHRECORDBLOCK = 135;
inline constexpr uint16_t REQUEST_ADDRECORDBLOCK = 136;
inline constexpr uint16_t REQUEST_UPDATERECORDBLOCK = 137;
inline constexpr uint16_t REQUEST_DELETERECORDBLOCK = 138;
// This engine's own: a remote table's index count and its 33 index descriptors, which no
// other reply carries. A server that does not know it answers with an error, and the
// client's cursors on that table then have no key operations.
inline constexpr uint16_t REQUEST_GETINDEXDESCRIPTORS = 139;
// This engine's own too: a record lock asked for on its own (a cursor's LockCurrentRecord),
// which the twin takes as a local cursor would, so that it meets every other holder.
// Items: key, BOF, EOF, record number (i32); reply: the cursor state.
inline constexpr uint16_t REQUEST_LOCKRECORD = 140;

// Whether sending the request again after its reply was lost can do no harm: it only
// reads or positions, or it sets what it sets to the same value again. An append, modify,
// delete, commit, create or open is not: the server may have run it already.
bool RequestMayBeResent(uint16_t code) noexcept;

// ---- callbacks -----------------------------------------------------------------------------

// A reply with the code OSTRIM_REMOTECALLBACK (11284) is a question from the server; its
// first item is one of these types.
inline constexpr uint16_t kCallbackPassword = 0;
inline constexpr uint16_t kCallbackFilter = 1;
inline constexpr uint16_t kCallbackSteppedProgress = 2;
inline constexpr uint16_t kCallbackLog = 3;
inline constexpr uint16_t kCallbackUnused4 = 4;
inline constexpr uint16_t kCallbackUnused5 = 5;
inline constexpr uint16_t kCallbackProgress = 6;
inline constexpr uint16_t kCallbackRestructureProgress = 7;
inline constexpr uint16_t kCallbackDataLost = 8;
inline constexpr uint16_t kCallbackUnusedTextStep = 9;
inline constexpr uint16_t kCallbackUnusedText = 10;
// A statement's: a table password wanted (answer: the hook's byte), progress (percent and
// abort flag; answer: the flag), what a script's next statement is, and a status.
inline constexpr uint16_t kCallbackStatementPassword = 11;
inline constexpr uint16_t kCallbackStatementProgress = 12;
inline constexpr uint16_t kCallbackStatementInfo = 13;
inline constexpr uint16_t kCallbackStatementStatus = 14;
inline constexpr uint16_t kCallbackUnused15 = 15;
inline constexpr uint16_t kCallbackUnused16 = 16;

// ---- header --------------------------------------------------------------------------------

inline constexpr size_t kMessageHeaderSize = 10;
// Messages move in chunks of at most this many bytes each way.
inline constexpr size_t kMessageChunkSize = 65536;
// Request and reply buffers grow in whole blocks of this size.
inline constexpr size_t kMessageBufferBlock = 32768;

struct TMessageHeader {
    uint32_t TotalLength = kMessageHeaderSize;
    uint16_t Code = 0;
    uint32_t PayloadLength = 0;
};

// What a peer may send: a header announcing more, or a payload inflating to more, is
// refused before anything is allocated for it.
struct TMessageLimits {
    uint32_t MaxMessageBytes = 1u << 30;
    uint32_t MaxInflatedBytes = 1u << 30;
};

void WriteMessageHeader(uint8_t* out, const TMessageHeader& header) noexcept;
TMessageHeader ReadMessageHeader(const uint8_t* in) noexcept;
// TotalLength at least the header, PayloadLength exactly the rest, and within the limit.
bool MessageHeaderValid(const TMessageHeader& header, const TMessageLimits& limits) noexcept;

// Requests that carry a secret (a login's password, a table password): every buffer that
// held one is wiped before it is freed or reused.
constexpr bool CarriesSecret(uint16_t code) noexcept {
    return code == REQUEST_LOGIN || code == REQUEST_ADDPASSWORD || code == REQUEST_DELPASSWORD ||
           code == REQUEST_CREATETABLE || code == REQUEST_RESTRUCTURETABLE ||
           // a statement's text may hold ENCRYPTED WITH and its password
           code == REQUEST_PREPARESTMT;
}

// ---- compression ---------------------------------------------------------------------------
//
// Thread contract: safe for concurrent use; each thread compresses and inflates with zlib
// streams of its own (thread-local), which no other thread sees.

// The protocol compresses at level 9; every level inflates the same, so a peer may choose
// less work for a larger message.
inline constexpr int kProtocolCompressionLevel = 9;
inline constexpr int kMaxCompressionLevel = 9;
// One zlib stream (RFC 1950) at that level (1 to 9); an empty input gives a stream too.
// 15001 when it cannot be made.
// Both sides keep their payloads in wiped buffers: a payload may hold a password.
TWipedBytes CompressPayload(std::span<const uint8_t> payload,
                            int level = kProtocolCompressionLevel);
// Inflates one zlib stream holding at most maxBytes; anything else (damaged, truncated,
// trailing bytes, larger than the cap) is 15002.
TWipedBytes InflatePayload(std::span<const uint8_t> stream, uint32_t maxBytes);
// Ends the calling thread's compression streams, their memory wiped; the next message sets
// up new ones. Done after each message that carries a secret.
void ForgetCompressionState() noexcept;

// ---- building ------------------------------------------------------------------------------

// A message being built: the header, then the items. Finish() writes the header (and
// compresses the payload when asked). The buffer is reused from message to message and
// only grows.
class TMessageWriter {
  public:
    void Begin(uint16_t code);
    void SetCode(uint16_t code) noexcept { header_.Code = code; }
    uint16_t Code() const noexcept { return header_.Code; }

    void AddItem(const void* data, size_t length);
    void AddItem(std::string_view bytes) { AddItem(bytes.data(), bytes.size()); }
    template <class T>
    void AddInteger(T value) {
        static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>);
        uint8_t bytes[sizeof(T)];
        StoreLE(bytes, value);
        AddItem(bytes, sizeof bytes);
    }
    void AddBool(bool value) { AddInteger<uint8_t>(value ? 1 : 0); }

    // Writes the header; with compress the payload becomes one zlib stream first.
    void Finish(bool compress, int level = kProtocolCompressionLevel);

    const TMessageHeader& Header() const noexcept { return header_; }
    // Header and payload, as they go out (after Finish).
    std::span<const uint8_t> Bytes() const noexcept;
    // The items so far, plain (before Finish).
    std::span<const uint8_t> Payload() const noexcept;

    // A copy kept while another message is built in its place (reconnection).
    struct TSaved {
        TMessageHeader Header;
        TWipedBytes Bytes;
    };
    TSaved Save() const;
    void Restore(const TSaved& saved);
    // Overwrites the whole buffer (it held a password) and starts an empty message.
    void Wipe() noexcept;

  private:
    void Reserve(size_t bytes);

    TMessageHeader header_;
    // Taken at the first message: a session that never talks to a server has none.
    TWipedBytes buffer_;
    size_t used_ = kMessageHeaderSize;
};

// ---- reading -------------------------------------------------------------------------------

// A received message: the header checked, the payload inflated when the transport asks for
// it, and the items read in order. Every read takes the capacity of its destination, so a
// peer can make a read fail (15002) but never write past a buffer.
class TMessageReader {
  public:
    // Takes a whole message (header and payload as received; the header as announced must
    // match the bytes). Inflates when asked and rewrites the header with the inflated
    // lengths. A header that does not match, or a payload that does not inflate within the
    // cap, is 15002.
    void Load(TWipedBytes&& message, bool inflate, const TMessageLimits& limits);
    // The same for bytes in a plain vector (made by a test or fuzz target), which is
    // wiped once copied.
    void Load(std::vector<uint8_t>&& message, bool inflate, const TMessageLimits& limits);

    const TMessageHeader& Header() const noexcept { return header_; }
    uint16_t Code() const noexcept { return header_.Code; }
    // Header and payload as unpacked.
    std::span<const uint8_t> Bytes() const noexcept { return buffer_; }

    // Whether another item's length field is there.
    bool HasItem() const noexcept { return buffer_.size() - position_ >= 4; }
    bool AtEnd() const noexcept { return position_ >= buffer_.size(); }
    // Payload bytes not read yet.
    size_t Remaining() const noexcept {
        return position_ < buffer_.size() ? buffer_.size() - position_ : 0;
    }

    // The next item's bytes (valid until the next Load). 15002 when the length field or
    // the bytes are not all there.
    std::span<const uint8_t> ReadItem();
    // The next item into a destination of capacity bytes; 15002 when it is longer.
    size_t ReadItem(void* destination, size_t capacity);
    // A fixed-size item (record, key, header, descriptor): any other size is 15002.
    void ReadFixedItem(void* destination, size_t size);
    template <class T>
    T ReadInteger() {
        static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>);
        uint8_t bytes[sizeof(T)];
        ReadFixedItem(bytes, sizeof bytes);
        return LoadLE<T>(bytes);
    }
    bool ReadBool() { return ReadInteger<uint8_t>() != 0; }
    // A text; one longer than maxLength (a short string by default) is cut.
    std::string ReadText(size_t maxLength = kShortStringMax);
    // A count of items to follow, each of at least minItemBytes (its length field
    // included): a count that the bytes left cannot hold is 15002.
    uint32_t ReadCount(size_t minItemBytes = 4);

  private:
    TMessageHeader header_;
    TWipedBytes buffer_ = TWipedBytes(kMessageHeaderSize);
    size_t position_ = kMessageHeaderSize;
};

}  // namespace ostrim
