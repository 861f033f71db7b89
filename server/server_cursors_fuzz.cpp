// The server's cursor, table and statement requests on any bytes: one input is a run of requests of
// served codes with payloads of the fuzzer's, against one session whose database holds a
// table of a few records with BLOB values. Two twins stand open on it, so that a run can
// move, edit, filter and set one cursor to another, open, write and free values in both
// forms (kept by the client, or by the server as for clients of servers before 31100).
// Whatever the items say, the server answers with a coded error or a reply, never a crash
// or a read past the request.
//
// Input: one byte of flags (bit 0: the forms of a server before 31100), then requests,
// each a code byte, a byte that says whose handle comes first, a 16-bit length and that
// many bytes of items. In the items "@A@@" and "@B@@" become the two twins' handles,
// "@H@@" the last BLOB handle a reply named and "@R@@" the first statement result's cursor
// handle, which the fuzzer could not guess. Statement requests (76 to 80) name a statement
// made for each input; the texts they carry are compiled and run on the table.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_directory.h"
#include "engine_error.h"
#include "engine_version.h"
#include "field_types.h"
#include "remote_protocol.h"
#include "server_cursors.h"
#include "server_session.h"
#include "server_statements.h"
#include "table_definitions.h"

namespace {

using namespace ostrim;
using noteweald::server::TCursorRequestContext;
using noteweald::server::TServerSession;
using noteweald::server::TServerStatements;
using noteweald::server::TStatementRequestContext;

constexpr uint16_t kCodes[] = {
    REQUEST_CREATECURSOR,
    REQUEST_OPENCURSOR,
    REQUEST_CLOSECURSOR,
    REQUEST_CLONECURSOR,
    REQUEST_FREECURSOR,
    REQUEST_REFRESH,
    REQUEST_SUPPRESSAUTOINC,
    REQUEST_GETINDEXDESCRIPTORS,
    REQUEST_GETDATAHEADER,
    REQUEST_CREATETABLE,
    REQUEST_EMPTYTABLE,
    REQUEST_DELETETABLE,
    REQUEST_RENAMETABLE,
    REQUEST_OPTIMIZETABLE,
    REQUEST_REPAIRTABLE,
    REQUEST_RESTRUCTURETABLE,
    REQUEST_TEXTINDEXPARAMS,
    REQUEST_SETINDEXNAME,
    REQUEST_SETTOBEGIN,
    REQUEST_SETTOEND,
    REQUEST_SETTORECNO,
    REQUEST_SETTOBOOKMARK,
    REQUEST_FIND,
    REQUEST_SETRANGE,
    REQUEST_RESETRANGE,
    REQUEST_ADDSECONDARYINDEX,
    REQUEST_DELETEINDEX,
    REQUEST_SETTOCURSOR,
    REQUEST_GETCURRECORD,
    REQUEST_GETNEXTRECORD,
    REQUEST_GETPRIORRECORD,
    REQUEST_READRECORDBLOCK,
    REQUEST_CLONECURRECORD,
    REQUEST_APPENDRECORD,
    REQUEST_MODIFYRECORD,
    REQUEST_DELETERECORD,
    REQUEST_CANCELRECORD,
    REQUEST_WRITEUNLOCKRECORD,
    REQUEST_LOCKRECORD,
    REQUEST_FLUSHBUFFERS,
    REQUEST_OPENBLOB,
    REQUEST_FREEBLOB,
    REQUEST_FREEALLBLOBS,
    REQUEST_GETBLOB,
    REQUEST_PUTBLOB,
    REQUEST_TRUNCATEBLOB,
    REQUEST_GETBLOBSIZE,
    REQUEST_ADDEXPRFILTER,
    REQUEST_ADDCALLBACKFILTER,
    REQUEST_DROPFILTER,
    REQUEST_ACTIVATEFILTER,
    REQUEST_DEACTIVATEFILTER,
    REQUEST_CREATESTMT,
    REQUEST_PREPARESTMT,
    REQUEST_SETSTMTPARAMS,
    REQUEST_EXECUTESTMT,
    REQUEST_FREESTMT,
};

constexpr int64_t kOldServerVersion = 31000;
constexpr size_t kMaxRequests = 32;
const char* const kTableFiles[] = {"Cards.DAT", "Cards.IDX", "Cards.BLB"};

// "Cards": Title, Count (indexed as "ByCount") and the memo Body, with a few records.
struct TWorld {
    std::string folder;
    std::string pristine;
    std::unique_ptr<TServerSession> session;
    uint32_t database = 0;
    size_t bodyAt = 0;

