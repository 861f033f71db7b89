// The cursor's key operations on the indexes of real tables, against a model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "engine_error.h"
#include "file_test_support.h"
#include "index_tree_testing.h"
#include "little_endian.h"
#include "os_file_layer.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

using testkit::CatchEngineError;
using testkit::CursorTest;
using testkit::ErrorCodeOf;
using testkit::IndexOver;
using testkit::NotesRequest;
using testkit::NumberedField;
using testkit::TTreeChecker;

constexpr uint8_t kUnique = 1;     // "ByTitle", unique
constexpr uint8_t kNotUnique = 2;  // "AnyTitle", not unique

// Titles of 100 characters make keys of some 100 bytes: the trees stand three levels high.
TCreateTableRequest ArticlesRequest() {
    TCreateTableRequest r;
    r.Fields = {NumberedField(1, "Title", ftString, 100), NumberedField(2, "Count", ftInteger)};
    r.AllowNoPrimary = true;
    r.Indexes[kUnique] = IndexOver("ByTitle", {1}, true);
    r.Indexes[kNotUnique] = IndexOver("AnyTitle", {1}, false);
    r.SecondaryCount = 2;
    return r;
}

// Byte-order keys: the model orders them as the index does.
using TModel = std::map<std::string, int32_t>;

const uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// The current index's key of a record with that title and unique id.
std::string KeyOf(TDataCursor& cursor, const std::string& title, int32_t uniqueId) {
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    StoreLE(record.data() + 5, uniqueId);
    const FieldDescriptor& f = cursor.GetFieldDefs()[0];
    record[f.Offset()] = 1;
    std::memcpy(record.data() + f.Offset() + 1, title.data(), std::min<size_t>(title.size(), 100));
    uint8_t key[kMaxKeySize] = {};
    cursor.KeyState().BuildKey(record.data(), key);
    return std::string(reinterpret_cast<const char*>(key), cursor.KeyState().GetKeySize());
}

std::string TitleOf(uint32_t v) {
    std::string s = "t" + std::to_string(v);
    uint64_t h = (uint64_t(v) + 1) * 0x9E3779B97F4A7C15ull;
    for (size_t i = h % 90; i > 0; --i) {
        h = h * 6364136223846793005ull + 1442695040888963407ull;
        s += char('a' + (h >> 60));
    }
    return s;
}

std::string CheckIndex(TDataCursor& cursor, uint8_t index, const TModel& model) {
    testkit::TCursorTestAccess::SetIndexNumberRaw(cursor, index);
    TTreeChecker checker(cursor.GetTable()->GetIndexFile(), cursor);
    return checker.Check(model);
}

