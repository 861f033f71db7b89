// A small SELECT prepared, executed and read through the database server on loopback,
// over each transport, next to the same statement on a local session: what a remote
// statement costs in requests (create, prepare with the result's adoption, execute, the
// reads, free) against the engine doing the same work in process. No SQLite peer: SQLite
// has no server.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_server.h"
#include "bench_support.h"
#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_directory.h"
#include "data_session.h"
#include "little_endian.h"
#include "query_statement.h"

namespace {

constexpr int32_t kRows = 200;
constexpr const char* kSelect = "SELECT Id, Name FROM Bench WHERE Id <= 50";

// "Bench": Id 1..200 and a name, made by a local session.
void CreateBenchTable(const std::filesystem::path& folder) {
    ostrim::TDataSession session(false);
    ostrim::TDataDirectory& db = session.OpenDataDirectory("Make", folder.string());
    ostrim::TCreateTableRequest request;
    request.Fields = {ostrim::testkit::NumberedField(1, "Id", ostrim::ftInteger),
                      ostrim::testkit::NumberedField(2, "Name", ostrim::ftString, 12)};
    request.AllowNoPrimary = true;
    {
        ostrim::TDataCursor creator(db);
        creator.SetTableName("Bench");
        creator.SetExclusive(true);
        creator.CreateTable(request);
    }
    ostrim::TDataCursor cursor(db);
    cursor.SetTableName("Bench");
    cursor.Open();
    for (int32_t id = 1; id <= kRows; ++id) {
        std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
        uint8_t b[4];
        ostrim::StoreLE<int32_t>(b, id);
        cursor.PutFieldValue(1, record, false, false, std::span<const uint8_t>(b, 4));
        const std::string name = "row " + std::to_string(id);
        cursor.PutFieldValue(
            2, record, false, false,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
        cursor.AppendRecord(record, false);
    }
}

// One statement's whole life; the sum of the Ids read, which both sides must agree on.
int64_t RunSelect(ostrim::TDataDirectory& db) {
    ostrim::TQueryStatement statement(&db);
    statement.RequestLive = true;
    statement.Prepare(kSelect);
    ostrim::TDataCursor* result = statement.Execute();
    std::vector<uint8_t> record(result->GetRecordSize());
    int64_t sum = 0;
    result->First();
    while (result->GetNextRecord(record) == 0) {
        uint8_t b[4] = {};
        result->GetFieldValue(1, record, std::span<uint8_t>(b, 4));
        sum += ostrim::LoadLE<int32_t>(b);
    }
    return sum;
}

// Way 0: a local session; 1: the server, LAN transport; 2: the server, Internet transport.
void BM_SqlSelectRemoteVersusLocal(benchmark::State& state) {
    const int way = int(state.range(0));
    const int64_t expected = 50 * 51 / 2;
    nwbench::TBenchFolder folder;
    std::unique_ptr<nwbench::TBenchServer> server;
    std::unique_ptr<ostrim::TDataSession> session;
    ostrim::TDataDirectory* db = nullptr;
    if (way == 0) {
        const std::filesystem::path notes = folder.Path / "notes";
        std::filesystem::create_directory(notes);
        CreateBenchTable(notes);
        session = std::make_unique<ostrim::TDataSession>(false);
        db = &session->OpenDataDirectory("Notes", notes.string());
    } else {
        server = std::make_unique<nwbench::TBenchServer>(0, CreateBenchTable);
        session = server->Session(way == 1);
        db = &session->OpenDataDirectory("Notes", "");
    }
    for (auto _ : state) {
        if (RunSelect(*db) != expected) {
            state.SkipWithError("the SELECT read other rows");
            break;
        }
    }
    state.SetLabel(way == 0   ? "local session: the statement in process"
                   : way == 1 ? "server on loopback, LAN transport"
                              : "server on loopback, Internet transport (compressed)");
    state.counters["statements/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    session->CloseDataDirectory(db);
    if (session->Remote()) session->Logout();
    session.reset();
    server.reset();
}
BENCHMARK(BM_SqlSelectRemoteVersusLocal)->ArgName("way")->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace
