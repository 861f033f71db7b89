#include "result_sort.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "collation.h"
#include "file_test_support.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

namespace fs = std::filesystem;

using TRow = std::vector<uint8_t>;

FieldDescriptor Field(const char* name, uint8_t type, uint8_t size = 0) {
    FieldDescriptor f;
    f.SetName(name);
    f.SetDataType(type);
    f.SetSize(size);
    return f;
}

std::vector<FieldDescriptor> Laid(std::vector<FieldDescriptor> fields) {
    for (size_t i = 0; i < fields.size(); ++i) fields[i].SetFieldNumber(uint16_t(i + 1));
    LayOutRecordFields(fields);
    return fields;
}

// Key string(20) at 9, Num integer at 31, Pad bytes(63) at 36: records of 100 bytes.
std::vector<FieldDescriptor> WideFields() {
    return Laid({Field("Key", ftString, 20), Field("Num", ftInteger), Field("Pad", ftBytes, 63)});
}

// Grp string(10) at 9, Val integer at 21, Run integer at 26, Avg float at 31, Cnt integer
// at 40: the columns a GROUP BY with SUM, RUNSUM and AVG fills.
std::vector<FieldDescriptor> GroupFields() {
    return Laid({Field("Grp", ftString, 10), Field("Val", ftInteger), Field("Run", ftInteger),
                 Field("Avg", ftFloat), Field("Cnt", ftInteger)});
}

void SetString(uint8_t* row, size_t at, const char* text, size_t size) {
    std::memset(row + at, 0, size + 2);
    if (!text) return;  // null: has-value byte 0
    row[at] = 1;
    std::memcpy(row + at + 1, text, std::strlen(text));
}

void SetInt(uint8_t* row, size_t at, int32_t v) {
    row[at] = 1;
    StoreLE(row + at + 1, v);
}
int32_t Int(const uint8_t* row, size_t at) {
    return LoadLE<int32_t>(row + at + 1);
}
std::string Str(const uint8_t* row, size_t at) {
    if (row[at] == 0) return "<null>";
    return reinterpret_cast<const char*>(row + at + 1);
}

// Where a row keeps the value summed and its RUNSUM, AVG and AVG count columns.
struct TAggregateColumns {
    size_t Val, Run, Avg, Cnt;
};
constexpr TAggregateColumns kGroupColumns{21, 26, 31, 40};
// In the wide rows: Num, then columns laid over the padding.
constexpr TAggregateColumns kWideColumns{31, 37, 42, 51};

// SUM(Val), RUNSUM(Val) and AVG(Val) through its sum and count, as the SQL engine's
// callbacks compute them; TestGroupRow keeps groups whose sum reaches KeepFrom.
class TFakeAggregates final : public TGroupRowCallbacks {
  public:
    explicit TFakeAggregates(TAggregateColumns columns = kGroupColumns) : c_(columns) {}

    void MergeGroupRow(bool start, uint8_t* source, uint8_t* target) override {
        ++Merges;
        if (start) {
            SetInt(target, c_.Cnt, 1);
            SetFloat(target, double(Int(target, c_.Val)));
            // The first group starts from itself; later ones carry the running sum on.
            if (source != target) SetInt(target, c_.Run, Int(target, c_.Run) + Int(source, c_.Run));
            return;
        }
        SetInt(target, c_.Val, Int(target, c_.Val) + Int(source, c_.Val));
        SetInt(target, c_.Run, Int(target, c_.Run) + Int(source, c_.Val));
        SetFloat(target, Float(target) + Int(source, c_.Val));
        SetInt(target, c_.Cnt, Int(target, c_.Cnt) + 1);
    }
    void FinishGroupRow(uint8_t* row) override {
        const int32_t count = Int(row, c_.Cnt);
        SetFloat(row, count == 0 ? 0 : Float(row) / count);
    }
    bool TestGroupRow(uint8_t* row) override { return Int(row, c_.Val) >= KeepFrom; }

    double Float(const uint8_t* row) const { return LoadLE<double>(row + c_.Avg + 1); }
    void SetFloat(uint8_t* row, double v) const {
        row[c_.Avg] = 1;
        StoreLE(row + c_.Avg + 1, v);
    }

    int32_t KeepFrom = INT32_MIN;
    int Merges = 0;

  private:
    TAggregateColumns c_;
};

// Calls only the finish step, to look around while a sort runs.
class TFinishProbe final : public TGroupRowCallbacks {
  public:
    void MergeGroupRow(bool, uint8_t*, uint8_t*) override {}
    void FinishGroupRow(uint8_t*) override { OnFinish(); }
    bool TestGroupRow(uint8_t*) override { return true; }
    std::function<void()> OnFinish;
};

// Cache settings that hold every record, and ones that force runs of `runRecords`.
TTableFileSettings HoldAll() {
    TTableFileSettings s;
    s.RecordCacheBytes = 64u << 20;
    s.RecordCacheLimit = 1u << 20;
    return s;
}
TTableFileSettings Runs(uint32_t runRecords, uint32_t cacheBytes = 1) {
    TTableFileSettings s;
    s.RecordCacheBytes = cacheBytes;  // 1: a cache of one record
    s.RecordCacheLimit = runRecords;
    return s;
}

// packed: as a query fills its result table, whose rows then stay packed.
void Append(TDataFile& file, const TRow& image, bool packed = false) {
    if (packed) {
        file.AppendRecordImage(image.data());
        return;
    }
    TRecord* r = nullptr;
    ASSERT_TRUE(file.AllocateRecord(nullptr, r));
    r->SetFieldData(image.data());
    r->SetDeleted(false);
    r->SetUniqueId(file.NextUniqueId());
    file.ReleaseRecord(r);
}

