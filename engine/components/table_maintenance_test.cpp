// The table component's maintenance: the descriptors its definitions become (exact bytes),
// creation with the primary moved to slot 0 or left to the engine, existence and user
// versions of closed tables, the restructure lists' checks, AlterTable with the knowledge
// base's full-text settings, the events of repair, optimisation and restructure, and the
// database given back after every operation, failed ones included.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "component_fixtures.h"
#include "fields.h"
#include "index_file.h"
#include "little_endian.h"
#include "ostrim_table.h"
#include "text_index_words.h"

namespace ostrim {
namespace {

using testkit::ErrorText;
using enum TFieldType;

// ---- descriptors -----------------------------------------------------------------------------

struct FieldCase {
    TFieldType type;
    uint16_t size;
    // The expected bytes at offsets 84 to 87 of the descriptor, in this order.
    uint8_t engineType, subType, sizeByte, decimals;
};

TEST(TableDescriptors, EveryFieldTypeHasItsEngineTypeSizeAndDecimals) {
    // Size lands in different bytes by type: 40 for ftString goes to the size byte, 4 for ftBCD to
    // the decimals with the size byte left 0. Types that share an engine type are told apart by
    // the subtype, as ftInteger and ftAutoInc are, both 6 but with 0 and 29.
    const FieldCase cases[] = {
        {ftString, 40, 1, 0, 40, 0}, {ftFixedChar, 8, 1, 31, 8, 0},   {ftSmallint, 0, 5, 0, 0, 0},
        {ftInteger, 0, 6, 0, 0, 0},  {ftWord, 0, 12, 0, 0, 0},        {ftBoolean, 0, 4, 0, 0, 0},
        {ftFloat, 0, 7, 0, 0, 0},    {ftCurrency, 0, 7, 21, 0, 0},    {ftBCD, 4, 8, 0, 0, 4},
        {ftDate, 0, 2, 0, 0, 0},     {ftTime, 0, 10, 0, 0, 0},        {ftDateTime, 0, 11, 0, 0, 0},
        {ftBytes, 16, 9, 0, 16, 0},  {ftVarBytes, 30, 15, 0, 30, 0},  {ftAutoInc, 0, 6, 29, 0, 0},
        {ftBlob, 0, 3, 0, 0, 0},     {ftMemo, 0, 3, 22, 0, 0},        {ftGraphic, 0, 3, 26, 0, 0},
        {ftFmtMemo, 0, 3, 24, 0, 0}, {ftTypedBinary, 0, 3, 28, 0, 0}, {ftLargeint, 0, 18, 0, 0, 0},
    };
    for (const FieldCase& c : cases) {
        const FieldDescriptor d = EncodeFieldDesc(7, "Field", c.type, c.size, true);
        // Starts from zeros and sets just the expected bytes, so that the comparison over the full
        // length also catches a stray write elsewhere.
        std::vector<uint8_t> want(kFieldDescriptorSize, 0);
        want[0] = 7;
        // The name is stored as a length byte followed by its characters, without a terminator in
        // the count.
        want[2] = 5;
        std::memcpy(&want[3], "Field", 5);
        want[84] = c.engineType;
        want[85] = c.subType;
        want[86] = c.sizeByte;
        want[87] = c.decimals;
        want[92] = 1;
        EXPECT_EQ(testkit::HexBytes(d.Data(), kFieldDescriptorSize),
                  testkit::HexBytes(want.data(), want.size()))
            << FieldTypeName(c.type);
    }
}

TEST(TableDescriptors, RestructureTextsAreCutToTheirRoom) {
    TRestructureFieldDefs defs;
    // Both are longer than their rooms of 30 and 50 characters.
    const std::string longName(40, 'N'), longText(60, 't');
    // The trailing arguments are default, minimum, maximum, description and character case, which
    // is not the order the descriptor stores them in.
    const TRestructureFieldDef& def = defs.Add(12, longName, ftString, 20, false,
                                               "CURRENT_TIMESTAMP", "0", longText, longText, 2);
    const FieldDescriptor d = EncodeFieldDesc(def);
    EXPECT_EQ(LoadLE<uint16_t>(d.Data()), 12);
    EXPECT_EQ(d.Data()[2], 30);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.Data() + 3), 30), std::string(30, 'N'));
    // Each text is a length byte with 50 characters of room, which gives the offsets: the minimum
    // at 94, the maximum at 94 + 51 = 145, the default at 145 + 51 = 196.
    EXPECT_EQ(d.Data()[33], 50);  // description
    EXPECT_EQ(d.Data()[93], 2);   // upper case
    EXPECT_EQ(d.Data()[94], 1);   // minimum "0"
    EXPECT_EQ(d.Data()[95], '0');
    EXPECT_EQ(d.Data()[145], 50);  // maximum
    // Shorter than its room, so the default keeps its full length of 17.
    EXPECT_EQ(d.Data()[196], 17);  // default
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.Data() + 197), 17), "CURRENT_TIMESTAMP");
    // Nothing past the stored part is set.
    for (size_t i = kFieldDescriptorStoredSize; i < kFieldDescriptorSize; ++i)
        ASSERT_EQ(d.Data()[i], 0) << i;
}

