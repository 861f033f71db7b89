/*
 * Checks the SQL runner, the dataset tests and the constants, mostly against a small notes table
 * that SetUp builds anew for each test. The fixture keeps notes_ open in its own session, while
 * app_ collects the messages shown, so a test can check both a result and whether the user was
 * told. The change test brings in a second session that writes to the same folder behind the back
 * of notes_.
 */
#include "sql_routines.h"

#include <gtest/gtest.h>

#include "app_test_support.h"
#include "component_fixtures.h"
#include "fields.h"
#include "ostrim_table.h"

namespace noteweald {
namespace {

using ostrim::testkit::MakeNotesTable;

// A notes table (Title, Num, Body memo; rows "T0".."T2" with Num 0, 10, 20, and "TN"
// with no Num) in the folder of a session of its own.
class SqlRoutines : public ostrim::testkit::TComponentTest {
  protected:
    // The base SetUp comes first, and the database is opened before its handle is used to make the
    // table. The edits at the end give the tests a null Num and a known memo.
    void SetUp() override {
        TComponentTest::SetUp();
        db_ = &Database();
        db_->Open();
        // The notes table with its Count named Num: "Count" is a word of the SQL.
        ostrim::TCreateTableRequest request =
            ostrim::testkit::IndexedNotesRequest(false, true, true);
        // Index 1 is the second field, hence the field number 2.
        request.Fields[1] = ostrim::testkit::NumberedField(2, "Num", ostrim::ftInteger);
        MakeNotesTable(*db_->Handle(), "notes", 3, false, request);
        Table(notes_);
        notes_.Open();
        // Num is never set on this row, so it stays null; the null cases rely on it.
        notes_.Append();
        notes_.FieldByName("Title").SetAsString("TN");
        notes_.Post();
        // The table stands on the appended row, so it must go back to T0 before the memo is
        // written.
        notes_.First();
        notes_.Edit();
        notes_.FieldByName("Body").SetAsString("first body");
        notes_.Post();
    }
    void TearDown() override {
        // notes_ is a member and outlives TearDown, so it is closed by hand before the base takes
        // its parts down.
        notes_.Close();
        TComponentTest::TearDown();
    }
    // Only names the table; the caller opens it.
    void Table(ostrim::TOSTRIMTable& t) {
        t.SetSessionName(SessionName());
        t.SetDatabaseName("Data");
        t.SetTableName("notes");
    }