class ResultSort : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "nw-sort-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        folder = tmpl;
    }
    void TearDown() override {
        tables.clear();
        owners.clear();
        fs::remove_all(folder);
    }

    TDataFile& Create(const std::vector<FieldDescriptor>& fields,
                      const TTableFileSettings& settings, EngineLocale locale = {0, 0},
                      bool encrypted = false) {
        owners.push_back(std::make_unique<TPlainTableFileOwner>());
        owners.back()->Settings = settings;
        tables.push_back(std::make_unique<TDataFile>(*owners.back()));
        TDataFile& file = *tables.back();
        file.SetFileName((folder / ("T" + std::to_string(tables.size()) + ".DAT")).string());
        file.InitHeader(locale, 1, 0, encrypted, encrypted ? "secret" : "", "", 0, fields);
        // Runs of that many records, as a small budget makes them.
        if (settings.RecordCacheLimit < HoldAll().RecordCacheLimit)
            runBytes[&file] = size_t(settings.RecordCacheLimit) * file.GetRecordSize();
        return file;
    }

    // Every record as stored, unscrambled, read through a fresh cache.
    static std::vector<TRow> Rows(TDataFile& file) {
        std::vector<TRow> rows;
        for (int32_t n = 1; n <= file.GetRecordCount(); ++n) {
            TRecord* r = nullptr;
            EXPECT_TRUE(file.GetRecord(nullptr, n, true, TReadDirection::Forward, false, r));
            rows.emplace_back(r->GetData(), r->GetData() + file.GetRecordSize());
            file.ReleaseRecord(r);
        }
        return rows;
    }

    // The bytes of the file after its descriptors, as stored.
    static std::vector<uint8_t> StoredRecords(TDataFile& file) {
        const int64_t start = file.RecordOffset(1);
        // A table that never held a row may not have been written at all.
        std::vector<uint8_t> bytes(size_t(std::max<int64_t>(file.GetSize() - start, 0)));
        if (!bytes.empty()) file.ReadAt(start, bytes.data(), int32_t(bytes.size()));
        return bytes;
    }

    int RunFilesLeft() const {
        int n = 0;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().extension() == ".TMP") ++n;
        return n;
    }

    static std::vector<FieldDescriptor> SortBy(TDataFile& file, std::vector<int> positions,
                                               std::vector<bool> descending = {}) {
        std::vector<FieldDescriptor> out;
        for (size_t i = 0; i < positions.size(); ++i) {
            FieldDescriptor d = file.GetFieldDescriptor(positions[i]);
            d.SetDescending(i < descending.size() && descending[i]);
            out.push_back(d);
        }
        return out;
    }

    // Groups x, w, x, w, x with values 1 to 5, in that order.
    TDataFile& CreateFiveGroupRows(const TTableFileSettings& settings) {
        TDataFile& file = Create(GroupFields(), settings);
        TRow row(file.GetRecordSize(), 0);
        const std::pair<const char*, int32_t> input[] = {
            {"x", 1}, {"w", 2}, {"x", 3}, {"w", 4}, {"x", 5}};
        for (const auto& [group, value] : input) {
            SetString(row.data(), 9, group, 10);
            SetInt(row.data(), 21, value);
            Append(file, row);
        }
        return file;
    }
    TSortRecordsRequest Request(const TDataFile& file,
                                std::span<const FieldDescriptor> fields) const {
        TSortRecordsRequest r;
        r.SortFields = fields;
        r.TempDirectory = folderText;
        if (auto it = runBytes.find(&file); it != runBytes.end()) r.RunBytes = it->second;
        return r;
    }

    fs::path folder;
    std::string folderText;
    std::vector<std::unique_ptr<TPlainTableFileOwner>> owners;
    std::vector<std::unique_ptr<TDataFile>> tables;
    std::map<const TDataFile*, size_t> runBytes;
};

// 10,000 rows (or as many as asked) of 100 bytes: keys from a fixed shuffle with every
// value twice (or groupSize times), so that DISTINCT and GROUP BY have work to do.
void FillWide(TDataFile& file, int count = 10000, int groupSize = 2, bool packed = false) {
    std::vector<int> order(size_t(count), 0);
    for (int i = 0; i < count; ++i) order[size_t(i)] = i / groupSize;
    std::mt19937 rng(7);
    std::shuffle(order.begin(), order.end(), rng);
    TRow row(100, 0);
    for (int i = 0; i < count; ++i) {
        char key[21];
        std::snprintf(key, sizeof key, "key %05d", order[size_t(i)]);
        SetString(row.data(), 9, key, 20);
        SetInt(row.data(), 31, i);
        row[36] = 1;
        std::memset(row.data() + 37, 'a' + i % 26, 63);
        // The aggregate columns laid over the padding start as RUNSUM(Num) would.
        SetInt(row.data(), kWideColumns.Run, i);
        std::memset(row.data() + kWideColumns.Avg, 0, 9);
        SetInt(row.data(), kWideColumns.Cnt, 0);
        Append(file, row, packed);
    }
}

TEST_F(ResultSort, LargeTableSortsThroughRunFilesThatAreRemoved) {
    folderText = folder.string();
    TDataFile& file = Create(WideFields(), TTableFileSettings{});
    FillWide(file);
    ASSERT_EQ(file.GetRecordSize(), 100);
    ASSERT_LT(file.GetCachedRecordCount(), 10000u);

    const auto fields = SortBy(file, {1, 2});
    TSortRecordsRequest request = Request(file, fields);
    TFinishProbe probe;
    int filesDuringMerge = -1;
    probe.OnFinish = [&] {
        if (filesDuringMerge < 0) filesDuringMerge = RunFilesLeft();
    };
    request.Callbacks = &probe;
    request.FinishAssigned = true;
    const TSortRecordsResult result = SortRecords(file, request);

    EXPECT_EQ(result.RunCount, 2);  // 8192 and 1808 records
    EXPECT_EQ(filesDuringMerge, 2);
    EXPECT_EQ(RunFilesLeft(), 0);
    EXPECT_EQ(result.RowCount, 10000);
    EXPECT_EQ(file.GetCachedRecordCount(), 0u);
    const std::vector<TRow> rows = Rows(file);
    ASSERT_EQ(rows.size(), 10000u);
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::string a = Str(rows[i - 1].data(), 9), b = Str(rows[i].data(), 9);
        ASSERT_TRUE(a < b || (a == b && Int(rows[i - 1].data(), 31) < Int(rows[i].data(), 31)))
            << i;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(LoadLE<int32_t>(rows[i].data() + 1), int32_t(i + 1));
        ASSERT_EQ(LoadLE<int32_t>(rows[i].data() + 5), int32_t(i + 1));
    }
}

