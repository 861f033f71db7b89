// The document list's road end to end: a generated Article table with its full-text index,
// read live through the statement by category conditions, and edited through the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_query.h"
#include "engine_error.h"
#include "field_types.h"
#include "little_endian.h"
#include "query_statement.h"
#include "sql_services_testing.h"
#include "sql_test_support.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using testkit::IndexOver;
using testkit::NumberedField;
using testkit::TFakeStatement;
using testkit::VaultRequest;

using sqltest::Bytes;
using sqltest::FirstColumn;
using sqltest::IntOf;
using sqltest::PutInt;
using sqltest::TextBytes;

// Runs live queries against generated tables and compares them with answers worked out in plain
// C++. The fixture fills Article with a fixed pseudo-random set of category lists and remembers
// lists and ids in insertion order, which serves as the expected physical order. The tests then
// check the rows and the optimiser's level, edits that move records in and out of a result, blobs
// read and rewritten through a result, and the password hook at Prepare. As the data is the same
// on each run, a failure can be repeated.
constexpr int kArticles = 400;
// Generated categories run from 1 to 60, so 61 is certain to belong to no article at the start.
constexpr int kCategories = 60;

// The separators and word characters of the knowledge base's full-text index, as far as
// the category lists need them: the backslash separates, digits and letters make words.
void SetTextRules(TCreateTableRequest& r) {
    for (int c = 1; c <= 0x20; ++c) r.SpaceChars.Include(uint8_t(c));
    r.SpaceChars.Include('\\');
    for (int c = '0'; c <= '9'; ++c) r.IncludeChars.Include(uint8_t(c));
    for (int c = 'A'; c <= 'Z'; ++c) r.IncludeChars.Include(uint8_t(c));
    for (int c = 'a'; c <= 'z'; ++c) r.IncludeChars.Include(uint8_t(c));
}

// The article table's leading fields with its primary index and the full-text index over
// Title and CategoriesID.
TCreateTableRequest ArticleRequest() {
    TCreateTableRequest r;
    r.Fields = {NumberedField(1, "ArticleID", ftInteger),
                NumberedField(2, "CategoriesID", ftString, 250),
                NumberedField(3, "Title", ftString, 250)};
    r.Indexes[0] = IndexOver("", {1}, true);
    // The text index covers two fields, Title first and CategoriesID second; the category
    // conditions concern only the second.
    r.Indexes[kTextIndexSlot] = IndexOver("", {3, 2});
    SetTextRules(r);
    return r;
}

// "attachment": ID, ArticleID with its index, Description and the Binary BLOB.
TCreateTableRequest AttachmentRequest() {
    TCreateTableRequest r;
    r.Fields = {NumberedField(1, "ID", ftInteger), NumberedField(2, "ArticleID", ftInteger),
                NumberedField(3, "Description", ftString, 60), NumberedField(4, "Binary", ftBlob)};
    r.Indexes[0] = IndexOver("", {1}, true);
    r.Indexes[1] = IndexOver("ArticleID", {2});
    r.SecondaryCount = 1;
    return r;
}

// Writes two backslashes before each number, doubled again in the source by C++ escaping: 7 and 12
// give \\7\\12, and no ids give an empty string.
std::string CategoryList(const std::vector<int>& ids) {
    std::string s;
    for (int id : ids) s.append("\\\\").append(std::to_string(id));
    return s;
}

// The reference answer, found by plain string search. An entry counts only if the list ends after
// it or a backslash follows, so 7 is not found in \\70; the search then goes on from the next
// character, since a true match may come later.
bool InCategory(const std::string& list, int id) {
    const std::string entry = "\\\\" + std::to_string(id);
    for (size_t at = list.find(entry); at != std::string::npos; at = list.find(entry, at + 1)) {
        const size_t end = at + entry.size();
        if (end == list.size() || list[end] == '\\') return true;
    }
    return false;
}

