// The cursor's filters: the list and its errors, activation, callback filters, counts and
// navigation under filters, and the bitmaps kept current as records change.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "engine_error.h"
#include "expression_folding.h"
#include "file_test_support.h"
#include "little_endian.h"

namespace ostrim {
namespace {

using testkit::AddKeyedRecord;
using testkit::CatchEngineError;
using testkit::CursorTest;
using testkit::DeleteKeyedRecord;
using testkit::ErrorCodeOf;
using testkit::IndexOver;

// The slot in the request's index array that SetUp fills with the index over Qty, and the number
// the tests pass to SelectIndexNumber for index order.
constexpr uint8_t kByCount = 1;

// Two cursors share the table "Notes". The writer adds and deletes records, and the reader holds
// the filters under test. What the writer stores has to be announced to the reader, by Refresh or
// by the recount calls, before the reader's counts are compared.
class Filters : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        TCreateTableRequest r;
        r.Fields = {testkit::NumberedField(1, "Title", ftString, 10),
                    testkit::NumberedField(2, "Qty", ftInteger),
                    testkit::NumberedField(3, "Done", ftBoolean)};
        // Slot 0 of the indexes stays unfilled, so the table has no primary index. Rows need no
        // unique value, and title and count may both be null.
        r.AllowNoPrimary = true;
        r.Indexes[kByCount] = IndexOver("ByCount", {2}, false);
        r.SecondaryCount = 1;
        CreateThroughCursor("Notes", r);
        writer = OpenLocalCursor("Notes");
        reader = OpenCursor("Notes");
    }

    // Builds a record from a zero-filled buffer and puts in just the values given. A column passed
    // as nullopt is skipped and keeps its zero bytes, which read as null. The boolean is written
    // in either case, so Done is false here and not null.
    std::vector<uint8_t> Record(std::optional<std::string> title, std::optional<int32_t> count,
                                bool done = false) {
        std::vector<uint8_t> r(writer->GetRecordSize(), 0);
        if (title)
            writer->PutFieldValue(
                1, r, false, false,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(title->data()),
                                         title->size()));
        if (count) {
            uint8_t v[4];
            StoreLE<int32_t>(v, *count);
            writer->PutFieldValue(2, r, false, false, std::span<const uint8_t>(v, 4));
        }
        // The boolean goes in as two bytes, low byte first: true is {1, 0} and false is {0, 0}.
        const uint8_t b[2] = {uint8_t(done ? 1 : 0), 0};
        writer->PutFieldValue(3, r, false, false, std::span<const uint8_t>(b, 2));
        return r;
    }
    // The result is the new record's number, which the bitmap test uses to look up the record's
    // bit.
    int32_t Add(std::optional<std::string> title, std::optional<int32_t> count, bool done = false) {
        return AddKeyedRecord(*writer, Record(std::move(title), count, done));
    }
    // Counts 1..n, titles "t1".., every third done.
    void AddRows(int n) {
        // On the empty table record i gets count i, so the tests can read counts and record
        // numbers as the same values. With n = 9 the done rows are 3, 6 and 9.
        for (int i = 1; i <= n; ++i) Add("t" + std::to_string(i), i, i % 3 == 0);
        reader->Refresh();
    }
    // The record numbers the cursor visits from First on.
    static std::vector<int32_t> Visit(TDataCursor& c) {
        std::vector<int32_t> seen;
        std::vector<uint8_t> buffer(c.GetRecordSize());
        c.First();
        while (c.GetNextRecord(buffer) == 0) seen.push_back(c.GetCurrentRecordNumber());
        return seen;
    }

    std::unique_ptr<TDataCursor> writer, reader;
};