// The same rows sorted in memory and through run files, in each output mode: the files
// must come out byte for byte the same.
TEST_F(ResultSort, InMemoryAndRunFilesGiveTheSameFile) {
    folderText = folder.string();
    enum TMode { Plain, Distinct, Group };
    const struct {
        TMode Mode;
        int32_t Limit;
        bool Encrypted;
        int32_t KeepFrom;  // HAVING SUM(Num) >= KeepFrom
        int32_t Expected;
        // The sort's memory in memory (0: the default, which holds the whole result).
        size_t MemoryBytes = 0;
        int GroupSize = 2;
    } cases[] = {
        {Plain, -1, false, 0, 10000},
        {Distinct, -1, false, 0, 5000},
        {Group, -1, false, 0, 5000},
        {Plain, 2500, true, 0, 2500},
        {Distinct, -1, true, 0, 5000},
        {Group, 1000, false, 0, 1000},
        {Group, -1, true, 12000, -1},
        {Group, 700, false, 12000, 700},
        // Rows that outgrow the sort's memory go back to the objects through the file.
        {Plain, -1, false, 0, 10000, 300000},
        {Plain, 2500, true, 0, 2500, 100000},
        {Plain, 2500, true, 0, 2500, 250000},
        // Few distinct keys: equal keys gathered without the radix passes.
        {Plain, -1, false, 0, 10000, 0, 250},
        {Distinct, -1, false, 0, 40, 0, 250},
        {Distinct, 15, true, 0, 15, 0, 250},
        {Group, -1, true, 0, 40, 0, 250},
        {Group, 25, false, 0, 25, 0, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << c.Mode << " limit " << c.Limit << " memory " << c.MemoryBytes);
        TDataFile& inMemory = Create(WideFields(), HoldAll(), {0, 0}, c.Encrypted);
        TDataFile& byRuns = Create(WideFields(), Runs(700, 16384), {0, 0}, c.Encrypted);
        if (c.MemoryBytes > 0) runBytes[&inMemory] = c.MemoryBytes;
        TDataFile& packed = Create(WideFields(), HoldAll(), {0, 0}, c.Encrypted);
        packed.SetOwnRecordCacheBytes(64u << 20);
        FillWide(inMemory, 10000, c.GroupSize);
        FillWide(byRuns, 10000, c.GroupSize);
        FillWide(packed, 10000, c.GroupSize, true);
        ASSERT_EQ(inMemory.GetCachedRecordCount(), 10000u);
        ASSERT_EQ(packed.GetPackedRows().Count(), 10000);
        ASSERT_EQ(packed.GetCachedRecordCount(), 0u);

        TFakeAggregates sums1(kWideColumns), sums2(kWideColumns), sums3(kWideColumns);
        sums1.KeepFrom = sums2.KeepFrom = sums3.KeepFrom = c.KeepFrom;
        TSortRecordsResult results[3];
        TFakeAggregates* aggregates[3] = {&sums1, &sums2, &sums3};
        TDataFile* files[3] = {&inMemory, &byRuns, &packed};
        for (int i = 0; i < 3; ++i) {
            const auto fields = SortBy(*files[i], {1});
            TSortRecordsRequest request = Request(*files[i], fields);
            request.Limit = c.Limit;
            request.Distinct = c.Mode == Distinct;
            if (c.Mode == Group) {
                request.Callbacks = aggregates[i];
                request.GroupMode = request.FinishAssigned = request.FilterAssigned = true;
            }
            results[i] = SortRecords(*files[i], request);
        }
        EXPECT_EQ(results[0].RunCount, 0);
        EXPECT_EQ(results[1].RunCount, 15);
        // Groups sum two of the values 0..9999 at random: some reach 12000, some do not.
        const int32_t expected = c.Expected >= 0 ? c.Expected : results[0].RowCount;
        if (c.Expected < 0) {
            EXPECT_TRUE(expected > 500 && expected < 4500) << expected;
        }
        EXPECT_EQ(results[0].RowCount, expected);
        EXPECT_EQ(results[1].RowCount, expected);
        EXPECT_EQ(results[2].RowCount, expected);
        EXPECT_EQ(results[2].RunCount, 0);
        EXPECT_EQ(inMemory.GetRecordCount(), expected);
        EXPECT_EQ(byRuns.GetRecordCount(), expected);
        // A sort in memory keeps the rows it kept cached, clean and as stored, whether it
        // dropped rows or not; a sort through run files leaves the cache empty.
        EXPECT_EQ(inMemory.GetCachedRecordCount(), size_t(expected));
        EXPECT_EQ(byRuns.GetCachedRecordCount(), 0u);
        EXPECT_EQ(inMemory.FlushRecords(), false);  // nothing left unwritten
        EXPECT_TRUE(Rows(inMemory) == Rows(byRuns));
        const auto a = StoredRecords(inMemory), b = StoredRecords(byRuns);
        EXPECT_EQ(a.size(), size_t(expected) * 100);
        EXPECT_TRUE(a == b);
        EXPECT_EQ(RunFilesLeft(), 0);
        EXPECT_EQ(packed.GetRecordCount(), expected);
        // Packed rows are sorted where they lie and stay packed, written.
        EXPECT_EQ(packed.GetPackedRows().Count(), expected);
        EXPECT_EQ(packed.FlushRecords(), false);
        EXPECT_TRUE(StoredRecords(packed) == StoredRecords(byRuns));
        EXPECT_TRUE(Rows(packed) == Rows(byRuns));
    }
}

