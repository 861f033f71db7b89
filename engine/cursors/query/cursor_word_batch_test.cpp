// The words of records appended through an exclusive cursor, gathered and put into "Sys
// Text" as sorted runs: the index they give is the one of adding each record's words with
// it, and nothing that reads the index or the records sees it without them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "index_tree_check.h"
#include "little_endian.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using testkit::IndexOver;
using testkit::NumberedField;

constexpr int kTitle = 1, kBody = 2, kCount = 3;

std::span<const uint8_t> View(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Title (a string) and Body (a memo) in "Sys Text", Count with an index of its own.
TCreateTableRequest WordsRequest() {
    TCreateTableRequest r;
    r.Fields = {NumberedField(kTitle, "Title", ftString, 60),
                NumberedField(kBody, "Body", ftBlob, 0, fstMemo),
                NumberedField(kCount, "Count", ftInteger)};
    r.AllowNoPrimary = true;
    r.Indexes[1] = IndexOver("ByCount", {kCount});
    r.SecondaryCount = 1;
    r.Indexes[kTextIndexSlot] = IndexOver("", {kTitle, kBody});
    return r;
}

// Words of a small vocabulary, so that records share them and a text repeats some, of
// lengths from 1 to 12 letters.
std::string Text(uint32_t& seed, int words, int vocabulary) {
    std::string text;
    for (int i = 0; i < words; ++i) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t w = (seed >> 8) % uint32_t(vocabulary);
        std::string word(1 + w % 12, char('a' + w % 26));
        word += std::to_string(w);
        text += (i ? " " : "") + word;
    }
    return text;
}

class WordBatchTest : public CursorTest {
  protected:
    // Appends `records` records through an exclusive cursor with the given budget.
    std::unique_ptr<TDataCursor> Load(const std::string& name, size_t budget, int records,
                                      int words, int vocabulary) {
        CreateThroughCursor(name, WordsRequest());
        auto c = OpenCursor(name, true);
        c->SetWordBatchBytes(budget);
        uint32_t seed = 7;
        for (int i = 0; i < records; ++i) Append(*c, seed, words, vocabulary, i);
        return c;
    }
    void Append(TDataCursor& c, uint32_t& seed, int words, int vocabulary, int count) {
        std::vector<uint8_t> r(c.GetRecordSize(), 0);
        c.InitRecord(r);
        const std::string title = Text(seed, 3, vocabulary);
        c.PutFieldValue(kTitle, r, false, false, View(title));
        uint8_t value[4];
        StoreLE<int32_t>(value, count);
        c.PutFieldValue(kCount, r, false, false, std::span<const uint8_t>(value));
        const std::string body = Text(seed, words, vocabulary);
        int32_t size = 0;
        ASSERT_EQ(c.OpenBlob(kBody, r, TBlobOpenMode::Write, false, false, size), 0);
        ASSERT_EQ(c.PutBlob(kBody, r, 0, View(body), int32_t(body.size())), 0);
        c.AppendRecord(r, false);
        ASSERT_EQ(c.FreeBlob(kBody, r), 0);
    }
    // "Sys Text"'s leaves in order: each key with its record number.
    std::vector<std::pair<std::string, int32_t>> TextIndex(const std::string& name) {
        auto c = OpenCursor(name, true);
        testkit::TCursorTestAccess::SetIndexNumberRaw(*c, kTextIndexSlot);
        TIndexTreeCheck walk(c->GetTable()->GetIndexFile(), *c);
        EXPECT_EQ(walk.Check(false), "");
        std::vector<std::pair<std::string, int32_t>> keys;
        for (size_t i = 0; i < walk.Keys().size(); ++i)
            keys.emplace_back(walk.Keys()[i], walk.Records()[i]);
        return keys;
    }
    // Records a word of the vocabulary's first few is in, counted through a filter.
    static int32_t Hits(TDataCursor& c) {
        TFilter* filter = c.AddFilter("TEXTSEARCH('a0' IN Body) OR TEXTSEARCH('b1' IN Title)");
        c.ActivateFilter(filter);
        const int32_t count = c.GetRecordCount();
        c.DropFilter(nullptr);
        return count;
    }
    bool Verifies(const std::string& name) {
        return NewCursor(name, true)->VerifyOrRepairTable(false, false, false);
    }
};

