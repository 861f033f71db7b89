/*
 * Runs the table, field and index checks on definitions held in memory and compares what the
 * checks rewrote, or the error they raised, with fixed expectations. Most tests start from a
 * definition that passes, change a part of it and hand it to the checks, which work on it in
 * place, so the results are read back from the same object. A failed check can leave a definition
 * partly rewritten, which is why the table-driven tests build a fresh one for each row. The last
 * test is apart from these: it looks at how a new table's full-text rules are put together from
 * defaults and given values.
 */
#include "table_definitions.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "data_cursor_testing.h"
#include "engine_error.h"
#include "file_test_support.h"

namespace ostrim {
namespace {

using testkit::CatchEngineError;
using testkit::ErrorCodeOf;

// Handed to the checks as the origin of each error, so the tests on error details expect exactly
// these two texts back.
constexpr TTableErrorContext kTable{.TableName = "Cards", .DatabaseText = "/kb/"};

// Size and decimals go in just as given, even where the type has no use for them, so that a test
// can see the checks reset them.
FieldDescriptor Field(uint16_t number, std::string_view name, uint8_t type, uint8_t size = 0,
                      uint8_t subType = 0, uint8_t decimals = 0) {
    FieldDescriptor f = testkit::NumberedField(number, name, type, size, subType);
    f.SetDecimals(decimals);
    return f;
}

// Numbers go in unchecked: a 0 between others makes a gap, and a number no field has is passed on
// for the checks to refuse. Without the last argument the index is not unique, which costs 4 bytes
// of key size for the unique id.
TIndexDefinition Index(std::string_view name, std::initializer_list<uint16_t> fields,
                       bool unique = false) {
    return testkit::IndexOver(name, fields, unique);
}

// A table definition as a caller hands it over; the checks rewrite it in place.
struct TDefinition {
    TTableSettings Settings;
    std::vector<FieldDescriptor> Fields;
    // Slots that a test leaves alone have empty field lists. That is enough for the full-text
    // slot, which may be empty, but a primary index without fields is refused unless
    // AllowNoPrimary is set.
    std::array<TIndexDefinition, kIndexSlotCount> Indexes{};
    // Some rows set this directly to 33 or -1 without filling slots; the count is refused before a
    // slot is read.
    int SecondaryCount = 0;
    // Empty stands for creation, a value for restructuring.
    std::optional<int32_t> LastAutoIncValue;