// Runs take the memory budget, not the record cache's count of records: 50,000 rows of 100
// bytes make two runs of 4 MiB, not seven of 8192 records. With the process allowed only
// a few more open files than it has, ten runs of 512 KiB (which one merge could take
// together) are merged a few at a time, in several passes, and the file still comes out
// as the in-memory sort writes it.
TEST_F(ResultSort, RunsOutnumberingTheOpenFileLimitMergeInPasses) {
    folderText = folder.string();
    TTableFileSettings few;  // 163 records cached
    few.RecordCacheLimit = 1u << 20;
    TDataFile& inMemory = Create(WideFields(), HoldAll());
    TDataFile& unlimited = Create(WideFields(), few);
    TDataFile& limited = Create(WideFields(), few);
    for (TDataFile* f : {&inMemory, &unlimited, &limited}) FillWide(*f, 50000);
    const auto fields = SortBy(inMemory, {1, 2});
    ASSERT_EQ(SortRecords(inMemory, Request(inMemory, fields)).RunCount, 0);
    const TSortRecordsResult plain = SortRecords(unlimited, Request(unlimited, fields));
    EXPECT_EQ(plain.RunCount, 2);
    EXPECT_EQ(plain.MergeCount, 0);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    close(lowest);
    // Descriptors below the lowest free one are all taken: four more may open, of which
    // the sort leaves one to the process and one to the run it writes.
    rlimit low = saved;
    low.rlim_cur = rlim_t(lowest + 4);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    TSortRecordsRequest request = Request(limited, fields);
    request.RunBytes = 512 * 1024;
    TSortRecordsResult result;
    std::string error;
    try {
        result = SortRecords(limited, request);
    } catch (const EOSTRIMEngineError& e) {
        error = e.what();
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_EQ(error, "");
    EXPECT_EQ(result.RunCount, 10);
    EXPECT_GE(result.MergeCount, 2);
    EXPECT_EQ(result.RowCount, 50000);
    EXPECT_TRUE(StoredRecords(limited) == StoredRecords(inMemory));
    EXPECT_TRUE(StoredRecords(unlimited) == StoredRecords(inMemory));
    EXPECT_EQ(RunFilesLeft(), 0);
}

// Descending strings with nulls: in a byte-order table b comes before a and the
// accented letter (byte 0xE4) before both; under German collation it falls between them.
// Nulls come last either way, in memory and through runs of two records alike.
TEST_F(ResultSort, DescendingStringsWithNulls) {
    folderText = folder.string();
    const EngineLocale german{1031, 0};
    if (!IsLocaleInstalled(german)) GTEST_SKIP() << "no German collation";
    const struct {
        EngineLocale Locale;
        bool CaseInsensitive;
        std::vector<std::string> Expected;
    } cases[] = {
        {{0, 0}, false, {"\xE4", "b", "a", "B", "<null>", "<null>"}},
        // Accents do not count: a and its accented form tie and keep their insertion order.
        {german, false, {"B", "b", "a", "\xE4", "<null>", "<null>"}},
        // Upper-cased for the key: b and B tie.
        {{0, 0}, true, {"\xE4", "b", "B", "a", "<null>", "<null>"}},
    };
    const char* values[] = {"b", nullptr, "a", "\xE4", nullptr, "B"};
    for (const auto& c : cases) {
        for (const TTableFileSettings& settings : {HoldAll(), Runs(2)}) {
            SCOPED_TRACE(testing::Message()
                         << "language " << c.Locale.LanguageId << " ci " << c.CaseInsensitive
                         << " cache " << settings.RecordCacheLimit);
            TDataFile& file = Create(Laid({Field("Name", ftString, 10)}), settings, c.Locale);
            TRow row(file.GetRecordSize(), 0);
            for (const char* v : values) {
                SetString(row.data(), 9, v, 10);
                Append(file, row);
            }
            const auto fields = SortBy(file, {1}, {true});
            TSortRecordsRequest request = Request(file, fields);
            request.CaseInsensitive = c.CaseInsensitive;
            SortRecords(file, request);
            std::vector<std::string> got;
            for (const TRow& r : Rows(file)) got.push_back(Str(r.data(), 9));
            EXPECT_EQ(got, c.Expected);
        }
    }
}

// SUM, RUNSUM and AVG over groups a (1, 2, 3), b (10) and c (4, 5), with HAVING and
// limits: a limit counts whole groups that HAVING kept.
TEST_F(ResultSort, GroupsFoldFinishFilterAndLimit) {
    folderText = folder.string();
    struct TExpect {
        const char* Group;
        int32_t Sum, RunSum;
        double Avg;
    };
    const TExpect a{"a", 6, 6, 2.0}, b{"b", 10, 16, 10.0}, c{"c", 9, 25, 4.5};
    const struct {
        int32_t Limit;
        int32_t KeepFrom;  // HAVING SUM(Val) >= KeepFrom
        std::vector<TExpect> Expected;
    } cases[] = {
        {-1, INT32_MIN, {a, b, c}},
        {0, INT32_MIN, {}},
        {1, INT32_MIN, {a}},  // the whole of group a, not its first record
        {3, INT32_MIN, {a, b, c}},
        {-1, 7, {b, c}},  // a dropped; the running sum still goes through it
        {1, 7, {b}},
        {-1, 100, {}},
    };
    const std::pair<const char*, int32_t> input[] = {{"c", 4}, {"a", 1}, {"b", 10},
                                                     {"a", 2}, {"c", 5}, {"a", 3}};
    for (const auto& k : cases) {
        for (const TTableFileSettings& settings : {HoldAll(), Runs(2)}) {
            SCOPED_TRACE(testing::Message() << "limit " << k.Limit << " keep " << k.KeepFrom
                                            << " cache " << settings.RecordCacheLimit);
            TDataFile& file = Create(GroupFields(), settings);
            TRow row(file.GetRecordSize(), 0);
            for (const auto& [group, value] : input) {
                SetString(row.data(), 9, group, 10);
                SetInt(row.data(), 21, value);
                SetInt(row.data(), 26, value);
                Append(file, row);
            }
            const auto fields = SortBy(file, {1});
            TSortRecordsRequest request = Request(file, fields);
            TFakeAggregates aggregates;
            aggregates.KeepFrom = k.KeepFrom;
            request.Callbacks = &aggregates;
            request.GroupMode = request.FinishAssigned = request.FilterAssigned = true;
            request.Limit = k.Limit;
            const TSortRecordsResult result = SortRecords(file, request);

            EXPECT_EQ(result.RowCount, int32_t(k.Expected.size()));
            EXPECT_EQ(file.GetRecordCount(), int32_t(k.Expected.size()));
            EXPECT_EQ(file.GetSize(), file.RecordOffset(1) + int64_t(k.Expected.size()) * 45);
            const std::vector<TRow> rows = Rows(file);
            ASSERT_EQ(rows.size(), k.Expected.size());
            for (size_t i = 0; i < rows.size(); ++i) {
                const TExpect& e = k.Expected[i];
                EXPECT_EQ(Str(rows[i].data(), 9), e.Group);
                EXPECT_EQ(Int(rows[i].data(), 21), e.Sum);
                EXPECT_EQ(Int(rows[i].data(), 26), e.RunSum);
                EXPECT_DOUBLE_EQ(aggregates.Float(rows[i].data()), e.Avg);
                EXPECT_EQ(LoadLE<int32_t>(rows[i].data() + 5), int32_t(i + 1));
            }
            if (k.Limit == 0) {
                EXPECT_EQ(aggregates.Merges, 0);
            }
        }
    }
}

// Plain sorts: equal keys keep their unique ids' order, and a limit keeps exactly that
// many rows and cuts the file after them.
TEST_F(ResultSort, TiesKeepIdOrderAndLimitCutsTheFile) {
    folderText = folder.string();
    for (const int32_t limit : {-1, 3, 0}) {
        for (const TTableFileSettings& settings : {HoldAll(), Runs(2)}) {
            TDataFile& file = CreateFiveGroupRows(settings);
            const auto fields = SortBy(file, {1});
            TSortRecordsRequest request = Request(file, fields);
            request.Limit = limit;
            SortRecords(file, request);
            const std::vector<int32_t> all = {2, 4, 1, 3, 5};
            const size_t kept = limit < 0 ? all.size() : size_t(limit);
            std::vector<int32_t> got;
            for (const TRow& r : Rows(file)) got.push_back(Int(r.data(), 21));
            EXPECT_EQ(got, std::vector<int32_t>(all.begin(), all.begin() + long(kept)));
            EXPECT_EQ(file.GetSize(), file.RecordOffset(1) + int64_t(kept) * 45);
        }
    }
}

// Keys of many shapes, sorted in memory and through runs, come out as a stable sort of the
// input by the whole-key comparison puts them: ties in the first eight differing key bytes
// that later bytes decide, descending fields, nulls, keys equal but for their unique ids
// or equal entirely, and sizes around the points where the sort changes its method.
TEST_F(ResultSort, KeyShapesComeOutAsAStableSortByKey) {
    folderText = folder.string();
    // Text string(15) at 9, Num integer at 26: records of 31 bytes.
    const std::vector<FieldDescriptor> layout =
        Laid({Field("Text", ftString, 15), Field("Num", ftInteger)});
    enum TShape {
        Distinct,
        TiesPastThePrefix,
        DescendingWithNulls,
        AllEqual,
        SharedIds,
        FewKeys,  // descending with nulls too, but in a dozen groups
        FewKeysFallingIds,
        FewKeysThenMany,
    };
    const EngineLocale german{1031, 0};
    const struct {
        TShape Shape;
        int Count;
        bool Runs;  // also through run files of 700 records
        EngineLocale Locale = {0, 0};
    } cases[] = {
        {Distinct, 0, true},
        {Distinct, 1, true},
        {Distinct, 2, true},
        {Distinct, 32, true},
        {Distinct, 33, true},
        {Distinct, 5000, true},
        {TiesPastThePrefix, 3000, true},
        {DescendingWithNulls, 2000, true},
        {AllEqual, 40, true},
        {AllEqual, 3000, true},
        {SharedIds, 100, true},
        {SharedIds, 3000, true},
        {TiesPastThePrefix, 3000, true, german},
        {FewKeys, 63, true},
        {FewKeys, 64, true},
        {FewKeys, 3000, true},
        {FewKeys, 3000, true, german},
        {FewKeysFallingIds, 3000, true},
        {FewKeysThenMany, 3000, true},
        // Past the radix scratch: buckets are split by their leading byte first.
        {TiesPastThePrefix, 140000, false},
    };
    std::mt19937 rng(11);
    for (const auto& c : cases) {
        if (c.Locale.LanguageId != 0 && !IsLocaleInstalled(c.Locale)) continue;
        std::vector<TRow> input;
        for (int i = 0; i < c.Count; ++i) {
            TRow row(31, 0);
            char text[16] = {};
            switch (c.Shape) {
                case Distinct:
                    std::snprintf(text, sizeof text, "t%08u", unsigned(rng()));
                    SetString(row.data(), 9, text, 15);
                    SetInt(row.data(), 26, int32_t(rng()));
                    break;
                case TiesPastThePrefix: {
                    // Twelve letters of a or b: the first eight tie in many records, the
                    // other four, then Num, decide.
                    const uint32_t v = rng() % 4096;
                    for (int b = 0; b < 12; ++b) text[b] = char('a' + ((v >> (11 - b)) & 1));
                    SetString(row.data(), 9, text, 15);
                    SetInt(row.data(), 26, int32_t(rng() % 3));
                    break;
                }
                case DescendingWithNulls:
                    std::snprintf(text, sizeof text, "%c", char('a' + rng() % 5));
                    SetString(row.data(), 9, i % 3 == 0 ? nullptr : text, 15);
                    if (i % 5 != 0) SetInt(row.data(), 26, int32_t(rng() % 200) - 100);
                    break;
                case AllEqual:
                case SharedIds:
                    SetString(row.data(), 9, "same", 15);
                    SetInt(row.data(), 26, 7);
                    break;
                case FewKeys:
                case FewKeysFallingIds:
                case FewKeysThenMany:
                    // Past the first third the keys of the last shape are all new.
                    if (c.Shape == FewKeysThenMany && i > c.Count / 3) {
                        std::snprintf(text, sizeof text, "n%08d", i);
                    } else {
                        std::snprintf(text, sizeof text, "%c", char('a' + rng() % 3));
                    }
                    SetString(row.data(), 9, rng() % 4 == 0 ? nullptr : text, 15);
                    // Sorted by Text alone, those shapes tell equal keys apart by Num.
                    if (c.Shape != FewKeys) {
                        SetInt(row.data(), 26, int32_t(rng()));
                    } else if (rng() % 3 != 0) {
                        SetInt(row.data(), 26, int32_t(rng() % 2) - 1);
                    }
                    break;
            }
            input.push_back(row);
        }
        for (const bool runs : {false, true}) {
            if (runs && !c.Runs) continue;
            SCOPED_TRACE(testing::Message()
                         << "shape " << c.Shape << " count " << c.Count << " runs " << runs
                         << " language " << c.Locale.LanguageId);
            TDataFile& file = Create(layout, runs ? Runs(700, 16384) : HoldAll(), c.Locale);
            std::vector<TRow> images;
            for (const TRow& row : input) {
                TRecord* r = nullptr;
                ASSERT_TRUE(file.AllocateRecord(nullptr, r));
                r->SetFieldData(row.data());
                r->SetDeleted(false);
                // Records that share their unique id keep their record order.
                // Ids may also fall along the records.
                const int32_t id = file.NextUniqueId();
                r->SetUniqueId(c.Shape == SharedIds           ? 1
                               : c.Shape == FewKeysFallingIds ? c.Count + 1 - id
                                                              : id);
                images.emplace_back(r->GetData(), r->GetData() + 31);
                file.ReleaseRecord(r);
            }
            std::vector<int> positions = {1, 2};
            std::vector<bool> descending = {false, false};
            if (c.Shape == DescendingWithNulls || c.Shape == FewKeys) {
                positions = {2, 1};
                descending = {true, false};
            } else if (c.Shape == FewKeysFallingIds || c.Shape == FewKeysThenMany) {
                positions = {1};
                descending = {false};
            }
            const auto fields = SortBy(file, positions, descending);

            const TSortKeyLayout keys(fields, 31, c.Locale, false);
            std::vector<TRow> keyOf(images.size(), TRow(keys.KeySize()));
            for (size_t i = 0; i < images.size(); ++i)
                keys.BuildSortKey(images[i].data(), keyOf[i].data());
            std::vector<size_t> order(images.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                return keys.CompareSortKeys(keyOf[a].data(), keyOf[b].data(), true) < 0;
            });
            std::vector<uint8_t> expected;
            for (size_t r = 0; r < order.size(); ++r) {
                TRow row = images[order[r]];
                StoreLE<int32_t>(row.data() + 1, int32_t(r + 1));
                StoreLE<int32_t>(row.data() + 5, int32_t(r + 1));
                expected.insert(expected.end(), row.begin(), row.end());
            }

            const TSortRecordsResult result = SortRecords(file, Request(file, fields));
            EXPECT_EQ(result.RowCount, c.Count);
            EXPECT_EQ(result.RunCount > 0, runs && c.Count > 700);
            EXPECT_TRUE(StoredRecords(file) == expected);
            // A plain sort in memory keeps the rows cached as the file holds them.
            std::vector<uint8_t> cached;
            for (const TRow& row : Rows(file)) cached.insert(cached.end(), row.begin(), row.end());
            EXPECT_TRUE(cached == expected);
            tables.clear();  // the large cases hold much memory
            owners.clear();
            runBytes.clear();
        }
    }
}

