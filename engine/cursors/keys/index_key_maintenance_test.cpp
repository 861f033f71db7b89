#include "index_key_maintenance.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine_error.h"
#include "field_descriptor.h"
#include "field_types.h"
#include "file_test_support.h"
#include "index_file.h"
#include "index_file_testing.h"
#include "index_keys.h"
#include "index_page_testing.h"
#include "index_tree_testing.h"
#include "little_endian.h"
#include "os_file_layer.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

using testkit::CatchEngineError;
using testkit::ErrorCodeOf;
using testkit::TLayout;
using testkit::TMemoryStore;
using testkit::TTestFolder;
using testkit::TTestIndexOwner;
using testkit::TTreeChecker;

constexpr EngineLocale kGerman{1031, 0};
// Long titles make keys of some 200 bytes: about 19 to a page, so a few thousand keys
// already stand three and four levels high.
constexpr uint8_t kTitleSize = 200;

// The cursor side a page needs, over the key state of the index.
class TKeyStateCursor : public TIndexPathCursor {
  public:
    explicit TKeyStateCursor(const TIndexKeyState& keys) : keys_(keys) {}
    int CompareKeys(const uint8_t* a, const uint8_t* b, uint16_t length) const override {
        return keys_.CompareKeys(a, b, length);
    }
    TKeyOrder KeyOrder() const override { return keys_.KeyOrder(); }
    TIndexPath& Path() override { return path_; }
    uint8_t CurrentIndexSlot() const override { return keys_.GetIndexNumber(); }

  private:
    const TIndexKeyState& keys_;
    TIndexPath path_;
};

// The article table: one long title field, indexed alone.
class TArticleTable {
  public:
    TArticleTable() {
        fields_.push_back(MakeFieldDescriptor("Title", ftString, kTitleSize));
        fields_[0].SetFieldNumber(1);
        recordSize_ = uint16_t(LayOutRecordFields(fields_));
    }
    uint16_t TitleKeySize() const { return GetFieldKeySize(fields_[0]); }
    uint16_t KeySize(bool unique) const { return uint16_t(TitleKeySize() + 1 + (unique ? 0 : 4)); }

    TIndexDefinition Definition(bool unique, uint8_t compression) const {
        TIndexDefinition d;
        d.Name = "ByTitle";
        d.KeySize = KeySize(unique);
        d.Unique = unique;
        d.Compression = compression;
        d.FieldCount = 1;
        d.FieldNumbers[0] = 1;
        return d;
    }
    // The 120 bytes an index file keeps for an index of the slot.
    std::array<uint8_t, kIdxDescriptorSize> Descriptor(uint8_t slot, bool unique,
                                                       uint8_t compression) const {
        std::array<uint8_t, kIdxDescriptorSize> d{};
        const std::string name = slot == kDeletedIndexSlot ? "Sys Deleted"
                                 : slot == kTextIndexSlot  ? "Sys Text"
                                                           : "ByTitle";
        d[kDescName] = uint8_t(name.size());
        std::memcpy(&d[kDescName + 1], name.data(), name.size());
        const uint16_t size = slot == kDeletedIndexSlot ? kDeletedKeySize
                              : slot == kTextIndexSlot  ? kTextKeySize
                                                        : KeySize(unique);
        StoreLE(&d[kDescKeySize], size);
        d[kDescUnique] = unique;
        d[kDescCompression] = compression;
        d[kDescFieldCount] = slot == kDeletedIndexSlot ? 0 : 1;
        StoreLE<uint16_t>(&d[kDescFieldNumbers], slot == kDeletedIndexSlot ? 0 : 1);
        return d;
    }
    void Load(TIndexKeyState& keys, uint8_t slot, const uint8_t* descriptor,
              EngineLocale locale) const {
        keys.SetTable(locale, "article", "kb");
        keys.LoadIndexState(slot, descriptor, fields_, recordSize_, false);
    }

    std::vector<uint8_t> Record(const std::string& title, int32_t uniqueId,
                                int32_t recordNumber) const {
        std::vector<uint8_t> r(recordSize_, 0);
        FillRecord(r.data(), title, uniqueId, recordNumber);
        return r;
    }
    std::string Key(const TIndexKeyState& keys, const std::string& title, int32_t uniqueId) const {
        // On the stack: the workloads build a key or two for each of their operations.
        uint8_t record[512];
        uint8_t key[kMaxKeySize];
        FillRecord(record, title, uniqueId, 1);
        if (keys.GetIndexNumber() == kTextIndexSlot)
            TIndexKeyState::BuildTextKey(keys.GetLocale(), 1, title, uniqueId, key);
        else
            keys.BuildKey(record, key);
        return std::string(reinterpret_cast<const char*>(key), keys.GetKeySize());
    }

  private:
    void FillRecord(uint8_t* r, const std::string& title, int32_t uniqueId,
                    int32_t recordNumber) const {
        std::memset(r, 0, recordSize_);
        StoreLE(r + 1, recordNumber);
        StoreLE(r + 5, uniqueId);
        const FieldDescriptor& f = fields_[0];
        r[f.Offset()] = 1;
        std::memcpy(r + f.Offset() + 1, title.data(), std::min<size_t>(title.size(), f.Size()));
    }

    std::vector<FieldDescriptor> fields_;
    uint16_t recordSize_ = 0;
};

// Titles of 5 to 180 characters: five that tell the number apart, then a tail of letters,
// so that neighbours share little and the zeros after the title compress.
std::string TitleOf(uint32_t v, EngineLocale locale) {
    static const char kLatin[] = "abcdefghijklmnop";
    static const char kGerman[] =
        "aA\xE4\xC4oO\xF6\xD6uU\xFC\xDCs\xDF"
        "eE";
    const char* letters = locale.IsByteOrder() ? kLatin : kGerman;
    std::string s;
    for (int i = 0; i < 5; ++i, v >>= 4) s += letters[v & 15];
    uint64_t h = (uint64_t(v) + 1) * 0x9E3779B97F4A7C15ull;
    const size_t tail = h % 176;
    for (size_t i = 0; i < tail; ++i) {
        h = h * 6364136223846793005ull + 1442695040888963407ull;
        s += letters[(h >> 60) & 15];
    }
    return s;
}

const uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// The keys the index should hold, in its order, with their record numbers.
struct TKeyLess {
    const TIndexKeyState* Keys;
    bool operator()(const std::string& a, const std::string& b) const {
        return Keys->CompareKeys(Bytes(a), Bytes(b), uint16_t(a.size())) < 0;
    }
};
using TModel = std::map<std::string, int32_t, TKeyLess>;