TEST(TableDescriptors, IndexDescriptorsHoldFlagsCompressionAndAtMostSixteenFields) {
    // Sets every flag at once. ixPrimary must leave no trace in the bytes; the other three each
    // turn one byte on.
    const TIndexDescBytes d = EncodeIndexDesc(
        "ByPair", ixPrimary | ixUnique | ixDescending | ixCaseInsensitive, 3, {2, 1});
    std::vector<uint8_t> want(kIdxDescriptorSize, 0);
    want[0] = 6;
    std::memcpy(&want[1], "ByPair", 6);
    want[33] = 1;
    want[34] = 1;
    want[35] = 1;
    want[36] = 3;
    // The number of fields, followed by a direction byte for each of 16 places and then the field
    // numbers.
    want[37] = 2;
    // With ixDescending all 16 places are marked, although just two fields are in use.
    for (int i = 0; i < 16; ++i) want[38 + i] = 1;
    // Field numbers take two bytes each from offset 54, low byte first, in index order: 2 at 54,
    // then 1 at 56.
    want[54] = 2;
    want[56] = 1;
    EXPECT_EQ(testkit::HexBytes(d.data(), d.size()), testkit::HexBytes(want.data(), want.size()));

    std::vector<uint16_t> seventeen;
    for (uint16_t i = 1; i <= 17; ++i) seventeen.push_back(i);
    const TIndexDescBytes cut = EncodeIndexDesc("Wide", 0, 0, seventeen);
    EXPECT_EQ(cut[37], 16);
    // The last place is at 54 + 30 = 84 and holds field 16; the seventeenth number is dropped
    // without an error.
    EXPECT_EQ(LoadLE<uint16_t>(&cut[54 + 2 * 15]), 16);
    EXPECT_EQ(cut[38], 0);  // ascending
}

TEST(RestructureDefs, TheListsRefuseMissingAndDuplicateNames) {
    TRestructureFieldDefs fields;
    fields.Add(1, "TITLE", ftString, 20, false);
    // The comparison ignores case, and the message repeats the name as the caller wrote it.
    EXPECT_EQ(ErrorText([&] { fields.Add(2, "Title", ftString, 20, false); }),
              "Duplicate field name 'Title'");
    EXPECT_EQ(ErrorText([&] { fields.Add(2, "", ftString, 20, false); }), "Field name missing");
    EXPECT_EQ(ErrorText([&] { fields.Add(2, "Other", ftString, 251, false); }),
              "Invalid field size");
    EXPECT_EQ(ErrorText([&] { fields.Find("Nope"); }), "Field 'Nope' not found");
    EXPECT_EQ(fields.IndexOf("title"), 0);
    // The refused additions must not have left anything behind, so the count is still 1.
    EXPECT_EQ(fields.Count(), 1);

    TRestructureIndexDefs indexes;
    indexes.Add("", "ID", ixPrimary);
    // The primary index already uses the empty name, so a second nameless definition is a
    // duplicate even though it isn't primary.
    EXPECT_EQ(ErrorText([&] { indexes.Add("", "Title", 0); }), "Duplicate index name ''");
    indexes.Add("ByTitle", "Title", 0, 1);
    EXPECT_EQ(ErrorText([&] { indexes.Add("BYTITLE", "ID", 0); }),
              "Duplicate index name 'BYTITLE'");
    TRestructureIndexDefs copy;
    copy.Assign(indexes);
    ASSERT_EQ(copy.Count(), 2);
    // Assign has to carry the compression along with the names and fields.
    EXPECT_EQ(copy.Items(1).Compression, 1);
    copy.Delete(0);
    EXPECT_EQ(copy.Items(0).Name, "ByTitle");
}

// ---- operations on tables --------------------------------------------------------------------