// Fixture whose lists_ and ids_ run parallel: entry i describes the i-th record appended. Both
// keep the original data and do not follow edits made by a test.
class DocumentList : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        CreateLocally("Article", ArticleRequest());
        auto writer = OpenLocalCursor("Article");
        // The fixed seed makes mt19937 deliver the same lists on each run.
        std::mt19937 random(36);
        for (int i = 0; i < kArticles; ++i) {
            std::vector<int> ids;
            // An article gets 0 to 3 categories. The same one may be drawn twice, which does no
            // harm, as membership is all that is asked.
            const int n = int(random() % 4);
            for (int k = 0; k < n; ++k) ids.push_back(1 + int(random() % kCategories));
            // Not in key order, so that physical order shows.
            const int32_t id = (i * 37) % kArticles + 1;
            // As 37 and 400 have no common factor, the ids are 1 to 400 without repeats, but out
            // of order: 1, 38, 75 and so on, with i = 11 giving 8.
            lists_.push_back(CategoryList(ids));
            ids_.push_back(id);
            Bytes r(writer->GetRecordSize(), 0);
            PutInt(*writer, r, 1, id);
            // An article without categories leaves the field as it is in the zeroed record, so no
            // value is written for it.
            if (!lists_.back().empty())
                writer->PutFieldValue(2, r, false, false, TextBytes(lists_.back()));
            writer->PutFieldValue(3, r, false, false, TextBytes("Article " + std::to_string(id)));
            writer->AppendRecord(r, false);
        }
    }
    // What record-by-record evaluation accepts, in physical order.
    std::vector<int32_t> Expected(const std::set<int>& categories) const {
        std::vector<int32_t> out;
        for (size_t i = 0; i < ids_.size(); ++i)
            for (int c : categories)
                if (InCategory(lists_[i], c)) {
                    out.push_back(ids_[i]);
                    // An article is listed once however many of the categories it belongs to, as
                    // an OR condition would return it.
                    break;
                }
        return out;
    }
    // Joins one TEXTSEARCH for each category with "or". The set is sorted, so the text is the same
    // each time; an empty set would give an empty condition.
    static std::string Condition(const std::set<int>& categories) {
        std::string where;
        for (int c : categories) {
            if (!where.empty()) where += " or ";
            where += "TEXTSEARCH(\"" + std::to_string(c) + "\" IN CategoriesID)";
        }
        return where;
    }

    std::vector<std::string> lists_;
    std::vector<int32_t> ids_;
};

TEST_F(DocumentList, CategoryConditionsAreAnsweredLiveThroughTheTextIndex) {
    std::set<int> fifty;
    for (int c = 1; c <= 50; ++c) fifty.insert(c);
    // One category tries the single condition, fifty a long chain of ORs over many overlapping
    // lists.
    for (const std::set<int>& categories : {std::set<int>{7}, fifty}) {
        SCOPED_TRACE(categories.size());
        TQueryStatement s(db);
        s.RequestLive = true;
        s.Prepare("SELECT * FROM Article WHERE " + Condition(categories));
        TDataCursor* result = s.Execute();
        TDataQuery& q = *s.MainQuery();
        // A live result is the source table's own cursor and not a copy, so the pointers must be
        // equal.
        ASSERT_EQ(result, q.FirstSourceTable()->Cursor.get());
        EXPECT_TRUE(q.LiveResult && q.ResultOwnedBySource);
        const std::vector<int32_t> expected = Expected(categories);
        // Without this check, two empty lists would compare equal and prove nothing.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(FirstColumn(*result), expected);
        EXPECT_EQ(s.RowsAffected, int32_t(expected.size()));
        // The optimiser answered the whole condition from "Sys Text".
        ASSERT_NE(q.WhereFilter, nullptr);
        EXPECT_EQ(q.WhereFilter->Expression()->OptimizeLevel, 2);
    }
}

TEST_F(DocumentList, EditsThroughTheResultMoveRecordsInAndOutOfTheVisibleSet) {
    TQueryStatement s(db);
    s.RequestLive = true;
    s.Prepare("SELECT * FROM Article WHERE TEXTSEARCH(\"7\" IN CategoriesID)");
    TDataCursor& result = *s.Execute();
    const std::vector<int32_t> before = FirstColumn(result);
    ASSERT_FALSE(before.empty());
    Bytes r(result.GetRecordSize(), 0);
    // Out: the first visible document leaves category 7.
    result.First();
    ASSERT_EQ(result.GetNextRecord(r), 0);
    ASSERT_EQ(result.GetCurrentRecord(r, true), 0);
    // Category 61 lies outside the generated range, so the record no longer matches the condition
    // and must vanish from the result.
    result.PutFieldValue(2, r, false, false, TextBytes(CategoryList({61})));
    result.ModifyRecord(r, true, false);
    std::vector<int32_t> now = FirstColumn(result);
    // Only the first row may have gone; the others must keep their order.
    EXPECT_EQ(now, std::vector<int32_t>(before.begin() + 1, before.end()));
    // In: a document of no category joins it, through a second statement's result.
    size_t outside = 0;
    while (InCategory(lists_[outside], 7) || outside == 0) ++outside;
    // outside is now the first index after 0 whose original list lacks category 7. The document
    // edited above still has 7 in lists_, so it cannot be picked by mistake. A second statement on
    // the same table finds this one by its key.
    TQueryStatement other(db);
    other.RequestLive = true;
    other.Prepare("SELECT * FROM Article WHERE ArticleID = " + std::to_string(ids_[outside]));
    TDataCursor& single = *other.Execute();
    ASSERT_EQ(other.RowsAffected, 1);
    single.First();
    ASSERT_EQ(single.GetNextRecord(r), 0);
    ASSERT_EQ(single.GetCurrentRecord(r, true), 0);
    single.PutFieldValue(2, r, false, false, TextBytes(CategoryList({7})));
    single.ModifyRecord(r, true, false);
    // The edit went through another statement's cursor, so this result is refreshed before it is
    // read again.
    result.Refresh();
    now = FirstColumn(result);
    EXPECT_NE(std::find(now.begin(), now.end(), ids_[outside]), now.end());
    // One document left and one came in, so the number of rows is back where it began.
    EXPECT_EQ(now.size(), before.size());
}