// Records which rows the finish and filter steps see, and rejects chosen values.
class TRowStepProbe final : public TGroupRowCallbacks {
  public:
    void MergeGroupRow(bool, uint8_t*, uint8_t*) override { ++Merges; }
    void FinishGroupRow(uint8_t* row) override { Finished.push_back(Int(row, 21)); }
    bool TestGroupRow(uint8_t* row) override {
        Tested.push_back(Int(row, 21));
        return std::find(Rejected.begin(), Rejected.end(), Int(row, 21)) == Rejected.end();
    }
    std::vector<int32_t> Rejected, Finished, Tested;
    int Merges = 0;
};

// Without GroupMode the finish and filter steps are not run on every row: the filter only
// decides whether the limit stops the output, and the last row alone is finished and
// tested at the end (and dropped when the filter rejects it).
TEST_F(ResultSort, PlainAndDistinctRowsMeetTheRowStepsOnlyAtTheLimitAndTheEnd) {
    folderText = folder.string();
    const struct {
        const char* Name;
        bool Distinct;
        int32_t Limit;
        bool Filter;
        std::vector<int32_t> Rejected, Rows, Finished, Tested;
    } cases[] = {
        {"plain", false, -1, true, {}, {2, 4, 1, 3, 5}, {5}, {5}},
        {"plain, finish only", false, -1, false, {}, {2, 4, 1, 3, 5}, {5}, {}},
        {"plain, last row rejected", false, -1, true, {5, 2}, {2, 4, 1, 3}, {5}, {5}},
        {"plain, limit accepted", false, 3, true, {}, {2, 4, 1}, {1}, {1, 1}},
        {"plain, limit rejected goes on", false, 2, true, {4}, {2, 4, 1}, {1}, {4, 1, 1}},
        {"plain, limit without filter", false, 2, false, {}, {2, 4}, {4}, {}},
        {"distinct", true, -1, true, {}, {2, 1}, {1}, {1}},
        {"distinct, limit rejected goes on", true, 1, true, {2}, {2, 1}, {1}, {2, 1, 1}},
        {"distinct, last row rejected", true, -1, true, {1}, {2}, {1}, {1}},
    };
    for (const auto& c : cases) {
        for (const TTableFileSettings& settings : {HoldAll(), Runs(2)}) {
            SCOPED_TRACE(testing::Message() << c.Name << ", cache " << settings.RecordCacheLimit);
            TDataFile& file = CreateFiveGroupRows(settings);
            const auto fields = SortBy(file, {1});
            TSortRecordsRequest request = Request(file, fields);
            TRowStepProbe probe;
            probe.Rejected = c.Rejected;
            request.Callbacks = &probe;
            request.FinishAssigned = true;
            request.FilterAssigned = c.Filter;
            request.Distinct = c.Distinct;
            request.Limit = c.Limit;
            const TSortRecordsResult result = SortRecords(file, request);

            std::vector<int32_t> got;
            for (const TRow& r : Rows(file)) got.push_back(Int(r.data(), 21));
            EXPECT_EQ(got, c.Rows);
            EXPECT_EQ(result.RowCount, int32_t(c.Rows.size()));
            EXPECT_EQ(file.GetSize(), file.RecordOffset(1) + int64_t(c.Rows.size()) * 45);
            EXPECT_EQ(probe.Finished, c.Finished);
            EXPECT_EQ(probe.Tested, c.Tested);
            EXPECT_EQ(probe.Merges, 0);
        }
    }
}