class MaintenanceTest : public testkit::TComponentTest {
  protected:
    // The base class sets up the session and folder first, since Database() depends on them. Each
    // test then starts with a table "Notes" of 20 records.
    void SetUp() override {
        TComponentTest::SetUp();
        db_ = &Database();
        db_->Open();
        testkit::MakeNotesTable(*db_->Handle(), "Notes", 20);
    }
    // Makes a closed table component on the test's session and database. The session owns it, so
    // the reference stays good for the whole test, and several components can stand for one table.
    TOSTRIMTable& Table(const std::string& name) {
        auto& t = TComponent::Make<TOSTRIMTable>(*session_);
        t.SetSessionName(SessionName());
        t.SetDatabaseName("Data");
        t.SetTableName(name);
        return t;
    }
    // The index definitions as "name:fields" with "*" for the primary.
    static std::vector<std::string> Indexes(TOSTRIMTable& t) {
        // Marks the list as out of date, so that UpdateIndexDefs reads the table again instead of
        // keeping the definitions the test itself put in.
        t.IndexDefs().Updated = false;
        t.UpdateIndexDefs();
        std::vector<std::string> out;
        for (int i = 0; i < t.IndexDefs().Count(); ++i) {
            const TIndexDef& d = t.IndexDefs().Items(i);
            out.push_back((d.Has(ixPrimary) ? "*" : "") + d.Name + ":" + d.Fields);
        }
        return out;
    }
    // Released: no flag, no database, and the database component closed again.
    static void ExpectReleased(TOSTRIMTable& t) {
        // Checks the flags one by one, so a flag left behind by a failed operation is reported by
        // its number.
        for (int f = 0; f < 16; ++f) EXPECT_FALSE(t.DBFlag(f)) << f;
        EXPECT_EQ(t.Database(), nullptr);
    }
    TOSTRIMDatabase* db_ = nullptr;
};

TEST_F(MaintenanceTest, CreationPlacesThePrimaryAndUsesPersistentFieldsWhenThereAreNoDefinitions) {
    // The only primary in third place goes to slot 0; the others keep their order.
    TOSTRIMTable& a = Table("A");
    a.FieldDefs().Add({.Name = "ID", .DataType = ftInteger, .Required = true});
    a.FieldDefs().Add({.Name = "Title", .DataType = ftString, .Size = 30});
    a.FieldDefs().Add({.Name = "Count", .DataType = ftInteger});
    a.IndexDefs().Add({.Name = "ByTitle", .Fields = "Title", .Options = ixCaseInsensitive});
    a.IndexDefs().Add({.Name = "ByCount", .Fields = "Count"});
    a.IndexDefs().Add({.Name = "", .Fields = "ID", .Options = ixPrimary});
    // Asking about a table that isn't there yet must not stop it from being created next.
    EXPECT_FALSE(a.Exists());
    a.CreateTable();
    ExpectReleased(a);
    EXPECT_TRUE(a.Exists());
    EXPECT_EQ(Indexes(a), (std::vector<std::string>{"*:ID", "ByTitle:Title", "ByCount:Count"}));
    // A table created without a version of its own starts at 1.0.
    EXPECT_EQ(a.GetUserMajorVersion(), 1);
    EXPECT_EQ(a.GetUserMinorVersion(), 0);
    // An existing table is not replaced.
    EXPECT_TRUE(ErrorText([&] { a.CreateTable(); }).starts_with("OSTRIM Engine Error # 13060"));
    // The failed creation has to let go of the database just as the successful one did.
    ExpectReleased(a);

    // No primary: slot 0 stays the engine's own.
    TOSTRIMTable& b = Table("B");
    b.FieldDefs().Add({.Name = "Title", .DataType = ftString, .Size = 10});
    b.IndexDefs().Add({.Name = "ByTitle", .Fields = "Title"});
    b.CreateTable();
    // The engine's own entry in slot 0 is not reported as a definition, so a single index is
    // listed.
    EXPECT_EQ(Indexes(b), (std::vector<std::string>{"ByTitle:Title"}));

    // An index over an unknown field is refused, and nothing is held.
    TOSTRIMTable& bad = Table("Bad");
    bad.FieldDefs().Add({.Name = "Title", .DataType = ftString, .Size = 10});
    bad.IndexDefs().Add({.Name = "ByX", .Fields = "X"});
    // The name is looked up among the field definitions, so the refusal comes as a component error
    // and no table is left behind.
    EXPECT_EQ(ErrorText([&] { bad.CreateTable(); }), "Field 'X' not found");
    ExpectReleased(bad);
    EXPECT_FALSE(bad.Exists());

    // Persistent data fields, the calculated one left out.
    TOSTRIMTable& p = Table("P");
    // p gets no FieldDefs at all; its structure has to be derived from the attached field objects.
    TStringField title(nullptr, 25);
    title.SetFieldName("Title");
    title.Required = true;
    TIntegerField count(nullptr);
    count.SetFieldName("Count");
    TIntegerField twice(nullptr);
    twice.SetFieldName("Twice");
    // A calculated field has no stored value, so the new table must have two fields and not three.
    twice.FieldKind = TFieldKind::fkCalculated;
    for (TField* f : std::vector<TField*>{&title, &count, &twice}) f->SetDataSet(&p);
    p.CreateTable();
    // A second component reads the structure back, because p still carries its persistent fields.
    TOSTRIMTable& check = Table("P");
    check.UpdateFieldDefs();
    ASSERT_EQ(check.FieldDefs().Count(), 2);
    EXPECT_EQ(check.FieldDefs().Items(0).Name, "Title");
    EXPECT_EQ(check.FieldDefs().Items(0).Size, 25);
    EXPECT_TRUE(check.FieldDefs().Items(0).Required);
    EXPECT_EQ(check.FieldDefs().Items(1).DataType, ftInteger);
    // The fields are locals and are destroyed before p, which the session owns, so they are
    // detached first.
    for (TField* f : std::vector<TField*>{&title, &count, &twice}) f->SetDataSet(nullptr);
}

