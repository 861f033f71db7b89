// Runs of modifies outside a transaction: each post that keeps its keys is written over the
// cached record and out to the file at once; a write that fails puts the record back as it
// was, in the cache and so in the files, and the run goes on.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_table.h"
#include "engine_error.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

using testkit::CatchEngineError;
using testkit::CursorTest;

class ModifyRunTest : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        // Count has an index; Title, the field the posts change, none.
        CreateLocally("Notes", testkit::IndexedNotesRequest(false, false));
        AppendCounts("Notes", {10, 20, 30});
    }
    std::vector<std::string> TitlesRead() {
        auto c = OpenLocalCursor("Notes");
        std::vector<std::string> titles;
        std::vector<uint8_t> r(c->GetRecordSize());
        c->First();
        while (c->GetNextRecord(r) == 0) {
            char title[11] = {};
            (void)c->GetFieldValue(1, r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(title), 11));
            titles.emplace_back(title);
        }
        return titles;
    }
    // The next record, locked and posted with this title in the cursor's run.
    void PostNext(TDataCursor& c, std::string_view title) {
        std::vector<uint8_t> r(c.GetRecordSize());
        ASSERT_EQ(c.GetNextRecord(r), 0);
        ASSERT_EQ(c.LockReadRecord(r), 0);
        c.PutFieldValue(1, r, false, false,
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(title.data()),
                                                 title.size()));
        try {
            c.ModifyInRun(r);
        } catch (...) {
            c.CancelRecord();
            throw;
        }
    }
};

TEST_F(ModifyRunTest, OutsideATransactionAFailedWriteTakesThePostBackAndTheRunGoesOn) {
    TFaultFileLayer faults(OSFileLayer());
    TScopedOSFileLayer scoped(faults);
    const std::vector<std::string> before = TitlesRead();
    {
        auto c = OpenLocalCursor("Notes");
        c->SelectIndexNumber(kNoIndex);
        ASSERT_TRUE(c->BeginModifyRun());
        EXPECT_TRUE(c->GetTable()->IsWriteLocked());
        c->First();
        faults.Arm(TFileOperation::Write, 1, EIO);
        const auto e = CatchEngineError([&] { PostNext(*c, "one"); });
        faults.Disarm(TFileOperation::Write);
        ASSERT_TRUE(e);
        // The record the cursor stands on is the stored one again.
        char title[11] = {};
        (void)c->GetFieldValue(1, c->GetCurrentRecordData(),
                               std::span<uint8_t>(reinterpret_cast<uint8_t*>(title), 11));
        EXPECT_EQ(std::string(title), before[0]);
        EXPECT_EQ(c->GetLockedRecordNumber(), 0);
        c->EndModifyRun();
        EXPECT_FALSE(c->GetTable()->IsWriteLocked());
    }
    // Opened afresh from the files.
    EXPECT_EQ(TitlesRead(), before);

    auto c = OpenLocalCursor("Notes");
    c->SelectIndexNumber(kNoIndex);
    ASSERT_TRUE(c->BeginModifyRun());
    c->First();
    PostNext(*c, "one");
    PostNext(*c, "two");
    c->EndModifyRun();
    EXPECT_FALSE(c->GetTable()->IsWriteLocked());
    EXPECT_FALSE(c->GetTable()->GetLockedRecords().IsSet(1));
    EXPECT_FALSE(c->GetTable()->GetLockedRecords().IsSet(2));
    c.reset();
    EXPECT_EQ(TitlesRead(), (std::vector<std::string>{"one", "two", before[2]}));
    EXPECT_TRUE(NewLocalCursor("Notes", true)->VerifyOrRepairTable(false, false, false));
}

}  // namespace
}  // namespace ostrim