// A failure in the middle of the merge, and run files that cannot be made: the error
// passes through and no run file is left behind.
TEST_F(ResultSort, FailuresLeaveNoRunFiles) {
    folderText = folder.string();
    TDataFile& file = Create(WideFields(), Runs(500, 16384));
    FillWide(file);
    const auto fields = SortBy(file, {1});
    TSortRecordsRequest request = Request(file, fields);
    TFinishProbe probe;
    int calls = 0;
    probe.OnFinish = [&] {
        if (++calls == 1234) RaiseEngineError(OSTRIM_WRITEERR);
    };
    request.Callbacks = &probe;
    request.GroupMode = request.FinishAssigned = true;  // one finish per group of two
    try {
        SortRecords(file, request);
        ADD_FAILURE() << "no error";
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_WRITEERR);
    }
    EXPECT_EQ(RunFilesLeft(), 0);
    EXPECT_EQ(file.GetCachedRecordCount(), 0u);

    const std::string missing = (folder / "gone").string();
    request.TempDirectory = missing;
    request.Callbacks = nullptr;
    EXPECT_THROW(SortRecords(file, request), EOSTRIMEngineError);
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(RunFilesLeft(), 0);
}

// A plain sort in memory reads its rows back into the cached objects once they are
// written: a read that fails there fails the sort with 9217 and leaves the cache empty,
// and the file holds every sorted row.
TEST_F(ResultSort, AFailedReadBackOfSortedRowsFailsTheSortAndEmptiesTheCache) {
    folderText = folder.string();
    TDataFile& sorted = Create(WideFields(), HoldAll());
    TDataFile& file = Create(WideFields(), HoldAll());
    FillWide(sorted);
    FillWide(file);
    // Only rows that outgrow the sort's memory are read back.
    runBytes[&file] = 500000;
    const auto fields = SortBy(file, {1, 2});
    SortRecords(sorted, Request(sorted, fields));
    {
        TFaultFileLayer faults(OSFileLayer());
        TScopedOSFileLayer scoped(faults);
        faults.Arm(TFileOperation::Read, 1, EIO);
        EXPECT_EQ(testkit::ErrorCodeOf([&] { SortRecords(file, Request(file, fields)); }),
                  OSTRIM_READERR);
        EXPECT_EQ(faults.Calls(TFileOperation::Read), 1);
    }
    EXPECT_EQ(file.GetCachedRecordCount(), 0u);
    EXPECT_TRUE(StoredRecords(file) == StoredRecords(sorted));
}

