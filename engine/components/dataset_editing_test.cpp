// Editing through the cursor dataset: the write steps over real tables, record locks and
// change detection between two sessions on one folder, the field write rules, required
// fields, new records, old values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component_fixtures.h"
#include "data_source.h"
#include "db_messages.h"
#include "notes_dataset.h"

namespace ostrim {
namespace {

using testkit::TNotesDataSet;

using testkit::ErrorText;

// Runs each editing test against real tables in one data folder and reads the result back from the
// table. Tests make tables through Table(), open datasets on them, and where a conflict is wanted
// bring in a second session from OtherDb(), which has its own private folder but the same data
// directory. Both sessions use a lock retry count of zero, so a refused lock surfaces at once.
// Titles() looks at the stored rows through a separate cursor, which keeps a dataset's own buffers
// from vouching for a write.
class EditingTest : public testkit::TComponentTest {
  protected:
    void SetUp() override {
        TComponentTest::SetUp();
        session_->SetLockRetryCount(0);
        db_ = &Database();
        db_->Open();
    }
    TDataDirectory* Db() { return db_->Handle(); }
    // Row i is titled "T" plus i and has Count i * 10, so three rows hold 0, 10 and 20. The
    // expected titles and counts in the tests rest on this.
    void Table(const std::string& name, int rows, bool withBlob = false) {
        testkit::MakeNotesTable(*Db(), name, rows, false,
                                testkit::IndexedNotesRequest(false, true, withBlob));
    }
    // A second session on the same folder, as another user would have it.
    TDataDirectory* OtherDb(TLockProtocol protocol = lpPessimistic) {
        // Assigning other_ destroys the session of an earlier call, so a test can have just one
        // second session at a time.
        other_ = std::make_unique<TOSTRIMSession>(nullptr);
        other_->SetSessionName(SessionName() + "_B");
        other_->SetPrivateDir(otherPrivate_.Path());
        other_->SetLockRetryCount(0);
        other_->SetLockProtocol(protocol);
        auto& db = TComponent::Make<TOSTRIMDatabase>(*other_);
        db.SetDatabaseName("Data");
        db.SetDirectory(data_.Path());
        db.Open();
        return db.Handle();
    }
    // Two users of one table, the first editing (so holding the lock on) its first record.
    std::pair<std::unique_ptr<TNotesDataSet>, std::unique_ptr<TNotesDataSet>> LockedByMine() {
        // Both datasets open before the edit starts, so theirs already holds the first record as
        // it was before mine changes it. Tests rely on that stale copy once the lock is released.
        Table("Notes", 2);
        auto mine = std::make_unique<TNotesDataSet>(Db(), "Notes", "ByCount");
        auto theirs = std::make_unique<TNotesDataSet>(OtherDb(), "Notes", "ByCount");
        mine->Open();
        theirs->Open();
        mine->Edit();
        // The datasets live on the heap, so each keeps its address when the pair is moved out to
        // the test.
        return {std::move(mine), std::move(theirs)};
    }
    void TearDown() override {
        // The test body's datasets are gone by now, so nothing still uses the second session's
        // handle. It has to go before the base fixture takes down what the two share.
        other_.reset();
        TComponentTest::TearDown();
    }
    std::vector<std::string> Titles(const std::string& table) {
        TDataCursor c(*Db());
        c.SetTableName(table);
        c.Open();
        // The rows come back in Count order, not in the order they were added, so a new row with
        // Count 5 is listed between 0 and 10.
        c.SetIndexName("ByCount");
        std::vector<std::string> out;
        std::vector<uint8_t> r(c.GetRecordSize());
        uint16_t code;
        while ((code = c.GetNextRecord(r)) == 0) {
            // Ten characters of title and a terminating zero.
            char t[11] = {};
            c.GetFieldValue(1, r, std::span(reinterpret_cast<uint8_t*>(t), 11));
            out.emplace_back(t);
        }
        // The loop stops at any nonzero code. Without this check a read error would look like a
        // shorter table.
        EXPECT_EQ(code, OSTRIM_EOF);
        return out;
    }