TEST_F(MaintenanceTest, ExistsAnswersWithoutTheEngineWhenActiveOrUnnamed) {
    TOSTRIMTable& t = Table("Notes");
    t.Open();
    // An open table exists by definition, and an empty name can't exist; both answers come without
    // a look at the folder.
    EXPECT_TRUE(t.Exists());
    EXPECT_EQ(ErrorText([&] { t.DeleteTable(); }),
              "Cannot perform this operation on an open dataset");
    t.Close();
    TOSTRIMTable& unnamed = Table("");
    EXPECT_FALSE(unnamed.Exists());
    EXPECT_FALSE(Table("Missing").Exists());
    TOSTRIMTable& closed = Table("Notes");
    EXPECT_TRUE(closed.Exists());
    // Exists has to open the database for its answer, and must give it back at once.
    ExpectReleased(closed);
    closed.DeleteTable();
    EXPECT_FALSE(closed.Exists());
    // The exact message is left open here; what counts is that deleting a missing table raises an
    // error and holds nothing afterwards.
    EXPECT_NE(ErrorText([&] { closed.DeleteTable(); }), "");
    ExpectReleased(closed);
}

TEST_F(MaintenanceTest, EmptyTableWorksOpenOrClosed) {
    TOSTRIMTable& t = Table("Notes");
    // Set before Open, as emptying an open table needs it exclusively.
    t.SetExclusive(true);
    t.Open();
    t.EmptyTable();
    EXPECT_TRUE(t.IsEmpty());
    // The table stays open through the operation: the maintenance flag is cleared again, while the
    // opened flag remains.
    EXPECT_TRUE(t.DBFlag(TOSTRIMDBDataSet::dbfOpened));
    EXPECT_FALSE(t.DBFlag(TOSTRIMDBDataSet::dbfMaintenance));
    // Adding a record shows that the component is still usable after being emptied. The 1 counted
    // below is this record, with the original 20 gone.
    t.Append();
    t.FieldByName("Title").SetAsString("new");
    t.Post();
    t.Close();
    TOSTRIMTable& closed = Table("Notes");
    closed.Open();
    EXPECT_EQ(closed.RecordCount(), 1);
    closed.Close();
    // On a closed table the operation opens what it needs itself and has to release it again.
    closed.EmptyTable();
    ExpectReleased(closed);
    closed.Open();
    EXPECT_TRUE(closed.IsEmpty());
}