TEST_F(Filters, TextErrorsCarryTheirContextAndCreateNothing) {
    AddRows(3);
    struct TCase {
        std::optional<std::string> Text;
        std::string Context;
    } cases[] = {
        {"", "filter expression is empty"},
        {"   ", "filter expression is empty"},
        {"Title", "filter expression must be a boolean expression"},
        {"Qty + 1", "filter expression must be a boolean expression"},
        {std::nullopt, "filter expression is invalid"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text.value_or("(none)"));
        // The long form is used because a text of nullopt can be passed through it. With no tree
        // and no callback given either, the last case leaves the filter without any condition.
        const auto e = CatchEngineError(
            [&] { reader->AddFilter(nullptr, c.Text, nullptr, false, nullptr, {}); });
        ASSERT_TRUE(e);
        // The five cases share one code, so the message is what tells an empty text from one that
        // is not boolean.
        EXPECT_EQ(e->ErrorCode(), OSTRIM_INVALIDFILTER);
        EXPECT_EQ(e->ErrorMessage(), c.Context);
        EXPECT_EQ(e->TableName(), "Notes");
    }
    // Tokens after a whole expression, and a parse error, are refused too.
    for (const char* text : {"Qty = 1 Title", "Qty = ", "Nothing = 1"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ErrorCodeOf([&] { reader->AddFilter(text); }), OSTRIM_INVALIDFILTER);
    }
    // Eight adds have failed by now, five with messages and three by code alone, and none may have
    // left an entry in the list.
    EXPECT_EQ(reader->GetFilterCount(), 0u);
}

TEST_F(Filters, ABooleanFieldAloneIsAFilter) {
    AddRows(9);
    TFilter* f = reader->AddFilter("Done");
    // Adding a filter only lists it. Nothing is restricted until it is activated.
    reader->ActivateFilter(f);
    EXPECT_EQ(reader->GetRecordCount(), 3);
}

