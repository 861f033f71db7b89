// Filters of the cursor dataset: expression text with its options, the OnFilterRecord
// callback through the engine, what a change of filter does to the position and to an edit,
// searches with filters applied only for the search, and filters kept over close and open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component_fixtures.h"
#include "notes_dataset.h"

namespace ostrim {
namespace {

using testkit::TNotesDataSet;

class FilterTest : public testkit::TComponentTest {
  protected:
    void SetUp() override {
        TComponentTest::SetUp();
        db_ = &Database();
        db_->Open();
        // Titles T0..T5, Counts 0..50.
        testkit::MakeNotesTable(*db_->Handle(), "Notes", 6);
        ds_ = std::make_unique<TNotesDataSet>(db_->Handle(), "Notes", "ByCount");
    }
    void TearDown() override {
        ds_.reset();
        TComponentTest::TearDown();
    }
    std::vector<int> Counts() {
        std::vector<int> v;
        for (ds_->First(); !ds_->Eof(); ds_->Next()) v.push_back(ds_->Count());
        return v;
    }
    TOSTRIMDatabase* db_ = nullptr;
    std::unique_ptr<TNotesDataSet> ds_;
};

TEST_F(FilterTest, ExpressionFiltersWithTheirOptions) {
    struct Case {
        const char* text;
        uint8_t options;
        std::vector<int> counts;
    };
    const Case cases[] = {
        {"[Count] >= 30", 0, {30, 40, 50}},
        {"Title = 't2'", 0, {}},
        {"Title = 't2'", foCaseInsensitive, {20}},
        {"Title = 'T*'", 0, {0, 10, 20, 30, 40, 50}},
        {"Title = 'T*'", foNoPartialCompare, {}},
        {"Title = 't*'", foCaseInsensitive, {0, 10, 20, 30, 40, 50}},
    };
    ds_->Open();
    ds_->SetFiltered(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.options));
        ds_->SetFilterOptions(c.options);
        ds_->SetFilter(c.text);
        EXPECT_EQ(Counts(), c.counts);
    }
    ds_->SetFiltered(false);
    EXPECT_EQ(Counts().size(), 6u);
}

TEST_F(FilterTest, AChangedFilterSettlesTheEditAndGoesToTheFirstRecord) {
    ds_->Open();
    ds_->Last();
    ds_->Edit();
    ds_->FieldByName("Title").SetAsString("Edited");
    ds_->SetFilter("[Count] > 10");
    // Not filtered yet: stored, the edit posted, no move.
    EXPECT_EQ(ds_->State(), dsBrowse);
    EXPECT_EQ(ds_->Count(), 50);
    ds_->SetFiltered(true);
    EXPECT_EQ(ds_->Count(), 20);
    ds_->Last();
    ds_->SetFilter("[Count] > 30");
    EXPECT_EQ(ds_->Count(), 40);
    ds_->Last();
    ds_->SetFilterOptions(foCaseInsensitive);
    EXPECT_EQ(ds_->Count(), 40);
    EXPECT_TRUE(ds_->Bof());
    ds_->Close();
    ds_->Open();
    EXPECT_EQ(Counts(), (std::vector<int>{40, 50}));
    EXPECT_EQ(ds_->FieldByName("Title").AsString(), "Edited");
}

TEST_F(FilterTest, OnFilterRecordAssignedWhileOpenTakesEffectAtOnce) {
    ds_->SetFiltered(true);
    ds_->Open();
    ds_->Last();
    ds_->OnFilterRecord = [](TDataSet& ds, bool& accept) {
        accept = ds.FieldByName("Count").AsInteger() >= 40;
    };
    // At the first record the filter lets through.
    EXPECT_EQ(ds_->FieldByName("Count").AsInteger(), 40);
    EXPECT_EQ(Counts(), (std::vector<int>{40, 50}));
    // A pending edit (of the last record, where the walk ended) is settled before the filter
    // changes.
    ds_->Edit();
    ds_->FieldByName("Title").SetAsString("E");
    ds_->OnFilterRecord = nullptr;
    EXPECT_EQ(ds_->State(), dsBrowse);
    EXPECT_EQ(Counts(), (std::vector<int>{0, 10, 20, 30, 40, 50}));
    ASSERT_TRUE(ds_->Locate("Count", {TVariant::Integer(50)}, 0));
    EXPECT_EQ(ds_->FieldByName("Title").AsString(), "E");
}

TEST_F(FilterTest, CallbackFilterSeesEachRecordAndContainsItsFailures) {
    int calls = 0;
    ds_->SetOnFilterRecord([&](TDataSet& ds, bool& accept) {
        ++calls;
        EXPECT_EQ(ds.State(), dsFilter);
        EXPECT_TRUE(accept);
        accept = ds.FieldByName("Count").AsInteger() % 20 == 0;
    });
    ds_->SetFiltered(true);
    ds_->Open();
    EXPECT_EQ(Counts(), (std::vector<int>{0, 20, 40}));
    EXPECT_GT(calls, 0);
    EXPECT_EQ(ds_->State(), dsBrowse);

    // Both filters at once: the expression and the callback.
    ds_->SetFilter("[Count] > 0");
    EXPECT_EQ(Counts(), (std::vector<int>{20, 40}));

    std::vector<std::string> heard;
    SetApplicationExceptionHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const EOSTRIMEngineError& x) {
            heard.push_back(std::to_string(x.ErrorCode()));
        } catch (const std::exception& x) {
            heard.push_back(x.what());
        }
    });
    ds_->SetOnFilterRecord([&](TDataSet& ds, bool&) {
        if (ds.FieldByName("Count").AsInteger() == 30) throw std::runtime_error("bad row");
        if (ds.FieldByName("Count").AsInteger() == 40) RaiseEngineError(OSTRIM_KEYVIOL);
    });
    // A failing callback accepts (the flag started true) and the program hears of it.
    EXPECT_EQ(Counts(), (std::vector<int>{10, 20, 30, 40, 50}));
    SetApplicationExceptionHandler(nullptr);
    EXPECT_NE(std::find(heard.begin(), heard.end(), "bad row"), heard.end());
    EXPECT_NE(std::find(heard.begin(), heard.end(), std::to_string(OSTRIM_KEYVIOL)), heard.end());
    ds_->SetOnFilterRecord(nullptr);
    EXPECT_EQ(Counts(), (std::vector<int>{10, 20, 30, 40, 50}));
}

TEST_F(FilterTest, FindWithFilteredOffSearchesThroughTheFilter) {
    ds_->SetFilter("[Count] >= 20 and [Count] <= 40");
    ds_->Open();
    std::vector<std::string> log;
    ds_->BeforeScroll = [&](TDataSet&) { log.push_back("BeforeScroll"); };
    ds_->AfterScroll = [&](TDataSet&) { log.push_back("AfterScroll"); };
    EXPECT_TRUE(ds_->FindFirst());
    EXPECT_EQ(ds_->Count(), 20);
    EXPECT_EQ(log, (std::vector<std::string>{"BeforeScroll", "AfterScroll"}));
    EXPECT_TRUE(ds_->FindNext());
    EXPECT_EQ(ds_->Count(), 30);
    EXPECT_TRUE(ds_->FindLast());
    EXPECT_EQ(ds_->Count(), 40);
    EXPECT_TRUE(ds_->FindPrior());
    EXPECT_EQ(ds_->Count(), 30);
    ds_->Last();
    EXPECT_FALSE(ds_->FindNext());
    // The filter is inactive again: every record is seen.
    EXPECT_EQ(Counts().size(), 6u);
}

}  // namespace
}  // namespace ostrim
