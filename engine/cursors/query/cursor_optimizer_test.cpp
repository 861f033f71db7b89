// The filter optimiser: wherever it answers a node through an index, the filter's records
// are exactly those a plain evaluation of every record accepts; the levels it gives and the
// order of AND chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "engine_error.h"
#include "evaluator.h"
#include "file_test_support.h"
#include "little_endian.h"

namespace ostrim {
namespace {

using testkit::AddKeyedRecord;
using testkit::CursorTest;
using testkit::DeleteKeyedRecord;
using testkit::IndexOver;

// Builds the table both fixtures share. Fields 1 to 3 each have an ordinary index; slots 1 to 4
// must agree with SecondaryCount, and the navigation tests select slots 1 and 2 by number, so
// reordering them changes what those tests walk.
TCreateTableRequest ItemsRequest(EngineLocale locale, uint8_t textCompression = kCompressNone) {
    TCreateTableRequest r;
    r.Locale = locale;
    // Twelve characters hold every entry of kWords, while the constant in "Title =
    // 'averyveryverylongword'" has 21 and so cannot fit the field it is compared with.
    r.Fields = {testkit::NumberedField(1, "Title", ftString, 12),
                testkit::NumberedField(2, "Qty", ftInteger),
                testkit::NumberedField(3, "Price", ftFloat),
                testkit::NumberedField(4, "Body", ftBlob, 0, fstMemo)};
    r.AllowNoPrimary = true;
    r.Indexes[1] = IndexOver("ByQty", {2});
    r.Indexes[2] = IndexOver("ByTitle", {1});
    r.Indexes[3] = IndexOver("ByTitleCI", {1});
    // Covers the same field as slot 2 but ignores case. The levels test expects UPPER(Title) =
    // UPPER('apple') to be answered by an index and UPPER(Title) = 'APPLE' not to be.
    r.Indexes[3].CaseInsensitive = true;
    r.Indexes[4] = IndexOver("ByPrice", {3});
    r.SecondaryCount = 4;
    // One text index covers Title and Body together. Words such as "apple" and "band" are in both
    // word lists, so a search in one field must not accept a record that holds the word only in
    // the other.
    r.Indexes[kTextIndexSlot] = IndexOver("", {1, 4});
    r.Indexes[kTextIndexSlot].Compression = textCompression;
    return r;
}

// "b", "ap" and "band" are also constants in kFilters, so records sit exactly on a range's edge: >
// 'b' and >= 'b' must differ by the "b" records. "Apple" and "Band" differ from their neighbours
// only in case.
const char* const kWords[] = {"apple", "Apple",  "apricot", "banana", "Band",
                              "band",  "cherry", "b",       "ap",     "zeta"};

// The words of the memo texts: stop words among them, words that begin like stop words,
// case variants, and letters a locale folds (an accented e, a sharp s).
const char* const kBodyWords[] = {
    "the",
    "a",
    "of",
    "and",
    "in",
    "data",
    "DATA",
    "Data",
    "base",
    "bases",
    "database",
    "theory",
    "then",
    "thesis",
    "ant",
    "apple",
    "ofa",
    "zeta",
    "caf\xE9",
    "CAF\xC9",
    "cafe",
    "stra\xDF"
    "e",
    "strasse",
    "x",
    "band",
    "apricot-jam",
    "don't",
};

// A locale, and whether "Sys Text" packs its leaves (its words then span fewer of them).
class Optimizer : public CursorTest,
                  public ::testing::WithParamInterface<std::tuple<EngineLocale, uint8_t>> {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        CreateThroughCursor("Items",
                            ItemsRequest(std::get<0>(GetParam()), std::get<1>(GetParam())));
        writer = OpenLocalCursor("Items");
        // The fixed seed gives every locale and compression the same 400 records, so a filter that
        // fails under one parameter can be compared with the same data under another.
        std::mt19937 random(20261216);
        for (int i = 0; i < 400; ++i) {
            std::vector<uint8_t> r(writer->GetRecordSize(), 0);
            // About one record in seven gets no Title. The field then keeps the zero bytes of the
            // fresh buffer, as do Qty and Price when their own draws skip them.
            if (random() % 7 != 0) {
                const std::string w = kWords[random() % std::size(kWords)];
                writer->PutFieldValue(
                    1, r, false, false,
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(w.data()), w.size()));
            }
            if (random() % 6 != 0) {
                uint8_t v[4];
                // Values run from -5 to 20, so "Qty > -100" takes every record with a value and
                // "Qty < -100" takes none. The cast comes before the subtraction to keep it
                // signed; the generator's result is unsigned and would wrap below zero.
                StoreLE<int32_t>(v, int32_t(random() % 26) - 5);
                writer->PutFieldValue(2, r, false, false, std::span<const uint8_t>(v, 4));
            }
            if (random() % 5 != 0) {
                uint8_t v[8];
                // Prices are 0 to 9.5 in steps of a half, which a double holds exactly, so records
                // lie right on the bounds 3.5, 1 and 2.5 that the filters use.
                StoreLE<double>(v, double(random() % 20) * 0.5);
                writer->PutFieldValue(3, r, false, false, std::span<const uint8_t>(v, 8));
            }
            AddRecord(r, BodyText(random));
        }
        // The deleted records' words go with them, as a delete through editing takes them.
        for (int32_t n = 3; n <= 400; n += 17) {
            // Stored(n) must be read while the record still exists, so the words are removed
            // before the delete. The loop takes 3, 20, 37 and so on up to 394, 24 records in all,
            // leaving 376 live ones with gaps between their numbers.
            writer->RemoveRecordWords(Stored(n));
            DeleteKeyedRecord(*writer, n);
        }
        reader = OpenCursor("Items");
    }