TEST_F(DocumentList, AttachmentBlobsAreReadableAndWritableThroughTheResult) {
    CreateLocally("attachment", AttachmentRequest());
    {
        auto writer = OpenLocalCursor("attachment");
        for (int32_t id = 1; id <= 3; ++id) {
            Bytes r(writer->GetRecordSize(), 0);
            PutInt(*writer, r, 1, id);
            // Attachments 1 and 2 belong to article 5 and the third to article 9, so the query
            // below must find two rows.
            PutInt(*writer, r, 2, id == 3 ? 9 : 5);
            int32_t size = 0;
            // The blob is opened and filled against the record buffer before the record is
            // appended, and the blobs are released after it. The enclosing block ends the writer's
            // life before the query starts.
            ASSERT_EQ(writer->OpenBlob(4, r, TBlobOpenMode::Write, false, false, size), 0);
            const std::string bytes = "blob" + std::to_string(id);
            ASSERT_EQ(writer->PutBlob(4, r, 0, TextBytes(bytes), int32_t(bytes.size())), 0);
            writer->AppendRecord(r, false);
            writer->FreeAllBlobs(true);
        }
    }
    TQueryStatement s(db);
    s.RequestLive = true;
    s.Prepare("select * from attachment where ArticleID=5");
    TDataCursor& result = *s.Execute();
    EXPECT_EQ(s.RowsAffected, 2);
    Bytes r(result.GetRecordSize(), 0);
    result.First();
    ASSERT_EQ(result.GetNextRecord(r), 0);
    ASSERT_EQ(result.GetCurrentRecord(r, true), 0);
    int32_t size = 0;
    // One opening for writing serves both the read and the rewrite. It also reports the present
    // length, 5 for "blob1", which sizes the read buffer.
    ASSERT_EQ(result.OpenBlob(4, r, TBlobOpenMode::Write, false, false, size), 0);
    Bytes read(size_t(size), 0);
    int32_t got = 0;
    ASSERT_EQ(result.GetBlob(4, r, 0, read, size, got), 0);
    EXPECT_EQ(std::string(read.begin(), read.end()), "blob1");
    // Nine bytes in place of five, so the blob has to grow and a changed length can be told from
    // the old one.
    const std::string longer = "rewritten";
    ASSERT_EQ(result.PutBlob(4, r, 0, TextBytes(longer), int32_t(longer.size())), 0);
    result.ModifyRecord(r, true, false);
    result.FreeAllBlobs(true);

    // A separate cursor reads the first record again, which shows that the new length reached the
    // table and not just the result's buffers.
    auto check = OpenLocalCursor("attachment");
    Bytes c(check->GetRecordSize(), 0);
    check->First();
    ASSERT_EQ(check->GetNextRecord(c), 0);
    ASSERT_EQ(check->OpenBlob(4, c, TBlobOpenMode::Read, false, false, size), 0);
    EXPECT_EQ(size, int32_t(longer.size()));
    check->FreeAllBlobs(true);
}

// Three cases cover the paths: the hook declines, and Prepare fails after one question; the hook
// adds the password, and the retry succeeds without a second question; the session knows it
// already, and the hook is not asked at all.
TEST_F(DocumentList, ThePasswordHookIsAskedOnceAndTheOpenRetriedOnlyWhenItAddedOne) {
    CreateLocally("Vault", VaultRequest("pw"));
    struct Case {
        bool Known;      // the session holds the password already
        uint8_t Answer;  // the hook's answer: 1 when it added the password
        int Asked;
        uint16_t Error;
    };
    const Case cases[] = {{false, 0, 1, 10498}, {false, 1, 1, 0}, {true, 0, 0, 0}};
    for (const Case& c : cases) {
        // Marks the cases 0, 1 and 2 in a failure message, in the order of the table.
        SCOPED_TRACE(int(c.Answer) + 2 * c.Known);
        // Clears what an earlier case left in the session, or the second case's password would
        // open the table for the next one.
        RemoveAllPasswords();
        if (c.Known) AddPassword("pw");
        TFakeStatement component({c.Answer});
        // The password is added only when the answer says so, which keeps the hook's answer and
        // the session's state in agreement.
        component.OnAsk = [&](TDataCursor*) {
            if (c.Answer) session.AddPassword("pw");
        };
        TQueryStatement s(db);
        s.PasswordHook = component.Hook();
        s.RequestLive = true;
        EXPECT_EQ(testkit::ErrorCodeOf([&] { s.Prepare("SELECT * FROM Vault"); }), c.Error);
        EXPECT_EQ(int(component.AskedBy().size()), c.Asked);
    }
}

}  // namespace
}  // namespace ostrim
