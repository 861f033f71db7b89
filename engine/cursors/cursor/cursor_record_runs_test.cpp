// A run of records appended as one edit: the indexes it leaves are those of appending the
// records one by one, a failing record ends the run with the records before it in, and a
// rollback takes the whole run back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_directory.h"
#include "index_tree_check.h"
#include "little_endian.h"
#include "record_layout.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using testkit::IndexedNotesRequest;
using testkit::NotesRecord;

// Titles repeat and come in no order; counts are unique unless the case repeats one.
std::string TitleOf(int32_t i) {
    return "t" + std::to_string(int64_t(i) * 7919 % 97);
}
int32_t SpreadCount(int32_t i) {
    return int32_t(int64_t(i) * 104729 % 100003);
}

// Title|Count|unique id of the record.
std::string RowText(TDataCursor& c, const std::vector<uint8_t>& r) {
    char title[16] = {};
    (void)c.GetFieldValue(1, r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(title), 11));
    uint8_t count[4] = {};
    (void)c.GetFieldValue(2, r, std::span<uint8_t>(count));
    return std::string(title) + "|" + std::to_string(LoadLE<int32_t>(count)) + "|" +
           std::to_string(LoadLE<int32_t>(r.data() + kUniqueIdAt));
}

class RecordRunTest : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        if (Remote()) GTEST_SKIP() << "a run is a local table's edit";
    }
    // Unique ByCount, ByTitle with repeated keys, no primary of its own.
    void Create(const std::string& name) {
        CreateThroughCursor(name, IndexedNotesRequest(true, true));
    }
    std::vector<uint8_t> Records(TDataCursor& c, const std::vector<int32_t>& counts) {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < counts.size(); ++i) {
            const std::vector<uint8_t> r = NotesRecord(c, TitleOf(int32_t(i)), counts[i]);
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    }
    // Each index's keys and record numbers in tree order, the tree judged sound.
    std::vector<std::vector<std::string>> Indexes(const std::string& name) {
        auto c = OpenLocalCursor(name);
        std::vector<std::vector<std::string>> out;
        for (uint8_t slot : testkit::KeyedSlots(*c)) {
            testkit::TCursorTestAccess::SetIndexNumberRaw(*c, slot);
            TIndexTreeCheck walk(c->GetTable()->GetIndexFile(), *c);
            EXPECT_EQ(walk.Check(false), "") << name << " slot " << int(slot);
            std::vector<std::string>& keys = out.emplace_back();
            for (size_t i = 0; i < walk.Keys().size(); ++i)
                keys.push_back(walk.Keys()[i] + "@" + std::to_string(walk.Records()[i]));
        }
        return out;
    }
    std::vector<std::string> Rows(const std::string& name) {
        auto c = OpenLocalCursor(name);
        std::vector<std::string> rows;
        std::vector<uint8_t> r(c->GetRecordSize());
        c->First();
        while (c->GetNextRecord(r) == 0) rows.push_back(RowText(*c, r));
        return rows;
    }
    // The records appended one by one through a cursor of their own.
    void OneByOne(const std::string& name, const std::vector<int32_t>& counts) {
        Create(name);
        auto c = OpenLocalCursor(name);
        std::vector<uint8_t> all = Records(*c, counts);
        const size_t size = c->GetRecordSize();
        for (size_t i = 0; i < counts.size(); ++i)
            c->AppendRecord(std::span<uint8_t>(all.data() + i * size, size), false);
    }
    // Through one cursor in runs of `run` records; how many went in, and the error's code.
    int32_t InRuns(const std::string& name, const std::vector<int32_t>& counts, int32_t run,
                   uint16_t& code) {
        auto c = OpenLocalCursor(name);
        EXPECT_TRUE(c->AppendsRecordRuns());
        const int32_t before = c->GetRecordCount();
        std::vector<uint8_t> all = Records(*c, counts);
        const size_t size = c->GetRecordSize();
        int32_t done = 0;
        code = 0;
        while (done < int32_t(counts.size())) {
            const int32_t count = std::min<int32_t>(run, int32_t(counts.size()) - done);
            int32_t appended = 0;
            const auto e = testkit::CatchEngineError([&] {
                c->AppendRecordRun(
                    std::span<uint8_t>(all.data() + size_t(done) * size, size_t(count) * size),
                    count, appended);
            });
            done += appended;
            if (e) {
                code = e->ErrorCode();
                break;
            }
            EXPECT_EQ(appended, count);
        }
        EXPECT_EQ(c->GetRecordCount(), before + done);
        return done;
    }
};

// From one record to trees of several levels, in runs of one, of a few and of all.
TEST_F(RecordRunTest, ARunLeavesTheIndexesOfAppendingOneByOne) {
    const struct {
        int Records;
        int32_t Run;
    } cases[] = {{1, 1}, {40, 7}, {3000, 3000}, {3000, 211}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Records << " in runs of " << c.Run);
        std::vector<int32_t> counts;
        for (int32_t i = 0; i < c.Records; ++i) counts.push_back(SpreadCount(i));
        const std::string one = "one" + std::to_string(n), runs = "runs" + std::to_string(n);
        ++n;
        OneByOne(one, counts);
        Create(runs);
        uint16_t code = 0;
        EXPECT_EQ(InRuns(runs, counts, c.Run, code), c.Records);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(Indexes(runs), Indexes(one));
        EXPECT_EQ(Rows(runs), Rows(one));
        EXPECT_TRUE(NewCursor(runs, true)->VerifyOrRepairTable(false, false, false));
    }
}