// A run file that the system refuses, first or later in the sort, fails the sort with the
// system's error; the records are untouched and no run file stays behind.
TEST_F(ResultSort, ARunFileTheSystemRefusesFailsTheSortAndLeavesNothing) {
    folderText = folder.string();
    TDataFile& file = Create(WideFields(), Runs(500, 16384));
    FillWide(file);
    const auto fields = SortBy(file, {1});
    for (const int failAt : {1, 2, 5}) {
        TFaultFileLayer faults(OSFileLayer());
        TScopedOSFileLayer scoped(faults);
        faults.Arm(TFileOperation::Open, failAt, ENOSPC);
        int osError = 0;
        try {
            SortRecords(file, Request(file, fields));
        } catch (const EOSTRIMEngineError& e) {
            osError = e.OSErrorCode();
        }
        EXPECT_EQ(osError, ENOSPC) << failAt;
        EXPECT_EQ(RunFilesLeft(), 0) << failAt;
    }
    // The sort then runs as if nothing had happened.
    EXPECT_NO_THROW(SortRecords(file, Request(file, fields)));
    EXPECT_EQ(RunFilesLeft(), 0);
}

// Packed rows whose sort fails while it writes the file keep the table as it was: the old
// rows stay the records' only copy, and the next flush writes them back in the old order.
TEST_F(ResultSort, APackedSortThatFailsToWriteLeavesTheRecordsInTheirOrder) {
    folderText = folder.string();
    for (const bool grouped : {false, true}) {
        SCOPED_TRACE(grouped ? "grouped" : "plain");
        TDataFile& before = Create(WideFields(), HoldAll());
        TDataFile& file = Create(WideFields(), HoldAll());
        file.SetOwnRecordCacheBytes(64u << 20);
        FillWide(before);
        FillWide(file, 10000, 2, true);
        const auto fields = SortBy(file, {1});
        TSortRecordsRequest request = Request(file, fields);
        TFakeAggregates sums(kWideColumns);
        if (grouped) {
            request.Callbacks = &sums;
            request.GroupMode = request.FinishAssigned = true;
        }
        {
            TFaultFileLayer faults(OSFileLayer());
            TScopedOSFileLayer scoped(faults);
            // A group's rows are written a megabyte at a time: the second write fails.
            faults.Arm(TFileOperation::Write, grouped ? 2 : 1, ENOSPC);
            EXPECT_NE(testkit::ErrorCodeOf([&] { SortRecords(file, request); }), 0);
        }
        EXPECT_EQ(file.GetRecordCount(), 10000);
        EXPECT_TRUE(file.GetPackedRows().Unwritten());
        EXPECT_TRUE(file.FlushRecords());
        before.FlushRecords();
        EXPECT_TRUE(StoredRecords(file) == StoredRecords(before));
        EXPECT_TRUE(Rows(file) == Rows(before));
    }
}

// A record handed out from packed rows writes them first; its change, once flushed, is
// what the rows then hold for block reads and for the next sort.
TEST_F(ResultSort, ARecordChangedAfterAPackedFillIsSeenByBlockReadsAndTheSort) {
    folderText = folder.string();
    TDataFile& file = Create(WideFields(), HoldAll());
    file.SetOwnRecordCacheBytes(64u << 20);
    FillWide(file, 100, 1, true);
    const auto fields = SortBy(file, {2}, {true});  // Num descending: 99 first
    SortRecords(file, Request(file, fields));
    ASSERT_EQ(file.GetPackedRows().Count(), 100);
    TRecord* r = nullptr;
    ASSERT_TRUE(file.GetRecord(nullptr, 50, false, TReadDirection::Forward, false, r));
    EXPECT_EQ(Int(r->GetData(), 31), 50);
    SetInt(r->GetData(), 31, 1000);
    r->SetModified(true);
    file.ReleaseRecord(r);
    EXPECT_TRUE(file.FlushRecords());
    file.TrimRecordCache();
    const int32_t picks[] = {0, 49, 99};
    TRow out(3 * 100);
    ASSERT_TRUE(file.CopyRecordRun(nullptr, 1, 100, picks, out.data(), 100));
    EXPECT_EQ(Int(out.data(), 31), 99);
    EXPECT_EQ(Int(out.data() + 100, 31), 1000);
    EXPECT_EQ(Int(out.data() + 200, 31), 0);
    SortRecords(file, Request(file, fields));
    const std::vector<TRow> rows = Rows(file);
    EXPECT_EQ(Int(rows.at(0).data(), 31), 1000);
    EXPECT_EQ(Int(rows.at(1).data(), 31), 99);
    EXPECT_EQ(Int(rows.at(99).data(), 31), 0);
}

