// The dataset layer's walk against the raw cursor it wraps: 100,000 records of about 100
// bytes with two indexes, walked in the Count index. The dataset side reads three fields per
// record through its field objects (looked up once); the raw side reads the same three
// values with GetFieldValue. Both sides' counts and digests must agree; the ratio is printed
// as dataset/raw (goal: at most 1.15, 1.20 with a 30-row ring read a page at a time).
// The query walk reads the half of the records in a Count range through a live query
// component against the raw cursor with the same condition as its filter, both in the Count
// index (goal: at most 1.15).
#include <benchmark/benchmark.h>

#include "component_bench_database.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_source.h"
#include "field_descriptor.h"
#include "field_types.h"
#include "file_test_support.h"
#include "little_endian.h"
#include "ostrim_database.h"
#include "ostrim_dataset.h"
#include "ostrim_query.h"
#include "ostrim_session.h"

namespace {

using namespace ostrim;

constexpr int kRows = 100000;
// The query walk's range: Count from kRangeLow to below kRangeHigh, half of the records.
constexpr int kRangeLow = 25000;
constexpr int kRangeHigh = 75000;
constexpr const char* kRangeFilter = "\"Count\" >= 25000 AND \"Count\" < 75000";

struct TWalk {
    long Rows = 0;
    uint64_t Digest = 1469598103934665603ull;
    void Mix(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) Digest = (Digest ^ b[i]) * 1099511628211ull;
    }
    void Add(std::string_view title, int32_t count, double amount) {
        Mix(title.data(), title.size());
        Mix(&count, sizeof count);
        Mix(&amount, sizeof amount);
        ++Rows;
    }
    bool operator==(const TWalk&) const = default;
};

class TWalkDataSet : public TOSTRIMDataSet {
  public:
    explicit TWalkDataSet(TDataDirectory& db) : TOSTRIMDataSet(nullptr), db_(db) {}

  protected:
    std::unique_ptr<TDataCursor> CreateCursor() override {
        auto c = std::make_unique<TDataCursor>(db_);
        c->SetTableName("Walk");
        c->Open();
        c->SetIndexName("ByCount");
        return c;
    }

  private:
    TDataDirectory& db_;
};

FieldDescriptor Field(uint16_t number, const char* name, uint8_t type, uint8_t size = 0) {
    FieldDescriptor f = MakeFieldDescriptor(name, type, size);
    f.SetFieldNumber(number);
    return f;
}

// The table: Title string(40), Count integer, Note string(40), Amount float; indexes on
// Count and on Title.
void MakeTable(TDataDirectory& db) {
    TCreateTableRequest r;
    r.Fields = {Field(1, "Title", ftString, 40), Field(2, "Count", ftInteger),
                Field(3, "Note", ftString, 40), Field(4, "Amount", ftFloat)};
    r.AllowNoPrimary = true;
    r.Indexes[1].Name = "ByCount";
    r.Indexes[1].FieldNumbers[0] = 2;
    r.Indexes[2].Name = "ByTitle";
    r.Indexes[2].FieldNumbers[0] = 1;
    r.SecondaryCount = 2;
    {
        TDataCursor creator(db);
        creator.SetTableName("Walk");
        creator.SetExclusive(true);
        creator.CreateTable(r);
    }
    TDataCursor c(db);
    c.SetTableName("Walk");
    c.Open();
    std::vector<uint8_t> record(c.GetRecordSize());
    const auto put = [&](int field, const void* p, size_t n) {
        c.PutFieldValue(field, record, false, false,
                        std::span<const uint8_t>(static_cast<const uint8_t*>(p), n));
    };
    for (int i = 0; i < kRows; ++i) {
        std::fill(record.begin(), record.end(), 0);
        char title[16], note[48];
        std::snprintf(title, sizeof title, "T%07d", (i * 7919) % kRows);
        std::snprintf(note, sizeof note, "note %d of the walk, some words", i);
        uint8_t count[4];
        StoreLE<int32_t>(count, (i * 7919) % kRows);
        const double amount = i * 0.25;
        put(1, title, std::strlen(title));
        put(2, count, 4);
        put(3, note, std::strlen(note));
        put(4, &amount, 8);
        c.AppendRecord(record, false);
    }
    c.Close();
}

// With a filter text, only the records it lets through.
TWalk RawWalk(TDataDirectory& db, const char* filter = nullptr) {
    TDataCursor c(db);
    c.SetTableName("Walk");
    c.Open();
    c.SetIndexName("ByCount");
    if (filter) c.ActivateFilter(c.AddFilter(filter));
    TWalk w;
    std::vector<uint8_t> record(c.GetRecordSize());
    uint8_t title[41], count[4], amount[8];
    c.First();
    while (c.GetNextRecord(record) == 0) {
        c.GetFieldValue(1, record, std::span<uint8_t>(title, sizeof title));
        c.GetFieldValue(2, record, std::span<uint8_t>(count, sizeof count));
        c.GetFieldValue(4, record, std::span<uint8_t>(amount, sizeof amount));
        double a;
        std::memcpy(&a, amount, 8);
        w.Add(std::string_view(reinterpret_cast<const char*>(title),
                               strnlen(reinterpret_cast<const char*>(title), 40)),
              LoadLE<int32_t>(count), a);
    }
    c.Close();
    return w;
}