// A count taken by a record before the run, or by an earlier record of the same run; of two
// records of the run that repeat a count, the first in record order fails, whichever count
// sorts first.
TEST_F(RecordRunTest, ATakenKeyEndsTheRunWithTheRecordsBeforeItIn) {
    const struct {
        const char* Name;
        int32_t Repeats;  // the record whose count the failing record repeats
        int32_t Failing;
        int32_t LaterRepeats = -1, Later = -1;  // a record after it repeating another count
    } cases[] = {{"before", 2, 25},
                 {"within", 20, 25},
                 {"first", 0, 20},
                 {"within, then one taken before", 22, 27, 2, 30},
                 {"taken before, then one within", 3, 24, 21, 33}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<int32_t> counts;
        for (int32_t i = 0; i < 40; ++i) counts.push_back(SpreadCount(i));
        counts[size_t(c.Failing)] = counts[size_t(c.Repeats)];
        if (c.Later >= 0) counts[size_t(c.Later)] = counts[size_t(c.LaterRepeats)];
        const std::string name = std::to_string(&c - cases);
        const std::string runs = "r" + name, one = "o" + name;
        Create(runs);
        uint16_t code = 0;
        // Records 0-19 in one run, the rest in a second that fails at its record.
        EXPECT_EQ(InRuns(runs, counts, 20, code), c.Failing);
        EXPECT_EQ(code, OSTRIM_KEYVIOL);
        OneByOne(one, std::vector<int32_t>(counts.begin(), counts.begin() + c.Failing));
        EXPECT_EQ(Indexes(runs), Indexes(one));
        EXPECT_EQ(Rows(runs), Rows(one));
        // The table takes records again where the failing one would have gone.
        {
            auto more = OpenLocalCursor(runs);
            std::vector<uint8_t> r = NotesRecord(*more, "again", -1);
            int32_t appended = 0;
            more->AppendRecordRun(r, 1, appended);
            EXPECT_EQ(appended, 1);
        }
        EXPECT_TRUE(NewCursor(runs, true)->VerifyOrRepairTable(false, false, false));
    }
}

TEST_F(RecordRunTest, ARollbackTakesTheRunBackAndAReaderSeesItWhole) {
    Create("t");
    std::vector<int32_t> counts;
    for (int32_t i = 0; i < 2000; ++i) counts.push_back(SpreadCount(i));
    auto reader = OpenLocalCursor("t");
    reader->SetIndexName("ByTitle");
    db->StartTransaction(false);
    uint16_t code = 0;
    EXPECT_EQ(InRuns("t", counts, 700, code), 2000);
    // Another cursor of the table, in the index of the keys that went in sorted.
    std::vector<uint8_t> r(reader->GetRecordSize());
    reader->First();
    int32_t read = 0;
    std::string last;
    while (reader->GetNextRecord(r) == 0) {
        const std::string row = RowText(*reader, r);
        const std::string title = row.substr(0, row.find('|'));
        EXPECT_LE(last, title);
        last = title;
        ++read;
    }
    EXPECT_EQ(read, 2000);
    reader.reset();
    db->Rollback(false);
    EXPECT_TRUE(Rows("t").empty());
    for (const auto& keys : Indexes("t")) EXPECT_TRUE(keys.empty());
    EXPECT_EQ(InRuns("t", counts, 2000, code), 2000);
    EXPECT_TRUE(NewCursor("t", true)->VerifyOrRepairTable(false, false, false));
}

// Runs appended inside a transaction wait for the commit in memory: a read or an append one
// by one between them sees them as they are and a run after those still goes in, and the
// commit puts them all in the file.
TEST_F(RecordRunTest, RunsInATransactionReachTheFileAtTheCommit) {
    const char* const between[] = {"nothing", "a read", "an append one by one"};
    std::vector<int32_t> counts;
    for (int32_t i = 0; i < 900; ++i) counts.push_back(SpreadCount(i));
    const std::vector<int32_t> firstRuns(counts.begin(), counts.begin() + 600);
    const std::vector<int32_t> lastRun(counts.begin() + 600, counts.end());
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(between[k]);
        const std::string name = "tx" + std::to_string(k), one = "one" + std::to_string(k);
        // The same records one by one, outside any transaction.
        Create(one);
        {
            auto c = OpenLocalCursor(one);
            for (const std::vector<int32_t>* part : {&firstRuns, &lastRun}) {
                std::vector<uint8_t> all = Records(*c, *part);
                const size_t size = c->GetRecordSize();
                for (size_t i = 0; i < part->size(); ++i)
                    c->AppendRecord(std::span<uint8_t>(all.data() + i * size, size), false);
                if (part == &firstRuns && k == 2) {
                    std::vector<uint8_t> r = NotesRecord(*c, "between", -1);
                    c->AppendRecord(r, false);
                }
            }
        }
        Create(name);
        db->StartTransaction(false);
        uint16_t code = 0;
        EXPECT_EQ(InRuns(name, firstRuns, 250, code), 600);
        if (k == 1) {
            EXPECT_EQ(Rows(name).size(), 600u);
        }
        if (k == 2) {
            auto c = OpenLocalCursor(name);
            std::vector<uint8_t> r = NotesRecord(*c, "between", -1);
            c->AppendRecord(r, false);
        }
        EXPECT_EQ(InRuns(name, lastRun, 300, code), 300);
        db->Commit(false, false, false);
        EXPECT_EQ(Rows(name), Rows(one));
        EXPECT_EQ(Indexes(name), Indexes(one));
        EXPECT_TRUE(NewCursor(name, true)->VerifyOrRepairTable(false, false, false));
    }
}

}  // namespace
}  // namespace ostrim