    TOSTRIMDatabase* db_ = nullptr;
    // Declared before other_, so the folder outlives the session that uses it.
    testkit::TTestFolder otherPrivate_;
    std::unique_ptr<TOSTRIMSession> other_;
};

TEST_F(EditingTest, EditInsertAppendDeleteAndCancelReachTheTable) {
    Table("Notes", 3);
    TNotesDataSet ds(Db(), "Notes", "ByCount");
    ds.Open();
    ds.Next();
    ds.Edit();
    EXPECT_EQ(ds.State(), dsEdit);
    ds.FieldByName("Title").SetAsString("Changed");
    // The old value comes from the record as it was before the edit, while NewValue and the field
    // itself already show the pending one.
    EXPECT_EQ(ds.FieldByName("Title").OldValue(), TVariant::String("T1"));
    EXPECT_EQ(ds.FieldByName("Title").NewValue(), TVariant::String("Changed"));
    ds.Post();
    EXPECT_EQ(ds.State(), dsBrowse);
    EXPECT_EQ(ds.FieldByName("Title").AsString(), "Changed");
    EXPECT_EQ(Titles("Notes"), (std::vector<std::string>{"T0", "Changed", "T2"}));

    ds.Edit();
    ds.FieldByName("Title").SetAsString("Dropped");
    ds.Cancel();
    EXPECT_EQ(ds.FieldByName("Title").AsString(), "Changed");

    ds.Append();
    ds.FieldByName("Title").SetAsString("New");
    ds.FieldByName("Count").SetAsInteger(5);
    ds.Post();
    // The dataset follows the posted row to its place in the index: appended at the end, it now
    // sits second, between Counts 0 and 10.
    EXPECT_EQ(ds.Count(), 5);
    ds.Insert();
    ds.FieldByName("Count").SetAsInteger(99);
    ds.Cancel();
    // Three original rows and the one posted; the cancelled insert adds none.
    EXPECT_EQ(ds.RecordCount(), 4);
    EXPECT_EQ(Titles("Notes"), (std::vector<std::string>{"T0", "New", "Changed", "T2"}));

    // Deleting on a table of its own (the engine's index after a delete and an append in
    // one table is the cursor layer's to settle).
    Table("Del", 3);
    TNotesDataSet del(Db(), "Del", "ByCount");
    del.Open();
    del.Next();
    del.Delete();
    // After the row with Count 10 is deleted, the row that followed it becomes current.
    EXPECT_EQ(del.Count(), 20);
    EXPECT_EQ(del.RecordCount(), 2);
    EXPECT_EQ(Titles("Del"), (std::vector<std::string>{"T0", "T2"}));
}

TEST_F(EditingTest, ALockedRecordReachesOnEditErrorAndAbortsSilently) {
    auto [minePtr, theirsPtr] = LockedByMine();
    TNotesDataSet& mine = *minePtr;
    TNotesDataSet& theirs = *theirsPtr;
    uint16_t seen = 0;
    theirs.OnEditError = [&](TDataSet&, const EDatabaseError& e, TDataAction& action) {
        seen = GetEngineErrorCode(e);
        EXPECT_NE(dynamic_cast<const EOSTRIMEngineError*>(&e), nullptr);
        // daAbort replaces the engine error with the silent EAbort, which is why the code has to
        // be captured here in the handler.
        action = daAbort;
    };
    EXPECT_THROW(theirs.Edit(), EAbort);
    EXPECT_EQ(seen, OSTRIM_RECLOCKFAILED);
    EXPECT_EQ(theirs.State(), dsBrowse);

    // Once the lock is gone the changed record is 8708 for the stale reader; a handler that
    // refreshes inside the event leaves a dataset that edits.
    mine.FieldByName("Title").SetAsString("Mine");
    // Posting both changes the record and gives up the lock, so the next failure in theirs comes
    // from its stale copy and no longer from the lock.
    mine.Post();
    theirs.OnEditError = [&](TDataSet& ds, const EDatabaseError& e, TDataAction& action) {
        seen = GetEngineErrorCode(e);
        // The refresh loads the changed row into the buffers. The Edit that raised this error is
        // still aborted, but the next one starts from the current version.
        ds.Refresh();
        action = daAbort;
    };
    EXPECT_THROW(theirs.Edit(), EAbort);
    EXPECT_EQ(seen, OSTRIM_KEYORRECDELETED);
    EXPECT_EQ(theirs.State(), dsBrowse);
    EXPECT_EQ(theirs.FieldByName("Title").AsString(), "Mine");
    // The aborting handler is still assigned, so any failure here would throw EAbort and fail the
    // test.
    theirs.Edit();
    theirs.FieldByName("Title").SetAsString("Theirs");
    theirs.Post();
    EXPECT_EQ(Titles("Notes")[0], "Theirs");
}

TEST_F(EditingTest, AHandlerThatReopensTheDataSetLeavesItUsable) {
    auto [minePtr, theirsPtr] = LockedByMine();
    TNotesDataSet& mine = *minePtr;
    TNotesDataSet& theirs = *theirsPtr;
    theirs.OnDeleteError = [&](TDataSet& ds, const EDatabaseError&, TDataAction& action) {
        // This runs while Delete is still on the call stack, so the buffers and cursor are
        // replaced beneath it. Delete must then unwind without putting back anything from before
        // the close.
        ds.Close();
        ds.Open();
        action = daAbort;
    };
    EXPECT_THROW(theirs.Delete(), EAbort);
    EXPECT_TRUE(theirs.Active());
    EXPECT_EQ(theirs.State(), dsBrowse);
    // Ends mine's edit and with it the lock that blocked the delete.
    mine.Cancel();
    theirs.OnDeleteError = nullptr;
    theirs.Delete();
    EXPECT_EQ(theirs.RecordCount(), 1);
}

TEST_F(EditingTest, OptimisticLockingReportsTheChangeAtPost) {
    // Both sessions need the optimistic protocol. With it, Edit takes no lock that shuts out the
    // other user, so the two edits below can overlap.
    session_->SetLockProtocol(lpOptimistic);
    Table("Notes", 1);
    TNotesDataSet mine(Db(), "Notes");
    TNotesDataSet theirs(OtherDb(lpOptimistic), "Notes");
    mine.Open();
    theirs.Open();
    theirs.Edit();
    mine.Edit();
    mine.FieldByName("Title").SetAsString("First");
    mine.Post();
    theirs.FieldByName("Title").SetAsString("Second");
    try {
        theirs.Post();
        // Reached only if the second post wrongly succeeds and overwrites the first user's change.
        FAIL();
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_KEYORRECDELETED);
    }
    // A failed post keeps the dataset in edit with its pending values; it is the caller who
    // cancels or tries again.
    EXPECT_EQ(theirs.State(), dsEdit);
    theirs.Cancel();
    EXPECT_EQ(Titles("Notes")[0], "First");
}

// One field of each kind on the notes table, and the answer of a write in each state.
TEST_F(EditingTest, FieldWriteRulesByStateKindAndReadOnly) {
    Table("Notes", 2);
    TNotesDataSet ds(Db(), "Notes");
    // The three fields belong to the test, not to the dataset, and are destroyed before it, since
    // ds is declared first. They are therefore detached at the end, after the close.
    TStringField title(nullptr, 10);
    title.SetFieldName("Title");
    TIntegerField count(nullptr);
    count.SetFieldName("Count");
    count.ReadOnly = true;
    TIntegerField twice(nullptr);
    twice.SetFieldName("Twice");
    twice.FieldKind = TFieldKind::fkCalculated;
    for (TField* f :
         {static_cast<TField*>(&title), static_cast<TField*>(&count), static_cast<TField*>(&twice)})
        f->SetDataSet(&ds);
    std::string inCalc;
    ds.OnCalcFields = [&](TDataSet&) {
        twice.SetAsInteger(count.AsInteger() * 2);
        // ErrorText gives the message of the error raised, or an empty text when there is none.
        // Here it shows that a data field refuses writes while calculated fields are being worked
        // out.
        inCalc = ErrorText([&] { title.SetAsString("x"); });
    };
    ds.Open();
    // Twice is Count * 2: 0 for the first record, and 20 for the second, whose Count is 10.
    EXPECT_EQ(twice.AsInteger(), 0);
    EXPECT_EQ(inCalc, "Table is not in edit or insert mode.");
    ds.Next();
    EXPECT_EQ(twice.AsInteger(), 20);

    struct Case {
        const char* state;
        TField* field;
        const char* error;
    };
    const Case cases[] = {
        {"browse", &title, "Table is not in edit or insert mode."},
        {"browse", &twice, "Table is not in edit or insert mode."},
        {"edit", &title, ""},
        {"edit", &count, "Field Count cannot be modified."},
        {"edit", &twice, ""},
        {"insert", &title, ""},
        {"insert", &count, "Field Count cannot be modified."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + c.field->FieldName());
        if (std::string(c.state) == "edit") ds.Edit();
        if (std::string(c.state) == "insert") ds.Insert();
        // The same integer is written to every field, the string one included, so only the state
        // and field rules decide the outcome.
        EXPECT_EQ(ErrorText([&] { c.field->SetAsInteger(7); }), c.error);
        // Returns to browse, so that each case starts from the same state.
        ds.Cancel();
    }
    // Buffers without a calculated part: a key buffer reads no calculated value, a filter's
    // record takes none, and old values take no writes.
    ds.OnFilterRecord = [&](TDataSet&, bool&) {
        EXPECT_TRUE(twice.IsNull());
        EXPECT_EQ(ErrorText([&] { twice.SetAsInteger(1); }),
                  "Table is not in edit or insert mode.");
    };
    ds.SetFilter("");
    ds.SetOnFilterRecord(ds.OnFilterRecord.Event());
    // Turning the filter on makes the engine call the handler for the records it reads, and that
    // is when the expectations inside it run.
    ds.SetFiltered(true);
    ds.SetFiltered(false);
    ds.SetOnFilterRecord(nullptr);
    ds.SetKey();
    EXPECT_TRUE(twice.IsNull());
    ds.Cancel();
    // A data field written in edit recomputes the calculated ones.
    ds.Edit();
    title.SetAsString("Y");
    EXPECT_TRUE(ds.Modified());
    ds.Cancel();
    ds.Close();
    for (TField* f :
         {static_cast<TField*>(&title), static_cast<TField*>(&count), static_cast<TField*>(&twice)})
        f->SetDataSet(nullptr);
}

// Remembers the field the dataset asks its controls to focus. The request reaches it through the
// data source it is attached to.
class TFocusLink : public TDataLink {
  public:
    TField* focused = nullptr;

