// Locate and Lookup over the three ways a search goes: the dataset's own index, a table's
// lookup cursor, and a temporary filter tree; filters are never left behind and a record the
// dataset's filter hides is never found.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "component_fixtures.h"
#include "notes_dataset.h"
#include "ostrim_table.h"

namespace ostrim {
namespace {

using testkit::ErrorText;
using testkit::TNotesDataSet;

class LocateTest : public testkit::TComponentTest {
  protected:
    void SetUp() override {
        TComponentTest::SetUp();
        db_ = &Database();
        db_->Open();
        // T0..T5 with Counts 0..50 and Body "body i", plus one row without a title.
        testkit::MakeNotesTable(*db_->Handle(), "Notes", 0, false,
                                testkit::IndexedNotesRequest(false, true, true));
        TNotesDataSet ds(db_->Handle(), "Notes");
        ds.Open();
        for (int i = 0; i < 6; ++i) {
            ds.Append();
            ds.FieldByName("Title").SetAsString("T" + std::to_string(i));
            ds.FieldByName("Count").SetAsInteger(i * 10);
            ds.FieldByName("Body").SetAsString("body " + std::to_string(i));
            ds.Post();
        }
        ds.Append();
        ds.FieldByName("Count").SetAsInteger(99);
        ds.Post();
    }
    void TearDown() override {
        own_.reset();
        plain_.reset();
        TComponentTest::TearDown();
    }
    // The dataset of one way: its own index on Title, a table whose lookup cursor has it,
    // or no index to use at all.
    TOSTRIMDataSet& Way(const std::string& way) {
        if (way == "own") {
            own_ = std::make_unique<TNotesDataSet>(db_->Handle(), "Notes", "ByTitle");
            own_->Open();
            return *own_;
        }
        if (way == "lookup") {
            auto& t = TComponent::Make<TOSTRIMTable>(*session_);
            t.SetSessionName(SessionName());
            t.SetDatabaseName("Data");
            t.SetTableName("Notes");
            t.SetIndexName("ByCount");
            t.Open();
            return t;
        }
        plain_ = std::make_unique<TNotesDataSet>(db_->Handle(), "Notes");
        plain_->Open();
        return *plain_;
    }
    TOSTRIMDatabase* db_ = nullptr;
    std::unique_ptr<TNotesDataSet> own_, plain_;
};

TEST_F(LocateTest, CasesOverTheThreeWays) {
    struct Case {
        const char* name;
        const char* fields;
        std::vector<TVariant> values;
        uint8_t options;
        int count;            // the Count found, -1 for none
        int indexCount = -2;  // where a key search answers otherwise
    };
    const auto S = [](const char* s) { return TVariant::String(s); };
    const auto I = [](int v) { return TVariant::Integer(v); };
    const std::vector<Case> cases = {
        {"one field", "Title", {S("T3")}, 0, 30},
        {"no match", "Title", {S("T9")}, 0, -1},
        {"case-insensitive", "Title", {S("t4")}, loCaseInsensitive, 40},
        {"case matters without the option", "Title", {S("t4")}, 0, -1},
        {"partial key", "Title", {S("T")}, loPartialKey, 0},
        {"partial key with a star", "Title", {S("T*")}, loPartialKey, 0, -1},
        {"two fields", "Title;Count", {S("T2"), I(20)}, 0, 20},
        {"two fields, one differs", "Title;Count", {S("T2"), I(30)}, 0, -1},
        {"a null key", "Title", {TVariant()}, 0, 99},
        {"a text key for an integer field", "Count", {S("50")}, 0, 50},
        {"an integer key", "Count", {I(10)}, 0, 10},
        {"a memo field", "Body", {S("body 5")}, 0, 50},
    };
    for (const char* way : {"own", "lookup", "filter"}) {
        TOSTRIMDataSet& ds = Way(way);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(way) + ": " + c.name);
            ds.First();
            const bool keySearch = std::string(way) != "filter" &&
                                   std::string(c.fields) == "Title" &&
                                   !(c.options & loCaseInsensitive);
            const int expected = keySearch && c.indexCount != -2 ? c.indexCount : c.count;
            const bool found = ds.Locate(c.fields, c.values, c.options);
            EXPECT_EQ(found, expected != -1);
            if (found) {
                EXPECT_EQ(ds.FieldByName("Count").AsInteger(), expected);
            }
            // Nothing left behind: every record is still there.
            int n = 0;
            for (ds.First(); !ds.Eof(); ds.Next()) ++n;
            EXPECT_EQ(n, 7);
        }
        ds.Close();
    }
}