// Random inserts, removes and replaces through the cursor, on both indexes in turn.
TEST_F(CursorTest, RandomKeyEditsKeepBothIndexesEqualToTheModel) {
    CreateThroughCursor("Articles", ArticlesRequest());
    auto cursor = OpenCursor("Articles", true);
    std::map<uint8_t, TModel> models;
    std::mt19937_64 rng(2024);
    int32_t lastId = 0;
    int taken = 0;
    constexpr int kOperations = 100000;
    for (int i = 0; i < 2 * kOperations; ++i) {
        const uint8_t index = i % 2 == 0 ? kUnique : kNotUnique;
        TModel& model = models[index];
        testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, index);
        const int what = int(rng() % 100);
        // Fewer titles than operations, so that the unique index meets taken keys.
        const std::string title = TitleOf(uint32_t(rng() % 30000));
        if (model.empty() || what < 55) {
            const int32_t id = ++lastId;
            const std::string key = KeyOf(*cursor, title, id);
            const bool isTaken = testkit::TCursorTestAccess::IsKeyTaken(*cursor, Bytes(key));
            ASSERT_EQ(isTaken, index == kUnique && model.count(key) != 0);
            if (isTaken) {
                ++taken;
                continue;
            }
            testkit::TCursorTestAccess::InsertKey(*cursor, Bytes(key), id);
            model.emplace(key, id);
            if (id % 97 == 0) {
                ASSERT_TRUE(
                    testkit::TCursorTestAccess::KeyExistsForRecord(*cursor, Bytes(key), id));
                ASSERT_FALSE(
                    testkit::TCursorTestAccess::KeyExistsForRecord(*cursor, Bytes(key), id + 1));
            }
            continue;
        }
        auto it = model.lower_bound(KeyOf(*cursor, title, 0));
        if (it == model.end()) it = model.begin();
        if (what < 90) {
            testkit::TCursorTestAccess::RemoveKey(*cursor, Bytes(it->first));
            model.erase(it);
            continue;
        }
        // The same record under another title; a key that is not unique keeps its id.
        const int32_t record = it->second;
        const std::string key = KeyOf(*cursor, TitleOf(uint32_t(rng() % 30000)), record);
        if (key != it->first && testkit::TCursorTestAccess::IsKeyTaken(*cursor, Bytes(key)))
            continue;
        const std::string old = it->first;
        testkit::TCursorTestAccess::ReplaceKey(*cursor, Bytes(old), Bytes(key), record);
        model.erase(old);
        model.emplace(key, record);
        ASSERT_FALSE(testkit::TCursorTestAccess::KeyExists(*cursor, Bytes(old)) && old != key);
    }
    EXPECT_GT(taken, 0);
    for (const uint8_t index : {kUnique, kNotUnique}) {
        SCOPED_TRACE(int(index));
        // The trees stand three levels high: so deep goes the path of an insert.
        testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, index);
        const std::string low = KeyOf(*cursor, "", ++lastId);
        testkit::TCursorTestAccess::InsertKey(*cursor, Bytes(low), lastId);
        models[index].emplace(low, lastId);
        EXPECT_GE(testkit::TCursorTestAccess::Path(*cursor).GetLevel(), 3);
        EXPECT_EQ(CheckIndex(*cursor, index, models[index]), "");
    }
    // As written to the file and read back.
    cursor->Close();
    cursor = OpenCursor("Articles");
    for (const uint8_t index : {kUnique, kNotUnique}) {
        SCOPED_TRACE(int(index));
        EXPECT_EQ(CheckIndex(*cursor, index, models[index]), "");
    }
}

TEST_F(CursorTest, KeyOperationsOfASharedCursorWriteAndReleaseTheLock) {
    CreateThroughCursor("Articles", ArticlesRequest());
    auto cursor = OpenCursor("Articles");
    testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, kNotUnique);
    const std::string key = KeyOf(*cursor, "shared", 7);
    EXPECT_FALSE(testkit::TCursorTestAccess::KeyExists(*cursor, Bytes(key)));
    testkit::TCursorTestAccess::InsertKey(*cursor, Bytes(key), 7);
    TDataTable& table = *cursor->GetTable();
    EXPECT_FALSE(table.IsWriteLocked());
    EXPECT_FALSE(table.IsReadLocked());
    // A key of an index that is not unique is never taken.
    EXPECT_FALSE(testkit::TCursorTestAccess::IsKeyTaken(*cursor, Bytes(key)));
    EXPECT_TRUE(testkit::TCursorTestAccess::KeyExistsForRecord(*cursor, Bytes(key), 7));
    EXPECT_FALSE(table.IsReadLocked());
    const auto missing = CatchEngineError(
        [&] { testkit::TCursorTestAccess::RemoveKey(*cursor, Bytes(KeyOf(*cursor, "x", 1))); });
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->ErrorCode(), OSTRIM_INDEXCORRUPT);
    EXPECT_EQ(missing->IndexName(), "AnyTitle");
    EXPECT_FALSE(table.IsWriteLocked());
    const auto violation =
        CatchEngineError([&] { testkit::TCursorTestAccess::RaiseKeyViolation(*cursor); });
    ASSERT_TRUE(violation.has_value());
    EXPECT_EQ(violation->ErrorCode(), OSTRIM_KEYVIOL);
    EXPECT_EQ(violation->IndexName(), "AnyTitle");
    EXPECT_EQ(violation->TableName(), "Articles");
    // The change was in the files when the lock went.
    cursor.reset();
    ASSERT_TRUE(db->Tables().empty());
    auto again = OpenCursor("Articles");
    testkit::TCursorTestAccess::SetIndexNumberRaw(*again, kNotUnique);
    EXPECT_TRUE(testkit::TCursorTestAccess::KeyExistsForRecord(*again, Bytes(key), 7));
}