// Budgets from a few records to the whole load; texts from one word to enough for a tree
// of three levels, whose nodes and root split on the way.
TEST_F(WordBatchTest, ABatchedLoadGivesTheIndexOfAddingEachRecordsWords) {
    if (Remote()) GTEST_SKIP() << "a server's cursors gather on the server";
    struct TCase {
        int Records, Words, Vocabulary;
        size_t Budget;
    };
    const TCase cases[] = {
        {1, 1, 10, 1 << 20},           // one key
        {40, 20, 30, 700},             // a batch every record or two, words repeated
        {300, 60, 4000, 64 << 10},     // batches mid-load, leaves split
        {700, 120, 20000, 24u << 20},  // one batch at the close, three levels
    };
    int n = 0;
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.Records);
        const std::string one = "One" + std::to_string(n), batched = "Batch" + std::to_string(n);
        ++n;
        Load(one, 0, tc.Records, tc.Words, tc.Vocabulary).reset();
        {
            auto c = Load(batched, tc.Budget, tc.Records, tc.Words, tc.Vocabulary);
            if (tc.Budget > 1000) {
                EXPECT_GT(c->GetPendingWordKeys(), 0u);
            }
        }
        const auto expected = TextIndex(one);
        EXPECT_GT(expected.size(), size_t(tc.Records));
        EXPECT_EQ(TextIndex(batched), expected);
        EXPECT_TRUE(Verifies(batched));
    }
}

// Each way to read the index, or to change what the gathered words point at, finds them
// in: the count of a text search, the index made current, a clone's view, the records
// modified or deleted, a flush that writes. A flush that only marks an exclusive table's
// headers leaves them gathered.
TEST_F(WordBatchTest, EveryReaderFindsTheGatheredWordsIn) {
    if (Remote()) GTEST_SKIP() << "a server's cursors gather on the server";
    struct TCase {
        const char* Name;
        std::function<void(TDataCursor&)> Read;
    };
    int32_t plainHits = -1;
    const TCase cases[] = {
        {"select", [](TDataCursor& c) { c.SelectIndexNumber(kTextIndexSlot); }},
        {"flush", [](TDataCursor& c) { c.FlushBuffers(true, false, true, true, true); }},
        {"clone",
         [](TDataCursor& c) {
             auto clone = c.Clone();
             clone->SelectIndexNumber(kTextIndexSlot);
             EXPECT_GT(clone->GetRecordCount(), 0);
         }},
        {"modify",
         [](TDataCursor& c) {
             c.First();
             std::vector<uint8_t> r(c.GetRecordSize(), 0);
             ASSERT_EQ(c.GetNextRecord(r), 0);
             ASSERT_EQ(c.GetCurrentRecord(r, true), 0);
             c.PutFieldValue(kTitle, r, false, false, View("changed title"));
             c.ModifyRecord(r, true, false);
         }},
        {"delete",
         [](TDataCursor& c) {
             c.First();
             std::vector<uint8_t> r(c.GetRecordSize(), 0);
             ASSERT_EQ(c.GetNextRecord(r), 0);
             c.DeleteRecord(r, false);
         }},
        {"search", [&](TDataCursor& c) { EXPECT_EQ(Hits(c), plainHits); }},
    };
    int n = 0;
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.Name);
        if (plainHits < 0) {
            auto plain = Load("Plain", 0, 30, 10, 40);
            plainHits = Hits(*plain);
            ASSERT_GT(plainHits, 0);
        }
        const std::string name = "Read" + std::to_string(n++);
        auto c = Load(name, 1 << 20, 30, 10, 40);
        c->SelectIndexNumber(1);
        c->FlushBuffers(false, false, true, true, true);
        ASSERT_GT(c->GetPendingWordKeys(), 0u);
        tc.Read(*c);
        // A search the optimiser answers from the records needs no index.
        if (std::string(tc.Name) != "search") {
            EXPECT_EQ(c->GetPendingWordKeys(), 0u);
        }
        c.reset();
        EXPECT_TRUE(Verifies(name));
    }
}

}  // namespace
}  // namespace ostrim