// Only a compiled query binds the table LASTAUTOINC and IDENT_CURRENT name: in a filter
// they give 0, whatever the named table's last value is and whether it exists.
TEST_F(Filters, LastAutoIncAndIdentCurrentGiveZero) {
    TCreateTableRequest ids;
    ids.Fields = {testkit::NumberedField(1, "Id", ftInteger, 0, fstAutoInc)};
    ids.Indexes[0] = IndexOver("", {1});
    CreateLocally("Ids", ids);
    {
        auto cursor = OpenLocalCursor("Ids");
        std::vector<uint8_t> r(cursor->GetRecordSize());
        for (int i = 0; i < 2; ++i) {
            cursor->InitRecord(r);
            cursor->AppendRecord(r, false);
        }
        // The filters below expect 0, which proves something only if the real last value differs
        // from 0. Two appends bring it to 2.
        ASSERT_EQ(cursor->GetLastAutoIncValue(), 2);
    }
    AddRows(4);
    const struct {
        const char* Text;
        std::vector<int32_t> Records;
    } cases[] = {
        {"LASTAUTOINC('Ids') = 0", {1, 2, 3, 4}},
        {"IDENT_CURRENT('Ids') <> 0", {}},
        {"LASTAUTOINC('Nowhere') = 0 AND Qty > 2", {3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        TFilter* filter = reader->AddFilter(c.Text);
        reader->ActivateFilter(filter);
        // In the third case the function gives 0, so its comparison holds for each row and Qty > 2
        // alone decides, leaving records 3 and 4.
        EXPECT_EQ(Visit(*reader), c.Records);
        // Dropped on each pass, or its condition would still restrict the next case.
        reader->DropFilter(filter);
    }
}

TEST_F(Filters, SixtyFourFiltersThenTooMany) {
    // None of these is activated: the limit counts listed filters, active or not.
    for (size_t i = 0; i < TDataCursor::kMaxFilters; ++i) reader->AddFilter("Qty > 0");
    const auto e = CatchEngineError([&] { reader->AddFilter("Qty > 0"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_INTERNALLIMIT);
    EXPECT_EQ(e->TableName(), "Notes");
    EXPECT_EQ(reader->GetFilterCount(), TDataCursor::kMaxFilters);
    // An owned tree given with the 65th is not leaked (the sanitiser would say so).
    ExpressionTree tree = reader->ParseFilter("Qty > 1");
    EXPECT_EQ(ErrorCodeOf([&] {
                  // Release gives up the tree before the call starts, and the argument true makes
                  // the cursor its owner. The refusal therefore has to free it, as no one else
                  // still holds it.
                  reader->AddFilter(nullptr, std::nullopt, tree.Release(), true, nullptr, {});
              }),
              OSTRIM_INTERNALLIMIT);
}

TEST_F(Filters, ThoseThatBuildOnEarlierOnesComeLast) {
    // The list grows as [a], [b, a], [b, a, c], [b, d, a, c]. A plain filter goes in ahead of the
    // first restricting one, and both groups keep the order in which they were added.
    TFilter* a = reader->AddFilter("Qty > 1", {.RestrictToEarlier = true});
    TFilter* b = reader->AddFilter("Qty > 2");
    TFilter* c = reader->AddFilter("Qty > 3", {.RestrictToEarlier = true});
    TFilter* d = reader->AddFilter("Qty > 4");
    ASSERT_EQ(reader->GetFilterCount(), 4u);
    EXPECT_EQ(reader->GetFilter(0), b);
    EXPECT_EQ(reader->GetFilter(1), d);
    EXPECT_EQ(reader->GetFilter(2), a);
    EXPECT_EQ(reader->GetFilter(3), c);
}

TEST_F(Filters, ComparisonsPutTheColumnLeftAtTheTopOnly) {
    struct TCase {
        const char* Text;
        ExpOperatorCode Code;
        bool ColumnLeft;
    } cases[] = {
        {"5 < Qty", eocGreater, true}, {"5 >= Qty", eocLessOrEqual, true},
        {"5 = Qty", eocEqual, true},   {"5 <> Qty", eocNotEqual, true},
        {"Qty < 5", eocLess, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        ExpressionTree tree = reader->ParseFilter(c.Text);
        reader->CheckFilter(*tree);
        // Swapping the operands mirrors the operator: 5 < Qty becomes Qty > 5, and 5 >= Qty
        // becomes Qty <= 5. Equal and not equal keep their code, and Qty < 5 already has its
        // column on the left.
        TDataCursor::NormalizeFilterComparison(*tree);
        EXPECT_EQ(tree->Code, c.Code);
        EXPECT_EQ(tree->Left->Kind, enkColumn);
    }
    ExpressionTree both = reader->ParseFilter("(5 < Qty) AND (Qty > 1)");
    reader->CheckFilter(*both);
    TDataCursor::NormalizeFilterComparison(*both);
    // The comparison lies below an AND, so it is left as 5 < Qty with the constant on the left.
    EXPECT_EQ(both->Left->Code, eocLess);
    EXPECT_EQ(both->Left->Left->Kind, enkConstant);
    ExpressionTree negated = reader->ParseFilter("NOT (5 < Qty)");
    reader->CheckFilter(*negated);
    TDataCursor::NormalizeFilterComparison(*negated);
    // Under a NOT the comparison is still turned round, to Qty > 5. The NOT itself stays as the
    // parent node and is not folded in, which would have given Qty <= 5.
    EXPECT_EQ(negated->Left->Code, eocGreater);
    EXPECT_EQ(negated->Left->Left->Kind, enkColumn);
}

TEST_F(Filters, UnknownFiltersAreRefused) {
    TFilter* f = reader->AddFilter("Qty > 1");
    reader->DropFilter(f);
    // The three methods take the same argument, so one loop calls them through member pointers. A
    // filter no longer listed must raise an error and not be taken for nullptr, which stands for
    // the whole list.
    for (auto op :
         {&TDataCursor::DropFilter, &TDataCursor::ActivateFilter, &TDataCursor::DeactivateFilter}) {
        const auto e = CatchEngineError([&] { (reader.get()->*op)(f); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ErrorCode(), OSTRIM_NOSUCHFILTER);
    }
    // SetFilterOptimizer wants an active filter of the list.
    TFilter* g = reader->AddFilter("Qty > 1");
    ExpressionTree tree = reader->ParseFilter("Qty > 2");
    reader->CheckFilter(*tree);
    // This filter is listed but was never activated, which is enough for the refusal.
    EXPECT_EQ(ErrorCodeOf([&] { reader->SetFilterOptimizer(tree.Release(), g); }),
              OSTRIM_NOSUCHFILTER);
    // A null tree returns without an error although the filter is still inactive.
    reader->SetFilterOptimizer(nullptr, g);  // nothing
}

TEST_F(Filters, ActivateDeactivateAndDropOneOrAll) {
    AddRows(12);
    TFilter* over4 = reader->AddFilter("Qty > 4");
    // The callback judges by the record number alone, which equals Qty in these rows.
    TFilter* even = reader->AddFilter(nullptr, [](void*, TDataCursor&, const uint8_t*, int32_t n) {
        return uint8_t(n % 2 == 0);
    });
    EXPECT_EQ(reader->GetRecordCount(), 12);  // inactive filters restrict nothing
    reader->ActivateFilter(over4);
    // Of 12 rows, 5 to 12 pass the first filter. Activating with nullptr adds the even filter, and
    // a row must then pass both, leaving 6, 8, 10 and 12.
    EXPECT_EQ(reader->GetRecordCount(), 8);
    reader->ActivateFilter(nullptr);
    EXPECT_EQ(reader->GetRecordCount(), 4);
    EXPECT_EQ(Visit(*reader), (std::vector<int32_t>{6, 8, 10, 12}));
    reader->DeactivateFilter(over4);
    // With just the even filter left active, 2, 4, 6, 8, 10 and 12 pass.
    EXPECT_EQ(reader->GetRecordCount(), 6);
    reader->DeactivateFilter(nullptr);
    EXPECT_EQ(reader->GetRecordCount(), 12);
    EXPECT_TRUE(reader->IsBitmapNavigation());  // record order
    reader->SelectIndexNumber(kByCount);
    EXPECT_FALSE(reader->IsBitmapNavigation());  // index order without active filters
    reader->ActivateFilter(nullptr);
    // The filter is dropped while active, which must lift its restriction at once: the count goes
    // back to the 8 rows over 4.
    reader->DropFilter(even);
    EXPECT_EQ(reader->GetRecordCount(), 8);
    reader->DropFilter(nullptr);
    EXPECT_EQ(reader->GetFilterCount(), 0u);
    EXPECT_EQ(reader->GetRecordCount(), 12);
}

TEST_F(Filters, FilteredNavigationInIndexAndRecordOrder) {
    // Counts descending by record number, so index order is the reverse of record order.
    for (int i = 1; i <= 10; ++i) Add("t" + std::to_string(i), 11 - i);
    reader->Refresh();
    TFilter* f = reader->AddFilter("Qty >= 3 AND Qty <= 6");
    reader->ActivateFilter(f);
    // The order changes while the filter is active, and the filter must hold in the new order
    // without being activated again.
    reader->SetIndexName("ByCount");
    EXPECT_EQ(reader->GetRecordCount(), 4);
    EXPECT_EQ(Visit(*reader), (std::vector<int32_t>{8, 7, 6, 5}));
    // The record number in index order is the key's ordinal: past the filtered count.
    reader->Last();
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 5);
    // The last passing record has count 6, the sixth of ten keys, so its number is 6 while the
    // filtered count is 4.
    EXPECT_GT(reader->GetRecordNumber(), reader->GetRecordCount());
    testkit::SelectRecordOrder(*reader);
    EXPECT_EQ(Visit(*reader), (std::vector<int32_t>{5, 6, 7, 8}));
    EXPECT_EQ(reader->GetRecordCount(), 4);
}

TEST_F(Filters, ACallbackThatRejectsAllLeavesNoPlace) {
    AddRows(5);
    TFilter* none = reader->AddFilter(
        nullptr, [](void*, TDataCursor&, const uint8_t*, int32_t) -> uint8_t { return 0; });
    reader->ActivateFilter(none);
    // First must not raise when no record passes; it leaves the cursor without a current record.
    reader->First();
    EXPECT_FALSE(reader->HasCurrentRecord());
    EXPECT_EQ(reader->GetRecordCount(), 0);
}

TEST_F(Filters, ACallbackGetsItsOwnerAndTheRecord) {
    AddRows(4);
    int calls = 0;
    TFilter* f = reader->AddFilter(
        &calls, [](void* owner, TDataCursor& c, const uint8_t* record, int32_t n) -> uint8_t {
            ++*static_cast<int*>(owner);
            std::vector<uint8_t> count(4);
            // The callback gets a bare pointer, so the span takes its length from the cursor's
            // record size.
            c.GetFieldValue(2, std::span<const uint8_t>(record, c.GetRecordSize()), count);
            // Record n holds count n, so the comparison shows that the bytes and the number passed
            // belong to the same record. Turning down record 2 leaves three of four.
            return LoadLE<int32_t>(count.data()) == n * 1 && n != 2;
        });
    reader->ActivateFilter(f);
    // Activation has to judge each of the four records. The bound is a minimum because a record
    // may be judged more than once.
    EXPECT_GE(calls, 4);
    EXPECT_EQ(reader->GetRecordCount(), 3);
}

TEST_F(Filters, ACallbackThatThrowsIsContained) {
    AddRows(4);
    TFilter* f =
        reader->AddFilter(nullptr, [](void*, TDataCursor&, const uint8_t*, int32_t n) -> uint8_t {
            if (n == 3) throw std::runtime_error("boom");
            return 1;
        });
    // The callback's own exception type must not come out of the cursor: it arrives as an engine
    // error, raised when record 3 is judged.
    const auto e = CatchEngineError([&] { reader->ActivateFilter(f); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_INVALIDFILTER);
    EXPECT_FALSE(f->IsActive());
    // The failed activation leaves no restriction behind, not even for the records judged before
    // the throw. The filter stays listed, which is why it can still be dropped below.
    EXPECT_EQ(reader->GetRecordCount(), 4);
    EXPECT_EQ(Visit(*reader).size(), 4u);
    reader->DropFilter(f);
}

TEST_F(Filters, SetFilterOptimizerReplacesTheExpression) {
    AddRows(10);
    TFilter* f = reader->AddFilter("Qty > 8");
    reader->ActivateFilter(f);
    EXPECT_EQ(reader->GetRecordCount(), 2);
    ExpressionTree tree = reader->ParseFilter("Qty <= 3");
    reader->CheckFilter(*tree);
    // The prepared tree is separate from the parsed one. Only the prepared tree is released to the
    // cursor, and the parsed one is freed here at the end of the test.
    ExpressionTree prepared =
        PrepareExpression(*tree, &reader->FilterColumnReader(), {}, reader->GetLocale());
    reader->SetFilterOptimizer(prepared.Release(), f);
    // The bitmap is worked out again without a new activation: records 9 and 10 passed before, and
    // 1, 2 and 3 pass now.
    EXPECT_EQ(reader->GetRecordCount(), 3);
}

// Records written by another cursor, then the reader told as editing tells it.
TEST_F(Filters, BitmapsFollowWritesAndDeletes) {
    AddRows(6);
    TFilter* f = reader->AddFilter("Qty > 3");
    reader->ActivateFilter(f);
    for (bool indexOrder : {false, true}) {
        SCOPED_TRACE(indexOrder ? "index order" : "record order");
        reader->SelectIndexNumber(indexOrder ? kByCount : kNoIndex);
        // Taken again on each pass. The "low" row of the first pass stays in the table but fails
        // the filter, so the value is 3 both times, for rows 4, 5 and 6.
        const int32_t before = reader->GetRecordCount();
        const int32_t failing = Add("low", 1);
        // The recount judges just this record. Qty 1 fails, so the count stays and the record's
        // bit must be clear.
        testkit::TCursorTestAccess::RecountAfterWrite(*reader, failing);
        EXPECT_EQ(reader->GetRecordCount(), before);
        EXPECT_FALSE(f->Bitmap()->IsSet(failing));
        const int32_t passing = Add("high", 50);
        testkit::TCursorTestAccess::RecountAfterWrite(*reader, passing);
        EXPECT_EQ(reader->GetRecordCount(), before + 1);
        EXPECT_TRUE(f->Bitmap()->IsSet(passing));
        DeleteKeyedRecord(*writer, passing);
        testkit::TCursorTestAccess::RecountAfterDelete(*reader, passing);
        EXPECT_EQ(reader->GetRecordCount(), before);
        // Record numbers are reused, so a bit left set after a delete could let a later record
        // through unjudged.
        EXPECT_FALSE(f->Bitmap()->IsSet(passing));
        const std::vector<int32_t> seen = Visit(*reader);
        // The count and the walk are reached separately and have to agree in both orders.
        EXPECT_EQ(int32_t(seen.size()), before);
    }
}

TEST_F(Filters, CloseDropsTheFilters) {
    AddRows(3);
    reader->ActivateFilter(reader->AddFilter("Qty > 1"));
    reader->Close();
    reader->Open();
    EXPECT_EQ(reader->GetFilterCount(), 0u);
    // One row would be missing if the old restriction had outlived the close.
    EXPECT_EQ(reader->GetRecordCount(), 3);
}

// Memo values are read whole through the cursor's BLOB access, from a copy of the record:
// the table's record keeps its first-block number, and nothing stays open.
class MemoFilters : public CursorTest {
  protected:
    static constexpr int kBody = 3;
    void SetUp() override {
        CursorTest::SetUp();
        CreateThroughCursor("Notes", testkit::NotesRequest(true));
        cursor = OpenCursor("Notes");
    }
    // Writes the memo through an open BLOB, posts the record and returns its number. Without a
    // body no BLOB is opened and the memo stays null.
    int32_t Store(std::optional<std::string> body) {
        std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
        if (body) {
            int32_t size = 0;
            EXPECT_EQ(cursor->OpenBlob(kBody, record, TBlobOpenMode::Write, false, false, size), 0);
            EXPECT_EQ(cursor->PutBlob(
                          kBody, record, 0,
                          std::span(reinterpret_cast<const uint8_t*>(body->data()), body->size()),
                          int32_t(body->size())),
                      0);
        }
        if (Remote()) {
            // A remote cursor posts through its edits only.
            std::vector<uint8_t> posted = record;
            // The append gets a copy, so that record keeps the handle OpenBlob wrote into it,
            // which FreeBlob needs to find the open value.
            cursor->AppendRecord(posted, false);
            if (body) {
                EXPECT_EQ(cursor->FreeBlob(kBody, record), 0);
            }
            return cursor->GetCurrentRecordNumber();
        }
        const int32_t n = testkit::PostStoredRecord(*cursor, *cursor->GetTable(), record);
        if (body) {
            EXPECT_EQ(cursor->FreeBlob(kBody, record), 0);
        }
        return n;
    }
    // The record as the files hold it (looked at beside a remote cursor).
    std::vector<uint8_t> Stored(int32_t n) {
        // The second cursor is opened at the first call and kept for later ones.
        if (Remote() && !beside) beside = OpenLocalCursor("Notes");
        TDataTable& table = *(Remote() ? beside : cursor)->GetTable();
        if (Remote()) {
            const TReadResult ignored = table.BeginRead();
            (void)ignored;
            table.EndRead();
        }
        TRecord* r = nullptr;
        EXPECT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
        // The record belongs to the table until it is released, so its bytes are copied out first.
        std::vector<uint8_t> data(r->GetData(), r->GetData() + table.GetRecordSize());
        table.ReleaseRecord(r);
        return data;
    }
    std::unique_ptr<TDataCursor> cursor;
    std::unique_ptr<TDataCursor> beside;
};

TEST_F(MemoFilters, MemoColumnsAreReadWholeAndLeftAsStored) {
    // The word stands after 5000 other characters, so a memo read only in part would not match.
    const std::string longText = std::string(5000, 'x') + " needle";
    Store("a needle here");
    Store(std::nullopt);
    const int32_t big = Store(longText);
    Store("nothing");
    // Taken before any filter runs, to be compared byte for byte at the end. A BLOB handle written
    // into the table's own record would show as a difference.
    const std::vector<uint8_t> before = Stored(big);
    struct TCase {
        const char* Text;
        int32_t Count;
    } cases[] = {
        {"Body LIKE '%needle%'", 2},
        {"Body IS NULL", 1},
        {"Body = 'nothing'", 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        TFilter* f = cursor->AddFilter(c.Text);
        cursor->ActivateFilter(f);
        // The first and third memos hold "needle", the second is null, and the fourth equals
        // 'nothing', which gives 2, 1 and 1.
        EXPECT_EQ(cursor->GetRecordCount(), c.Count);
        cursor->DropFilter(f);
    }
    EXPECT_EQ(Stored(big), before);
    EXPECT_EQ(cursor->GetOpenBlobCount(), 0u);
}

}  // namespace
}  // namespace ostrim