    // The members go in by reference or span, so a second call starts from what the first one
    // rewrote. Tests that call it twice rely on trimmed names and settled sizes passing again.
    void Check() {
        CheckTableDefinition(kTable, Settings, Fields, Indexes, SecondaryCount, LastAutoIncValue);
    }
    // The count goes up before it is used as the slot, so the first secondary index lands in slot
    // 1 and slot 0 stays the primary's. Nothing stops it at slot 32, the full-text one; the
    // fullest definition here ends at slot 31.
    void AddSecondary(TIndexDefinition index) { Indexes[size_t(++SecondaryCount)] = index; }
};

// Every rule of the checks passes: the rows below break one (or two) at a time.
TDefinition GoodDefinition() {
    // Each field's number is its position plus 1, so Fields[3] is field 4 in the rows below. The
    // full-text index covers one string and one memo, the two kinds it accepts.
    TDefinition d;
    d.Fields = {Field(1, "Id", ftInteger), Field(2, "Name", ftString, 20),
                Field(3, "Notes", ftBlob, 0, fstMemo), Field(4, "Born", ftDate)};
    d.Indexes[0] = Index("", {1}, true);
    d.AddSecondary(Index("ByName", {2}));
    d.Indexes[kTextIndexSlot] = Index("Sys Text", {2, 3});
    return d;
}

// ---- what every accepted definition becomes ----

struct TFieldRow {
    FieldDescriptor In;
    uint8_t Size, Decimals, PhysicalSize;
    uint16_t Offset;   // 0: not looked at (a BLOB field has no key either)
    uint16_t KeySize;  // of a non-unique index over the field alone
};

// Several inputs carry values their type does not keep: the integer's size 7 and the float's 2
// decimals must come out as 0, while the BCD field loses its size 20 but keeps its 4 decimals.
// Each field is also the sole field of a secondary index, so that its key size can be read off.
TEST(TableDefinitions, EveryFieldTypeIsSizedLaidOutAndKeyed) {
    // Offsets start at 9 and grow by physical size + 1 for each stored field. Title takes 11 + 1,
    // so the next one is at 21; Id, auto-increment, sits at 5 and takes no room, which is why Born
    // gets that 21. Born then takes 4 + 1 and puts Notes at 26. Key sizes need not follow the
    // physical size: Price takes 34 bytes in the record but 8 in a key. The 4 in the sums is the
    // unique id.
    const std::vector<TFieldRow> rows = {
        {Field(1, "  Title  ", ftString, 10, 0, 3), 10, 0, 11, 9, 1 + 11 + 4},
        {Field(2, "Id", ftInteger, 7, fstAutoInc), 0, 0, 4, 5, 1 + 4 + 4},
        {Field(3, "Born", ftDate, 7), 0, 0, 4, 21, 9},
        {Field(4, "Notes", ftBlob, 9, fstMemo), 0, 0, 8, 26, 0},
        {Field(5, "Flag", ftBoolean), 0, 0, 2, 35, 1 + 2 + 4},
        {Field(6, "Small", ftSmallInt), 0, 0, 2, 38, 7},
        {Field(7, "Count", ftInteger, 10), 0, 0, 4, 41, 9},
        {Field(8, "Ratio", ftFloat, 0, 0, 2), 0, 0, 8, 46, 1 + 8 + 4},
        {Field(9, "Price", ftBCD, 20, 0, 4), 0, 4, 34, 55, 1 + 8 + 4},
        {Field(10, "Raw", ftBytes, 17), 17, 0, 17, 90, 1 + 17 + 4},
        {Field(11, "At", ftTime), 0, 0, 4, 108, 9},
        {Field(12, "Stamp", ftTimeStamp), 0, 0, 8, 113, 13},
        {Field(13, "Number", ftWord, 17), 0, 0, 2, 122, 7},
        {Field(14, "Var", ftVarBytes, 250), 250, 0, 250, 125, 1 + 250 + 4},
        {Field(15, "Big", ftLargeInt), 0, 0, 8, 376, 13},
        {Field(16, "Money", ftFloat, 0, fstMoney, 2), 0, 0, 8, 385, 13},
        {Field(17, "Wide", ftString, 250, fstWideString), 250, 0, 251, 394, 1 + 251 + 4},
        {Field(18, "\xC9t\xE9", ftString, 1, fstFixedChar), 1, 0, 2, 646, 1 + 2 + 4},
    };
    TDefinition d;
    for (const TFieldRow& row : rows) d.Fields.push_back(row.In);
    // Given a name and left non-unique on purpose: the checks must clear the one and set the
    // other.
    d.Indexes[0] = Index("Whatever", {7});
    for (const TFieldRow& row : rows) {
        // The BLOB row is left out, as a secondary index over it would be refused.
        if (row.KeySize)
            d.AddSecondary(
                Index("By" + std::to_string(row.In.FieldNumber()), {row.In.FieldNumber()}));
    }
    // One string, one memo and one wide string, which is a string type with a subtype and so is
    // accepted too.
    d.Indexes[kTextIndexSlot] = Index("", {1, 4, 17});
    d.Check();

    for (size_t i = 0; i < rows.size(); ++i) {
        const FieldDescriptor& f = d.Fields[i];
        SCOPED_TRACE(std::string(f.Name()));
        EXPECT_EQ(f.Size(), rows[i].Size);
        EXPECT_EQ(f.Decimals(), rows[i].Decimals);
        EXPECT_EQ(f.PhysicalSize(), rows[i].PhysicalSize);
        // The scale is copied into the physical decimals, so both must agree once the checks are
        // through.
        EXPECT_EQ(f.PhysicalDecimals(), rows[i].Decimals);
        EXPECT_EQ(f.Offset(), rows[i].Offset);
    }
    EXPECT_EQ(d.Fields[0].Name(), "Title");

    EXPECT_EQ(d.Indexes[0].Name, "");
    EXPECT_TRUE(d.Indexes[0].Unique);
    // Field 7 is an integer: 4 + 1. Had uniqueness been set after the size was worked out, the id
    // would have made it 9.
    EXPECT_EQ(d.Indexes[0].KeySize, 1 + 4);
    EXPECT_EQ(d.Indexes[0].FieldCount, 1);
    // Slots are counted apart from rows because the BLOB row has no index: Born is rows[2] in slot
    // 3, but Flag is rows[4] in slot 4.
    int slot = 0;
    for (const TFieldRow& row : rows) {
        if (!row.KeySize) continue;
        const TIndexDefinition& index = d.Indexes[size_t(++slot)];
        EXPECT_EQ(index.KeySize, row.KeySize) << index.Name;
        EXPECT_EQ(index.FieldCount, 1) << index.Name;
    }
    // The full-text key size is a constant and does not depend on the three fields listed.
    EXPECT_EQ(d.Indexes[kTextIndexSlot].KeySize, kTextIndexKeySize);
    EXPECT_EQ(d.Indexes[kTextIndexSlot].FieldCount, 3);
}

// A key is at most 522 bytes as the index stores it: each field's key size + 1, and for an
// index that is not unique the 4-byte unique id that ends every key.
TEST(TableDefinitions, KeySizesWithTheirUniqueIdAreAtMost522) {
    const struct {
        const char* Case;
        TIndexDefinition Index;
        uint16_t KeySize;  // 0: refused
    } rows[] = {
        {"unique, 252 + 252 + 18", Index("Wide", {1, 2, 3}, true), 522},
        {"unique, 523", Index("Wide", {1, 2, 4}, true), 0},
        {"not unique, 518 and the id", Index("Wide", {1, 2, 5}), 522},
        {"not unique, 519 and the id", Index("Wide", {1, 2, 6}), 0},
        {"not unique, 522 and the id", Index("Wide", {1, 2, 3}), 0},
        {"two fields and the id", Index("Two", {7, 3}), 5 + 18 + 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Case);
        TDefinition d;
        // A string's key takes its declared size + 1, and the index adds 1 more per field: A and B
        // give 252 each, C 18, D 19, E 14, F 15, and the integer N 5. So A + B + E is 518, and the
        // id brings it to exactly 522, while F in place of E ends at 523.
        d.Fields = {Field(1, "A", ftString, 250), Field(2, "B", ftString, 250),
                    Field(3, "C", ftString, 16),  Field(4, "D", ftString, 17),
                    Field(5, "E", ftString, 12),  Field(6, "F", ftString, 13),
                    Field(7, "N", ftInteger)};
        // A short primary key, so that a refusal can come from the secondary index alone; the
        // index name in the error confirms it.
        d.Indexes[0] = Index("", {7});
        d.AddSecondary(row.Index);
        if (row.KeySize == 0) {
            const auto e = CatchEngineError([&] { d.Check(); });
            ASSERT_TRUE(e);
            EXPECT_EQ(e->ErrorCode(), OSTRIM_INVALIDKEY);
            EXPECT_EQ(e->IndexName(), row.Index.Name);
            continue;
        }
        d.Check();
        EXPECT_EQ(d.Indexes[1].KeySize, row.KeySize);
        EXPECT_EQ(d.Indexes[1].FieldCount, row.Index.Name == "Two" ? 2 : 3);
    }
    // The primary index is unique: its 522 bytes hold no id.
    TDefinition d;
    d.Fields = {Field(1, "A", ftString, 250), Field(2, "B", ftString, 250),
                Field(3, "C", ftString, 16)};
    // Not marked unique here. The check marks the primary unique before adding up its key;
    // otherwise the id would make it 526 and the definition would be refused.
    d.Indexes[0] = Index("", {1, 2, 3});
    d.Check();
    EXPECT_EQ(d.Indexes[0].KeySize, 522);
}

TEST(TableDefinitions, AFieldlessPrimaryIsTheInternalOneOnlyWhenAllowed) {
    TDefinition d = GoodDefinition();
    // An empty list gives a key size of 0, which is refused as an invalid key and not as a bad
    // field number.
    d.Indexes[0] = Index("", {});
    const auto e = CatchEngineError([&] { d.Check(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_INVALIDKEY);
    EXPECT_EQ(e->IndexName(), "Primary");

    // The same definition is used again after its failure: the fields rewritten so far pass a
    // second time.
    d.Settings.AllowNoPrimary = true;
    d.Check();
    EXPECT_EQ(d.Indexes[0].KeySize, 0);
    EXPECT_EQ(d.Indexes[0].FieldCount, 0);
    EXPECT_TRUE(d.Indexes[0].Unique);

    // A number of no field ends the primary's list there, and nothing of it is kept.
    d.Indexes[0] = Index("", {77, 1});
    d.Check();
    EXPECT_EQ(d.Indexes[0].KeySize, 0);
    // The valid 1 behind the 77 is cleared as well: the walk stops at 77 and zeroes the list from
    // there on.
    EXPECT_EQ(d.Indexes[0].FieldNumbers, (std::array<uint16_t, kMaxIndexFields>{}));
    // Field 1 is counted before 77 ends the list, so the key is 4 + 1 and the 2 behind it is
    // dropped without an error.
    d.Indexes[0] = Index("", {1, 77, 2});
    d.Check();
    EXPECT_EQ(d.Indexes[0].FieldCount, 1);
    EXPECT_EQ(d.Indexes[0].KeySize, 5);
    EXPECT_EQ(d.Indexes[0].FieldNumbers[1], 0);
    // Secondary indexes are held to their fields all the same.
    d.Indexes[1] = Index("ByName", {77});
    // The allowance is tied to the primary index, so the same number 77 is an error here although
    // AllowNoPrimary is still set.
    EXPECT_EQ(ErrorCodeOf([&] { d.Check(); }), OSTRIM_INVALIDIDXDESC);
}

// Calls the field checks directly, because the whole check has its modes fixed to refusing
// computed fields and assigning offsets.
TEST(TableDefinitions, ComputedFieldsAndKeptOffsetsInTheLooserModes) {
    std::vector<FieldDescriptor> fields = {Field(1, "A", ftInteger), Field(2, "Sum", ftInteger),
                                           Field(3, "B", ftString, 5),
                                           Field(4, "Id", ftInteger, 0, fstAutoInc)};
    fields[1].SetComputed(true);
    // A value the layout of these four fields cannot produce, so finding it afterwards shows that
    // the offset was not written.
    for (FieldDescriptor& f : fields) f.SetOffset(1234);
    CheckFieldDefinitions(kTable, fields, TComputedFields::Allowed, TFieldOffsets::Kept);
    for (const FieldDescriptor& f : fields) EXPECT_EQ(f.Offset(), 1234) << f.Name();
    // Keeping offsets does not skip the sizes: a string of 5 still gets its physical size of 5 +
    // 1.
    EXPECT_EQ(fields[2].PhysicalSize(), 6);

    EXPECT_EQ(ErrorCodeOf([&] {
                  CheckFieldDefinitions(kTable, fields, TComputedFields::Refused,
                                        TFieldOffsets::Assigned);
              }),
              OSTRIM_INVALIDFLDTYPE);

    // A computed field takes no room in the record and gets no offset.
    CheckFieldDefinitions(kTable, fields, TComputedFields::Allowed, TFieldOffsets::Assigned);
    // A takes 9 to 13 with its extra byte, the computed Sum is passed over, and B follows at 9 + 4
    // + 1 = 14. Id goes to its fixed place in the header.
    EXPECT_EQ(fields[0].Offset(), 9);
    EXPECT_EQ(fields[1].Offset(), 1234);
    EXPECT_EQ(fields[2].Offset(), 14);
    EXPECT_EQ(fields[3].Offset(), 5);
}

TEST(TableDefinitions, NamesAreTrimmedAndCutToThirty) {
    TDefinition d = GoodDefinition();
    d.Fields[1].SetName(" \t Name  ");
    // A descriptor from elsewhere whose count claims more than the 30 characters it holds.
    uint8_t* name = d.Fields[3].Data() + fd::Name;
    // The first byte is the count of the characters behind it. It is written directly so that the
    // descriptor claims 31; reading the name and setting it again brings the count down to 30.
    name[0] = 31;
    std::memset(name + 1, 'x', 30);
    // 46 characters, of which 30 stay: the 6 of "ByName" and 24 of the filler.
    d.Indexes[1].Name = "ByName" + std::string(40, 'y');
    d.Check();
    EXPECT_EQ(d.Fields[1].Name(), "Name");
    EXPECT_EQ(d.Fields[3].Name(), std::string(30, 'x'));
    EXPECT_EQ(name[0], 30);
    EXPECT_EQ(d.Indexes[1].Name, "ByName" + std::string(24, 'y'));

    // Two secondary names that differ only past the room a descriptor has are the same.
    d.AddSecondary(Index("byname" + std::string(30, 'Y'), {4}));
    // The new name is 36 characters long and is cut to 30 before names are counted. Counting the
    // full names would find no clash, as the first one was already cut by the earlier run.
    EXPECT_EQ(ErrorCodeOf([&] { d.Check(); }), OSTRIM_INDEXEXISTS);
}

TEST(TableDefinitions, RecordsUpTo65535BytesFit) {
    TDefinition d;
    // A string of 250 has a physical size of 251 and takes 252 bytes of the record.
    for (uint16_t i = 1; i <= 260; ++i)
        d.Fields.push_back(Field(i, "F" + std::to_string(i), ftString, 250));
    d.Fields.push_back(Field(261, "Tail", ftBytes, 5));  // 9 + 260 x 252 + 6 = 65535
    d.Indexes[0] = Index("", {1}, true);
    d.Check();
    EXPECT_EQ(d.Fields.back().Offset(), 65529);

    // One byte more makes the record 65536. The last field's offset, 65529, would still fit; it is
    // the total after the last field that is over the limit, so the error names the table and no
    // field.
    d.Fields.back().SetSize(6);
    const auto e = CatchEngineError([&] { d.Check(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_RECTOOBIG);
    EXPECT_EQ(e->TableName(), "Cards");
}

TEST(TableDefinitions, PasswordsAreCheckedTrimmedAndKeptSo) {
    TDefinition d = GoodDefinition();
    d.Settings.Encrypted = true;
    // 15 characters inside 4 blanks: measured before trimming it would be 19 and refused.
    d.Settings.Password = "  fifteen-chars!!  ";
    d.Check();
    EXPECT_EQ(d.Settings.Password, "fifteen-chars!!");

    // Without encryption the password is not the table's concern here.
    d = GoodDefinition();
    // Blanks alone would be refused for an encrypted table. Coming back unchanged, they show that
    // the password was neither measured nor trimmed.
    d.Settings.Password = std::string(40, ' ');
    d.Check();
    EXPECT_EQ(d.Settings.Password, std::string(40, ' '));
}

TEST(TableDefinitions, LastAutoIncrementValueOfRestructuring) {
    // The lowest value accepted, -1, stands for keeping the old table's value; the other two are
    // zero and the largest the type can hold.
    for (const int32_t value : {-1, 0, 2147483647}) {
        TDefinition d = GoodDefinition();
        d.LastAutoIncValue = value;
        EXPECT_EQ(ErrorCodeOf([&] { d.Check(); }), 0) << value;
    }
    TDefinition d = GoodDefinition();
    // The first value below the limit. It shares its error code with too many fields, so the field
    // count is left well within bounds.
    d.LastAutoIncValue = -2;
    EXPECT_EQ(ErrorCodeOf([&] { d.Check(); }), OSTRIM_FLDLIMIT);
}

// ---- every rule, in the order the checks apply them ----

struct TBadRow {
    const char* What;
    // Applied to a fresh good definition; what it changes is the sole reason for the error
    // expected.
    std::function<void(TDefinition&)> Break;
    uint16_t Code;
};

// 16 characters, one past the limit, with no blanks around them that trimming could take away.
void BadPassword(TDefinition& d) {
    d.Settings.Encrypted = true;
    d.Settings.Password = "sixteen-chars-xx";
}
void MissingLocale(TDefinition& d) {
    d.Settings.Locale = {0x7FFF, 0};
}
// The loop ends at 1025 fields, one over the limit. The added ones have numbers and names of their
// own, so the count is the one rule broken.
void TooManyFields(TDefinition& d) {
    while (d.Fields.size() <= size_t(kMaxTableFields)) {
        const auto n = uint16_t(d.Fields.size() + 1);
        d.Fields.push_back(Field(n, "F" + std::to_string(n), ftInteger));
    }
}
// Only the count is raised. 33 is the first value past the early limit of 32, which is tested
// before the BLOB block size and the fields.
void ThirtyThreeIndexes(TDefinition& d) {
    d.SecondaryCount = 33;
}
// One below the smallest size accepted.
void SmallBlobBlocks(TDefinition& d) {
    d.Settings.BlobBlockSize = 63;
}
void BadFieldName(TDefinition& d) {
    d.Fields[3].SetName("4th");
}
void BadDefault(TDefinition& d) {
    d.Fields[0].SetDefaultValue("one");
}
// Fills real slots up to 31, just short of the full-text slot 32. This count passes the early
// limit of 32 and is refused by the index checks, which allow 30, so it is raised later than 33
// indexes would be.
void ThirtyOneIndexes(TDefinition& d) {
    while (d.SecondaryCount < 31)
        d.AddSecondary(Index("I" + std::to_string(d.SecondaryCount), {1}));
}
void BadIndexName(TDefinition& d) {
    d.Indexes[1].Name = "9lives";
}
// The list ends at the 0, and the 4 found behind it is what makes it an error. The error gives "0"
// as the field.
void IndexGap(TDefinition& d) {
    d.Indexes[1] = Index("ByName", {2, 0, 4});
}
// Field 3 is a memo, which the full-text index would take; a secondary index refuses a BLOB field
// whatever its subtype.
void BlobInIndex(TDefinition& d) {
    d.Indexes[1] = Index("ByName", {2, 3});
}

// The single broken rules follow the order in which the checks apply them, and the pairs come
// after them. A rule added to the checks needs its row here and, if its place matters, a pair with
// its neighbour. The list is static, so the reference returned stays valid.
const std::vector<TBadRow>& BadRows() {
    static const std::vector<TBadRow> rows = {
        // The table's settings.
        {"encrypted without a password", [](TDefinition& d) { d.Settings.Encrypted = true; },
         OSTRIM_INVALIDPASSWORD},
        {"encrypted with a blank password",
         [](TDefinition& d) {
             d.Settings.Encrypted = true;
             d.Settings.Password = "   ";
         },
         OSTRIM_INVALIDPASSWORD},
        {"a password of 16 characters", BadPassword, OSTRIM_INVALIDPASSWORD},
        {"a locale not installed", MissingLocale, OSTRIM_CANNOTLOADLDDRV},
        {"a sort order the language lacks",
         [](TDefinition& d) {
             // The language number by itself is not enough: the sort order that goes with it must
             // exist too.
             d.Settings.Locale = {1033, 9};
         },
         OSTRIM_CANNOTLOADLDDRV},
        {"1025 fields", TooManyFields, OSTRIM_FLDLIMIT},
        {"33 secondary indexes", ThirtyThreeIndexes, OSTRIM_INDEXLIMIT},
        {"a negative index count", [](TDefinition& d) { d.SecondaryCount = -1; },
         OSTRIM_INDEXLIMIT},
        {"BLOB blocks of 63 bytes", SmallBlobBlocks, OSTRIM_BLOBLIMIT},
        // The fields.
        {"an empty field name", [](TDefinition& d) { d.Fields[1].SetName(""); },
         OSTRIM_INVALIDFIELDNAME},
        {"a blank field name", [](TDefinition& d) { d.Fields[1].SetName("   "); },
         OSTRIM_INVALIDFIELDNAME},
        {"a field name starting with a digit", BadFieldName, OSTRIM_INVALIDFIELDNAME},
        {"a field name starting with byte 255",
         [](TDefinition& d) { d.Fields[1].SetName("\xFFx"); }, OSTRIM_INVALIDFIELDNAME},
        {"two names that differ in case", [](TDefinition& d) { d.Fields[3].SetName("nAME"); },
         OSTRIM_INVALIDFIELDNAME},
        {"two names that differ in blanks", [](TDefinition& d) { d.Fields[3].SetName(" Name "); },
         OSTRIM_INVALIDFIELDNAME},
        {"two fields of one number", [](TDefinition& d) { d.Fields[3].SetFieldNumber(2); },
         OSTRIM_INVALIDFLDTYPE},
        {"type 0", [](TDefinition& d) { d.Fields[3].SetDataType(ftNone); }, OSTRIM_INVALIDFLDTYPE},
        {"a type without producer", [](TDefinition& d) { d.Fields[3].SetDataType(ftReserved14); },
         OSTRIM_INVALIDFLDTYPE},
        {"a type past the last", [](TDefinition& d) { d.Fields[3].SetDataType(19); },
         OSTRIM_INVALIDFLDTYPE},
        {"a string of size 0", [](TDefinition& d) { d.Fields[1].SetSize(0); },
         OSTRIM_INVALIDFLDTYPE},
        {"a string of size 251", [](TDefinition& d) { d.Fields[1].SetSize(251); },
         OSTRIM_INVALIDFLDTYPE},
        {"bytes of size 0", [](TDefinition& d) { d.Fields[3] = Field(4, "Born", ftBytes, 0); },
         OSTRIM_INVALIDFLDTYPE},
        {"varbytes of size 251",
         [](TDefinition& d) { d.Fields[3] = Field(4, "Born", ftVarBytes, 251); },
         OSTRIM_INVALIDFLDTYPE},
        {"a default that is no integer", BadDefault, OSTRIM_INVALIDVCHKSTRUCT},
        {"a minimum that is no date", [](TDefinition& d) { d.Fields[3].SetMinValue("soon"); },
         OSTRIM_INVALIDVCHKSTRUCT},
        {"a maximum past the integers",
         [](TDefinition& d) { d.Fields[0].SetMaxValue("2147483648"); }, OSTRIM_INVALIDVCHKSTRUCT},
        {"a computed field", [](TDefinition& d) { d.Fields[3].SetComputed(true); },
         OSTRIM_INVALIDFLDTYPE},
        // The indexes.
        {"31 secondary indexes", ThirtyOneIndexes, OSTRIM_INDEXLIMIT},
        {"an index name starting with a digit", BadIndexName, OSTRIM_INVALIDINDEXNAME},
        {"an empty index name", [](TDefinition& d) { d.Indexes[1].Name = ""; },
         OSTRIM_INVALIDINDEXNAME},
        {"a blank index name", [](TDefinition& d) { d.Indexes[1].Name = "  "; },
         OSTRIM_INVALIDINDEXNAME},
        {"two index names that differ in case and blanks",
         [](TDefinition& d) { d.AddSecondary(Index(" BYNAME ", {4})); }, OSTRIM_INDEXEXISTS},
        {"a gap in an index's fields", IndexGap, OSTRIM_INVALIDIDXDESC},
        {"a gap at the end of the list", [](TDefinition& d) { d.Indexes[1].FieldNumbers[15] = 4; },
         OSTRIM_INVALIDIDXDESC},
        {"an index over a field number no field has",
         [](TDefinition& d) { d.Indexes[1] = Index("ByName", {5}); }, OSTRIM_INVALIDIDXDESC},
        {"a primary over a field number no field has",
         [](TDefinition& d) { d.Indexes[0] = Index("", {9}); }, OSTRIM_INVALIDIDXDESC},
        {"an index over a BLOB", BlobInIndex, OSTRIM_SEARCHCOLREQD},
        {"an index over a memo", [](TDefinition& d) { d.Indexes[0] = Index("", {3}); },
         OSTRIM_SEARCHCOLREQD},
        {"a secondary index without fields", [](TDefinition& d) { d.Indexes[1] = Index("E", {}); },
         OSTRIM_INVALIDKEY},
        {"a primary index without fields", [](TDefinition& d) { d.Indexes[0] = Index("", {}); },
         OSTRIM_INVALIDKEY},
        {"a key of 523 bytes",
         [](TDefinition& d) {
             // 252 + 252 + 19 = 523. The index is unique, so no id is added and the key is over
             // the limit by a single byte.
             d.Fields[1].SetSize(250);
             d.Fields.push_back(Field(5, "Long", ftString, 250));
             d.Fields.push_back(Field(6, "Tail", ftString, 17));
             d.Indexes[1] = Index("ByName", {2, 5, 6}, true);
         },
         OSTRIM_INVALIDKEY},
        {"a full-text index over an integer",
         [](TDefinition& d) {
             // The string field 2 is accepted first, which shows that the walk tests each field of
             // the list and not just the first.
             d.Indexes[kTextIndexSlot] = Index("", {2, 1});
         },
         OSTRIM_SEARCHCOLREQD},
        {"a full-text index over a binary BLOB",
         [](TDefinition& d) {
             // Same data type as the memo; the subtype alone decides.
             d.Fields[2].SetSubType(fstBinary);
             d.Indexes[kTextIndexSlot] = Index("", {3});
         },
         OSTRIM_SEARCHCOLREQD},
        {"a gap in the full-text index's fields",
         [](TDefinition& d) {
             // With the 0 in front, the list would count as empty, which the full-text index may
             // be, were it not for the 3 behind it.
             d.Indexes[kTextIndexSlot] = Index("", {0, 3});
         },
         OSTRIM_INVALIDIDXDESC},
        {"a full-text index over a field number no field has",
         [](TDefinition& d) {
             // Set to show that the allowance for the primary index does not reach the full-text
             // one.
             d.Settings.AllowNoPrimary = true;
             d.Indexes[kTextIndexSlot] = Index("", {8});
         },
         OSTRIM_INVALIDIDXDESC},

        // Two faults: the one checked first is the one raised.
        {"a bad password before a missing locale",
         [](TDefinition& d) {
             // In these pairs the two broken rules have different codes, so the code raised tells
             // which was checked first. Swapping two checks makes a row fail.
             BadPassword(d);
             MissingLocale(d);
         },
         OSTRIM_INVALIDPASSWORD},
        {"a missing locale before 1025 fields",
         [](TDefinition& d) {
             MissingLocale(d);
             TooManyFields(d);
         },
         OSTRIM_CANNOTLOADLDDRV},
        {"1025 fields before 33 indexes",
         [](TDefinition& d) {
             TooManyFields(d);
             ThirtyThreeIndexes(d);
         },
         OSTRIM_FLDLIMIT},
        {"33 indexes before small BLOB blocks",
         [](TDefinition& d) {
             ThirtyThreeIndexes(d);
             SmallBlobBlocks(d);
         },
         OSTRIM_INDEXLIMIT},
        {"small BLOB blocks before a bad field name",
         [](TDefinition& d) {
             SmallBlobBlocks(d);
             BadFieldName(d);
         },
         OSTRIM_BLOBLIMIT},
        {"a field's name before its number",
         [](TDefinition& d) {
             // Number 4 belongs to Born already, so this field has both a bad name and a clashing
             // number.
             d.Fields[1].SetName("");
             d.Fields[1].SetFieldNumber(4);
         },
         OSTRIM_INVALIDFIELDNAME},
        {"a field's number before its default",
         [](TDefinition& d) {
             // The clash with field 4 is found at field 1, because the numbers are counted before
             // the loop over the fields begins.
             d.Fields[0].SetFieldNumber(4);
             BadDefault(d);
         },
         OSTRIM_INVALIDFLDTYPE},
        {"a field's default before its being computed",
         [](TDefinition& d) {
             BadDefault(d);
             d.Fields[0].SetComputed(true);
         },
         OSTRIM_INVALIDVCHKSTRUCT},
        {"an earlier field's fault before a later field's",
         [](TDefinition& d) {
             // Within one field the name is checked before the default, yet here the default wins:
             // field 1 goes through its checks completely before field 4 is looked at.
             BadDefault(d);    // field 1
             BadFieldName(d);  // field 4
         },
         OSTRIM_INVALIDVCHKSTRUCT},
        {"a field's fault before 31 indexes",
         [](TDefinition& d) {
             // Works with 31 and not with 33, which would be refused before the fields are
             // reached.
             BadFieldName(d);
             ThirtyOneIndexes(d);
         },
         OSTRIM_INVALIDFIELDNAME},
        {"a field's fault before an index's",
         [](TDefinition& d) {
             BadDefault(d);
             BadIndexName(d);
         },
         OSTRIM_INVALIDVCHKSTRUCT},
        {"an index's name before its fields",
         [](TDefinition& d) {
             // The order of these two calls matters: IndexGap replaces the whole definition in
             // slot 1, name included, and would wipe out a bad name set before it.
             IndexGap(d);
             BadIndexName(d);
         },
         OSTRIM_INVALIDINDEXNAME},
        {"an earlier index's fault before a later index's name",
         [](TDefinition& d) {
             // Secondary names are cut and counted ahead of the loop, but how a name starts is
             // tested slot by slot, after the fields of the earlier slots.
             IndexGap(d);
             d.AddSecondary(Index("#2", {4}));
         },
         OSTRIM_INVALIDIDXDESC},
        {"a BLOB field before the key size",
         [](TDefinition& d) {
             // Even without field 3 the key would be too long: 252 + 252 + 19 and 4 for the id
             // make 527. The BLOB is met during the walk, while the sum is judged after it.
             d.Fields[1].SetSize(250);
             d.Fields.push_back(Field(5, "Long", ftString, 250));
             d.Fields.push_back(Field(6, "Tail", ftString, 17));
             d.Indexes[1] = Index("ByName", {2, 5, 3, 6});
         },
         OSTRIM_SEARCHCOLREQD},
        {"a secondary index's fault before the full-text index's",
         [](TDefinition& d) {
             // The full-text slot is walked after the loop over the primary and secondary indexes.
             IndexGap(d);
             d.Indexes[kTextIndexSlot] = Index("", {1});
         },
         OSTRIM_INVALIDIDXDESC},
    };
    return rows;
}

TEST(TableDefinitions, EachBrokenRuleRaisesItsCodeAndTheFirstOneWins) {
    for (const TBadRow& row : BadRows()) {
        // Built anew for each row, since both the change and a failed check leave their marks on
        // it.
        TDefinition d = GoodDefinition();
        row.Break(d);
        EXPECT_EQ(ErrorCodeOf([&] { d.Check(); }), row.Code) << row.What;
    }
    // The control for the rows above: unchanged, the definition raises nothing, which ErrorCodeOf
    // reports as 0.
    TDefinition good = GoodDefinition();
    EXPECT_EQ(ErrorCodeOf([&] { good.Check(); }), 0);
}

TEST(TableDefinitions, ErrorsNameTheTableAndTheFieldOrIndex) {
    struct TNamedRow {
        std::function<void(TDefinition&)> Break;
        // Empty where the error names no field, and likewise for the index below. A number that
        // fits no field is given as its digits, since there is no name to show.
        const char* Field;
        const char* Index;
        const char* Message;
    };
    const std::vector<TNamedRow> rows = {
        {SmallBlobBlocks, "", "",
         "Too many blob fields or invalid blob block size specified for the table 'Cards'"},
        {BadFieldName, "4th", "",
         "Invalid or duplicate field name '4th' specified for the table 'Cards'"},
        {BadDefault, "Id", "",
         "Invalid default, min or max validity check, or expression specified for the field "
         "'Id' in the table 'Cards'"},
        {BadIndexName, "", "9lives",
         "Invalid secondary index name '9lives' specified for the "
         "table 'Cards'"},
        {IndexGap, "0", "ByName",
         "Invalid field number '0' specified in the index 'ByName' for the table 'Cards'"},
        {[](TDefinition& d) {
             // The primary index has no name of its own, so its errors say "Primary". Field 1 is
             // valid, which leaves 12 as the number reported.
             d.Indexes[0] = Index("", {1, 12});
         },
         "12", "Primary",
         "Invalid field number '12' specified in the index 'Primary' for the table 'Cards'"},
        {BlobInIndex, "Notes", "ByName",
         "Invalid field 'Notes' specified for the index 'ByName' in the table 'Cards'"},
        {[](TDefinition& d) { d.Indexes[kTextIndexSlot] = Index("", {1}); }, "Id", "Sys Text",
         "Invalid field 'Id' specified for the index 'Sys Text' in the table 'Cards'"},
    };
    for (const TNamedRow& row : rows) {
        TDefinition d = GoodDefinition();
        row.Break(d);
        const auto e = CatchEngineError([&] { d.Check(); });
        ASSERT_TRUE(e) << row.Message;
        EXPECT_EQ(e->TableName(), "Cards");
        EXPECT_EQ(e->DatabaseName(), "/kb/");
        EXPECT_EQ(e->FieldName(), row.Field);
        EXPECT_EQ(e->IndexName(), row.Index);
        // The full text is the fixed prefix, the code and the message with the names filled in, so
        // a name missing from the context would show here too.
        EXPECT_EQ(std::string(e->what()),
                  "OSTRIM Engine Error # " + std::to_string(e->ErrorCode()) + " " + row.Message);
    }
}

// ---- the full-text rules of a new table ----

TEST(NewTableTextIndexParams, DefaultsUnlessGivenAndMarkedChanged) {
    const EngineLocale locale{1031, 0};
    const TTextIndexParams defaults = TTextIndexParams::Defaults(locale);

    // No list and two empty sets: each part falls back to the defaults of the locale.
    TTextIndexParams p = MakeNewTableTextIndexParams(locale, nullptr, {}, {});
    EXPECT_EQ(p.StopWords.Count(), 22);
    EXPECT_EQ(p.StopWords.Locale, locale);
    EXPECT_NE(p.StopWords.IndexOf("the"), -1);
    EXPECT_EQ(p.SpaceChars, defaults.SpaceChars);
    EXPECT_EQ(p.IncludeChars, defaults.IncludeChars);
    EXPECT_TRUE(p.Changed);

    // A list given replaces the default words, sorted and without duplicates under the
    // table's locale, whatever the list was made under.
    TLanguageStringList given;
    // Added unsorted, with two words that differ only in case. The result must still be sorted and
    // hold three words: the table's own list does the sorting and drops the second spelling, so
    // "Apfel" stays.
    given.SetSorted(false);
    for (const char* word : {"zebra", "Apfel", "APFEL", "mitte"}) given.Add(word);
    TCharSet spaces;
    spaces.Include('|');
    // Just one of the two sets is given, so the other must keep its default.
    p = MakeNewTableTextIndexParams(locale, &given, spaces, {});
    ASSERT_EQ(p.StopWords.Count(), 3);
    EXPECT_EQ(p.StopWords.Strings(0), "Apfel");
    EXPECT_EQ(p.StopWords.Strings(2), "zebra");
    EXPECT_EQ(p.StopWords.IndexOf("the"), -1);
    EXPECT_EQ(p.SpaceChars, spaces);
    EXPECT_EQ(p.IncludeChars, defaults.IncludeChars);

    // An empty list given means no stop words at all.
    const TLanguageStringList none = MakeStopWordList(locale);
    // A pointer to an empty list differs from no pointer: the default words are cleared and
    // nothing is added. The set goes in as the other argument this time, so mixing up the two
    // would show.
    p = MakeNewTableTextIndexParams(locale, &none, {}, spaces);
    EXPECT_EQ(p.StopWords.Count(), 0);
    EXPECT_EQ(p.SpaceChars, defaults.SpaceChars);
    EXPECT_EQ(p.IncludeChars, spaces);
}

}  // namespace
}  // namespace ostrim