// First/Next over the dataset, three fields read through their objects (looked up once).
TWalk FieldWalk(TDataSet& ds) {
    TField& title = ds.FieldByName("Title");
    TField& count = ds.FieldByName("Count");
    TField& amount = ds.FieldByName("Amount");
    TWalk w;
    for (ds.First(); !ds.Eof(); ds.Next())
        w.Add(title.AsString(), count.AsInteger(), amount.AsFloat());
    return w;
}

TWalk DataSetWalk(TDataDirectory& db, int ring) {
    TWalkDataSet ds(db);
    TDataSource source(nullptr);
    TDataLink link;
    if (ring > 1) {
        source.SetDataSet(&ds);
        link.SetBufferCount(ring);
        link.SetDataSource(&source);
    }
    ds.Open();
    TField& title = ds.FieldByName("Title");
    TField& count = ds.FieldByName("Count");
    TField& amount = ds.FieldByName("Amount");
    TWalk w;
    if (ring <= 1) {
        w = FieldWalk(ds);
    } else {
        // A page at a time, as a grid paints it: the whole window first, then after each
        // scroll only the rows the scroll brought in (the last `moved` rows of the window).
        int fresh = link.RecordCount();
        for (;;) {
            const int rows = link.RecordCount();
            for (int i = rows - fresh; i < rows; ++i) {
                link.SetActiveRecord(i);
                w.Add(title.AsString(), count.AsInteger(), amount.AsFloat());
            }
            link.SetActiveRecord(rows - 1);
            fresh = ds.MoveBy(ring);
            if (fresh == 0) break;
        }
    }
    ds.Close();
    return w;
}

struct TSetup : bench::TBenchDatabase {
    TSetup() : TBenchDatabase("Bench", "BenchData") { MakeTable(*db->Handle()); }
};

TSetup& SharedSetup() {
    static TSetup setup;
    return setup;
}

template <class F>
double Seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs both sides in turn at each iteration; the iteration's time is the other side's. The
// ratio of their total times, or a negative one (with the benchmark's error set) when they
// disagree.
template <class RawSide, class OtherSide>
double TimeSides(benchmark::State& state, RawSide rawSide, OtherSide otherSide, long rows,
                 const char* counter) {
    TWalk raw, other;
    double rawSeconds = 0, otherSeconds = 0;
    for (auto _ : state) {
        rawSeconds += Seconds([&] { raw = rawSide(); });
        const double seconds = Seconds([&] { other = otherSide(); });
        otherSeconds += seconds;
        state.SetIterationTime(seconds);
    }
    if (!(raw == other) || raw.Rows != rows) {
        state.SkipWithError("the two sides disagree");
        return -1;
    }
    state.counters["rows"] = double(raw.Rows);
    state.counters[counter] = otherSeconds / rawSeconds;
    return otherSeconds / rawSeconds;
}

void RunPair(benchmark::State& state, int ring) {
    TDataDirectory& db = *SharedSetup().db->Handle();
    const double ratio = TimeSides(
        state, [&] { return RawWalk(db); }, [&] { return DataSetWalk(db, ring); }, kRows,
        "dataset_per_raw");
    if (ratio < 0) return;
    std::fprintf(stderr,
                 "dataset walk (ring %d): dataset/raw = %.3f  (dataset: First/Next with "
                 "AsString, AsInteger, AsFloat of three fields; raw: First/GetNextRecord with "
                 "GetFieldValue of the same three)\n",
                 ring, ratio);
}

void BM_DataSetWalkVersusRawCursor(benchmark::State& state) {
    RunPair(state, 1);
}
void BM_DataSetPagesVersusRawCursor(benchmark::State& state) {
    RunPair(state, 30);
}

// The live query through the component: prepared, executed and opened on every walk, as
// the program's queries are.
TWalk QueryWalk(TOSTRIMSession& session) {
    TOSTRIMQuery q(nullptr);
    q.SetSessionName(session.SessionName());
    q.SetDatabaseName("BenchData");
    q.SetRequestLive(true);
    q.SetSQLText(std::string("SELECT * FROM Walk WHERE ") + kRangeFilter + " ORDER BY \"Count\"");
    q.Open();
    TWalk w = FieldWalk(q);
    q.Close();
    return w;
}

void BM_QueryWalkVersusRawCursor(benchmark::State& state) {
    TSetup& setup = SharedSetup();
    TDataDirectory& db = *setup.db->Handle();
    const double ratio = TimeSides(
        state, [&] { return RawWalk(db, kRangeFilter); }, [&] { return QueryWalk(setup.session); },
        kRangeHigh - kRangeLow, "query_per_raw");
    if (ratio < 0) return;
    std::fprintf(stderr,
                 "query walk: query/raw = %.3f  (query: a live SELECT of a Count range in Count "
                 "order through the query component, First/Next with AsString, AsInteger, "
                 "AsFloat; raw: the same condition as the cursor's filter in the Count index, "
                 "First/GetNextRecord with GetFieldValue)\n",
                 ratio);
}

BENCHMARK(BM_QueryWalkVersusRawCursor)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataSetWalkVersusRawCursor)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataSetPagesVersusRawCursor)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
