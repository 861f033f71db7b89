// The server's cursor and table requests on any bytes: a request of a served code with a
// payload of the fuzzer's, against one session whose database holds a table. Whatever the
// items say, the server answers with a coded error or a reply, never a crash or a read past
// the request.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_directory.h"
#include "engine_error.h"
#include "field_types.h"
#include "remote_protocol.h"
#include "server_cursors.h"
#include "server_session.h"
#include "table_definitions.h"

namespace {

using namespace ostrim;
using noteweald::server::TCursorRequestContext;
using noteweald::server::TServerSession;

constexpr uint16_t kCodes[] = {
    REQUEST_CREATECURSOR,     REQUEST_OPENCURSOR,          REQUEST_CLOSECURSOR,
    REQUEST_CLONECURSOR,      REQUEST_FREECURSOR,          REQUEST_REFRESH,
    REQUEST_SUPPRESSAUTOINC,  REQUEST_GETINDEXDESCRIPTORS, REQUEST_GETDATAHEADER,
    REQUEST_CREATETABLE,      REQUEST_EMPTYTABLE,          REQUEST_DELETETABLE,
    REQUEST_RENAMETABLE,      REQUEST_OPTIMIZETABLE,       REQUEST_REPAIRTABLE,
    REQUEST_RESTRUCTURETABLE, REQUEST_TEXTINDEXPARAMS,
};

struct TWorld {
    std::string folder;
    std::unique_ptr<TServerSession> session;
    uint32_t database = 0;

    TWorld() {
        char pattern[] = "/tmp/nw-cursors-fuzz-XXXXXX";
        folder = std::string(mkdtemp(pattern)) + "/";
        session = std::make_unique<TServerSession>(1, noteweald::server::TClientIdentity{});
        TDataDirectory& db = session->Engine().OpenDataDirectory("Notes", folder);
        database = session->AddDatabase(db);
        TDataCursor cursor(db);
        cursor.SetTableName("Cards");
        cursor.SetExclusive(true);
        TCreateTableRequest request;
        FieldDescriptor title = MakeFieldDescriptor("Title", ftString, 10);
        title.SetFieldNumber(1);
        request.Fields = {title};
        request.AllowNoPrimary = true;
        cursor.CreateTable(request);
    }
    ~TWorld() {
        session.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

}  // namespace

namespace {

// A request of that code: the first item, then the fuzzer's bytes as the rest.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TWorld world;
    if (size < 2) return 0;
    const uint16_t code = kCodes[data[0] % std::size(kCodes)];
    const bool openFirst = (data[1] & 1) != 0;
    const bool ownHandle = (data[1] & 2) == 0;
    const TCursorRequestContext context{
        .Session = *world.session,
        .AskClient = [](uint16_t) -> uint8_t { return 0; },
        // The fuzzer names no file outside its folder and never takes the table away.
        .CheckName =
            [code](TDataDirectory&, const std::string& name) {
                std::string lower = name;
                for (char& c : lower) c = static_cast<char>(std::tolower(uint8_t(c)));
                const bool replaces =
                    code == REQUEST_DELETETABLE || code == REQUEST_RENAMETABLE ||
                    code == REQUEST_CREATETABLE || code == REQUEST_OPTIMIZETABLE ||
                    code == REQUEST_REPAIRTABLE || code == REQUEST_RESTRUCTURETABLE;
                if (name.find_first_of("/\\.") != std::string::npos ||
                    (replaces && lower.find("card") != std::string::npos))
                    RaiseEngineError(OSTRIM_OSEACCES);
            },
        .RefuseInMemory = [](TDataDirectory&) { RaiseEngineError(OSTRIM_REMOTENOTAUTH); },
        .CallClient = [](uint16_t, const std::function<void(TMessageWriter&)>&,
                         size_t answers) { return std::vector<uint8_t>(answers, 0); },
    };
    auto& cursors = world.session->Cursors();
    TMessageReader request;
    TMessageWriter reply;
    uint32_t handle = 0;
    try {
        // A twin of its own for this input, open on the table when asked.
        reply.Begin(0);
        if (!MakeRequest(REQUEST_CREATECURSOR, world.database, nullptr, 0, request)) return 0;
        cursors.Serve(REQUEST_CREATECURSOR, request, reply, context);
        handle = LoadLE<uint32_t>(reply.Payload().data() + 4);
        if (openFirst) {
            const uint8_t open[] = {5, 0, 0, 0, 'C', 'a', 'r', 'd', 's', 1, 0, 0,
                                    0, 0, 1, 0, 0,   0,   0,   1,   0,   0, 0, 0};
            reply.Begin(0);
            if (MakeRequest(REQUEST_OPENCURSOR, handle, open, sizeof open, request))
                cursors.Serve(REQUEST_OPENCURSOR, request, reply, context);
        }
    } catch (const EOSTRIMEngineError&) {
    }
    // The handle item is this twin's, or the database's for a creation, or a stray one.
    const uint32_t first = code == REQUEST_CREATECURSOR ? world.database
                           : ownHandle                  ? handle
                                                        : handle + 1000;
    if (MakeRequest(code, first, data + 2, size - 2, request)) {
        reply.Begin(0);
        try {
            cursors.Serve(code, request, reply, context);
        } catch (const EOSTRIMEngineError&) {
        }
    }
    // Nothing stays from one input to the next but the table.
    cursors.FreeAll();
    return 0;
}
