// An UPDATE with COMMIT INTERVAL 10 stopped at every file-changing call, over a table with a
// secondary and a full-text index: after each stop the table opens and verifies clean, the
// rows of every interval committed before the stop are changed, each row is wholly old or
// wholly new, and no row outside the WHERE changed. The engine keeps no journal, so the
// rows of the interval being written may be either; a stop inside a commit's write pass
// leaves the pass's mark in the data header, and the open that finds it rebuilds the
// indexes from the records (keeping the files as they were beside them).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crash_points.h"
#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_directory.h"
#include "engine_error.h"
#include "query_statement.h"
#include "sql_test_support.h"

namespace ostrim {
namespace {

using testkit::CursorTest;

constexpr int kRows = 50;
constexpr int kChanged = 40;

class ChangeCrashTest : public CursorTest {};

TEST_F(ChangeCrashTest, AnUpdateStoppedAnywhereLeavesWholeRowsAndItsCommittedIntervals) {
    sqltest::RunSql(db, "CREATE TABLE F (ID INTEGER, K INTEGER, Body CHAR(20), PRIMARY KEY (ID) "
                        "TEXT INDEX (Body))");
    sqltest::RunSql(db, "CREATE INDEX ByK ON F (K)");
    for (int i = 1; i <= kRows; ++i)
        sqltest::RunSql(db, "INSERT INTO F VALUES (" + std::to_string(i) + ", " +
                                std::to_string(i) + ", 'w" + std::to_string(i) + "')");
    std::vector<std::string> files;
    for (const char* ext : {".DAT", ".IDX", ".BLB"})
        if (std::filesystem::exists(FileOf("F", ext))) files.push_back(FileOf("F", ext));
    std::vector<std::string> saved;
    for (const std::string& f : files) saved.push_back(testkit::ReadWholeFile(f));

    int commitsEntered = 0;
    int recovered = 0;
    db->CommitObserverOwner = &commitsEntered;
    db->CommitObserver = [](void* owner, bool) { ++*static_cast<int*>(owner); };
    testkit::TCrashSweep sweep;
    sweep.Counted = testkit::TCrashCalls::Changes;
    sweep.Reset = [&] {
        for (size_t i = 0; i < files.size(); ++i) testkit::WriteWholeFile(files[i], saved[i]);
        for (const char* ext : {".DBK", ".IBK", ".BBK"}) std::filesystem::remove(FileOf("F", ext));
        commitsEntered = 0;
    };
    const int points = testkit::ForEachCrashPoint(
        [&](testkit::TDyingFileLayer&) {
            (void)testkit::CatchEngineError([&] {
                sqltest::RunSql(db, "UPDATE F SET K = K + 1000, Body = Body || 'x' WHERE ID <= " +
                                        std::to_string(kChanged) + " COMMIT INTERVAL 10");
            });
            if (db->InTransaction) (void)testkit::CatchEngineError([&] { db->Rollback(false); });
        },
        [&](testkit::TCrashKind kind, int k) {
            SCOPED_TRACE(std::string(testkit::CrashKindName(kind)) + " after call " +
                         std::to_string(k));
            const auto rows = sqltest::Rows(*OpenLocalCursor("F"));
            // The open that rebuilt the indexes kept the old index file beside the table.
            if (std::filesystem::exists(FileOf("F", ".IBK"))) ++recovered;
            std::vector<std::string> findings;
            auto verify = NewLocalCursor("F", true);
            verify->SetLogHook({nullptr, [&](void*, TDataCursor&, std::string_view text) {
                                    if (text.find("Repair of table") != 0)
                                        findings.emplace_back(text);
                                }});
            EXPECT_TRUE(verify->VerifyOrRepairTable(false, false, false));
            EXPECT_TRUE(findings.empty()) << findings.front();
            ASSERT_EQ(rows.size(), size_t(kRows));
            // A commit that was followed by another one reached its end.
            const int committed = std::max(0, commitsEntered - 1) * 10;
            for (const std::string& row : rows) {
                const int id = std::stoi(row);
                const std::string old = std::to_string(id) + "|" + std::to_string(id) + "|w" +
                                        std::to_string(id);
                const std::string changed = std::to_string(id) + "|" +
                                            std::to_string(id + 1000) + "|w" +
                                            std::to_string(id) + "x";
                if (id > kChanged || kind == testkit::TCrashKind::PowerFails) {
                    if (id > kChanged) EXPECT_EQ(row, old);
                    else EXPECT_TRUE(row == old || row == changed) << row;
                } else if (id <= committed) {
                    EXPECT_EQ(row, changed);
                } else {
                    EXPECT_TRUE(row == old || row == changed) << row;
                }
            }
        },
        sweep);
    db->CommitObserver = nullptr;
    EXPECT_GT(points, 10);
    // Stops inside the write passes were met, and mended by the open.
    EXPECT_GT(recovered, 0);
}

}  // namespace
}  // namespace ostrim