  protected:
    void FocusControl(TField* field) override { focused = field; }
};

TEST_F(EditingTest, RequiredFieldsAreCheckedAfterBeforePost) {
    Table("Notes", 0);
    TNotesDataSet ds(Db(), "Notes");
    TDataSource source(nullptr);
    source.SetDataSet(&ds);
    TFocusLink link;
    link.SetDataSource(&source);
    ds.Open();
    TField& title = ds.FieldByName("Title");
    title.SetDisplayLabel("Name");
    title.Required = true;
    std::vector<std::string> log;
    ds.BeforePost = [&](TDataSet&) { log.push_back("BeforePost"); };
    ds.Append();
    ds.FieldByName("Count").SetAsInteger(1);
    // The message uses the display label "Name", not the field name "Title".
    EXPECT_EQ(ErrorText([&] { ds.Post(); }), "Field 'Name' must have a value");
    // The event is logged although the post failed, so a BeforePost handler still has the chance
    // to fill in a required field.
    EXPECT_EQ(log, std::vector<std::string>{"BeforePost"});
    EXPECT_EQ(link.focused, &title);
    // The record stays in insert with its Count kept, so supplying the title is enough for the
    // next post.
    EXPECT_EQ(ds.State(), dsInsert);
    title.SetAsString("Given");
    ds.Post();
    EXPECT_EQ(ds.RecordCount(), 1);
    // A read-only required field is the program's to fill: not checked.
    ds.Append();
    title.ReadOnly = true;
    ds.FieldByName("Count").SetAsInteger(2);
    ds.Post();
    EXPECT_EQ(ds.RecordCount(), 2);
}

TEST_F(EditingTest, NewRecordsStartEmptyOrAsACopyWithTheirBlobs) {
    Table("Notes", 0, true);
    TNotesDataSet ds(Db(), "Notes", "ByCount");
    ds.Open();
    ds.Append();
    ds.FieldByName("Title").SetAsString("Source");
    ds.FieldByName("Count").SetAsInteger(1);
    ds.FieldByName("Body").SetAsString("body text");
    ds.Post();
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy);
        ds.CopyOnAppend = copy;
        // Append copies the row that is current when it begins, so each pass first returns to the
        // source row.
        ds.First();
        std::string titleSeen;
        ds.OnNewRecord = [&](TDataSet& d) { titleSeen = d.FieldByName("Title").AsString(); };
        ds.Append();
        // The copy is already in the buffer when OnNewRecord runs, so a handler can see and change
        // the copied values.
        EXPECT_EQ(titleSeen, copy ? "Source" : "");
        EXPECT_EQ(ds.FieldByName("Body").AsString(), copy ? "body text" : "");
        // Counts 2 and 3 sort after the source's 1, which keeps the source the first row in
        // ByCount.
        ds.FieldByName("Count").SetAsInteger(copy ? 3 : 2);
        ds.Post();
        EXPECT_EQ(ds.FieldByName("Body").AsString(), copy ? "body text" : "");
    }
    // The source's value is its own still.
    ds.First();
    EXPECT_EQ(ds.FieldByName("Body").AsString(), "body text");
    // No blob handle may stay open on the cursor, whether from reading the values or from copying
    // them.
    EXPECT_EQ(ds.Cursor()->GetOpenBlobCount(), 0u);
}