[[maybe_unused]] std::string HeldPages(TMemoryStore& store) {
    for (int32_t n = 1; n <= store.PageCount(); ++n)
        if (store.Page(n).UseCount() != 0) return "page " + std::to_string(n) + " is still held";
    return "";
}

std::string HeldPages(TIndexFile& file, uint8_t slot) {
    std::string held;
    file.Cache(slot).ForEach([&](const TPage& p) {
        if (held.empty() && p.UseCount() != 0)
            held = "page " + std::to_string(p.PageNumber()) + " is still held";
    });
    return held;
}

// ---- a workload against the model ----

// Random inserts, removes and replaces through the unit, mirrored in the model. An
// operation that fails leaves the model as it was: the index must be left so too.
class TWorkload {
  public:
    TWorkload(const TArticleTable& table, const TIndexKeyState& keys, TIndexKeyMaintenance& keep,
              EngineLocale locale, uint32_t values, uint64_t seed)
        : table_(table),
          keys_(keys),
          keep_(keep),
          locale_(locale),
          values_(values),
          rng_(seed),
          model_(TKeyLess{&keys}) {}

    const TModel& Model() const { return model_; }
    int Taken() const { return taken_; }

    // Removes the index's first key.
    void RemoveFirst() {
        keep_.RemoveKey(Bytes(model_.begin()->first));
        model_.erase(model_.begin());
    }
    // Inserts only, to grow the index.
    void Fill(int count) {
        for (int i = 0; i < count; ++i) Insert();
    }
    // One operation; an engine error passes with the model unchanged.
    void Step() {
        const int what = int(rng_() % 100);
        if (model_.empty() || what < 50) {
            Insert();
        } else if (what < 58) {
            InsertRun();
        } else if (what < 62) {
            RemoveRun();
        } else if (what < 90) {
            Remove();
        } else {
            Replace();
        }
    }

    // Inserts and moves of a key by a few places, mostly along its own leaf: a record's
    // key that takes the title of a key close after it, keeping its unique id.
    void StepNearby() {
        if (model_.size() < 2 || rng_() % 2 == 0) return Insert();
        auto it = SomeKey();
        auto to = it;
        for (int hops = 1 + int(rng_() % 6); hops > 0 && std::next(to) != model_.end(); --hops)
            ++to;
        const auto title = titles_.find(to->first);
        if (to == it || title == titles_.end()) return;
        const int32_t record = it->second;
        const std::string key = table_.Key(keys_, title->second, record);
        if (key == it->first || keep_.IsKeyTaken(Bytes(key)) || model_.count(key) != 0) return;
        const std::string old = it->first;
        keep_.ReplaceKey(Bytes(old), Bytes(key), record);
        model_.erase(old);
        model_.emplace(key, record);
        titles_.emplace(key, title->second);
    }

  private:
    std::string NewKey(int32_t& uniqueId) {
        uniqueId = ++lastId_;
        std::string title = TitleOf(uint32_t(rng_() % values_), locale_);
        std::string key = table_.Key(keys_, title, uniqueId);
        titles_.emplace(key, std::move(title));
        return key;
    }
    TModel::iterator SomeKey() {
        int32_t id = 0;
        auto it = model_.lower_bound(NewKey(id));
        return it == model_.end() ? model_.begin() : it;
    }
    void Insert() {
        int32_t id = 0;
        const std::string key = NewKey(id);
        const bool taken = keep_.IsKeyTaken(Bytes(key));
        EXPECT_EQ(taken, keys_.IsUnique() && model_.count(key) != 0);
        if (taken) {
            ++taken_;
            return;
        }
        keep_.InsertKey(Bytes(key), id);
        model_.emplace(key, id);
        if (id % 97 == 0) {
            EXPECT_TRUE(keep_.KeyExistsForRecord(Bytes(key), id));
            EXPECT_FALSE(keep_.KeyExistsForRecord(Bytes(key), id + 1));
        }
    }
    // New keys in index order in one call, as a record's words go in: a failure passes
    // with the keys the call says went in, the first ones, in the model.
    void InsertRun() {
        std::vector<std::pair<std::string, int32_t>> run;
        const int n = 1 + int(rng_() % 40);
        for (int i = 0; i < n; ++i) {
            int32_t id = 0;
            std::string key = NewKey(id);
            if (model_.count(key) != 0) continue;
            run.emplace_back(std::move(key), id);
        }
        const TKeyLess less{&keys_};
        std::sort(run.begin(), run.end(),
                  [&](const auto& a, const auto& b) { return less(a.first, b.first); });
        run.erase(std::unique(run.begin(), run.end(),
                              [&](const auto& a, const auto& b) {
                                  return !less(a.first, b.first) && !less(b.first, a.first);
                              }),
                  run.end());
        std::string bytes;
        std::vector<int32_t> records;
        for (const auto& [key, id] : run) {
            bytes += key;
            records.push_back(id);
        }
        size_t inserted = run.size() + 1;
        const auto e = CatchEngineError([&] {
            keep_.InsertSortedKeys(std::span<const uint8_t>(Bytes(bytes), bytes.size()), records,
                                   inserted);
        });
        EXPECT_LE(inserted, run.size());
        if (!e) {
            EXPECT_EQ(inserted, run.size());
        }
        for (size_t i = 0; i < inserted && i < run.size(); ++i) model_.insert(run[i]);
        if (e) throw *e;
    }
    // Keys in index order out in one call, as a run of deleted records' keys go: the keys
    // after some key, the next ones in a row or every other one, a leaf's first among them
    // often. A failure passes with the keys the call says are out, the first ones, gone
    // from the model.
    void RemoveRun() {
        auto it = SomeKey();
        const size_t n = 1 + rng_() % 24;
        const size_t stride = 1 + rng_() % 2;
        std::vector<TModel::iterator> run;
        std::string bytes;
        for (size_t i = 0; it != model_.end() && run.size() < n; ++i, ++it) {
            if (i % stride != 0) continue;
            run.push_back(it);
            bytes += it->first;
        }
        size_t removed = run.size() + 1;
        const auto e = CatchEngineError([&] {
            keep_.RemoveSortedKeys(std::span<const uint8_t>(Bytes(bytes), bytes.size()), run.size(),
                                   removed);
        });
        EXPECT_LE(removed, run.size());
        if (!e) {
            EXPECT_EQ(removed, run.size());
        }
        for (size_t i = 0; i < removed && i < run.size(); ++i) model_.erase(run[i]);
        if (e) throw *e;
    }
    void Remove() {
        auto it = SomeKey();
        keep_.RemoveKey(Bytes(it->first));
        model_.erase(it);
    }
    void Replace() {
        auto it = SomeKey();
        const int32_t record = it->second;
        // The same record under a new title: a key that is not unique keeps its unique id.
        const std::string key =
            table_.Key(keys_, TitleOf(uint32_t(rng_() % values_), locale_), record);
        if (key != it->first && keep_.IsKeyTaken(Bytes(key))) return;
        const std::string old = it->first;
        keep_.ReplaceKey(Bytes(old), Bytes(key), record);
        model_.erase(old);
        model_.emplace(key, record);
    }