TEST_F(CursorTest, CurrentKeyIsThatOfThePrivatePageCopy) {
    CreateThroughCursor("Articles", ArticlesRequest());
    auto cursor = OpenCursor("Articles", true);
    testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, kUnique);
    EXPECT_TRUE(cursor->CurrentKey().empty());
    for (int i = 10; i < 20; ++i)
        testkit::TCursorTestAccess::InsertKey(*cursor,
                                              Bytes(KeyOf(*cursor, TitleOf(uint32_t(i)), i)), i);
    TDataTable& table = *cursor->GetTable();
    TPage* root = nullptr;
    bool reloaded = false;
    ASSERT_TRUE(table.GetRootPage(*cursor, root, reloaded));
    const std::string third(reinterpret_cast<const char*>(root->GetEntry(3)), root->KeySize());
    testkit::TCursorTestAccess::TakeCurrentPage(*cursor, *root, 3);
    table.ReleasePage(root);
    const auto current = [&] {
        const std::span<const uint8_t> k = cursor->CurrentKey();
        return std::string(reinterpret_cast<const char*>(k.data()), k.size());
    };
    EXPECT_EQ(current(), third);
    // Edits of the index leave the copy as it was.
    testkit::TCursorTestAccess::InsertKey(*cursor, Bytes(KeyOf(*cursor, "", 1)), 1);
    testkit::TCursorTestAccess::RemoveKey(*cursor, Bytes(third));
    EXPECT_EQ(current(), third);
}

// ---- the "Sys Deleted" rebuild of an index file made again ----

// Every record's "Sys Deleted" key, as a model of the index.
TModel DeletedKeys(TDataCursor& cursor) {
    TDataTable& table = *cursor.GetTable();
    testkit::TCursorTestAccess::SetIndexNumberRaw(cursor, kDeletedIndexSlot);
    TModel model;
    for (int32_t n = 1; n <= table.GetPhysicalRecordCount(); ++n) {
        TRecord* record = nullptr;
        if (!table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, record)) break;
        uint8_t key[kMaxKeySize] = {};
        cursor.KeyState().BuildDeletedKey(record->GetData(), key);
        table.ReleaseRecord(record);
        model.emplace(std::string(reinterpret_cast<const char*>(key), kDeletedKeySize), n);
    }
    return model;
}

// Reads and writes failing at every point of an open that makes the index file again:
// the failed open leaves no index behind, and the next one builds it whole.
TEST_F(CursorTest, AFailedRebuildLeavesNoHalfIndexAndTheNextOpenBuildsItWhole) {
    constexpr int kRecords = 3000;
    CreateThroughCursor("Notes", NotesRequest());
    {
        auto cursor = OpenCursor("Notes");
        for (int i = 0; i < kRecords; ++i) AppendRow(*cursor->GetTable(), i);
    }
    const std::string idx = FileOf("Notes", ".IDX");
    TFaultFileLayer faults(OSFileLayer());
    TScopedOSFileLayer scoped(faults);
    int failed = 0;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(::unlink(idx.c_str()), 0);
        const auto operation = round % 2 == 0 ? TFileOperation::Read : TFileOperation::Write;
        faults.Arm(operation, 1 + round / 2, EIO);
        const auto e = CatchEngineError([&] { OpenCursor("Notes"); });
        faults.Disarm(operation);
        ASSERT_TRUE(db->Tables().empty());
        if (e) ++failed;
        // Exclusive, so that the checker's page reads take no read step.
        const auto reopen = CatchEngineError([&] { OpenCursor("Notes", true); });
        ASSERT_FALSE(reopen.has_value()) << reopen->what();
        auto cursor = OpenCursor("Notes", true);
        EXPECT_EQ(cursor->GetLiveRecordCount(), kRecords);
        const TModel model = DeletedKeys(*cursor);
        ASSERT_EQ(model.size(), size_t(kRecords));
        TTreeChecker checker(cursor->GetTable()->GetIndexFile(), *cursor);
        ASSERT_EQ(checker.Check(model), "");
    }
    EXPECT_GT(failed, 20);
}

}  // namespace
}  // namespace ostrim