    // No value, an empty one or a few words; each memo ends up in "Sys Text".
    static std::optional<std::string> BodyText(std::mt19937& random) {
        // One memo in ten has no value, one in ten is present but empty, and the rest get one to
        // seven words. The caller keeps the first two apart: nullopt never opens the blob.
        const unsigned pick = random() % 10;
        if (pick == 0) return std::nullopt;
        std::string text;
        for (unsigned n = pick == 1 ? 0 : random() % 7 + 1; n > 0; --n) {
            // About one gap in four is a comma and a blank, so words are not always parted by a
            // blank alone.
            if (!text.empty()) text += random() % 4 == 0 ? ", " : " ";
            text += kBodyWords[random() % std::size(kBodyWords)];
        }
        return text;
    }

    // Through editing: every index and the memo's words.
    void AddRecord(std::vector<uint8_t>& r, const std::optional<std::string>& body) {
        // The field bytes are copied from behind the header, so the header InitRecord prepared
        // stays in place. The copy has to come before OpenBlob, because it also overwrites the
        // memo's own bytes in the record.
        std::vector<uint8_t> record(writer->GetRecordSize(), 0);
        writer->InitRecord(record);
        std::memcpy(record.data() + kRecordHeaderSize, r.data() + kRecordHeaderSize,
                    record.size() - kRecordHeaderSize);
        if (body) {
            int32_t size = 0;
            // An empty body is opened for writing too and merely skips PutBlob, which is what
            // makes it an empty memo and not a missing one.
            ASSERT_EQ(writer->OpenBlob(4, record, TBlobOpenMode::Write, false, false, size), 0);
            if (!body->empty()) {
                ASSERT_EQ(writer->PutBlob(
                              4, record, 0,
                              std::span<const uint8_t>(
                                  reinterpret_cast<const uint8_t*>(body->data()), body->size()),
                              int32_t(body->size())),
                          0);
            }
        }
        writer->AppendRecord(record, false);
        if (body) {
            // The blob stays open until the record has been appended and is freed only then.
            ASSERT_EQ(writer->FreeBlob(4, record), 0);
        }
    }

    // Returns a copy of the record's bytes, so the caller can go on using them after the table's
    // record has been released.
    std::vector<uint8_t> Stored(int32_t n) {
        TDataTable& table = *writer->GetTable();
        TRecord* r = nullptr;
        EXPECT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
        std::vector<uint8_t> data(r->GetData(), r->GetData() + table.GetRecordSize());
        table.ReleaseRecord(r);
        return data;
    }