    const TArticleTable& table_;
    const TIndexKeyState& keys_;
    TIndexKeyMaintenance& keep_;
    EngineLocale locale_;
    uint32_t values_;
    std::mt19937_64 rng_;
    TModel model_;
    // The title each key the workload made was built from.
    std::map<std::string, std::string> titles_;
    int32_t lastId_ = 0;
    int taken_ = 0;
};

// ---- against the model, through the index file ----

struct TModelCase {
    const char* Name;
    bool Unique;
    uint8_t Compression;
    EngineLocale Locale;
    int Operations;
};

void PrintTo(const TModelCase& c, std::ostream* out) {
    *out << c.Name;
}

class IndexKeyMaintenanceModel : public ::testing::TestWithParam<TModelCase> {};

TEST_P(IndexKeyMaintenanceModel, RandomEditsKeepTheTreeEqualToTheModel) {
    const TModelCase& c = GetParam();
    TTestFolder folder;
    TTestIndexOwner owner(folder.Path());
    TArticleTable table;
    owner.Fields[1] = {"Title", ftString, 0, table.TitleKeySize()};
    owner.BufferSize = 1 << 30;  // every page stays in memory
    auto file = std::make_unique<TIndexFile>(owner);
    file->SetFileName(folder / "ARTICLE.IDX");
    file->CreateFile();
    file->DefinePrimaryIndex({});
    file->AddSecondaryIndex(table.Definition(c.Unique, c.Compression));
    TIndexKeyState keys;
    table.Load(keys, 1, file->Descriptor(1), c.Locale);
    TKeyStateCursor cursor(keys);
    TIndexKeyMaintenance keep(*file, cursor, keys.KeyFacts());
    // Fewer titles than operations, so that a unique index meets taken keys.
    TWorkload work(table, keys, keep, c.Locale, uint32_t(c.Operations / 3 + 1), 1234);

    for (int i = 1; i <= c.Operations; ++i) {
        work.Step();
        if (i == c.Operations / 50 || i == c.Operations / 5 || i == c.Operations / 2 ||
            i == c.Operations) {
            TTreeChecker checker(*file, cursor);
            ASSERT_EQ(checker.Check(work.Model()), "") << "after " << i << " operations";
            ASSERT_EQ(HeldPages(*file, 1), "");
        }
    }
    if (c.Unique) {
        EXPECT_GT(work.Taken(), 0);
    }
    // The last edit's path: the tree stands several levels high.
    EXPECT_GE(cursor.Path().GetLevel(), c.Operations >= 10000 ? 3 : 2);

    // And so it stays once written and read back.
    file->FlushPages(false);
    file->WriteHeader(false);
    file->Close();
    file = std::make_unique<TIndexFile>(owner);
    file->SetFileName(folder / "ARTICLE.IDX");
    file->Open();
    TIndexKeyMaintenance reopened(*file, cursor, keys.KeyFacts());
    TTreeChecker checker(*file, cursor);
    EXPECT_EQ(checker.Check(work.Model()), "");
    size_t n = 0;
    for (const auto& [key, record] : work.Model()) {
        if (n++ % 50 != 0) continue;
        ASSERT_TRUE(reopened.KeyExistsForRecord(Bytes(key), record));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, IndexKeyMaintenanceModel,
    ::testing::Values(TModelCase{"UniquePlain", true, kCompressNone, kAnsiStandard, 100000},
                      TModelCase{"NotUniquePacked", false, kCompressBoth, kAnsiStandard, 100000},
                      TModelCase{"UniquePackedGerman", true, kCompressBoth, kGerman, 4000},
                      TModelCase{"NotUniquePlainGerman", false, kCompressNone, kGerman, 4000}),
    [](const ::testing::TestParamInfo<TModelCase>& info) { return info.param.Name; });

// An article index in a file of its own, every page kept in memory.
struct TArticleIndexFile {
    TArticleIndexFile(bool unique, uint8_t compression) {
        owner.Fields[1] = {"Title", ftString, 0, table.TitleKeySize()};
        owner.BufferSize = 1 << 30;
        file = std::make_unique<TIndexFile>(owner);
        file->SetFileName(folder / "ARTICLE.IDX");
        file->CreateFile();
        file->DefinePrimaryIndex({});
        file->AddSecondaryIndex(table.Definition(unique, compression));
        table.Load(keys, 1, file->Descriptor(1), kAnsiStandard);
        keep = std::make_unique<TIndexKeyMaintenance>(*file, cursor, keys.KeyFacts());
    }
    TTestFolder folder;
    TTestIndexOwner owner{folder.Path()};
    TArticleTable table;
    std::unique_ptr<TIndexFile> file;
    TIndexKeyState keys;
    TKeyStateCursor cursor{keys};
    std::unique_ptr<TIndexKeyMaintenance> keep;
};

// Keys moved by a few places, most of them along their own leaf, in trees of several
// levels: the tree stays equal to the model, its counts included.
TEST(IndexKeyMaintenance, KeysMovedAlongTheirLeafKeepTheTreeEqualToTheModel) {
    for (const uint8_t compression : {kCompressNone, kCompressBoth}) {
        SCOPED_TRACE(int(compression));
        TArticleIndexFile index(false, compression);
        TWorkload work(index.table, index.keys, *index.keep, kAnsiStandard, 3000, 99);
        work.Fill(2000);
        for (int i = 1; i <= 6000; ++i) {
            work.StepNearby();
            if (i % 2000 == 0) {
                TTreeChecker checker(*index.file, index.cursor);
                ASSERT_EQ(checker.Check(work.Model()), "") << "after " << i << " operations";
                ASSERT_EQ(HeldPages(*index.file, 1), "");
            }
        }
    }
}

// ---- small indexes in memory ----

// The memory store with failures on call: Arm(n, true) fails the n-th fetch or allocation
// of a page that is not held, as an index file may read such a page from disk or fail to
// make a new one; Arm(n, false) fails the n-th call whatever it is, as damage met halfway
// through a page edit would.
class TFlakyStore : public TMemoryStore {
  public:
    using TMemoryStore::TMemoryStore;

    void Arm(int n, bool coldOnly) {
        failAt_ = n;
        calls_ = 0;
        coldOnly_ = coldOnly;
        fired_ = false;
    }
    bool Fired() const { return fired_; }

    bool GetPage(TIndexPathCursor& cursor, int32_t n, TPage*& page, bool isNew) override {
        if (!allocating_) Trap(n < 1 || n > PageCount() || Page(n).UseCount() == 0, OSTRIM_READERR);
        return TMemoryStore::GetPage(cursor, n, page, isNew);
    }
    void AllocatePage(TIndexPathCursor& cursor, TPage*& page) override {
        Trap(FreeHead() == 0 || Page(FreeHead()).UseCount() == 0, OSTRIM_TABLEFULL);
        allocating_ = true;
        try {
            TMemoryStore::AllocatePage(cursor, page);
        } catch (...) {
            allocating_ = false;
            throw;
        }
        allocating_ = false;
    }

  private:
    void Trap(bool cold, uint16_t code) {
        if (failAt_ == 0 || (coldOnly_ && !cold) || ++calls_ != failAt_) return;
        failAt_ = 0;
        fired_ = true;
        RaiseEngineError(code, {.TableName = "article"});
    }

    int failAt_ = 0;
    int calls_ = 0;
    bool coldOnly_ = true;
    bool fired_ = false;
    bool allocating_ = false;
};

// One index of the article table in memory, with the unit over it and a model beside it.
class TMemoryIndex {
  public:
    explicit TMemoryIndex(uint8_t slot = 1, bool unique = true, uint8_t compression = kCompressNone)
        : descriptor_(table_.Descriptor(slot, unique, compression)) {
        table_.Load(keys_, slot, descriptor_.data(), kAnsiStandard);
        store_ = std::make_unique<TFlakyStore>(
            TLayout{slot, keys_.GetKeySize(), keys_.IsUnique(), false, compression});
        cursor_ = std::make_unique<TKeyStateCursor>(keys_);
        keep_ = std::make_unique<TIndexKeyMaintenance>(*store_, *cursor_, keys_.KeyFacts());
        model_ = std::make_unique<TModel>(TKeyLess{&keys_});
    }
    TMemoryIndex(const TMemoryIndex&) = delete;
    TMemoryIndex& operator=(const TMemoryIndex&) = delete;

    TFlakyStore& Store() { return *store_; }
    TKeyStateCursor& Cursor() { return *cursor_; }
    TIndexKeyMaintenance& Keep() { return *keep_; }
    const TIndexKeyState& Keys() const { return keys_; }
    const TArticleTable& Table() const { return table_; }
    TModel& Model() { return *model_; }

    std::string Key(const std::string& title, int32_t uniqueId = 1) const {
        return table_.Key(keys_, title, uniqueId);
    }
    // Titles "k000000", "k000001", ... in order: every leaf but the last left full.
    void FillAscending(int count) {
        for (int i = 0; i < count; ++i) Insert(Key(Numbered(i), i + 1), i + 1);
    }
    // The same, then every third title removed again: each leaf keeps room for one more key.
    void FillWithRoom(int count) {
        FillAscending(count);
        for (int i = 0; i < count; i += 3) {
            const std::string key = Key(Numbered(i), i + 1);
            keep_->RemoveKey(Bytes(key));
            model_->erase(key);
        }
    }
    static std::string Numbered(int i) {
        char title[16];
        std::snprintf(title, sizeof title, "k%06d", i);
        return title;
    }
    void Insert(const std::string& key, int32_t record) {
        keep_->InsertKey(Bytes(key), record);
        model_->emplace(key, record);
    }
    std::string Check() {
        TTreeChecker checker(*store_, *cursor_);
        const std::string problem = checker.Check(*model_);
        return problem.empty() ? HeldPages(*store_) : problem;
    }
    // Every node entry's count, page by page.
    std::map<int32_t, std::vector<int32_t>> Counts() {
        std::map<int32_t, std::vector<int32_t>> counts;
        for (int32_t n = 1; n <= store_->PageCount(); ++n) {
            TPage& page = store_->Page(n);
            if (!page.IsNode() || page.IsFree()) continue;
            for (int k = 1; k <= page.KeyCount(); ++k)
                counts[n].push_back(page.GetEntryKeyCount(k));
        }
        return counts;
    }
    // The page of entry `entry` of the root.
    TPage& RootChild(int entry) {
        return store_->Page(store_->Page(store_->Root()).GetEntryPointer(entry));
    }

  private:
    TArticleTable table_;
    std::array<uint8_t, kIdxDescriptorSize> descriptor_;
    TIndexKeyState keys_;
    std::unique_ptr<TFlakyStore> store_;
    std::unique_ptr<TKeyStateCursor> cursor_;
    std::unique_ptr<TIndexKeyMaintenance> keep_;
    std::unique_ptr<TModel> model_;
};

TEST(IndexKeyMaintenance, FirstKeyMakesARootLeafOfJustThatKey) {
    TMemoryIndex index;
    const std::string key = index.Key("first");
    EXPECT_FALSE(index.Keep().KeyExists(Bytes(key)));
    EXPECT_FALSE(index.Keep().IsKeyTaken(Bytes(key)));
    index.Insert(key, 7);
    ASSERT_NE(index.Store().Root(), 0);
    const TPage& root = index.Store().Page(index.Store().Root());
    EXPECT_EQ(root.PageType(), kPageRootLeaf);
    EXPECT_EQ(root.KeyCount(), 1);
    EXPECT_EQ(root.GetEntryPointer(1), 7);
    EXPECT_EQ(std::memcmp(root.GetEntry(1), key.data(), key.size()), 0);
    EXPECT_TRUE(index.Keep().KeyExists(Bytes(key)));
    EXPECT_TRUE(index.Keep().KeyExistsForRecord(Bytes(key), 7));
    // The same key pointing at another record is not this entry.
    EXPECT_FALSE(index.Keep().KeyExistsForRecord(Bytes(key), 8));
    EXPECT_FALSE(index.Keep().KeyExists(Bytes(index.Key("second"))));
    EXPECT_EQ(index.Check(), "");
}

TEST(IndexKeyMaintenance, KeyBeforeEveryKeyGoesDownTheFirstEntries) {
    TMemoryIndex index;
    index.FillWithRoom(6000);
    const auto before = index.Counts();
    // The first entries on the way down, root first.
    std::vector<std::pair<int32_t, int32_t>> firsts;
    for (int32_t n = index.Store().Root(); index.Store().Page(n).IsNode();
         n = index.Store().Page(n).GetEntryPointer(1))
        firsts.emplace_back(n, index.Store().Page(n).GetEntryKeyCount(1));
    ASSERT_GE(firsts.size(), 3u);
    index.Insert(index.Key("a"), 9999);
    auto after = index.Counts();
    for (const auto& [page, count] : firsts) {
        EXPECT_EQ(after[page][0], count + 1) << "page " << page;
        after[page][0] = count;
    }
    EXPECT_EQ(after, before);  // no other count moved
    EXPECT_EQ(index.Check(), "");
}

TEST(IndexKeyMaintenance, InsertThenRemoveRestoresEveryCount) {
    TMemoryIndex index;
    index.FillWithRoom(2000);
    for (const std::string title : {"a", "k000500x", "k001234x", "k001999"}) {
        SCOPED_TRACE(title);
        const auto before = index.Counts();
        const std::string key = index.Key(title);
        if (index.Model().count(key)) {
            index.Keep().RemoveKey(Bytes(key));
            index.Keep().InsertKey(Bytes(key), index.Model()[key]);
        } else {
            index.Keep().InsertKey(Bytes(key), 5000);
            EXPECT_NE(index.Counts(), before);
            index.Keep().RemoveKey(Bytes(key));
        }
        EXPECT_EQ(index.Counts(), before);
        EXPECT_EQ(index.Check(), "");
    }
}

// The pages and entries a search takes from the root down to the key's leaf entry.
struct TSearchedPath {
    std::vector<int32_t> Pages, Entries;
    TDescentGuess Guess() const {
        return {Pages.data(), Entries.data(), int(Pages.size())};
    }
};
TSearchedPath SearchPath(TMemoryIndex& index, const std::string& key) {
    TSearchedPath path;
    for (int32_t n = index.Store().Root();;) {
        const TPage& page = index.Store().Page(n);
        int p = 0;
        page.FindKeyPosition(index.Cursor(), Bytes(key), p);
        path.Pages.push_back(n);
        path.Entries.push_back(p);
        if (page.IsLeaf()) return path;
        n = page.GetEntryPointer(p);
    }
}

// A removal or a replace that follows a guess of where a look-up went edits what one from
// the root edits, node counts and parent keys alike, whether the guess is the path, the
// path of another key, or names entries and pages the tree does not have.
TEST(IndexKeyMaintenance, EditsAlongAGuessedPathAreTheSearchedEdits) {
    enum class TGuess { Path, EntryAfter, EntryBefore, OtherKeysPath, OutOfRange, TooDeep };
    for (const TGuess kind : {TGuess::Path, TGuess::EntryAfter, TGuess::EntryBefore,
                              TGuess::OtherKeysPath, TGuess::OutOfRange, TGuess::TooDeep}) {
        SCOPED_TRACE(int(kind));
        TMemoryIndex guessed, searched;
        guessed.FillWithRoom(3000);
        searched.FillWithRoom(3000);
        // Keys all over the tree, the index's first and last among them.
        std::vector<int> numbers{1, 2999};
        for (int i = 50; i < 2950; i += 97)
            if (i % 3 != 0) numbers.push_back(i);
        const auto keyOf = [&](int n) { return guessed.Key(TMemoryIndex::Numbered(n), n + 1); };
        for (size_t i = 0; i < numbers.size(); ++i) {
            const std::string key = keyOf(numbers[i]);
            ASSERT_EQ(guessed.Model().count(key), 1u);
            TSearchedPath path = SearchPath(guessed, key);
            ASSERT_GE(path.Pages.size(), 3u);
            switch (kind) {
                case TGuess::Path:
                    break;
                case TGuess::EntryAfter:
                    for (int32_t& e : path.Entries) ++e;
                    break;
                case TGuess::EntryBefore:
                    for (int32_t& e : path.Entries) --e;
                    break;
                case TGuess::OtherKeysPath:
                    path = SearchPath(guessed, keyOf(numbers[(i + 1) % numbers.size()]));
                    break;
                case TGuess::OutOfRange:
                    for (int32_t& e : path.Entries) e = e % 2 ? 0 : 30000;
                    break;
                case TGuess::TooDeep:
                    path.Pages.assign(kMaxPathLevels, path.Pages.back());
                    path.Entries.assign(kMaxPathLevels, 1);
                    break;
            }
            if (i % 2 == 0) {
                guessed.Keep().RemoveKey(Bytes(key), path.Guess());
                searched.Keep().RemoveKey(Bytes(key));
            } else {
                // Replaced by a key just past it, or by one far from it.
                const std::string title = TMemoryIndex::Numbered(numbers[i]);
                const std::string to = guessed.Key(i % 4 == 1 ? title + "m" : "kz" + title);
                const int32_t record = 9000 + int32_t(i);
                guessed.Keep().ReplaceKey(Bytes(key), Bytes(to), record, path.Guess());
                searched.Keep().ReplaceKey(Bytes(key), Bytes(to), record);
                guessed.Model().emplace(to, record);
                searched.Model().emplace(to, record);
            }
            guessed.Model().erase(key);
            searched.Model().erase(key);
            ASSERT_FALSE(guessed.Keep().KeyExists(Bytes(key)));
            ASSERT_EQ(guessed.Counts(), searched.Counts());
        }
        EXPECT_EQ(guessed.Check(), "");
        EXPECT_EQ(searched.Check(), "");
    }
}

TEST(IndexKeyMaintenance, OnlyUniqueAndTheSystemIndexesHaveTakenKeys) {
    struct TCase {
        uint8_t Slot;
        bool Unique;
        bool Taken;
    };
    for (const TCase c :
         {TCase{1, true, true}, TCase{1, false, false}, TCase{kDeletedIndexSlot, false, true},
          TCase{kTextIndexSlot, false, true}}) {
        SCOPED_TRACE(int(c.Slot) * 10 + c.Unique);
        TMemoryIndex index(c.Slot, c.Unique,
                           c.Slot == kTextIndexSlot ? kCompressBoth : kCompressNone);
        for (int i = 0; i < 300; ++i)
            index.Insert(index.Key(TitleOf(uint32_t(i), kAnsiStandard), i + 1), i + 1);
        const std::string held = index.Key(TitleOf(77, kAnsiStandard), 78);
        ASSERT_TRUE(index.Keep().KeyExists(Bytes(held)));
        EXPECT_EQ(index.Keep().IsKeyTaken(Bytes(held)), c.Taken);
        EXPECT_FALSE(index.Keep().IsKeyTaken(Bytes(index.Key("absent", 9999))));
        if (c.Slot == kTextIndexSlot) {
            // A record's own text key is that of no word, the lowest of the record.
            uint8_t built[kMaxKeySize], lowest[kMaxKeySize];
            index.Keys().BuildKey(index.Table().Record("any", 5, 1).data(), built);
            TIndexKeyState::BuildTextKey(kAnsiStandard, 0, {}, 5, lowest);
            EXPECT_EQ(std::memcmp(built, lowest, kTextKeySize), 0);
        }
        EXPECT_EQ(index.Check(), "");
    }
}

TEST(IndexKeyMaintenance, MissingKeysAreCorruptAndChangeNothing) {
    TMemoryIndex index;
    const std::string absent = index.Key("k000100x");
    EXPECT_EQ(ErrorCodeOf([&] { index.Keep().RemoveKey(Bytes(absent)); }), OSTRIM_INDEXCORRUPT);
    index.FillAscending(1000);
    const auto before = index.Counts();
    const auto e = CatchEngineError([&] { index.Keep().RemoveKey(Bytes(absent)); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->ErrorCode(), OSTRIM_INDEXCORRUPT);
    EXPECT_EQ(e->IndexName(), "ByTitle");
    EXPECT_EQ(e->TableName(), "article");
    const std::string fresh = index.Key("k000200x");
    EXPECT_EQ(ErrorCodeOf([&] { index.Keep().ReplaceKey(Bytes(absent), Bytes(fresh), 1); }),
              OSTRIM_INDEXCORRUPT);
    EXPECT_FALSE(index.Keep().KeyExists(Bytes(fresh)));
    EXPECT_EQ(index.Counts(), before);
    EXPECT_EQ(index.Check(), "");
}

// Runs of keys out in one call: every other key over many leaves, keys far apart, then
// whole leaves in a row down to an empty index, and runs that meet a key the index does not
// hold, which fail (8965) with the keys before it out or still in, as the call says.
TEST(IndexKeyMaintenance, SortedRemovalsTakeLeavesInRunsAndStopAtAMissingKey) {
    for (const uint8_t compression : {kCompressNone, kCompressBoth}) {
        SCOPED_TRACE(int(compression));
        TMemoryIndex index(1, true, compression);
        index.FillAscending(3000);
        const auto removeRun = [&](const std::vector<std::string>& keys, size_t& removed) {
            std::string bytes;
            for (const std::string& key : keys) bytes += key;
            const auto e = CatchEngineError([&] {
                index.Keep().RemoveSortedKeys(std::span<const uint8_t>(Bytes(bytes), bytes.size()),
                                              keys.size(), removed);
            });
            for (size_t i = 0; i < removed && i < keys.size(); ++i) index.Model().erase(keys[i]);
            return e;
        };
        // Every other key, then keys further apart than the few entries a run looks at one
        // by one, found by a search of their leaf.
        struct TSpread {
            int From, To, Step;
        };
        std::vector<std::string> keys;
        size_t removed = 0;
        for (const TSpread& run : {TSpread{100, 2000, 2}, TSpread{2000, 2200, 9}}) {
            keys.clear();
            for (int i = run.From; i < run.To; i += run.Step)
                keys.push_back(index.Key(index.Numbered(i), i + 1));
            ASSERT_FALSE(removeRun(keys, removed));
            EXPECT_EQ(removed, keys.size());
            ASSERT_EQ(index.Check(), "");
        }
        // A key the index lacks among keys far apart and among keys next to each other.
        struct TMissing {
            TSpread Around;
            const char* Key;
            size_t At;
        };
        for (const TMissing& run : {TMissing{{2200, 2400, 7}, "k002271x", 11},
                                    TMissing{{2500, 2700, 1}, "k002649x", 150}}) {
            keys.clear();
            for (int i = run.Around.From; i < run.Around.To; i += run.Around.Step)
                keys.push_back(index.Key(index.Numbered(i), i + 1));
            keys.insert(keys.begin() + ptrdiff_t(run.At), index.Key(run.Key));
            const auto e = removeRun(keys, removed);
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->ErrorCode(), OSTRIM_INDEXCORRUPT);
            EXPECT_LE(removed, run.At);
            ASSERT_EQ(index.Check(), "");
        }

        keys.clear();
        for (const auto& [key, record] : index.Model()) keys.push_back(key);
        ASSERT_FALSE(removeRun(keys, removed));
        EXPECT_EQ(removed, keys.size());
        EXPECT_EQ(index.Store().Root(), 0);
        EXPECT_EQ(index.Check(), "");
    }
}

// A sorted run whose keys crowd into few gaps of a leaf, as a load's new records of one word
// go: many keys between two entries, then keys one gap on, two gaps on and past the leaf's
// last entry; the run that refuses taken keys stops at the first key the index holds, in
// the gap of the keys before it or at the gap's end.
TEST(IndexKeyMaintenance, SortedRunsIntoFewGapsLandInOrder) {
    for (const uint8_t compression : {kCompressNone, kCompressBoth}) {
        SCOPED_TRACE(int(compression));
        TMemoryIndex index(1, true, compression);
        for (int i = 0; i < 3000; i += 10) index.Insert(index.Key(index.Numbered(i), i + 1), i + 1);
        const auto insertRun = [&](const std::vector<int>& numbers, bool refuseTaken,
                                   size_t& inserted) {
            std::string bytes;
            std::vector<int32_t> records;
            std::vector<std::string> keys;
            for (const int i : numbers) {
                keys.push_back(index.Key(index.Numbered(i), i + 1));
                bytes += keys.back();
                records.push_back(i + 1);
            }
            const std::span<const uint8_t> run(Bytes(bytes), bytes.size());
            const bool whole = refuseTaken
                                   ? index.Keep().InsertSortedKeysIfAbsent(run, records, inserted)
                                   : (index.Keep().InsertSortedKeys(run, records, inserted), true);
            for (size_t i = 0; i < inserted; ++i) index.Model().emplace(keys[i], records[i]);
            return whole;
        };
        std::vector<int> run;
        for (int i = 101; i < 110; ++i) run.push_back(i);
        run.insert(run.end(), {111, 125, 2991, 2995});
        size_t inserted = 0;
        ASSERT_TRUE(insertRun(run, false, inserted));
        EXPECT_EQ(inserted, run.size());
        ASSERT_EQ(index.Check(), "");

        ASSERT_FALSE(insertRun({201, 202, 203, 204, 210, 211}, true, inserted));
        EXPECT_EQ(inserted, 4u);
        ASSERT_FALSE(insertRun({301, 302, 303, 305, 309, 310}, true, inserted));
        EXPECT_EQ(inserted, 5u);
        ASSERT_FALSE(insertRun({401, 402, 103}, true, inserted));
        EXPECT_EQ(inserted, 2u);
        EXPECT_EQ(index.Check(), "");
    }
}

// A long run into one gap in the middle of a packed index, as a load's new records of a
// word go: the leaves the run fills and leaves behind keep all but about an eighth of their
// room, where even splits would leave them near half full; a single key then goes into
// one of them without a split.
TEST(IndexKeyMaintenance, ALongRunIntoOneGapLeavesItsLeavesNearlyFull) {
    TMemoryIndex index(1, true, kCompressBoth);
    for (int i = 0; i < 3000; i += 10) index.Insert(index.Key(index.Numbered(i), i + 1), i + 1);
    std::string bytes;
    std::vector<int32_t> records;
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i) {
        char title[24];
        std::snprintf(title, sizeof title, "k001000x%05d", i);
        keys.push_back(index.Key(title, 5000 + i));
        bytes += keys.back();
        records.push_back(5000 + i);
    }
    size_t inserted = 0;
    index.Keep().InsertSortedKeys(std::span<const uint8_t>(Bytes(bytes), bytes.size()), records,
                                  inserted);
    ASSERT_EQ(inserted, keys.size());
    for (size_t i = 0; i < keys.size(); ++i) index.Model().emplace(keys[i], records[i]);
    ASSERT_EQ(index.Check(), "");
    // The leaves behind the run: those holding nothing but its keys (records from 5000).
    int leaves = 0;
    uint64_t used = 0;
    for (int32_t n = 1; n <= index.Store().PageCount(); ++n) {
        TPage& page = index.Store().Page(n);
        if (page.IsFree() || !page.IsLeaf() || page.KeyCount() == 0) continue;
        bool runOnly = true;
        for (int k = 1; k <= page.KeyCount() && runOnly; ++k)
            runOnly = page.GetEntryPointer(k) >= 5000;
        if (!runOnly) continue;
        ++leaves;
        used += page.UsedBytes();
    }
    ASSERT_GT(leaves, 3);
    EXPECT_GE(used, uint64_t(leaves) * kPageEntryBytes * 3 / 4);
    const int32_t pages = index.Store().PageCount();
    index.Insert(index.Key("k001000x01500a", 9000), 9000);
    EXPECT_EQ(index.Store().PageCount(), pages);
    EXPECT_EQ(index.Check(), "");
}