TEST_F(EditingTest, PersistentFieldsBindAcrossIntegerKindsOnly) {
    Table("Notes", 1);
    {
        TNotesDataSet ds(Db(), "Notes");
        // A narrower integer field may stand for the table's Integer column, for reading as well
        // as writing.
        TSmallintField count(nullptr);
        count.SetFieldName("Count");
        count.SetDataSet(&ds);
        ds.Open();
        EXPECT_EQ(count.AsInteger(), 0);
        ds.Edit();
        count.SetAsInteger(7);
        ds.Post();
        EXPECT_EQ(count.AsInteger(), 7);
        ds.Close();
        count.SetDataSet(nullptr);
    }
    TNotesDataSet ds(Db(), "Notes");
    TBooleanField count(nullptr);
    count.SetFieldName("Count");
    count.SetDataSet(&ds);
    EXPECT_EQ(ErrorText([&] { ds.Open(); }),
              "Type mismatch for field 'Count', expecting: Boolean actual: Integer");
    // A failed bind undoes the opening, leaving the dataset closed and not half open.
    EXPECT_FALSE(ds.Active());
    count.SetDataSet(nullptr);
}

TEST_F(EditingTest, SuppressAutoIncNeedsAnOpenDataSet) {
    Table("Notes", 0);
    TNotesDataSet ds(Db(), "Notes");
    // While closed the setter throws instead of keeping the value for a later open.
    EXPECT_THROW(ds.SetSuppressAutoInc(true), EDatabaseError);
    ds.Open();
    ds.SetSuppressAutoInc(true);
    ds.SetSuppressAutoInc(false);
}

}  // namespace
}  // namespace ostrim
