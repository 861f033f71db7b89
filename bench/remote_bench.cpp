// The database server in this process, over loopback: round trips of a small request (the
// cost of the protocol, the sockets and, on the Internet transport, the compression,
// without a network's latency), and a table's work through the server next to the same
// work on a local session.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_server.h"
#include "bench_support.h"
#include "cursor_pair.h"
#include "data_cursor.h"
#include "data_directory.h"
#include "data_pair.h"
#include "data_session.h"
#include "pair_bench.h"
#include "row_digest.h"

namespace {

using namespace nwbench;

// The served folder holds one table file, for TABLEEXISTS.
void MakeCards(const std::filesystem::path& served) {
    std::ofstream(served / "Cards.DAT").flush();
}

// TABLEEXISTS on the served database: one request of a few bytes, a one-byte answer.
void BM_RemoteRoundTrip(benchmark::State& state) {
    const bool lan = state.range(0) != 0;
    const TBenchServer server(0, MakeCards);
    const auto session = server.Session(lan);
    ostrim::TDataDirectory& notes = session->OpenDataDirectory("Notes", "");
    for (auto _ : state) benchmark::DoNotOptimize(notes.TableExists("Cards", false));
    state.SetLabel(lan ? "LAN transport" : "Internet transport (compressed)");
    state.counters["round_trips/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    session->CloseDataDirectory(&notes);
    session->Logout();
}
BENCHMARK(BM_RemoteRoundTrip)->ArgName("lan")->Arg(1)->Arg(0)->UseRealTime();

// ---- a table through the server next to the same table on a local session ---------------

constexpr int kRows = 100000;
// The groups one next-record request asks for: a dataset's buffer of records.
constexpr int32_t kRecordsPerRequest = 256;
// The rows of cursor_pair.h (about 100 bytes, Count a permutation of 1..rows) in its table
// with a unique index on Count, created empty by a local session in the folder.
void CreateRowsTable(const std::filesystem::path& folder, const std::filesystem::path& scratch) {
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(scratch);
    ostrim::TDataSession session(false);
    session.SetPrivateDirectory(scratch.string());
    CreateCursorTable(session.OpenDataDirectory("Create", folder.string()));
}

struct TTableRun {
    double InsertSeconds = 0;
    double WalkSeconds = 0;
    int64_t Count = 0;  // records in the table after the inserts
    int64_t WalkRows = 0;
    uint64_t WalkDigest = 0;  // over every column of the rows, in the order read
};

bool SameAnswer(const TTableRun& a, const TTableRun& b) {
    return a.Count == b.Count && a.WalkRows == b.WalkRows && a.WalkDigest == b.WalkDigest;
}

// The digest of a walk over the rows in Count order, worked out without the engine.
uint64_t ExpectedWalkDigest(int rows) {
    std::vector<TRow> byCount(size_t(rows) + 1);
    for (int i = 1; i <= rows; ++i) {
        const TRow r = CursorRow(i, rows);
        byCount[size_t(r.Count)] = r;
    }
    uint64_t digest = kDigestStart;
    for (int c = 1; c <= rows; ++c) digest = DigestRow(digest, byCount[size_t(c)]);
    return digest;
}

// Timed: rows 1..rows appended one by one through a shared (not exclusive) cursor, then
// First and GetNextRecord until the end in Count order, every record's bytes read.
TTableRun RunTableWork(ostrim::TDataDirectory& db, int rows) {
    TTableRun run;
    ostrim::TDataCursor cursor(db);
    cursor.SetTableName(kCursorTable);
    cursor.Open();
    std::vector<uint8_t> record(cursor.GetRecordSize());
    auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= rows; ++i) {
        std::memset(record.data(), 0, record.size());
        EncodeRow(CursorRow(i, rows), record.data(), record.size());
        cursor.AppendRecord(record, false);
    }
    run.InsertSeconds = SecondsSince(start);
    run.Count = cursor.GetRecordCount();

    cursor.SetIndexName(kCursorIndex);
    // A remote cursor takes that many records with each request; a local one has no use
    // for it.
    cursor.SetRecordsPerRequest(kRecordsPerRequest);
    start = std::chrono::steady_clock::now();
    run.WalkDigest = kDigestStart;
    cursor.First();
    while (cursor.GetNextRecord(record) == 0) {
        run.WalkDigest = DigestStoredRow(run.WalkDigest, record.data());
        ++run.WalkRows;
    }
    run.WalkSeconds = SecondsSince(start);
    cursor.Close();
    return run;
}

void BM_RemoteCursorVersusLocal(benchmark::State& state) {
    const bool lan = state.range(0) != 0;
    const int replyLevel = static_cast<int>(state.range(1));
    const std::string transport =
        lan ? "LAN" : "Internet" + (replyLevel > 0 ? " level " + std::to_string(replyLevel) : "");
    TTableRun remote, local;
    RunBothSides(
        state, remote, local,
        [](const TTableRun& run) { return run.InsertSeconds + run.WalkSeconds; },
        [&](const std::filesystem::path&) {
            const TBenchServer server(replyLevel, MakeCards);
            CreateRowsTable(server.Served, server.Folder.Path / "creator");
            const auto session = server.Session(lan);
            ostrim::TDataDirectory& notes = session->OpenDataDirectory("Notes", "");
            const TTableRun run = RunTableWork(notes, kRows);
            session->CloseDataDirectory(&notes);
            session->Logout();
            return run;
        },
        [&](const std::filesystem::path& folder) {
            CreateRowsTable(folder / "data", folder / "creator");
            ostrim::TDataSession session(false);
            std::filesystem::create_directories(folder / "private");
            session.SetPrivateDirectory((folder / "private").string());
            return RunTableWork(session.OpenDataDirectory("Bench", (folder / "data").string()),
                                kRows);
        });
    const bool agree = SameAnswer(remote, local) && remote.Count == kRows &&
                       remote.WalkRows == kRows && remote.WalkDigest == ExpectedWalkDigest(kRows);
    if (!agree) state.SkipWithError("the remote and the local cursor disagree");
    state.SetLabel(lan ? "LAN transport" : "Internet transport (compressed)");
    const std::string over = " through the server over loopback, " + transport + " transport";
    ReportMeasures(
        state, agree,
        {{"remote insert " + transport, "inserts", "insert_per_s", kRows, remote.InsertSeconds,
          local.InsertSeconds, "AppendRecord of each row into the Count-indexed table" + over,
          "the same AppendRecord calls on a local session's shared cursor"},
         {"remote index walk " + transport, "rows", "index_walk_rec_per_s", kRows,
          remote.WalkSeconds, local.WalkSeconds,
          "First, GetNextRecord until the end in Count order, every record's bytes read, " +
              std::to_string(kRecordsPerRequest) + " records per request" + over,
          "the same walk on a local session's cursor"}},
        TPairKind::RemoteLocal);
}
// The Internet transport at the server's default reply level, and at levels 1, 6 and 9
// (the protocol's own) side by side.
BENCHMARK(BM_RemoteCursorVersusLocal)
    ->ArgNames({"lan", "level"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({0, 6})
    ->Args({0, 9})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