TEST(IndexKeyMaintenance, KeyViolationNamesTheIndexAndTheTable) {
    TMemoryIndex index;
    const auto e = CatchEngineError([&] { index.Keep().RaiseKeyViolation(); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->ErrorCode(), OSTRIM_KEYVIOL);
    EXPECT_EQ(e->IndexName(), "ByTitle");
    EXPECT_EQ(e->TableName(), "article");
    EXPECT_EQ(e->DatabaseName(), "kb");
}

// A node whose entry leads back to itself, or two nodes that lead to each other: every
// descent that goes that way ends at the deepest level the path has, with nothing changed.
TEST(IndexKeyMaintenance, LoopingPagesAreCorruptNotEndless) {
    for (const bool pair : {false, true}) {
        SCOPED_TRACE(pair ? "two pages" : "one page");
        TMemoryIndex index;
        index.FillAscending(2000);
        TPage& a = index.RootChild(1);
        TPage& b = index.RootChild(2);
        ASSERT_TRUE(a.IsNode());
        if (pair) {
            a.SetEntryPointer(1, b.PageNumber());
            b.SetEntryPointer(1, a.PageNumber());
        } else {
            a.SetEntryPointer(1, a.PageNumber());
        }
        const auto before = index.Counts();
        const std::string low = index.Key("a");
        const std::string first = index.Model().begin()->first;
        TIndexKeyMaintenance& keep = index.Keep();
        EXPECT_EQ(ErrorCodeOf([&] { keep.KeyExists(Bytes(low)); }), OSTRIM_INDEXCORRUPT);
        EXPECT_EQ(ErrorCodeOf([&] { keep.KeyExistsForRecord(Bytes(first), 1); }),
                  OSTRIM_INDEXCORRUPT);
        EXPECT_EQ(ErrorCodeOf([&] { keep.InsertKey(Bytes(low), 5000); }), OSTRIM_INDEXCORRUPT);
        EXPECT_EQ(index.Cursor().Path().GetLevel(), kMaxPathLevels);
        EXPECT_EQ(ErrorCodeOf([&] { keep.RemoveKey(Bytes(first)); }), OSTRIM_INDEXCORRUPT);
        EXPECT_EQ(ErrorCodeOf([&] { keep.ReplaceKey(Bytes(first), Bytes(low), 1); }),
                  OSTRIM_INDEXCORRUPT);
        EXPECT_EQ(index.Counts(), before);
        EXPECT_EQ(HeldPages(index.Store()), "");
        // Keys the loop does not lie in the way of are still found.
        EXPECT_TRUE(keep.KeyExists(Bytes(index.Model().rbegin()->first)));
    }
}

// ---- failures ----

struct TFaultCase {
    const char* Name;
    bool Unique;
    uint8_t Compression;
};

void PrintTo(const TFaultCase& c, std::ostream* out) {
    *out << c.Name;
}

class IndexKeyMaintenanceFaults : public ::testing::TestWithParam<TFaultCase> {};

// Reads and new pages failing at every point of inserts, removals and replaces that split
// and merge: each failed operation leaves the index exactly as it was.
TEST_P(IndexKeyMaintenanceFaults, FailedFetchesAndAllocationsLeaveTheIndexAsItWas) {
    TMemoryIndex index(1, GetParam().Unique, GetParam().Compression);
    TWorkload work(index.Table(), index.Keys(), index.Keep(), kAnsiStandard, 4000, 99);
    work.Fill(1500);
    int failed = 0;
    for (int round = 0; round < 400; ++round) {
        index.Store().Arm(1 + round % 14, true);
        for (int step = 0; step < 20 && !index.Store().Fired(); ++step) {
            const auto e = CatchEngineError([&] { work.Step(); });
            ASSERT_EQ(e.has_value(), index.Store().Fired());
            if (!e) continue;
            ++failed;
            EXPECT_TRUE(e->ErrorCode() == OSTRIM_READERR || e->ErrorCode() == OSTRIM_TABLEFULL);
            TTreeChecker checker(index.Store(), index.Cursor());
            ASSERT_EQ(checker.Check(work.Model()), "") << "round " << round;
            ASSERT_EQ(HeldPages(index.Store()), "") << "round " << round;
        }
        index.Store().Arm(0, true);
    }
    EXPECT_GT(failed, 300);
}

// Failures at every fetch and allocation, the page edit's own included (as damage found
// halfway would be): the tree may have lost the keys of a split-off page, but every count
// matches the keys still below its entry, and no page stays held.
TEST_P(IndexKeyMaintenanceFaults, FailuresInsideThePageEditLeaveCountsRight) {
    for (int k = 1; k <= 120; ++k) {
        SCOPED_TRACE(k);
        TMemoryIndex index(1, GetParam().Unique, GetParam().Compression);
        TWorkload work(index.Table(), index.Keys(), index.Keep(), kAnsiStandard, 4000, 7);
        work.Fill(400);
        index.Store().Arm(k, false);
        for (int step = 0; step < 40 && !index.Store().Fired(); ++step)
            CatchEngineError([&] { work.Step(); });
        ASSERT_TRUE(index.Store().Fired());
        TTreeChecker checker(index.Store(), index.Cursor());
        ASSERT_EQ(checker.CheckCounts(), "");
        ASSERT_EQ(HeldPages(index.Store()), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Indexes, IndexKeyMaintenanceFaults,
                         ::testing::Values(TFaultCase{"UniquePlain", true, kCompressNone},
                                           TFaultCase{"NotUniquePacked", false, kCompressBoth}),
                         [](const ::testing::TestParamInfo<TFaultCase>& info) {
                             return info.param.Name;
                         });

// The index file with a small cache: pages are read on most fetches and written whenever
// the cache is full of changed pages. A read or write failing at any of those points fails
// the operation and leaves the index as it was, in memory and, once written, on disk.
TEST(IndexKeyMaintenanceFile, FailedReadsAndWritesLeaveTheIndexAsItWas) {
    TTestFolder folder;
    TTestIndexOwner owner(folder.Path());
    TArticleTable table;
    owner.Fields[1] = {"Title", ftString, 0, table.TitleKeySize()};
    owner.BufferSize = 4 * kIndexBufferBytesPerPage;
    TFaultFileLayer faults(OSFileLayer());
    TScopedOSFileLayer scoped(faults);
    const std::string path = folder / "ARTICLE.IDX";
    auto file = std::make_unique<TIndexFile>(owner);
    file->SetFileName(path);
    file->CreateFile();
    file->DefinePrimaryIndex({});
    file->AddSecondaryIndex(table.Definition(false, kCompressNone));
    TIndexKeyState keys;
    table.Load(keys, 1, file->Descriptor(1), kAnsiStandard);
    TKeyStateCursor cursor(keys);
    TIndexKeyMaintenance keep(*file, cursor, keys.KeyFacts());
    TWorkload work(table, keys, keep, kAnsiStandard, 3000, 5);
    work.Fill(1000);
    file->FlushPages(false);
    int failed = 0;
    for (int round = 0; round < 240; ++round) {
        const auto operation = round % 2 == 0 ? TFileOperation::Read : TFileOperation::Write;
        faults.Arm(operation, 1 + (round / 2) % 6, EIO);
        std::optional<EOSTRIMEngineError> e;
        for (int step = 0; step < 10 && !e; ++step) e = CatchEngineError([&] { work.Step(); });
        faults.Disarm(operation);
        if (!e) continue;
        ++failed;
        EXPECT_TRUE(e->ErrorCode() == OSTRIM_READERR || e->ErrorCode() == OSTRIM_WRITEERR);
        TTreeChecker checker(*file, cursor);
        ASSERT_EQ(checker.Check(work.Model()), "") << "round " << round;
        ASSERT_EQ(HeldPages(*file, 1), "");
    }
    EXPECT_GT(failed, 150);
    file->FlushPages(false);
    file->WriteHeader(false);
    file->Close();
    file = std::make_unique<TIndexFile>(owner);
    file->SetFileName(path);
    file->Open();
    TTreeChecker checker(*file, cursor);
    EXPECT_EQ(checker.Check(work.Model()), "");
}

// An index file at its size limit: the insert that needs a page more than the file can
// hold fails with 9479 before it changes anything, and removals still work.
TEST(IndexKeyMaintenanceFile, FullFileFailsTheInsertBeforeItChangesAnything) {
    TArticleIndexFile index(true, kCompressNone);
    TIndexFile& file = *index.file;
    TKeyStateCursor& cursor = index.cursor;
    TIndexKeyMaintenance& keep = *index.keep;
    TWorkload work(index.table, index.keys, keep, kAnsiStandard, 100000, 3);
    work.Fill(600);
    // The pages from here on lie at the end of a 4000000000-byte file: three more fit. They
    // stay in memory; the file is never written.
    const int32_t last = int32_t(kMaxIndexFileBytes / kIndexPageSize) - 1;
    file.SetNextPageNumber(1, last - 2);
    std::optional<EOSTRIMEngineError> e;
    for (int i = 0; i < 200 && !e; ++i) e = CatchEngineError([&] { work.Fill(1); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->ErrorCode(), OSTRIM_TABLEFULL);
    TTreeChecker checker(file, cursor);
    EXPECT_EQ(checker.Check(work.Model()), "");
    EXPECT_EQ(HeldPages(file, 1), "");
    for (int i = 0; i < 50; ++i) work.RemoveFirst();
    EXPECT_EQ(checker.Check(work.Model()), "");
    file.Close();
}

}  // namespace
}  // namespace ostrim