TEST_F(LocateTest, LocateFindsOnlyWhatTheFilterShows) {
    for (const char* way : {"own", "filter"}) {
        SCOPED_TRACE(way);
        TOSTRIMDataSet& ds = Way(way);
        ds.SetFilter("[Count] < 30");
        ds.SetFiltered(true);
        EXPECT_TRUE(ds.Locate("Title", {TVariant::String("T2")}, 0));
        EXPECT_FALSE(ds.Locate("Title", {TVariant::String("T4")}, 0));
        EXPECT_FALSE(ds.Locate("Count", {TVariant::Integer(40)}, 0));
        ds.Close();
    }
}

// Keys of the two kinds that are stored otherwise than text or a 32-bit number: a 64-bit
// integer (beyond 32 bits, negative) and var bytes (stored zero-filled to the declared size,
// with a zero byte inside), found through their own index and through the filter tree.
TEST_F(LocateTest, LargeIntegerAndVarBytesKeys) {
    TCreateTableRequest r;
    r.Fields = {testkit::NumberedField(1, "Big", ftLargeInt),
                testkit::NumberedField(2, "Raw", ftVarBytes, 8),
                testkit::NumberedField(3, "Name", ftString, 10)};
    r.AllowNoPrimary = true;
    r.Indexes[1] = testkit::IndexOver("ByBig", {1});
    r.Indexes[2] = testkit::IndexOver("ByRaw", {2});
    r.SecondaryCount = 2;
    {
        TDataCursor creator(*db_->Handle());
        creator.SetTableName("Keys");
        creator.SetExclusive(true);
        creator.CreateTable(r);
    }
    const std::vector<std::pair<int64_t, std::vector<uint8_t>>> rows = {
        {int64_t(1) << 40, {1, 2}},
        {(int64_t(1) << 40) + 1, {1, 2, 0, 3}},
        {-5000000000, {1, 3}},
        {7, {0, 0, 5}},
    };
    {
        TNotesDataSet ds(db_->Handle(), "Keys");
        ds.Open();
        for (size_t i = 0; i < rows.size(); ++i) {
            ds.Append();
            ds.FieldByName("Big").SetAsLargeInt(rows[i].first);
            ds.FieldByName("Raw").SetAsBytes(rows[i].second);
            ds.FieldByName("Name").SetAsString("N" + std::to_string(i));
            ds.Post();
        }
    }
    struct Case {
        const char* fields;
        TVariant key;
        const char* name;  // the record found, "" for none
    };
    const std::vector<Case> cases = {
        {"Big", TVariant::Integer((int64_t(1) << 40) + 1), "N1"},
        {"Big", TVariant::Integer(-5000000000), "N2"},
        {"Big", TVariant::Integer(1 << 8), ""},  // the low 32 bits of 2^40 + 256 are not a key
        {"Big", TVariant::String("1099511627776"), "N0"},
        {"Raw", TVariant::Bytes({1, 3}), "N2"},
        {"Raw", TVariant::Bytes({1, 2, 0, 3}), "N1"},
        {"Raw", TVariant::Bytes({1, 2, 0}), "N0"},  // the stored form of {1, 2}
        {"Raw", TVariant::Bytes({0, 0, 5}), "N3"},
        {"Raw", TVariant::Bytes({1, 2, 0, 4}), ""},
        {"Raw", TVariant::Bytes({0}), ""},
    };
    for (const char* index : {"ByBig", "ByRaw", ""}) {
        TNotesDataSet ds(db_->Handle(), "Keys", index);
        ds.Open();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(index) + ": " + c.fields + " -> " + c.name);
            ds.First();
            const bool found = ds.Locate(c.fields, {c.key}, 0);
            EXPECT_EQ(found, *c.name != 0);
            if (found) {
                EXPECT_EQ(ds.FieldByName("Name").AsString(), c.name);
            }
        }
    }
}

