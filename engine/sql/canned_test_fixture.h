// The documents, users and attachments the canned-result and join tests run over, and
// how they read a canned result.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_query.h"
#include "field_types.h"
#include "query_statement.h"
#include "sql_test_support.h"

namespace ostrim::sqltest {

using testkit::CursorTest;
using testkit::IndexOver;
using testkit::NumberedField;

using RowList = std::vector<std::string>;

// Doc(DocID, Title, UserID, Body memo), Usr(UserID, Name), Att(AttID auto-increment,
// DocID, Name, Data BLOB), with indexes on every key.
class CannedTest : public CursorTest {
  protected:
    // Creates the tables before any row, since each Add method opens its table by name. Docs 1 and
    // 3 share user 1, and doc 1 has two attachments, so a join can repeat a row from either side.
    // Doc 2 and the last attachment have empty blobs.
    void SetUp() override {
        CursorTest::SetUp();
        TCreateTableRequest doc;
        doc.Fields = {NumberedField(1, "DocID", ftInteger), NumberedField(2, "Title", ftString, 30),
                      NumberedField(3, "UserID", ftInteger),
                      NumberedField(4, "Body", ftBlob, 0, fstMemo)};
        doc.Indexes[0] = IndexOver("", {1}, true);
        doc.Indexes[1] = IndexOver("ByUser", {3});
        // SecondaryCount has to match the slots filled after slot 0, which holds the primary
        // index. Usr fills only slot 0 and leaves the count alone.
        doc.SecondaryCount = 1;
        CreateLocally("Doc", doc);
        TCreateTableRequest usr;
        usr.Fields = {NumberedField(1, "UserID", ftInteger),
                      NumberedField(2, "Name", ftString, 20)};
        usr.Indexes[0] = IndexOver("", {1}, true);
        CreateLocally("Usr", usr);
        TCreateTableRequest att;
        att.Fields = {NumberedField(1, "AttID", ftInteger, 0, fstAutoInc),
                      NumberedField(2, "DocID", ftInteger), NumberedField(3, "Name", ftString, 20),
                      NumberedField(4, "Data", ftBlob)};
        att.Indexes[0] = IndexOver("", {1}, true);
        att.Indexes[1] = IndexOver("ByDoc", {2});
        att.SecondaryCount = 1;
        CreateLocally("Att", att);

        // Doc 4's user does not exist; doc 3 has no attachment.
        AddDoc(1, "alpha", 1, "body one");
        AddDoc(2, "beta", 2, "");
        AddDoc(3, "gamma", 1, "body three");
        AddDoc(4, "delta", 9, "body four");
        AddUser(1, "ann");
        AddUser(2, "bob");
        AddAtt(1, "a1", "bytes-1a");
        AddAtt(1, "b1", "bytes-1b");
        AddAtt(2, "a2", "bytes-2");
        AddAtt(4, "a4", "");
    }
    // Fills a zeroed record by field number. The body is written before the append because
    // WriteBlob works on the same record buffer, so whatever it sets there is part of the appended
    // row.
    void AddDoc(int32_t id, const char* title, int32_t user, const std::string& body) {
        auto w = OpenLocalCursor("Doc");
        Bytes r(w->GetRecordSize(), 0);
        PutInt(*w, r, 1, id);
        w->PutFieldValue(2, r, false, false, TextBytes(title));
        PutInt(*w, r, 3, user);
        WriteBlob(*w, r, 4, body);
        w->AppendRecord(r, false);
        w->FreeAllBlobs(true);
    }
    void AddUser(int32_t id, const char* name) {
        auto w = OpenLocalCursor("Usr");
        Bytes r(w->GetRecordSize(), 0);
        PutInt(*w, r, 1, id);
        w->PutFieldValue(2, r, false, false, TextBytes(name));
        w->AppendRecord(r, false);
    }
    // Field 1 is skipped: AttID is the auto-increment field, and its value is left to the engine.
    void AddAtt(int32_t doc, const char* name, const std::string& data) {
        auto w = OpenLocalCursor("Att");
        Bytes r(w->GetRecordSize(), 0);
        PutInt(*w, r, 2, doc);
        w->PutFieldValue(3, r, false, false, TextBytes(name));
        WriteBlob(*w, r, 4, data);
        w->AppendRecord(r, false);
        w->FreeAllBlobs(true);
    }
    // Empty bytes return before any blob is opened, so the field stays as the zeroed record has
    // it. A failing ASSERT leaves only this helper: the caller still appends its record, with the
    // test already marked as failed.
    static void WriteBlob(TDataCursor& w, Bytes& r, int field, const std::string& bytes) {
        if (bytes.empty()) return;
        int32_t size = 0;
        ASSERT_EQ(w.OpenBlob(field, r, TBlobOpenMode::Write, false, false, size), 0);
        ASSERT_EQ(w.PutBlob(field, r, 0, TextBytes(bytes), int32_t(bytes.size())), 0);
    }
    // The rows of a canned run, sorted when the order is not the point.
    RowList Select(TQueryStatement& s, std::string_view sql, bool sorted = false) {
        s.Prepare(sql);
        TDataCursor* result = s.Execute();
        EXPECT_NE(result, nullptr);
        // ASSERT cannot be used in a function that returns a value, so the null case is reported
        // by EXPECT and needs its own return before the cursor is read.
        if (!result) return {};
        // A result that is not live must be a cursor apart from the first source table's own. A
        // live one is exempt from the check.
        if (!s.MainQuery()->LiveResult) {
            EXPECT_NE(result, s.MainQuery()->FirstSourceTable()->Cursor.get());
        }
        RowList rows = Rows(*result);
        // A SELECT is expected to report the number of its rows in RowsAffected too.
        EXPECT_EQ(s.RowsAffected, int32_t(rows.size()));
        if (sorted) std::sort(rows.begin(), rows.end());
        return rows;
    }
    // Runs the query through a statement of its own. The rows are returned as strings, so they
    // stay valid after that statement is gone.
    RowList Select(std::string_view sql, bool sorted = false) {
        TQueryStatement s(db);
        return Select(s, sql, sorted);
    }
};

}  // namespace ostrim::sqltest