    // The records a plain evaluation of the filter's own tree accepts, deleted ones aside.
    std::vector<bool> PlainAnswer(TFilter& filter) {
        // The reference answer uses no bitmap: it reads each physical record and evaluates the
        // filter's tree on its bytes. The result is indexed by record number, which starts at 1,
        // so slot 0 is unused. Deleted records are counted in the physical total and stay false.
        TDataTable& table = *reader->GetTable();
        const int32_t physical = reader->GetPhysicalRecordCount();
        std::vector<bool> accepted(size_t(physical) + 1, false);
        ExpressionEvaluator evaluator(&reader->FilterColumnReader(), reader->GetLocale());
        for (int32_t n = 1; n <= physical; ++n) {
            TRecord* r = nullptr;
            EXPECT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
            if (!r->IsDeleted())
                accepted[size_t(n)] = evaluator.Holds(*filter.Expression(), r->GetData());
            table.ReleaseRecord(r);
        }
        return accepted;
    }

    // The filter through the cursor against the plain answer: its bitmap, the count and the
    // records navigation visits.
    void ExpectExact(const std::string& text, const TFilterOptions& options, bool navigate) {
        // The trace puts the filter's text into every failure below, which is the only way to tell
        // which of the many filters in a loop went wrong.
        SCOPED_TRACE(text);
        TFilter* filter = reader->AddFilter(text, options);
        reader->ActivateFilter(filter);
        const std::vector<bool> plain = PlainAnswer(*filter);
        int32_t expected = 0;
        for (int32_t n = 1; n < int32_t(plain.size()); ++n) {
            expected += plain[size_t(n)];
            // Compared record by record, because two wrong bits can cancel out in a count. Only
            // the first difference is reported, along with the level, which shows how far an index
            // was involved.
            if (filter->Bitmap()->IsSet(n) != plain[size_t(n)]) {
                ADD_FAILURE() << "record " << n << " level " << int(filter->OptimizeLevel());
                break;
            }
        }
        EXPECT_EQ(reader->GetRecordCount(), expected);
        if (navigate) {
            // Forward and back, each record once; in record order a record's position is
            // its place among the filter's records.
            std::vector<uint8_t> buffer(reader->GetRecordSize());
            // Position is checked only without an index, since an index order visits record
            // numbers out of sequence.
            const bool recordOrder = reader->GetIndexNumber() == kNoIndex;
            std::vector<int32_t> forward, back;
            reader->First();
            while (reader->GetNextRecord(buffer) == 0) {
                const int32_t n = reader->GetCurrentRecordNumber();
                EXPECT_TRUE(plain[size_t(n)]) << n;
                forward.push_back(n);
                if (recordOrder) {
                    // The position counts accepted records and is not the record number: if
                    // records 1, 2 and 4 pass, record 4 must report 3.
                    EXPECT_EQ(reader->GetRecordNumber(), int32_t(forward.size()));
                }
            }
            reader->Last();
            while (reader->GetPriorRecord(buffer) == 0)
                back.push_back(reader->GetCurrentRecordNumber());
            // The backward walk is turned round so that one comparison shows it visited the same
            // records in exactly the opposite order, also among records with equal index keys.
            std::reverse(back.begin(), back.end());
            EXPECT_EQ(int32_t(forward.size()), expected);
            EXPECT_EQ(back, forward);
        }
        // One reader serves all the filters of a test, so each must be gone before the next is
        // added and counted.
        reader->DropFilter(filter);
    }

    // The writer only fills the table in SetUp; the filters, the plain answers and the navigation
    // go through the reader, which is opened once the data is in place.
    std::unique_ptr<TDataCursor> writer, reader;
};