TEST_F(LocateTest, LookupReadsWithoutMoving) {
    TOSTRIMDataSet& ds = Way("filter");
    ds.Last();
    const int here = ds.FieldByName("Count").AsInteger();
    std::vector<std::string> scrolls;
    ds.BeforeScroll = [&](TDataSet&) { scrolls.push_back("BeforeScroll"); };
    EXPECT_EQ(ds.Lookup("Title", {TVariant::String("T1")}, "Count"), TVariant::Integer(10));
    // Several result fields: an array of their values in order, a null one kept as Null.
    EXPECT_EQ(ds.Lookup("Title", {TVariant::String("T1")}, "Count;Body"),
              TVariant::Array({TVariant::Integer(10), TVariant::String("body 1")}));
    EXPECT_EQ(ds.Lookup("Count", {TVariant::Integer(99)}, "Title;Count"),
              TVariant::Array({TVariant(), TVariant::Integer(99)}));
    EXPECT_TRUE(
        ds.Lookup("Title;Count", {TVariant::String("T1"), TVariant::Integer(20)}, "Body").IsNull());
    EXPECT_EQ(ds.FieldByName("Count").AsInteger(), here);
    EXPECT_TRUE(scrolls.empty());
    EXPECT_EQ(ErrorText([&] { ds.Locate("Nothing", {TVariant::Integer(1)}, 0); }),
              "Field 'Nothing' not found");
    // An array is no key value; nothing is left behind.
    EXPECT_EQ(ErrorText([&] { ds.Locate("Count", {TVariant::Array({TVariant::Integer(1)})}, 0); }),
              "Field 'Count' cannot be used in Locate");
    int n = 0;
    for (ds.First(); !ds.Eof(); ds.Next()) ++n;
    EXPECT_EQ(n, 7);
}

TEST_F(LocateTest, LookupFieldsReadTheOtherDataSet) {
    TOSTRIMDataSet& names = Way("own");
    TNotesDataSet ds(db_->Handle(), "Notes");
    TStringField title(nullptr, 10);
    title.SetFieldName("Title");
    TIntegerField count(nullptr);
    count.SetFieldName("Count");
    const auto lookUp = [&names](TField& f, const char* name, const char* keys,
                                 const char* result) {
        f.SetFieldName(name);
        f.FieldKind = TFieldKind::fkLookup;
        f.LookupDataSet = &names;
        f.KeyFields = f.LookupKeyFields = keys;
        f.LookupResultField = result;
    };
    TStringField body(nullptr, 20);
    lookUp(body, "BodyOf", "Title", "Body");
    TIntegerField pair(nullptr);
    lookUp(pair, "CountOf", "Title;Count", "Count");
    for (TField* f : std::vector<TField*>{&title, &count, &body, &pair}) f->SetDataSet(&ds);
    std::string seenInCalc;
    ds.OnCalcFields = [&](TDataSet&) { seenInCalc = body.AsString(); };
    ds.Open();
    names.Last();
    std::vector<std::string> rows;
    for (ds.First(); !ds.Eof(); ds.Next())
        rows.push_back(title.AsString() + "=" + body.AsString() + "/" + pair.AsString());
    EXPECT_EQ(rows,
              (std::vector<std::string>{"T0=body 0/0", "T1=body 1/10", "T2=body 2/20",
                                        "T3=body 3/30", "T4=body 4/40", "T5=body 5/50", "=/"}));
    EXPECT_TRUE(body.IsNull());  // a Null key looks nothing up
    // Worked out before OnCalcFields, which sees the value; the other dataset stays put.
    EXPECT_EQ(seenInCalc, "");
    ds.First();
    EXPECT_EQ(seenInCalc, "body 0");
    EXPECT_EQ(names.FieldByName("Title").AsString(), "T5");
    // A key field changed in an edit looks up again at once.
    ds.Edit();
    title.SetAsString("T4");
    EXPECT_EQ(body.AsString(), "body 4");
    EXPECT_TRUE(pair.IsNull());  // T4 with Count 0: no such record
    // An array is no field's value; a memo takes text and bytes only.
    EXPECT_EQ(ErrorText([&] { title.SetValue(TVariant::Array({TVariant::String("T1")})); }),
              "Field 'Title' cannot be read as that type");
    EXPECT_EQ(title.AsString(), "T4");
    EXPECT_EQ(ErrorText([&] {
                  names.Edit();
                  names.FieldByName("Body").SetAsInteger(5);
              }),
              "Field 'Body' cannot be read as that type");
    names.Cancel();
    ds.Cancel();
    EXPECT_EQ(body.AsString(), "body 0");
    // A closed lookup dataset gives Null; an unknown key field is refused when opening.
    ds.Close();
    names.Close();
    ds.Open();
    EXPECT_TRUE(body.IsNull());
    ds.Close();
    // Looking up into itself finds nothing rather than recursing.
    names.Open();
    body.LookupDataSet = &ds;
    ds.Open();
    ds.Next();
    EXPECT_TRUE(body.IsNull());
    EXPECT_EQ(pair.AsInteger(), 10);
    ds.Close();
    pair.KeyFields = "Title;Nothing";
    EXPECT_EQ(ErrorText([&] { ds.Open(); }), "Field 'Nothing' not found");
    EXPECT_FALSE(ds.Active());
    // A lookup field holds one value: several result fields are refused when opening.
    pair.KeyFields = "Title;Count";
    pair.LookupResultField = "Count;Body";
    EXPECT_EQ(ErrorText([&] { ds.Open(); }), "Lookup information for field 'CountOf' is incomplete");
    EXPECT_FALSE(ds.Active());
}