    testing::TAppHarness app_;
    ostrim::TOSTRIMDatabase* db_ = nullptr;
    ostrim::TOSTRIMTable notes_{nullptr};
};

// The cases share one database and run in order. The UPDATE renames T2 to SELECTION, so the
// earlier lookup of that title finds no row and the later COUNT finds 1. MAX over 0, 10, 20 and a
// null gives 20, while MIN over the row TN alone has only a null to work on.
TEST_F(SqlRoutines, RunSqlReadsTheFirstFieldOfTheFirstRowAndTellsNullFromFailure) {
    struct Case {
        const char* sql;
        TSqlResult::TStatus status;
        const char* text;
    } const cases[] = {
        {"SELECT Title FROM notes WHERE Num = 10", TSqlResult::srValue, "T1"},
        {"SELECT Num FROM notes WHERE Title = \"T2\"", TSqlResult::srValue, "20"},
        // The word SELECT in a string constant makes no query of a statement, nor does a
        // statement that is a query need the word in capitals.
        {"select Title from notes where Title = \"SELECTION\"", TSqlResult::srNull, ""},
        {"SELECT Num FROM notes WHERE Title = \"TN\"", TSqlResult::srNull, ""},
        {"SELECT Body FROM notes WHERE Title = \"T0\"", TSqlResult::srValue, "first body"},
        {"START TRANSACTION", TSqlResult::srDone, "Ok"},
        {"COMMIT", TSqlResult::srDone, "Ok"},
        // A data change is done; a scalar of a canned result (an aggregate) is its value.
        {"UPDATE notes SET Title = \"SELECTION\" WHERE Num = 20", TSqlResult::srDone, "Ok"},
        {"SELECT COUNT(*) FROM notes WHERE Title = \"SELECTION\"", TSqlResult::srValue, "1"},
        {"SELECT MAX(Num) FROM notes", TSqlResult::srValue, "20"},
        {"SELECT MIN(Num) FROM notes WHERE Title = \"TN\"", TSqlResult::srNull, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const TSqlResult r = RunSQL(*db_, c.sql);
        EXPECT_EQ(r.Status, c.status);
        // A null QString equals "", so the srNull cases match their empty text.
        EXPECT_EQ(r.Text, c.text);
    }
    // Null results must stay silent as well; the counts below start from this empty list.
    EXPECT_TRUE(app_.ui.Messages.empty());

    // A failure is shown once and is no NULL.
    const TSqlResult failed = RunSQL(*db_, "SELECT Title FROM missing");
    EXPECT_EQ(failed.Status, TSqlResult::srFailed);
    EXPECT_FALSE(failed.Ok());
    // ASSERT, because the next lines index the first message.
    ASSERT_EQ(app_.ui.Messages.size(), 1u);
    EXPECT_EQ(app_.ui.Messages[0].Type, mtError);
    EXPECT_FALSE(app_.ui.Messages[0].Text.isEmpty());
    // A syntax error fails like a missing table and adds one message of its own, which makes two.
    EXPECT_EQ(RunSQL(*db_, "SELEC Title FROM notes").Status, TSqlResult::srFailed);
    EXPECT_EQ(app_.ui.Messages.size(), 2u);
}

TEST_F(SqlRoutines, IsEditingInEditAndInsertOnly) {
    EXPECT_FALSE(IsEditing(notes_));
    notes_.Edit();
    EXPECT_TRUE(IsEditing(notes_));
    // Cancel brings the table back to browse state, so that Append is tested by itself.
    notes_.Cancel();
    notes_.Append();
    EXPECT_TRUE(IsEditing(notes_));
    notes_.Cancel();
    EXPECT_FALSE(IsEditing(notes_));
}

TEST_F(SqlRoutines, IsRecordChangedSeesAMemoChangedByAnotherSession) {
    notes_.First();
    ASSERT_EQ(notes_.FieldByName("Title").AsString(), "T0");
    EXPECT_FALSE(IsRecordChanged(notes_));
    // Saved again unchanged: still the same record.
    notes_.Edit();
    notes_.FieldByName("Body").SetAsString("first body");
    notes_.Post();
    EXPECT_FALSE(IsRecordChanged(notes_));

    // A separate session with its own database name, pointed at the same data folder, so its
    // writes do not pass through notes_.
    ostrim::TOSTRIMSession other(nullptr);
    other.SetSessionName("Other");
    other.SetPrivateDir(private_.Path());
    auto& otherDb = ostrim::TComponent::Make<ostrim::TOSTRIMDatabase>(other);
    otherDb.SetDatabaseName("OtherData");
    otherDb.SetDirectory(data_.Path());
    ostrim::TOSTRIMTable writer(nullptr);
    writer.SetSessionName("Other");
    writer.SetDatabaseName("OtherData");
    writer.SetTableName("notes");
    writer.Open();
    writer.First();
    // Both tables must stand on the same record, or the comparison below would prove nothing.
    ASSERT_EQ(writer.FieldByName("Title").AsString(), "T0");
    writer.Edit();
    writer.FieldByName("Body").SetAsString("changed elsewhere");
    writer.Post();
    // notes_ still holds the record it read before the write; Refresh takes over the stored one
    // and the difference is gone.
    EXPECT_TRUE(IsRecordChanged(notes_));
    notes_.Refresh();
    EXPECT_FALSE(IsRecordChanged(notes_));
    writer.Edit();
    // The second round changes a plain string field, T0 to T0b, instead of the memo.
    writer.FieldByName("Title").SetAsString("T0b");
    writer.Post();
    writer.Close();
    EXPECT_TRUE(IsRecordChanged(notes_));
    notes_.Refresh();
    EXPECT_FALSE(IsRecordChanged(notes_));
}

TEST(SqlConstants, BaseSqlAndTableFileNames) {
    EXPECT_STREQ(BaseSQL[0], "SELECT * FROM Article");
    const QString batch = BaseSQL[1];
    // One SELECT line, 13 columns, FROM and three joins make 18 lines, so 17 separators and none
    // at the end.
    EXPECT_EQ(batch.count('\r'), 17);
    EXPECT_TRUE(batch.startsWith("SELECT\rArticle.ArticleID,\r"));
    EXPECT_TRUE(batch.contains("\rUser.Name as \"UserID\"\rFROM Article\r"));
    EXPECT_TRUE(batch.endsWith("LEFT JOIN Priority on Article.PriorityID=Priority.PriorityID"));
    EXPECT_EQ(TableFileNames.size(), 20u);
    EXPECT_STREQ(TableFileNames.front(), "article.BLB");
    // Checks an entry in the middle, so the order is pinned and not just the two ends.
    EXPECT_STREQ(TableFileNames[14], "user.DAT");
    EXPECT_STREQ(TableFileNames.back(), "priority.IDX");
}

}  // namespace
}  // namespace noteweald