// Filters an index answers in part or whole, and their neighbours that it must not.
const char* const kFilters[] = {
    "Qty > 5",
    "Qty >= 5",
    "Qty < 5",
    "Qty <= 5",
    "Qty = 5",
    "Qty <> 5",
    "5 < Qty",
    "Qty = 2.5",
    "Qty > 2.5",
    "Qty = NULL",
    "Qty <> NULL",
    "Qty IS NULL",
    "Qty IS NOT NULL",
    "Qty > -100",
    "Qty < -100",
    "Qty BETWEEN 2 AND 7",
    "Qty BETWEEN 7 AND 2",
    "Qty NOT BETWEEN 2 AND 7",
    "Qty IN (1, 2, 3)",
    "Qty NOT IN (1, 2, 3)",
    "Qty IN (1, Qty)",
    "Qty + 1 > 5",
    "Price > 3.5",
    "Price <= 0",
    "Price BETWEEN 1 AND 2.5",
    "Title = 'apple'",
    "Title <> 'apple'",
    "Title > 'b'",
    "Title >= 'b'",
    "Title < 'b'",
    "Title <= 'band'",
    "Title < ''",
    "Title >= ''",
    "Title = ''",
    "Title = 'averyveryverylongword'",
    "Title BETWEEN 'a' AND 'b'",
    "Title BETWEEN '' AND 'b'",
    "Title IN ('apple', 'band')",
    "Title NOT IN ('apple', 'band')",
    "Title = 'ap*'",
    "Title = 'Ba*'",
    "Title <> 'ap*'",
    "Title LIKE 'ap%'",
    "Title LIKE '%an%'",
    "Title NOT LIKE 'b%'",
    "UPPER(Title) = 'APPLE'",
    "UPPER(Title) = UPPER('apple')",
    "UPPER(Title) LIKE UPPER('ba%')",
    "UPPER(Title) LIKE 'BA%'",
    "LOWER(Title) = LOWER('BAND')",
    "Title IS NULL",
    "NOT (Qty > 5)",
    "NOT (Title = 'band')",
    "Qty > 5 AND Title = 'apple'",
    "Qty + 1 > 5 AND Title = 'band'",
    "Qty > 5 OR Title = 'apple'",
    "Qty > 5 OR Qty + 1 < 0",
    "NOT (Qty > 5 OR Title < 'b')",
    "(Qty > 1 AND Qty < 9) AND (Price > 1 AND Title <> 'Band')",
    "Qty IN (1, 2) OR Price IS NULL AND NOT (Title LIKE 'a%')",
    // The full-text index answers these where it gives the records' own answer.
    "TEXTSEARCH('data' IN Body)",
    "TEXTSEARCH('DATA base' IN Body)",
    "TEXTSEARCH('dat*' IN Body)",
    "TEXTSEARCH('base* data' IN Body)",
    "TEXTSEARCH('caf* theory' IN Body)",
    "TEXTSEARCH('caf\xE9' IN Body)",
    "TEXTSEARCH('strasse' IN Body)",
    "TEXTSEARCH('zzz' IN Body)",
    "TEXTSEARCH('apricot jam' IN Body)",
    "TEXTSEARCH('dont' IN Body)",
    "TEXTSEARCH('ap*' IN Title)",
    "TEXTSEARCH('APPLE' IN Title)",
    // Every record holds no word at all of these; stop words have no keys.
    "TEXTSEARCH('the' IN Body)",
    "TEXTSEARCH('the, of' IN Body)",
    "TEXTSEARCH('' IN Body)",
    "TEXTSEARCH('the data' IN Body)",
    // Prefixes a stop word would take: "th" takes "the", "*" every word.
    "TEXTSEARCH('th*' IN Body)",
    "TEXTSEARCH('o* data' IN Body)",
    "TEXTSEARCH('*' IN Body)",
    "TEXTSEARCH('the*' IN Body)",
    "NOT TEXTSEARCH('data' IN Body)",
    "TEXTSEARCH('data' IN Body) = FALSE",
    "TEXTSEARCH('data' IN Body) AND Qty > 5",
    "TEXTSEARCH('data' IN Body) OR Title = 'band'",
    "TEXTSEARCH('base*' IN Body) OR TEXTSEARCH('apple' IN Title)",
    "TEXTOCCURS('data' IN Body) > 1",
    "TEXTOCCURS('ba*' IN Body) = 0",
    "Body IS NULL",
    "1 = 1",
    "1 = 0",
};

// Checks answers, not levels: a filter that no index takes passes here as long as its records are
// right. A lost optimisation shows up only in the OptimizerLevels tests.
TEST_P(Optimizer, IndexAnswersEqualPlainEvaluation) {
    const TFilterOptions variants[] = {
        {},
        {.EstimateCounts = true, .CostBased = true},
        {.CaseInsensitive = true},
        {.NoPartialCompare = true},
    };
    // Every filter runs under each set of options without navigation; walking the records is left
    // to the few filters below. The plain answer is computed anew each time, because options such
    // as CaseInsensitive may change which records are right.
    for (const char* text : kFilters)
        for (const TFilterOptions& options : variants) ExpectExact(text, options, false);
    // Navigation in record order and in two index orders.
    for (uint8_t index : {uint8_t(kNoIndex), uint8_t(1), uint8_t(2)}) {
        if (index == kNoIndex)
            testkit::SelectRecordOrder(*reader);
        else
            reader->SelectIndexNumber(index);
        for (const char* text :
             {"Qty > 5", "Title <> 'apple'", "Qty > 5 OR Title = 'band'",
              "TEXTSEARCH('data' IN Body)", "TEXTSEARCH('th*' IN Body) AND Qty < 9"})
            ExpectExact(text, {}, true);
    }
}