TEST_F(MaintenanceTest, RepairAndOptimiseReportTheirProgressAndRepairAnswersForDamage) {
    TOSTRIMTable& t = Table("Notes");
    std::vector<std::string> seen;
    t.OnRepairProgress = [&](TOSTRIMTable& s, const std::string& step, uint16_t percent) {
        EXPECT_EQ(&s, &t);
        // Progress arrives many times for a step, so repeats are folded into one entry. Log lines
        // go into the same list.
        if (seen.empty() || seen.back() != "step " + step) seen.push_back("step " + step);
        (void)percent;
    };
    t.OnRepairLog = [&](TOSTRIMTable&, const std::string& text) { seen.push_back("log " + text); };
    EXPECT_TRUE(t.RepairTable(false));
    EXPECT_FALSE(seen.empty());
    ExpectReleased(t);
    // Records no longer aligned in the data file: damage found, fixed, reported.
    seen.clear();
    const std::string dat = data_.Path() + "/Notes.DAT";
    // Three more bytes leave the data file with an incomplete record at its end.
    testkit::WriteWholeFile(dat, testkit::ReadWholeFile(dat) + "xyz");
    // The answer is false although the damage is fixed: it tells what was found, not how the table
    // was left. The next run finds nothing wrong and answers true.
    EXPECT_FALSE(t.RepairTable(true));
    ExpectReleased(t);
    bool logged = false;
    for (const std::string& line : seen) logged = logged || line.ends_with("error fixed");
    EXPECT_TRUE(logged);
    EXPECT_TRUE(t.RepairTable(false));

    std::vector<uint16_t> percents;
    t.OnOptimizeProgress = [&](TOSTRIMTable&, uint16_t percent) { percents.push_back(percent); };
    t.OptimizeTable("ByCount", true);
    ASSERT_FALSE(percents.empty());
    // Only the final 100 is checked, since how many steps come before it depends on the table.
    EXPECT_EQ(percents.back(), 100);
    ExpectReleased(t);
    t.Open();
    EXPECT_EQ(t.RecordCount(), 20);
}

// The knowledge base's full-text settings, as its creation passes them.
std::string Separators() {
    std::string s;
    // Characters 1 to 32, leaving out zero; with the 13 signs added below, the text has 45
    // characters.
    for (int c = 1; c <= 0x20; ++c) s.push_back(char(c));
    s += "*+,-./:;<=>\\`";
    return s;
}
std::string WordCharacters() {
    std::string s = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz?";
    // Values above 0x7F are listed as int and narrowed one by one, so each becomes a single byte
    // of the string and not a UTF-8 sequence.
    for (int b :
         {0x80, 0x81, 0x82, 0x84, 0x85, 0x86, 0x87, 0x89, 0x8A, 0x8B, 0x8E, 0x90, 0x91, 0x92, 0x93,
          0x94, 0x95, 0x96, 0x97, 0x99, 0x9A, 0x9B, 0x9E, 0xA0, 0xA2, 0xA3, 0xA4, 0xA6, 0xA7, 0xA8,
          0xA9, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8,
          0xB9, 0xBB, 0xBC, 0xBD, 0xBE, 0xC4, 0xC5, 0xC6, 0xC9, 0xD3, 0xD5, 0xD6, 0xD7, 0xD8, 0xDC,
          0xDF, 0xE4, 0xE5, 0xE6, 0xE9, 0xF3, 0xF5, 0xF6, 0xF7, 0xF8, 0xFC})
        s.push_back(char(b));
    return s;
}

TEST_F(MaintenanceTest, AlterTableSetsTheKnowledgeBaseFullTextRulesAndVersion) {
    TOSTRIMTable& t = Table("Notes");
    // The restructure lists describe the whole new structure, so a field to be kept has to be
    // listed again; one left out is deleted, as the next test shows.
    t.RestructureFieldDefs().Add(1, "Title", ftString, 10, false);
    t.RestructureFieldDefs().Add(2, "Count", ftInteger, 0, false, "0");
    t.RestructureIndexDefs().Add("ByTitle", "Title", ixCaseInsensitive, 1);
    t.RestructureIndexDefs().Add("ByCount", "Count", 0);
    // Passed by pointer, so the list has to live until AlterTable returns.
    const std::vector<std::string> stopWords = {"A", "AN", "THE"};
    std::vector<uint16_t> progress;
    t.OnRestructureProgress = [&](TOSTRIMTable&, uint16_t p) { progress.push_back(p); };
    // The pair 2, 2 becomes the user version read back below, 1024 is the BLOB block size and
    // "Title" the field for the full-text index.
    t.AlterTable(0, 0, 2, 2, false, "", "Notes of the tests", 1024, -1, "Title", &stopWords,
                 Separators(), WordCharacters(), true);
    ExpectReleased(t);
    EXPECT_EQ(t.GetUserMajorVersion(), 2);
    EXPECT_EQ(t.GetUserMinorVersion(), 2);
    EXPECT_EQ(Indexes(t), (std::vector<std::string>{"ByTitle:Title", "ByCount:Count"}));
    t.Open();
    // The parameters have to be loaded from the table before they are read.
    t.Cursor()->LoadTextIndexParams();
    const TTextIndexParams& params = t.Cursor()->GetTextIndexParams();
    // Compared as character sets, so the order and repetition of characters in the text don't
    // matter.
    EXPECT_EQ(params.SpaceChars, StringToCharSet(Separators()));
    EXPECT_EQ(params.IncludeChars, StringToCharSet(WordCharacters()));
    // One byte that the list names and one it leaves out, to show that high bytes aren't taken as
    // a whole range.
    EXPECT_TRUE(params.IncludeChars.Contains(0xFC));
    EXPECT_FALSE(params.IncludeChars.Contains(0x83));
    EXPECT_EQ(params.StopWords.Count(), 3);
    // The restructure rewrites the table's rules and must not lose records.
    EXPECT_EQ(t.RecordCount(), 20);
    t.Close();
}

