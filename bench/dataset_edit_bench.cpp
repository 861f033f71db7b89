// The dataset layer's edit half against the raw cursor, on tables of 10,000 records with a
// string and a memo field: (1) Edit, one string field written, Post for every record against
// GetCurrentRecord with lock, PutFieldValue, ModifyRecord; (2) 10,000 Append/Post against
// InitRecord, PutFieldValue, AppendRecord; (3) reading 10,000 memo values of ~2 KB through
// AsString against OpenBlob, GetBlob, FreeBlob. Each side works on its own copy of the table
// and both must leave the same digest. Goals: at most 1.15 for edits and appends, 1.10 for
// the memo reads.
#include <benchmark/benchmark.h>

#include "component_bench_database.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "field_descriptor.h"
#include "field_types.h"
#include "file_test_support.h"
#include "little_endian.h"
#include "ostrim_database.h"
#include "ostrim_dataset.h"
#include "ostrim_session.h"

namespace {

using namespace ostrim;

// Size of the Memos table and of the tables to edit, the number of appends per side, and the row
// count a digest must reach before a ratio is reported.
constexpr int kRows = 10000;

// Running hash plus row count, by which the two sides are compared. Each byte is xored in and the
// result multiplied, so byte order matters, while splitting the same bytes over several Mix calls
// changes nothing. The unsigned product wraps modulo 2^64, which the language defines.
struct TDigest {
    uint64_t Value = 1469598103934665603ull;
    long Rows = 0;
    void Mix(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) Value = (Value ^ b[i]) * 1099511628211ull;
    }
    // Compares Rows as well as Value.
    bool operator==(const TDigest&) const = default;
};

// A dataset bound to one table of a directory: the cursor it supplies is already open on that
// table, and ownership passes to the caller. The directory is held by reference, so it must
// outlive the dataset.
class TEditDataSet : public TOSTRIMDataSet {
  public:
    TEditDataSet(TDataDirectory& db, std::string table)
        : TOSTRIMDataSet(nullptr), db_(db), table_(std::move(table)) {}

  protected:
    std::unique_ptr<TDataCursor> CreateCursor() override {
        auto c = std::make_unique<TDataCursor>(db_);
        c->SetTableName(table_);
        c->Open();
        return c;
    }

  private:
    TDataDirectory& db_;
    std::string table_;
};

// The field number is set separately because MakeFieldDescriptor is not given one. It is the
// number that PutFieldValue, GetFieldValue and the blob calls below use to address the field.
FieldDescriptor Field(uint16_t number, const char* name, uint8_t type, uint8_t size = 0,
                      uint8_t subType = 0) {
    FieldDescriptor f = MakeFieldDescriptor(name, type, size, subType);
    f.SetFieldNumber(number);
    return f;
}

// Memo text that depends on i alone, so it can be rebuilt identically. The length runs from 2000
// to 2096 bytes, and every 37th byte varies: for i = 1 there are 2001 bytes, with 'b' at 0 and, as
// (1 + 37) % 26 is 12, 'm' at 37.
std::string Memo(int i) {
    std::string s(2000 + i % 97, 'a');
    for (size_t k = 0; k < s.size(); k += 37) s[k] = char('a' + (i + int(k)) % 26);
    return s;
}

std::unique_ptr<TDataCursor> OpenTable(TDataDirectory& db, const std::string& name) {
    auto c = std::make_unique<TDataCursor>(db);
    c->SetTableName(name);
    c->Open();
    return c;
}

// A new record of the title and the count in record.
void InitTitleAndCount(TDataCursor& c, std::vector<uint8_t>& record, const std::string& title,
                       int count) {
    c.InitRecord(record);
    c.PutFieldValue(1, record, false, false,
                    std::span(reinterpret_cast<const uint8_t*>(title.data()), title.size()));
    // The count is passed as four little-endian bytes, whatever the byte order of the machine.
    uint8_t n[4];
    StoreLE<int32_t>(n, count);
    c.PutFieldValue(2, record, false, false, std::span<const uint8_t>(n, 4));
}