// Records in objects before and after unwritten packed rows: a read across them all gets
// every record as it was appended.
TEST_F(ResultSort, ARunAcrossPackedRowsAndRecordObjectsReadsEveryRecord) {
    folderText = folder.string();
    TDataFile& file = Create(WideFields(), HoldAll());
    file.SetOwnRecordCacheBytes(64u << 20);
    TRow row(100, 0);
    const auto append = [&](int32_t num, bool packed) {
        SetInt(row.data(), 31, num);
        Append(file, row, packed);
    };
    for (int32_t i = 1; i <= 3; ++i) append(i, false);
    for (int32_t i = 4; i <= 10; ++i) append(i, true);
    append(11, false);
    ASSERT_EQ(file.GetPackedRows().First(), 4);
    ASSERT_EQ(file.GetPackedRows().Count(), 7);
    // The run's bytes come from the file: record 11 is not written yet, and 1 to 3 come from
    // their objects.
    std::vector<int32_t> picks(10);
    for (int32_t i = 0; i < 10; ++i) picks[size_t(i)] = i;
    TRow out(10 * 100);
    ASSERT_TRUE(file.CopyRecordRun(nullptr, 1, 10, picks, out.data(), 100));
    for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(Int(out.data() + i * 100, 31), i + 1) << i;
    // One by one: a read ahead would run into record 11, which the file does not hold.
    for (int32_t n = 1; n <= 11; ++n) {
        TRecord* r = nullptr;
        ASSERT_TRUE(file.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
        EXPECT_EQ(Int(r->GetData(), 31), n);
        file.ReleaseRecord(r);
    }
}

// Blocks of images appended in one pass make the records appends one by one make; a block
// past the budget, or not next to the unwritten rows, is refused with nothing changed and
// then goes in one by one.
TEST_F(ResultSort, ABlockOfImagesAppendsAsTheImagesOneByOne) {
    folderText = folder.string();
    constexpr int32_t kBlock = 10;
    TRow block(kBlock * 100, 0);
    const auto fill = [&](int32_t from) {
        for (int32_t i = 0; i < kBlock; ++i) {
            uint8_t* row = block.data() + i * 100;
            std::memset(row, 0xEE, 9);  // the header bytes are not taken
            SetInt(row, 31, from + i);
            std::memset(row + 37, 'a' + (from + i) % 26, 63);
        }
    };
    TDataFile& single = Create(WideFields(), HoldAll());
    TDataFile& blocks = Create(WideFields(), HoldAll());
    for (TDataFile* file : {&single, &blocks}) file->SetOwnRecordCacheBytes(25 * 100);
    int32_t refused = 0;
    for (int32_t from = 1; from <= 5 * kBlock; from += kBlock) {
        fill(from);
        // A record in an object after the unwritten rows.
        if (from == 4 * kBlock + 1)
            for (TDataFile* file : {&single, &blocks}) Append(*file, TRow(block.begin(), block.begin() + 100));
        for (int32_t i = 0; i < kBlock; ++i) single.AppendRecordImage(block.data() + i * 100);
        const int32_t before = blocks.GetRecordCount();
        const uint8_t* first = blocks.AppendPackedImages(block.data(), 100, kBlock);
        if (!first) {
            ++refused;
            EXPECT_EQ(blocks.GetRecordCount(), before);
            for (int32_t i = 0; i < kBlock; ++i) blocks.AppendRecordImage(block.data() + i * 100);
            continue;
        }
        EXPECT_EQ(blocks.GetRecordCount(), before + kBlock);
        EXPECT_EQ(LoadLE<int32_t>(first + 1), before + 1);
        EXPECT_EQ(Int(first + (kBlock - 1) * 100, 31), from + kBlock - 1);
    }
    // The third block passes the budget (the rows past it go to the file, the fourth block
    // starts new packed rows); the fifth follows a record in an object.
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(blocks.GetLastUniqueId(), single.GetLastUniqueId());
    EXPECT_EQ(blocks.GetHeader().FreeRecordHead(), 0);
    // One by one: a read ahead would run into the records the file does not hold yet.
    ASSERT_EQ(blocks.GetRecordCount(), single.GetRecordCount());
    for (int32_t n = 1; n <= single.GetRecordCount(); ++n) {
        TRecord* a = nullptr;
        TRecord* b = nullptr;
        ASSERT_TRUE(single.GetRecord(nullptr, n, false, TReadDirection::Forward, false, a));
        ASSERT_TRUE(blocks.GetRecord(nullptr, n, false, TReadDirection::Forward, false, b));
        EXPECT_TRUE(std::equal(a->GetData(), a->GetData() + 100, b->GetData())) << n;
        single.ReleaseRecord(a);
        blocks.ReleaseRecord(b);
    }
}

// A sort field whose bytes lie outside the record is refused before anything changes,
// the unwritten records in the cache included.
TEST_F(ResultSort, SortFieldOutsideTheRecord) {
    folderText = folder.string();
    TDataFile& file = Create(GroupFields(), HoldAll());
    TRow row(file.GetRecordSize(), 0);
    SetInt(row.data(), 21, 77);
    Append(file, row);
    auto fields = SortBy(file, {5});
    fields[0].SetOffset(42);  // an integer there would end at byte 46 of 45
    try {
        SortRecords(file, Request(file, fields));
        ADD_FAILURE() << "no error";
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_HEADERCORRUPT);
    }
    EXPECT_EQ(file.GetCachedRecordCount(), 1u);
    EXPECT_EQ(Int(Rows(file).at(0).data(), 21), 77);
}

}  // namespace
}  // namespace ostrim
