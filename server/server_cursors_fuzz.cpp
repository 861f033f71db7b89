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
    REQUEST_CREATECURSOR,    REQUEST_OPENCURSOR,          REQUEST_CLOSECURSOR,
    REQUEST_CLONECURSOR,     REQUEST_FREECURSOR,          REQUEST_REFRESH,
    REQUEST_SUPPRESSAUTOINC, REQUEST_GETINDEXDESCRIPTORS, REQUEST_GETDATAHEADER,
    REQUEST_CREATETABLE,     REQUEST_EMPTYTABLE,          REQUEST_DELETETABLE,
    REQUEST_RENAMETABLE,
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TWorld world;
    if (size < 1) return 0;
    const uint16_t code = kCodes[data[0] % std::size(kCodes)];
    // The first item is the handle (or the database's): small numbers reach real ones.
    TMessageWriter writer;
    writer.Begin(code);
    writer.AddInteger<uint32_t>(code == REQUEST_CREATECURSOR ? world.database : 1);
    std::vector<uint8_t> message(writer.Bytes().begin(), writer.Bytes().end());
    message.insert(message.end(), data + 1, data + size);
    TMessageHeader header{static_cast<uint32_t>(message.size()), code,
                          static_cast<uint32_t>(message.size() - kMessageHeaderSize)};
    WriteMessageHeader(message.data(), header);
    TMessageReader request;
    try {
        request.Load(std::move(message), false, {});
    } catch (const EOSTRIMEngineError&) {
        return 0;
    }
    const TCursorRequestContext context{
        .Session = *world.session,
        .AskClient = [](uint16_t) -> uint8_t { return 0; },
        // The fuzzer names no file outside its folder and never takes the table away.
        .CheckName =
            [code](TDataDirectory&, const std::string& name) {
                std::string lower = name;
                for (char& c : lower) c = static_cast<char>(std::tolower(uint8_t(c)));
                const bool replaces = code == REQUEST_DELETETABLE || code == REQUEST_RENAMETABLE ||
                                      code == REQUEST_CREATETABLE;
                if (name.find_first_of("/\\.") != std::string::npos ||
                    (replaces && lower.find("card") != std::string::npos))
                    RaiseEngineError(OSTRIM_OSEACCES);
            },
        .RefuseInMemory = [](TDataDirectory&) { RaiseEngineError(OSTRIM_REMOTENOTAUTH); },
    };
    TMessageWriter reply;
    reply.Begin(0);
    try {
        world.session->Cursors().Serve(code, request, reply, context);
    } catch (const EOSTRIMEngineError&) {
    }
    return 0;
}