TEST_F(MaintenanceTest, DataLostAnsweredWithStopKeepsTheOldTable) {
    TOSTRIMTable& t = Table("Notes");
    // Count goes: every record loses a value.
    t.RestructureFieldDefs().Add(1, "Title", ftString, 10, false);
    std::vector<std::string> events;
    t.OnDataLost = [&](TOSTRIMTable&, TDataLossCause cause, const std::string& context, bool& go,
                       bool& stopAsking) {
        // The event arrives with go on preset and asking not stopped, so a handler that changes
        // nothing lets the loss happen.
        EXPECT_TRUE(go);
        EXPECT_FALSE(stopAsking);
        events.push_back(std::to_string(int(cause)) + " " + context);
        // Refusing must end the restructure before the new table replaces the old one; the checks
        // below find Count and all 20 records.
        go = false;
    };
    const std::string stopped = ErrorText(
        [&] { t.AlterTable(0, 0, 1, 0, false, "", "", 512, -1, "", nullptr, "", "", true); });
    ExpectReleased(t);
    ASSERT_FALSE(events.empty());
    // The first report gives the cause as a number and the field's name; the error text is shown
    // just when this check fails.
    EXPECT_EQ(events.front(), std::to_string(int(dlFieldDeletion)) + " Count") << stopped;
    t.Open();
    EXPECT_NE(t.FindField("Count"), nullptr);
    EXPECT_EQ(t.RecordCount(), 20);
    t.Close();

    // Answered with go on and stop asking: asked once, the field dropped.
    events.clear();
    t.OnDataLost = [&](TOSTRIMTable&, TDataLossCause, const std::string& context, bool&,
                       bool& stopAsking) {
        // The go argument is left at its preset true, so the restructure carries on.
        events.push_back(context);
        stopAsking = true;
    };
    t.AlterTable(0, 0, 1, 0, false, "", "", 512, -1, "", nullptr, "", "", true);
    // Twenty records each lose a value, yet there is one event, because stopAsking silences the
    // rest.
    EXPECT_EQ(events, (std::vector<std::string>{"Count"}));
    t.Open();
    EXPECT_EQ(t.FindField("Count"), nullptr);
    EXPECT_EQ(t.RecordCount(), 20);
}

TEST_F(MaintenanceTest, AFailedRestructureGivesTheDatabaseBack) {
    TOSTRIMTable& t = Table("Notes");
    t.RestructureFieldDefs().Add(1, "Title", ftString, 10, false);
    t.RestructureFieldDefs().Add(2, "Count", ftInteger, 0, false);
    // The fields are valid, so the failure comes from the index alone.
    t.RestructureIndexDefs().Add("ByX", "X", 0);
    EXPECT_EQ(ErrorText([&] {
                  t.AlterTable(0, 0, 1, 0, false, "", "", 512, -1, "", nullptr, "", "", true);
              }),
              "Field 'X' not found");
    ExpectReleased(t);
    // Just the index list is cleared. The field definitions remain from the first attempt, so the
    // next failure can only be caused by the block size of 32.
    t.RestructureIndexDefs().Clear();
    // A BLOB block below 64 bytes is the engine's refusal.
    EXPECT_TRUE(ErrorText([&] {
                    t.AlterTable(0, 0, 1, 0, false, "", "", 32, -1, "", nullptr, "", "", true);
                }).starts_with("OSTRIM Engine Error # 9498"));
    ExpectReleased(t);
    // SetUp opened this database; the table components give back their own use of it and must not
    // close it for others.
    EXPECT_FALSE(db_->Handle() == nullptr);
}

}  // namespace
}  // namespace ostrim