TEST_F(LocateTest, LargeIntegerAndVarBytesKeysOfATableMatchTheirStoredForms) {
    auto& t = TComponent::Make<TOSTRIMTable>(*session_);
    t.SetSessionName(SessionName());
    t.SetDatabaseName("Data");
    t.SetTableName("Keys");
    t.FieldDefs().Add({.Name = "Big", .DataType = TFieldType::ftLargeint});
    t.FieldDefs().Add({.Name = "Raw", .DataType = TFieldType::ftVarBytes, .Size = 8});
    t.FieldDefs().Add({.Name = "Name", .DataType = TFieldType::ftString, .Size = 10});
    t.CreateTable();
    t.Open();
    const struct {
        int64_t big;
        std::vector<uint8_t> raw;
        const char* name;
    } rows[] = {{5000000000, {1, 2, 3}, "a"}, {5000000001, {1, 2}, "b"}, {-7, {1, 2, 3, 4}, "c"}};
    for (const auto& r : rows) {
        t.Append();
        t.FieldByName("Big").SetValue(TVariant::Integer(r.big));
        t.FieldByName("Raw").SetValue(TVariant::Bytes(r.raw));
        t.FieldByName("Name").SetAsString(r.name);
        t.Post();
    }
    // No index serves these fields: the filter tree compares the stored forms.
    const auto found = [&](const char* field, const TVariant& key) {
        return t.Locate(field, {key}, 0) ? t.FieldByName("Name").AsString() : std::string("-");
    };
    EXPECT_EQ(found("Big", TVariant::Integer(5000000001)), "b");
    EXPECT_EQ(found("Big", TVariant::Integer(-7)), "c");
    // The low 32 bits alone are no match.
    EXPECT_EQ(found("Big", TVariant::Integer(5000000001 - (int64_t(1) << 32))), "-");
    // Var bytes compare as their zero-filled bytes.
    EXPECT_EQ(found("Raw", TVariant::Bytes({1, 2})), "b");
    EXPECT_EQ(t.Lookup("Raw;Big", {TVariant::Bytes({1, 2, 3}), TVariant::Integer(5000000000)},
                       "Name"),
              TVariant::String("a"));
    EXPECT_EQ(t.Lookup("Big", {TVariant::Integer(5000000000)}, "Name"), TVariant::String("a"));
}

TEST_F(LocateTest, ALookupFieldOfSeveralResultFieldsIsRefusedAtOpen) {
    TOSTRIMDataSet& names = Way("own");
    TNotesDataSet ds(db_->Handle(), "Notes");
    TStringField title(nullptr, 10);
    title.SetFieldName("Title");
    TStringField both(nullptr, 20);
    both.SetFieldName("Both");
    both.FieldKind = TFieldKind::fkLookup;
    both.LookupDataSet = &names;
    both.KeyFields = both.LookupKeyFields = "Title";
    both.LookupResultField = "Count;Body";
    for (TField* f : std::vector<TField*>{&title, &both}) f->SetDataSet(&ds);
    EXPECT_EQ(ErrorText([&] { ds.Open(); }), "Lookup information for field 'Both' is incomplete");
    EXPECT_FALSE(ds.Active());
    both.LookupResultField = "";
    EXPECT_EQ(ErrorText([&] { ds.Open(); }), "Lookup information for field 'Both' is incomplete");
    both.LookupResultField = "Body";
    ds.Open();
    EXPECT_EQ(both.AsString(), "body 0");
    ds.Close();
    for (TField* f : std::vector<TField*>{&title, &both}) f->SetDataSet(nullptr);
}

}  // namespace
}  // namespace ostrim