// Random trees of the atoms above under AND, OR and NOT, with random options.
TEST_P(Optimizer, RandomFiltersEqualPlainEvaluation) {
    std::mt19937 random(7);
    // Leaves out the last two entries, "1 = 1" and "1 = 0". A new filter therefore belongs above
    // them, or one of the constants slips into the random trees and the new filter drops out.
    const std::vector<std::string> atoms(std::begin(kFilters), std::end(kFilters) - 2);
    std::function<std::string(int)> make = [&](int depth) -> std::string {
        // From depth 3 on only atoms are drawn, which ends the recursion: three levels of AND or
        // OR give at most 2 * 2 * 2 = 8 atoms. Above that an atom, NOT, AND and OR are equally
        // likely.
        const unsigned pick = depth >= 3 ? 0 : random() % 4;
        if (pick == 0) return atoms[random() % atoms.size()];
        if (pick == 1) return "NOT (" + make(depth + 1) + ")";
        const char* op = pick == 2 ? " AND " : " OR ";
        // Both operands are put in brackets, so the text parses to the tree that was drawn
        // whatever the precedence of the operators inside the atoms.
        return "(" + make(depth + 1) + ")" + op + "(" + make(depth + 1) + ")";
    };
    for (int i = 0; i < 1500; ++i) {
        TFilterOptions options;
        options.EstimateCounts = random() % 2;
        options.CostBased = random() % 2;
        options.CaseInsensitive = random() % 4 == 0;
        options.NoPartialCompare = random() % 4 == 0;
        // Every fiftieth round changes the order and also navigates: round 0 in record order, 50
        // by Qty, 100 by Title, then round again, ten times each. The rounds between keep the
        // selected order but check only bitmap and count.
        if (i % 50 == 0)
            reader->SelectIndexNumber(std::array<uint8_t, 3>{kNoIndex, 1, 2}[i / 50 % 3]);
        ExpectExact(make(0), options, i % 50 == 0);
        // Stops at the first bad filter, whose text is in the trace, so one defect does not
        // produce hundreds of reports.
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, Optimizer,
                         ::testing::Combine(::testing::Values(EngineLocale{},
                                                              EngineLocale{1031, 0}),
                                            ::testing::Values(kCompressNone, kCompressBoth)),
                         [](const auto& info) {
                             // The names must differ for each of the four combinations and contain
                             // only letters, digits or underscores, as the test framework demands;
                             // hence "GermanPackedText" and no separator.
                             const bool bytes = std::get<0>(info.param).IsByteOrder();
                             const bool packed = std::get<1>(info.param) != kCompressNone;
                             return std::string(bytes ? "ByteOrder" : "German") +
                                    (packed ? "PackedText" : "");
                         });

// Tests what the optimiser decides, apart from the records it finds. The table starts empty, in
// the default locale and with an uncompressed text index; a test that needs records adds them
// itself.
class OptimizerLevels : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        CreateThroughCursor("Items", ItemsRequest({}));
        reader = OpenCursor("Items");
    }
    std::unique_ptr<TDataCursor> reader;
};