// Title string(40), Count integer, Body memo; rows records, with memo values when asked.
void MakeTable(TDataDirectory& db, const std::string& name, int rows, bool memos) {
    TCreateTableRequest r;
    r.Fields = {Field(1, "Title", ftString, 40), Field(2, "Count", ftInteger),
                Field(3, "Body", ftBlob, 0, fstMemo)};
    // The request defines no index at all, so the table has no primary one.
    r.AllowNoPrimary = true;
    {
        // The block ends the exclusive creator's life before OpenTable opens the same table by
        // name.
        TDataCursor creator(db);
        creator.SetTableName(name);
        creator.SetExclusive(true);
        creator.CreateTable(r);
    }
    std::unique_ptr<TDataCursor> cursor = OpenTable(db, name);
    TDataCursor& c = *cursor;
    std::vector<uint8_t> record(c.GetRecordSize());
    for (int i = 0; i < rows; ++i) {
        InitTitleAndCount(c, record, "T" + std::to_string(i), i);
        if (memos) {
            const std::string body = Memo(i);
            int32_t size = 0;
            // The blob is opened on the record buffer before the record exists in the table, then
            // filled, and freed only after AppendRecord, so it is still open while the record is
            // stored.
            c.OpenBlob(3, record, TBlobOpenMode::Write, false, false, size);
            c.PutBlob(3, record, 0,
                      std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                      int32_t(body.size()));
        }
        c.AppendRecord(record, false);
        if (memos) c.FreeBlob(3, record);
    }
}

// Titles and counts of every record in record order.
TDigest TableDigest(TDataDirectory& db, const std::string& name) {
    std::unique_ptr<TDataCursor> cursor = OpenTable(db, name);
    TDataCursor& c = *cursor;
    TDigest d;
    std::vector<uint8_t> record(c.GetRecordSize());
    // Forty bytes of title and one spare, so that a full-length title still ends in a zero.
    uint8_t title[41], count[4];
    c.First();
    while (c.GetNextRecord(record) == 0) {
        // Clears the previous row's title. Only the bytes before the first zero are mixed, so "T7"
        // adds two bytes and leftovers cannot alter the digest.
        std::memset(title, 0, sizeof title);
        c.GetFieldValue(1, record, std::span<uint8_t>(title, sizeof title));
        c.GetFieldValue(2, record, std::span<uint8_t>(count, sizeof count));
        d.Mix(title, strnlen(reinterpret_cast<const char*>(title), 40));
        d.Mix(count, 4);
        ++d.Rows;
    }
    return d;
}

std::string Edited(int i) {
    return "Edited " + std::to_string(i);
}

// Walks in record order and fetches each record a second time, now with the lock, before changing
// it. The counter i follows the walk, so row i gets the same title here as in DataSetEdits, which
// the digests rely on.
void RawEdits(TDataDirectory& db, const std::string& name) {
    std::unique_ptr<TDataCursor> cursor = OpenTable(db, name);
    TDataCursor& c = *cursor;
    std::vector<uint8_t> record(c.GetRecordSize());
    c.First();
    for (int i = 0; c.GetNextRecord(record) == 0; ++i) {
        c.GetCurrentRecord(record, true);
        const std::string t = Edited(i);
        c.PutFieldValue(1, record, false, false,
                        std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
        c.ModifyRecord(record, true, true);
    }
}

void DataSetEdits(TDataDirectory& db, const std::string& name) {
    TEditDataSet ds(db, name);
    ds.Open();
    // The field is looked up by name once, so the loop pays only for Edit, the write and Post.
    TField& title = ds.FieldByName("Title");
    int i = 0;
    for (ds.First(); !ds.Eof(); ds.Next(), ++i) {
        ds.Edit();
        title.SetAsString(Edited(i));
        ds.Post();
    }
}

// Writes the same titles and counts as DataSetAppends, in the same order, reusing one record
// buffer. Opening the table is part of the measured time on both sides.
void RawAppends(TDataDirectory& db, const std::string& name) {
    std::unique_ptr<TDataCursor> cursor = OpenTable(db, name);
    TDataCursor& c = *cursor;
    std::vector<uint8_t> record(c.GetRecordSize());
    for (int i = 0; i < kRows; ++i) {
        InitTitleAndCount(c, record, Edited(i), i);
        c.AppendRecord(record, true);
    }
}

void DataSetAppends(TDataDirectory& db, const std::string& name) {
    TEditDataSet ds(db, name);
    ds.Open();
    TField& title = ds.FieldByName("Title");
    TField& count = ds.FieldByName("Count");
    for (int i = 0; i < kRows; ++i) {
        ds.Append();
        title.SetAsString(Edited(i));
        count.SetAsInteger(i);
        ds.Post();
    }
}

TDigest RawMemos(TDataDirectory& db, const std::string& name) {
    std::unique_ptr<TDataCursor> cursor = OpenTable(db, name);
    TDataCursor& c = *cursor;
    TDigest d;
    std::vector<uint8_t> record(c.GetRecordSize());
    std::vector<uint8_t> value;
    c.First();
    while (c.GetNextRecord(record) == 0) {
        int32_t size = 0, got = 0;
        c.OpenBlob(3, record, TBlobOpenMode::Read, false, false, size);
        // OpenBlob has reported the value's size. One buffer serves all rows, and shrinking keeps
        // its capacity, so allocations soon stop.
        value.resize(size_t(size));
        c.GetBlob(3, record, 0, value, size, got);
        c.FreeBlob(3, record);
        // Only the bytes GetBlob reports as read are mixed.
        d.Mix(value.data(), size_t(got));
        ++d.Rows;
    }
    return d;
}

// Mixes the same memo bytes as RawMemos, so hashing costs both sides alike and the digests can be
// compared directly.
TDigest DataSetMemos(TDataDirectory& db, const std::string& name) {
    TEditDataSet ds(db, name);
    ds.Open();
    TField& body = ds.FieldByName("Body");
    TDigest d;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        const std::string v = body.AsString();
        d.Mix(v.data(), v.size());
        ++d.Rows;
    }
    return d;
}

