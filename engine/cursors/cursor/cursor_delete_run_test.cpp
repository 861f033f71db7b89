// Runs of deletes: the records a walk passed deleted as one edit, each index's keys removed
// sorted along its tree; a run whose edit fails is taken back whole and its records go one
// by one, as single deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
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

class DeleteRunTest : public CursorTest {
  protected:
    static constexpr int32_t kRecords = 300;
    // Record n's Count: every value once, out of the records' order.
    static int32_t CountOf(int32_t n) { return (n * 37) % kRecords; }
    void Fill(const std::string& name) {
        CreateLocally(name, testkit::IndexedNotesRequest(false, false));
        auto c = OpenLocalCursor(name);
        for (int32_t n = 1; n <= kRecords; ++n) testkit::AppendCount(*c, CountOf(n));
    }
};

// A read failing at any point of a run, on a table opened afresh whose records and pages
// all come from the files: the run is taken back and its records deleted one by one, so
// that every one of them is gone, every other record is as it was, in record order and
// through the index, and the table is sound once written.
TEST_F(DeleteRunTest, AFailedReadAnywhereInTheRunStillDeletesExactlyItsRecords) {
    std::vector<int32_t> records;
    for (int32_t n = 2; n <= kRecords; n += 1 + n % 3) records.push_back(n);
    std::vector<int32_t> kept;
    for (int32_t n = 1; n <= kRecords; ++n)
        if (!std::binary_search(records.begin(), records.end(), n)) kept.push_back(CountOf(n));
    std::vector<int32_t> keptByCount = kept;
    std::sort(keptByCount.begin(), keptByCount.end());

    TFaultFileLayer faults(OSFileLayer());
    TScopedOSFileLayer scoped(faults);
    int recovered = 0;
    for (int k = 1; k <= 400; ++k) {
        SCOPED_TRACE(k);
        const std::string name = "Run" + std::to_string(k);
        Fill(name);
        bool fired = false;
        {
            auto c = OpenLocalCursor(name, true);
            ASSERT_TRUE(c->DeletesInRuns());
            c->SelectIndexNumber(kNoIndex);
            size_t deleted = 0;
            faults.Arm(TFileOperation::Read, k, EIO);
            const auto e = CatchEngineError([&] { c->DeleteRecordRun(records, deleted); });
            fired = faults.Calls(TFileOperation::Read) >= k;
            faults.Disarm(TFileOperation::Read);
            ASSERT_FALSE(e) << e->ErrorCode();
            EXPECT_EQ(deleted, records.size());
            EXPECT_EQ(c->GetRecordCount(), int32_t(kept.size()));
        }
        auto c = OpenLocalCursor(name);
        EXPECT_EQ(testkit::CountsOf(*c), kept);
        c->SetIndexName("ByCount");
        EXPECT_EQ(testkit::CountsOf(*c), keptByCount);
        c.reset();
        EXPECT_TRUE(NewLocalCursor(name, true)->VerifyOrRepairTable(false, false, false));
        if (!fired) break;
        ++recovered;
    }
    EXPECT_GT(recovered, 2);
}

}  // namespace
}  // namespace ostrim