// Level 2 means an index answers the whole filter, 1 a part and 0 nothing. Under AND one indexed
// side still narrows the records, so "Qty > 5 AND Qty + 1 > 2" gets 1. Under OR the other side may
// accept any record, so the same two conditions get 0.
TEST_F(OptimizerLevels, LevelsAndTheOrderOfAndChains) {
    struct TCase {
        const char* Text;
        uint8_t Level;
    } cases[] = {
        {"Qty > 5", 2},
        {"Qty + 1 > 5", 0},
        {"Title = 'apple'", 2},
        {"Title LIKE 'ap%'", 2},
        {"Title LIKE '%ap'", 0},
        {"UPPER(Title) = 'APPLE'", 0},
        {"UPPER(Title) = UPPER('apple')", 2},
        {"Qty IN (1, 2)", 2},
        {"Qty IN (1, Qty)", 0},
        {"Qty BETWEEN 1 AND 2", 2},
        {"Qty IS NULL", 2},
        {"Qty = 2.5", 0},
        {"NOT (Qty > 5)", 2},
        {"Qty > 5 AND Price > 1", 2},
        {"Qty > 5 AND Qty + 1 > 2", 1},
        {"Qty + 1 > 2 AND Qty > 5", 1},
        {"Qty > 5 OR Qty + 1 > 2", 0},
        {"Qty > 5 OR Price < 1", 2},
        {"TEXTSEARCH('data base*' IN Body)", 2},
        {"TEXTSEARCH('data' IN Title) AND Qty + 1 > 2", 1},
        {"TEXTSEARCH('the' IN Body)", 0},
        {"TEXTSEARCH('the data' IN Body)", 2},
        {"TEXTSEARCH('th*' IN Body)", 0},
        {"TEXTSEARCH('data' IN Body) = FALSE", 0},
        {"TEXTOCCURS('data' IN Body) = 1", 0},
    };
    // The level is read straight after AddFilter; these filters are never activated.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        TFilter* f = reader->AddFilter(c.Text);
        EXPECT_EQ(f->OptimizeLevel(), c.Level);
        reader->DropFilter(f);
    }
    // Words an index of a collating locale orders as its collator does: no word look-ups.
    CreateThroughCursor("Woerter", ItemsRequest(EngineLocale{1031, 0}));
    auto german = OpenCursor("Woerter");
    TFilter* t = german->AddFilter("TEXTSEARCH('data' IN Body)");
    EXPECT_EQ(t->OptimizeLevel(), 0);
    german->DropFilter(t);
    // The indexed conjunct is evaluated first: it stands on the left.
    TFilter* f = reader->AddFilter("Qty + 1 > 2 AND Title = 'x' AND Price * 2 > 1");
    // Descends the left-nested AND chain to its first condition. As written that would be "Qty + 1
    // > 2", whose left side is a sum; after reordering it is the comparison on Title, whose left
    // side is the column itself.
    const TExpToken* e = f->Expression();
    while (e->Code == eocAnd) e = e->Left;
    EXPECT_EQ(e->Left->ColumnName, "Title");
}

TEST_F(OptimizerLevels, EstimatesAndTheCostCheck) {
    // SetUp has already opened the reader. It is closed while another cursor adds the records, and
    // that cursor goes out of scope before the reader opens again.
    reader->Close();
    {
        auto writer = OpenCursor("Items");
        for (int i = 0; i < 50; ++i) {
            std::vector<uint8_t> r(writer->GetRecordSize(), 0);
            uint8_t v[4];
            // Makes the two values very uneven: 48 records hold 1 and two hold 2, so one equality
            // matches nearly the whole table and the other almost nothing.
            StoreLE<int32_t>(v, i < 48 ? 1 : 2);
            writer->PutFieldValue(2, r, false, false, std::span<const uint8_t>(v, 4));
            AddKeyedRecord(*writer, r);
        }
    }
    // Set while the cursor is closed, so that it is in force when Open runs.
    reader->SetSQLInternal(true);
    reader->Open();
    TFilter* f = reader->AddFilter("Qty = 1", {.EstimateCounts = true, .CostBased = true});
    EXPECT_EQ(f->Expression()->EstimatedCount, 48);
    EXPECT_EQ(f->OptimizeLevel(), 0);  // 48 > 45: declined
    EXPECT_EQ(f->Expression()->IndexDeclined, 1);
    // The same kind of condition on the rare value: 2 of 50 records is well under the limit, so
    // the index is kept.
    TFilter* g = reader->AddFilter("Qty = 2", {.EstimateCounts = true, .CostBased = true});
    EXPECT_EQ(g->Expression()->EstimatedCount, 2);
    EXPECT_EQ(g->OptimizeLevel(), 2);
    // Paired with a condition the index answers well, the declined one is taken again.
    TFilter* h =
        reader->AddFilter("Qty = 1 OR Qty = 2", {.EstimateCounts = true, .CostBased = true});
    EXPECT_EQ(h->OptimizeLevel(), 2);
    reader->ActivateFilter(h);
    // 48 ones and 2 twos make up all 50 records. The filters f and g still exist but were never
    // activated, so the count is that of h alone.
    EXPECT_EQ(reader->GetRecordCount(), 50);
}

}  // namespace
}  // namespace ostrim
