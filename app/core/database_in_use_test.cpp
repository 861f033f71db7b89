// IsDatabaseInUse against a second process that holds a table of the folder.
#include <gtest/gtest.h>

#include "app_test_support.h"
#include "component_fixtures.h"
#include "file_test_support.h"
#include "ostrim_table.h"
#include "sql_routines.h"

namespace noteweald {
namespace {

using ostrim::testkit::MakeNotesTable;

TEST(DatabaseInUse, ATableHeldByAnotherProcessIsReportedOnceAndGivesTrue) {
    testing::TAppHarness app;
    ostrim::testkit::TTestFolder folder;
    {
        // The maker's session ends with this block, so its own open database cannot count as use
        // in the checks below.
        ostrim::TOSTRIMSession session(nullptr);
        session.SetSessionName("Maker");
        auto& db = ostrim::TComponent::Make<ostrim::TOSTRIMDatabase>(session);
        db.SetDatabaseName("Made");
        db.SetDirectory(folder.Path());
        db.Open();
        MakeNotesTable(*db.Handle(), "notes", 2);
        MakeNotesTable(*db.Handle(), "other", 1);
    }
    const QString path = QString::fromStdString(folder.Path());
    // The baseline: tables that exist but that nobody holds give false and show no message.
    EXPECT_FALSE(IsDatabaseInUse(path));
    EXPECT_TRUE(app.ui.Messages.empty());

    // The peer opens only "other" and leaves "notes" free, so one held table has to be enough. Its
    // table and session are locals that stay alive while hold() blocks.
    ostrim::testkit::TPeerProcess holder([&](const ostrim::testkit::TPeerProcess::THold& hold) {
        ostrim::TOSTRIMSession session(nullptr);
        session.SetSessionName("Holder");
        auto& db = ostrim::TComponent::Make<ostrim::TOSTRIMDatabase>(session);
        db.SetDatabaseName("Held");
        db.SetDirectory(folder.Path());
        ostrim::TOSTRIMTable table(nullptr);
        table.SetSessionName("Holder");
        table.SetDatabaseName("Held");
        table.SetTableName("other");
        table.Open();
        hold();
    });
    // Checked first, since without a ready holder the next result would prove nothing.
    ASSERT_TRUE(holder.Ready());
    EXPECT_TRUE(IsDatabaseInUse(path));
    // An assertion rather than an expectation, because the next check reads element 0.
    ASSERT_EQ(app.ui.Messages.size(), 1u);
    EXPECT_EQ(app.ui.Messages[0],
              (testing::TRecordedMessage{"Can't access database, database in use.", mtInformation,
                                         mbOKOnly, 0}));
    EXPECT_TRUE(holder.Release());
    EXPECT_FALSE(IsDatabaseInUse(path));
    // Still one message: the check after the release added none.
    EXPECT_EQ(app.ui.Messages.size(), 1u);
}

}  // namespace
}  // namespace noteweald