    TWorld() {
        char pattern[] = "/tmp/nw-cursors-fuzz-XXXXXX";
        const std::string root = std::string(mkdtemp(pattern)) + "/";
        folder = root + "served/";
        pristine = root + "pristine/";
        std::filesystem::create_directory(folder);
        std::filesystem::create_directory(pristine);
        session = std::make_unique<TServerSession>(1, noteweald::server::TClientIdentity{});
        TDataDirectory& db = session->Engine().OpenDataDirectory("Notes", folder);
        database = session->AddDatabase(db);
        {
            TDataCursor cursor(db);
            cursor.SetTableName("Cards");
            cursor.SetExclusive(true);
            TCreateTableRequest request;
            FieldDescriptor title = MakeFieldDescriptor("Title", ftString, 10);
            title.SetFieldNumber(1);
            FieldDescriptor count = MakeFieldDescriptor("Count", ftInteger);
            count.SetFieldNumber(2);
            FieldDescriptor body = MakeFieldDescriptor("Body", ftBlob, 0, fstMemo);
            body.SetFieldNumber(3);
            request.Fields = {title, count, body};
            request.Indexes[1].Name = "ByCount";
            request.Indexes[1].FieldNumbers[0] = 2;
            request.SecondaryCount = 1;
            request.AllowNoPrimary = true;
            cursor.CreateTable(request);
        }
        TDataCursor cursor(db);
        cursor.SetTableName("Cards");
        cursor.Open();
        bodyAt = cursor.GetFieldDefs()[2].Offset();
        for (int32_t i = 0; i < 6; ++i) {
            std::vector<uint8_t> record(cursor.GetRecordSize());
            cursor.InitRecord(record);
            uint8_t value[4];
            StoreLE<int32_t>(value, i % 4);
            cursor.PutFieldValue(2, record, false, false, value);
            if (i % 3 != 0) {
                int32_t size = 0;
                const std::string text(size_t(40 * i), char('a' + i));
                cursor.OpenBlob(3, record, TBlobOpenMode::Write, false, false, size);
                cursor.PutBlob(3, record, 0,
                               {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                               int32_t(text.size()));
            }
            cursor.AppendRecord(record, false);
            cursor.FreeAllBlobs(true);
        }
        cursor.Close();
        for (const char* name : kTableFiles)
            std::filesystem::copy_file(folder + name, pristine + name);
    }
    ~TWorld() {
        session.reset();
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(folder).parent_path().parent_path(),
                                    ignored);
    }
    // Each input starts from the same table (no cursor holds it between inputs).
    void Restore() const {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
            std::filesystem::remove(entry.path(), ignored);
        for (const char* name : kTableFiles)
            std::filesystem::copy_file(pristine + name, folder + name, ignored);
    }
};

// A request of that code: the first item, then the items as the rest.
bool MakeRequest(uint16_t code, uint32_t first, const uint8_t* rest, size_t size,
                 TMessageReader& request) {
    TMessageWriter writer;
    writer.Begin(code);
    writer.AddInteger<uint32_t>(first);
    std::vector<uint8_t> message(writer.Bytes().begin(), writer.Bytes().end());
    message.insert(message.end(), rest, rest + size);
    const TMessageHeader header{static_cast<uint32_t>(message.size()), code,
                                static_cast<uint32_t>(message.size() - kMessageHeaderSize)};
    WriteMessageHeader(message.data(), header);
    try {
        request.Load(std::move(message), false, {});
    } catch (const EOSTRIMEngineError&) {
        return false;
    }
    return true;
}

void Substitute(std::vector<uint8_t>& items, const char* token, uint32_t value) {
    for (size_t i = 0; i + 4 <= items.size(); ++i)
        if (std::memcmp(items.data() + i, token, 4) == 0)
            StoreLE<uint32_t>(items.data() + i, value);
}

// The BLOB handle a reply's record names (an open's reply: its result, then the record).
void NoteBlobHandle(const TMessageWriter& reply, size_t bodyAt, uint32_t& handle) {
    const std::span<const uint8_t> payload = reply.Payload();
    if (payload.size() < 4 + 2 + 4) return;
    const uint32_t first = LoadLE<uint32_t>(payload.data());
    if (first != 2 || LoadLE<uint16_t>(payload.data() + 4) != 0) return;
    const uint32_t length = LoadLE<uint32_t>(payload.data() + 6);
    if (length > payload.size() - 10 || bodyAt + 5 > length) return;
    handle = LoadLE<uint32_t>(payload.data() + 10 + bodyAt + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TWorld world;
    if (size < 1) return 0;
    const bool oldForms = (data[0] & 1) != 0;
    const TCursorRequestContext context{
        .Session = *world.session,
        .AskClient = [](uint16_t) -> uint8_t { return 0; },
        // The fuzzer names no file outside its folder.
        .CheckName =
            [](TDataDirectory&, const std::string& name) {
                if (name.find_first_of("/\\.") != std::string::npos)
                    RaiseEngineError(OSTRIM_OSEACCES);
            },
        .RefuseInMemory = [](TDataDirectory&) { RaiseEngineError(OSTRIM_REMOTENOTAUTH); },
        // Callback filters keep every other record.
        .AskFilter = [](std::span<const uint8_t>, int32_t n) -> uint8_t { return n % 2; },
        .CallClient = [](uint16_t, const std::function<void(TMessageWriter&)>&,
                         size_t answers) { return std::vector<uint8_t>(answers, 0); },
        .ServerVersion = oldForms ? kOldServerVersion : kEngineVersion,
    };
    const TStatementRequestContext statementContext{
        .Session = *world.session,
        .CallClient = context.CallClient,
        .ServerVersion = context.ServerVersion,
        .MaxOpenStatements = 8,
        .MaxTextBytes = 1u << 16,
    };
    world.Restore();
    auto& cursors = world.session->Cursors();
    auto& statements = world.session->Statements();
    TMessageReader request;
    TMessageWriter reply;
    uint32_t twins[2] = {0, 0};
    try {
        // Two twins open on the table.
        for (uint32_t& twin : twins) {
            reply.Begin(0);
            if (!MakeRequest(REQUEST_CREATECURSOR, world.database, nullptr, 0, request)) return 0;
            cursors.Serve(REQUEST_CREATECURSOR, request, reply, context);
            twin = LoadLE<uint32_t>(reply.Payload().data() + 4);
            const uint8_t open[] = {5, 0, 0, 0, 'C', 'a', 'r', 'd', 's', 1, 0, 0,
                                    0, 0, 1, 0, 0,   0,   0,   1,   0,   0, 0, 0};
            reply.Begin(0);
            if (MakeRequest(REQUEST_OPENCURSOR, twin, open, sizeof open, request))
                cursors.Serve(REQUEST_OPENCURSOR, request, reply, context);
        }
    } catch (const EOSTRIMEngineError&) {
    }
    uint32_t statement = 0;
    try {
        reply.Begin(0);
        if (MakeRequest(REQUEST_CREATESTMT, world.database, nullptr, 0, request)) {
            statements.Serve(REQUEST_CREATESTMT, request, reply, statementContext);
            statement = LoadLE<uint32_t>(reply.Payload().data() + 4);
            // Prepared live, so that a run finds a result in the cursor table and a
            // statement to execute; its own prepares compile what the fuzzer wrote.
            TMessageWriter items;
            items.Begin(0);
            const std::string_view sql = "SELECT * FROM Cards WHERE Count > 0";
            items.AddInteger<uint32_t>(uint32_t(sql.size()));
            items.AddItem(sql);
            items.AddBool(true);
            items.AddInteger<int32_t>(-1);
            const std::span<const uint8_t> bytes = items.Payload();
            reply.Begin(0);
            if (MakeRequest(REQUEST_PREPARESTMT, statement, bytes.data(), bytes.size(), request))
                statements.Serve(REQUEST_PREPARESTMT, request, reply, statementContext);
        }
    } catch (const EOSTRIMEngineError&) {
    }
    uint32_t blobHandle = 0;
    // Handles count up: the first result a statement lends the cursor table comes after
    // the twins.
    const uint32_t resultHandle = twins[1] + 1;
    size_t at = 1;
    for (size_t n = 0; n < kMaxRequests && at + 4 <= size; ++n) {
        const uint16_t code = kCodes[data[at] % std::size(kCodes)];
        const uint8_t whose = data[at + 1];
        const size_t length = std::min<size_t>(LoadLE<uint16_t>(data + at + 2), size - at - 4);
        std::vector<uint8_t> items(data + at + 4, data + at + 4 + length);
        at += 4 + length;
        Substitute(items, "@A@@", twins[0]);
        Substitute(items, "@B@@", twins[1]);
        Substitute(items, "@H@@", blobHandle);
        Substitute(items, "@R@@", resultHandle);
        const bool statementCode = TServerStatements::Serves(code);
        // The handle item is a twin's (or the statement's), or the database's for a
        // creation, or a stray one.
        const uint32_t own = statementCode ? statement : twins[(whose & 1)];
        const uint32_t first = code == REQUEST_CREATECURSOR || code == REQUEST_CREATESTMT
                                   ? world.database
                               : (whose & 3) == 3 ? own + 1000
                               : (whose & 3) == 2 ? resultHandle
                                                  : own;
        if (!MakeRequest(code, first, items.data(), items.size(), request)) continue;
        reply.Begin(0);
        try {
            if (statementCode) {
                statements.Serve(code, request, reply, statementContext);
            } else {
                cursors.Serve(code, request, reply, context);
            }
            if (code == REQUEST_OPENBLOB) NoteBlobHandle(reply, world.bodyAt, blobHandle);
        } catch (const EOSTRIMEngineError&) {
        }
    }
    // Nothing stays from one input to the next but the table's files, made afresh.
    statements.FreeAll();
    cursors.FreeAll();
    return 0;
}