// The base opens the session and database first, as MakeTable needs the handle. The memo table is
// built here once; tables numbers the ones RunWrites adds.
struct TSetup : bench::TBenchDatabase {
    TSetup() : TBenchDatabase("EditBench", "EditBenchData") {
        MakeTable(*db->Handle(), "Memos", kRows, true);
    }
    int tables = 0;
};

TSetup& Setup() {
    // Built on the first call and shared by all three benchmarks. Callers fetch it before their
    // loops, outside any Seconds call.
    static TSetup setup;
    return setup;
}

template <class F>
double Seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Publishes the ratio only if both sides agree. With 0.23 s for the dataset and 0.20 s raw it is
// 1.15; above 1 the dataset layer is slower.
void Report(benchmark::State& state, const char* what, double dataSet, double raw, bool agree) {
    if (!agree) {
        state.SkipWithError("the dataset and the raw cursor disagree");
        return;
    }
    state.counters["dataset_per_raw"] = dataSet / raw;
    std::fprintf(stderr, "%s: dataset/raw = %.3f\n", what, dataSet / raw);
}

// Edits or appends: each side on a fresh table of its own.
void RunWrites(benchmark::State& state, bool edits) {
    TSetup& s = Setup();
    TDataDirectory& db = *s.db->Handle();
    double raw = 0, dataSet = 0;
    bool agree = true;
    for (auto _ : state) {
        // Both names take one number, R1 and D1 first. The counter lives in the shared setup, so
        // after three iterations of one benchmark the next starts at R4 and never meets an
        // existing table.
        const std::string a = "R" + std::to_string(++s.tables);
        const std::string b = "D" + std::to_string(s.tables);
        // Edits need full tables to change; appends start from empty ones. Neither the building
        // nor the digests below fall inside Seconds.
        MakeTable(db, a, edits ? kRows : 0, false);
        MakeTable(db, b, edits ? kRows : 0, false);
        raw += Seconds([&] { edits ? RawEdits(db, a) : RawAppends(db, a); });
        dataSet += Seconds([&] { edits ? DataSetEdits(db, b) : DataSetAppends(db, b); });
        const TDigest da = TableDigest(db, a), dd = TableDigest(db, b);
        // One mismatch in any iteration spoils the whole run. The row check also catches two sides
        // that stop equally early.
        agree = agree && da == dd && da.Rows == kRows;
        state.SetIterationTime(dataSet);
    }
    Report(state,
           edits ? "dataset edits (Edit, AsString write, Post; raw: GetCurrentRecord with lock, "
                   "PutFieldValue, ModifyRecord)"
                 : "dataset appends (Append, two field writes, Post; raw: InitRecord, "
                   "PutFieldValue, AppendRecord)",
           dataSet, raw, agree);
}

void BM_DataSetEditsVersusRawCursor(benchmark::State& state) {
    RunWrites(state, true);
}
void BM_DataSetAppendsVersusRawCursor(benchmark::State& state) {
    RunWrites(state, false);
}
void BM_DataSetMemoReadsVersusRawCursor(benchmark::State& state) {
    TDataDirectory& db = *Setup().db->Handle();
    double raw = 0, dataSet = 0;
    // Overwritten by each iteration, so the pair compared at the end is the last one.
    TDigest r, d;
    for (auto _ : state) {
        raw += Seconds([&] { r = RawMemos(db, "Memos"); });
        dataSet += Seconds([&] { d = DataSetMemos(db, "Memos"); });
        state.SetIterationTime(dataSet);
    }
    Report(state, "dataset memo reads (AsString; raw: OpenBlob, GetBlob, FreeBlob) of ~2 KB values",
           dataSet, raw, r == d && r.Rows == kRows);
}
// With manual time the library takes its times from SetIterationTime instead of clocking the loop,
// which keeps table building and digests out of them.
BENCHMARK(BM_DataSetEditsVersusRawCursor)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataSetAppendsVersusRawCursor)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The iterations reread the one Memos table, since nothing here changes it.
BENCHMARK(BM_DataSetMemoReadsVersusRawCursor)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
