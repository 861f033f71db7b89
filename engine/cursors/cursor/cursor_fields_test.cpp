/*
 * These tests drive a data cursor's field interface: looking up definitions, moving values between
 * caller buffers and a raw record buffer, and adding computed columns. The base fixture creates
 * and opens one table with a column of each kind under test, and its helpers share one zeroed
 * record, so a test puts a value, inspects the stored bytes and gets the value back. In that
 * record a field is a has-value byte followed by its value; the auto-increment id is the
 * exception. A derived fixture installs expression trees for two extra columns, which must happen
 * after the cursor is open and before the record buffer is sized. Failing calls are checked by
 * their engine error code, in one case along with the field and table names the error carries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "engine_error.h"
#include "expression_tree.h"
#include "little_endian.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using testkit::ErrorCodeOf;
using testkit::IndexOver;
using testkit::NumberedField;

using Bytes = std::vector<uint8_t>;

// For the Cards table these values serve both as 1-based field positions and as field numbers, so
// the order here must match the list in CardsRequest. kBig is 17, hence kFieldTotal is 17 and
// position 18 is the first one out of range. A new column goes in both places, with kFieldTotal
// set to the last one, and the literal "18" texts below change too.
enum : int {
    kId = 1,
    kTitle,
    kUpper,
    kLower,
    kBorn,
    kBody,
    kDone,
    kSmall,
    kCount,
    kRatio,
    kPrice,
    kRaw,
    kAt,
    kStamp,
    kWord,
    kVar,
    kBig,
    kFieldTotal = kBig
};

// Entries are listed in enum order without gaps. Code here and in the tests indexes the list with
// the enum value minus 1, so a swapped pair would give the wrong column its casing or its checks.
TCreateTableRequest CardsRequest() {
    TCreateTableRequest r;
    r.Fields = {
        NumberedField(kId, "Id", ftInteger, 0, fstAutoInc),
        NumberedField(kTitle, "Title", ftString, 10),
        NumberedField(kUpper, "Upper", ftString, 10),
        NumberedField(kLower, "Lower", ftString, 10),
        NumberedField(kBorn, "Born", ftDate),
        NumberedField(kBody, "Body", ftBlob, 0, fstMemo),
        NumberedField(kDone, "Done", ftBoolean),
        NumberedField(kSmall, "Small", ftSmallInt),
        NumberedField(kCount, "Count", ftInteger),
        NumberedField(kRatio, "Ratio", ftFloat),
        NumberedField(kPrice, "Price", ftBCD),
        NumberedField(kRaw, "Raw", ftBytes, 16),
        NumberedField(kAt, "At", ftTime),
        NumberedField(kStamp, "Stamp", ftTimeStamp),
        NumberedField(kWord, "Word", ftWord),
        NumberedField(kVar, "Var", ftVarBytes, 20),
        NumberedField(kBig, "Big", ftLargeInt),
    };
    r.Fields[kUpper - 1].SetCharCase(ccUpper);
    r.Fields[kLower - 1].SetCharCase(ccLower);
    // The index on the id sits in slot 0, the slot the index descriptor test at the end reads
    // back.
    r.Indexes[0] = IndexOver("", {kId});
    return r;
}

// Copies just the characters, with no terminator, so the length of the span is all a put learns
// about where the text ends. An embedded zero is copied like any other byte.
Bytes Text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Fixture with an open cursor on a fresh Cards table and one record buffer that the helpers below
// read and write implicitly. Tests that work on another buffer must call the cursor directly or
// assign to record first.
class FieldsTest : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        CreateThroughCursor("Cards", CardsRequest());
        cursor = OpenCursor("Cards");
        // A zeroed buffer means that has-value bytes start at 0, so columns other than the id and
        // the computed ones begin as null without any put.
        record.assign(cursor->GetRecordSize(), 0);
    }

    // Takes a 1-based position and does no range check of its own, so callers must stay within the
    // cursor's current definitions. Computed columns are reachable here once they are installed.
    const FieldDescriptor& Def(int position) const {
        return cursor->GetFieldDefs()[size_t(position - 1)];
    }
    // Meaningless for kId: its offset points straight at the value, so this would return the low
    // byte of the id.
    uint8_t HasValueByte(int position) const { return record[Def(position).Offset()]; }
    // Passes false for the force argument, so a put on a computed column through this helper
    // changes nothing. The flag and the value are independent arguments, which lets a test pass a
    // value together with isNull set, as the blob test does.
    void Put(int position, const Bytes& value, bool isNull = false) {
        cursor->PutFieldValue(position, record, isNull, false, std::span<const uint8_t>(value));
    }
    void PutNull(int position) { cursor->PutFieldValue(position, record, true, false, {}); }
    // The value as a get copies it, and whether it is null.
    std::pair<Bytes, bool> Get(int position) const {
        // Eight bytes more than the field needs, filled with 0xAA, so that a get that writes past
        // the value shows up as a changed guard byte.
        Bytes value(Def(position).PhysicalSize() + 8, 0xAA);
        const bool isNull = cursor->GetFieldValue(position, record, std::span<uint8_t>(value));
        return {value, isNull};
    }
    std::string StoredText(int position) const {
        // Skips the has-value byte and reads up to the first zero, so it fits string columns only
        // and relies on the terminator being inside the field's room.
        return reinterpret_cast<const char*>(record.data() + Def(position).Offset() + 1);
    }

    std::unique_ptr<TDataCursor> cursor;
    Bytes record;
};

// ---- definitions -------------------------------------------------------------------------

TEST_F(FieldsTest, CountsAndDefinitionsComeFromTheTable) {
    EXPECT_EQ(cursor->GetFieldCount(), kFieldTotal);
    EXPECT_EQ(cursor->GetBlobFieldCount(), 1);
    EXPECT_EQ(cursor->GetRecordSize(), cursor->GetTable()->GetRecordSize());
    EXPECT_EQ(cursor->GetFieldDef(kCount).Name(), "Count");
    EXPECT_EQ(cursor->GetCursorFieldDef(kCount).OriginTable(), "Cards.Count");
    EXPECT_EQ(cursor->GetFieldDefByNumber(kTitle).Name(), "Title");
    // The lookups by name ignore case: "upper" finds Upper, and "BORN" and "ratio" below work the
    // same way.
    EXPECT_EQ(cursor->GetTableFieldDefByName("upper").FieldNumber(), kUpper);
    EXPECT_EQ(cursor->GetTableFieldPosition("BORN"), kBorn);
    // An unknown name gives position 0 here, which no field has, while GetTableFieldDefByName
    // raises an error for it.
    EXPECT_EQ(cursor->GetTableFieldPosition("Nothing"), 0);

    FieldDescriptor found;
    ASSERT_TRUE(cursor->FindFieldDef("ratio", found));
    EXPECT_EQ(found.Name(), "Ratio");
    EXPECT_EQ(found.Position(), kRatio);
}

TEST_F(FieldsTest, BadPositionsNumbersAndNamesAre9985WithTheirText) {
    FieldDescriptor found;
    Bytes value(64);
    // Each row holds a label for failure output, the text expected as the error's field name, and
    // the call. For a bad position or number that text is the decimal value as passed, so
    // kFieldTotal + 1 appears as "18"; for a bad name it is the name itself.
    const struct {
        const char* what;
        std::string context;
        std::function<void()> call;
    } cases[] = {
        {"def 0", "0", [&] { cursor->GetFieldDef(0); }},
        {"def past", "18", [&] { cursor->GetFieldDef(kFieldTotal + 1); }},
        {"def negative", "-1", [&] { cursor->GetFieldDef(-1); }},
        {"cursor def", "18", [&] { cursor->GetCursorFieldDef(kFieldTotal + 1); }},
        {"by number", "0", [&] { cursor->GetFieldDefByNumber(0); }},
        {"by number past", "99", [&] { cursor->GetFieldDefByNumber(99); }},
        {"find", "Missing", [&] { cursor->FindFieldDef("Missing", found); }},
        {"table def", "Missing", [&] { cursor->GetTableFieldDefByName("Missing"); }},
        {"get", "18",
         [&] { cursor->GetFieldValue(kFieldTotal + 1, record, std::span<uint8_t>(value)); }},
        {"get 0", "0", [&] { cursor->GetFieldValue(0, record, std::span<uint8_t>(value)); }},
        {"get negative", "-1", [&] { cursor->GetFieldValue(-1, record); }},
        {"get by number", "1000", [&] { cursor->GetFieldValueByNumber(1000, record); }},
        {"put", "0", [&] { cursor->PutFieldValue(0, record, true, false, {}); }},
        {"put by number", "65536", [&] { cursor->PutFieldValueByNumber(65536, record, true, {}); }},
        {"update", "18", [&] { cursor->UpdateTableFieldDef(kFieldTotal + 1, FieldDescriptor{}); }},
    };
    for (const auto& c : cases) {
        const auto e = testkit::CatchEngineError(c.call);
        // Asserted before e is dereferenced: a call that raised nothing ends the test here with
        // its label.
        ASSERT_TRUE(e) << c.what;
        EXPECT_EQ(e->ErrorCode(), OSTRIM_OUTOFRANGE) << c.what;
        EXPECT_EQ(e->FieldName(), c.context) << c.what;
        EXPECT_EQ(e->TableName(), "Cards") << c.what;
    }
}

// FindFieldDef has three outcomes: true with the definition filled in, false for a known column
// that has no table field behind it, and an error for a name the cursor does not know. This test
// covers the last two.
TEST_F(FieldsTest, FindFieldDefSaysFalseForAColumnWithoutOrigin) {
    // Cursors of SQL-internal query results carry no origin; only the name is looked up.
    cursor->Close();
    // The flags are set while the cursor is closed, so that the following open builds its
    // definitions with them in force.
    cursor->SetSQLInternal(true);
    cursor->SetQueryResult(true);
    cursor->Open();
    FieldDescriptor found;
    found.SetName("untouched");
    EXPECT_FALSE(cursor->FindFieldDef("Title", found));
    // On false the output argument is left as the caller had it, so callers cannot rely on it
    // being reset.
    EXPECT_EQ(found.Name(), "untouched");
    EXPECT_EQ(ErrorCodeOf([&] { cursor->FindFieldDef("Nope", found); }), OSTRIM_OUTOFRANGE);
}

TEST_F(FieldsTest, ARestructureTargetLooksDefinitionsUpByFieldNumber) {
    TCreateTableRequest r;
    // Numbers and positions differ on purpose: number 7 is at position 1 and number 3 at position
    // 2. A lookup that mixes up the two therefore finds the wrong field or none.
    r.Fields = {NumberedField(7, "Seven", ftInteger), NumberedField(3, "Three", ftString, 5)};
    // The request defines no index, so it has to allow a table without a primary one.
    r.AllowNoPrimary = true;
    CreateThroughCursor("Target", r);

    // Numbers that are not positions pass only a restructuring's open, which checks no
    // headers: the new table of a restructuring is the one place they occur.
    auto target = NewCursor("Target", true);
    target->SetRestructureTarget(true);
    target->Open();
    // There are only two positions, so finding 3 shows that GetFieldDef takes a field number on a
    // restructure target.
    EXPECT_EQ(target->GetFieldDef(3).Name(), "Three");
    EXPECT_EQ(target->GetFieldDefByNumber(7).Name(), "Seven");
    EXPECT_EQ(target->GetFieldDefByNumber(7).Position(), 1);
    EXPECT_EQ(target->GetCursorFieldDef(2).Name(), "Three");  // always by position
    // 1 is a valid position but no field has that number, so it is refused; the same holds for 2
    // in the next check.
    EXPECT_EQ(ErrorCodeOf([&] { target->GetFieldDef(1); }), OSTRIM_OUTOFRANGE);
    EXPECT_EQ(ErrorCodeOf([&] { target->GetFieldDefByNumber(2); }), OSTRIM_OUTOFRANGE);

    Bytes rec(target->GetRecordSize(), 0), value(4);
    StoreLE<int32_t>(value.data(), 77);
    target->PutFieldValueByNumber(7, rec, false, std::span<const uint8_t>(value));
    Bytes back(4);
    EXPECT_FALSE(target->GetFieldValueByNumber(7, rec, std::span<uint8_t>(back)));
    EXPECT_EQ(LoadLE<int32_t>(back.data()), 77);
}

// ---- values ----------------------------------------------------------------------------------

TEST_F(FieldsTest, EveryFixedTypeRoundTripsAndNullsToZeros) {
    // Builds n ascending bytes from a starting value, so a shifted, swapped or shortened copy does
    // not compare equal.
    auto bytes = [](size_t n, uint8_t first) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
        return b;
    };
    // The id, the strings, the boolean and the blob are left out because a put does not store
    // their bytes unchanged or treats null differently; each has its own test below.
    for (int position :
         {kBorn, kSmall, kCount, kRatio, kPrice, kRaw, kAt, kStamp, kWord, kVar, kBig}) {
        SCOPED_TRACE(Def(position).Name());
        const size_t size = Def(position).PhysicalSize();
        // The starting byte depends on the column: kBorn is 5 and starts at 16, kSmall is 8 and
        // starts at 25. Bytes left over from another column would not match.
        const Bytes value = bytes(size, uint8_t(position * 3 + 1));
        Put(position, value);
        EXPECT_EQ(HasValueByte(position), 1);
        auto [got, isNull] = Get(position);
        EXPECT_FALSE(isNull);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + long(size)), value);
        EXPECT_EQ(got[size], 0xAA);  // nothing past the value is touched

        PutNull(position);
        EXPECT_EQ(HasValueByte(position), 0);
        // Get starts again from a buffer of 0xAA, so the zeros expected below must have been
        // written by the get itself.
        std::tie(got, isNull) = Get(position);
        EXPECT_TRUE(isNull);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + long(size)), Bytes(size, 0));
    }
    // Neighbours kept their bytes: each field wrote only its own room.
    EXPECT_EQ(HasValueByte(kTitle), 0);
    // By now each field put above has been set to null again, so the whole record must be zero. A
    // put that wrote outside its field would leave bytes that no later null put clears.
    EXPECT_EQ(std::count(record.begin(), record.end(), 0), long(record.size()));
}

TEST_F(FieldsTest, StringsAreTrimmedCasedCutAndStoredAsNullWhenEmpty) {
    // The input with an embedded zero is built with an explicit length of 5; from a plain literal
    // the string would already end at "ab" and the case would test nothing new.
    const struct {
        int field;
        std::string in;
        std::string stored;  // empty: null
    } cases[] = {
        {kTitle, "abc", "abc"},
        {kTitle, "abc   ", "abc"},
        {kTitle, "  abc", "  abc"},  // leading blanks are the user's
        {kTitle, "", ""},
        {kTitle, "     ", ""},
        {kTitle, "aBc\tX", "aBc\tX"},
        {kTitle, std::string("ab\0cd", 5), "ab"},
        {kTitle, "0123456789", "0123456789"},
        {kTitle, "0123456789ABC", "0123456789"},  // at most the declared size
        {kUpper, "aBc", "ABC"},
        {kUpper, "\xE9t\xE9  ", "\xC9T\xC9"},  // windows-1252 accents case too
        {kUpper, "  ", ""},
        {kLower, "aBC", "abc"},
        {kLower, "\xC9T\xC9", "\xE9t\xE9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Put(c.field, Text("zzzzzzzzzz"));  // a longer old value must leave no tail
        Put(c.field, Text(c.in));
        EXPECT_EQ(HasValueByte(c.field), c.stored.empty() ? 0 : 1);
        EXPECT_EQ(StoredText(c.field), c.stored);
        // The room starts after the has-value byte and is one byte larger than the declared size,
        // for the terminator: 11 bytes for a String of 10.
        const uint8_t* room = record.data() + Def(c.field).Offset() + 1;
        const size_t size = Def(c.field).PhysicalSize();
        // Everything after the text must be zero, not only the terminator. For "abc" that is 11 -
        // 3 = 8 bytes, where the earlier run of z would otherwise remain.
        EXPECT_EQ(std::count(room + c.stored.size(), room + size, 0), long(size - c.stored.size()));
        EXPECT_EQ(cursor->GetFieldValue(c.field, record), c.stored.empty());
    }
}

TEST_F(FieldsTest, AStringValueIsReadNoFurtherThanTheFieldRoom) {
    // A source without terminator as long as the room: only the room is read.
    Bytes exact = Text("abcdefghijk");
    Put(kTitle, exact);
    EXPECT_EQ(StoredText(kTitle), "abcdefghij");
    // The source has two bytes and no terminator, so the put must stop at the end of the span.
    Bytes shortOne = Text("ab");
    Put(kTitle, shortOne);
    EXPECT_EQ(StoredText(kTitle), "ab");
}

TEST_F(FieldsTest, BooleansAreStoredAsZeroOrOne) {
    // The value is a 16-bit word and any nonzero word counts as true. 0x0100 has a zero low byte,
    // so looking at that byte alone would turn it into false.
    for (uint16_t in : {0, 1, 2, 0x0100, 0xFFFF}) {
        SCOPED_TRACE(in);
        Bytes v(2);
        StoreLE<uint16_t>(v.data(), in);
        Put(kDone, v);
        // False is a value too: the has-value byte is 1 even for input 0, and only the value bytes
        // tell the two apart.
        EXPECT_EQ(HasValueByte(kDone), 1);
        auto [got, isNull] = Get(kDone);
        EXPECT_FALSE(isNull);
        EXPECT_EQ(LoadLE<uint16_t>(got.data()), in != 0 ? 1 : 0);
    }
}

TEST_F(FieldsTest, TheAutoIncrementFieldIsTheUniqueIdAndNeverNull) {
    // The id is part of the record header: byte 0 and a 32-bit number in bytes 1 to 4 come first,
    // then the id in bytes 5 to 8. It has no has-value byte in front.
    EXPECT_EQ(Def(kId).Offset(), 5);
    auto [got, isNull] = Get(kId);
    EXPECT_FALSE(isNull);  // even while the id is still 0
    EXPECT_EQ(LoadLE<int32_t>(got.data()), 0);

    Bytes id(4);
    StoreLE<int32_t>(id.data(), 4242);
    Put(kId, id);
    EXPECT_EQ(LoadLE<int32_t>(record.data() + 5), 4242);
    PutNull(kId);  // no null byte to clear: the id stays
    std::tie(got, isNull) = Get(kId);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(LoadLE<int32_t>(got.data()), 4242);
    EXPECT_EQ(record[0], 0);  // the record header around the id is untouched
    EXPECT_EQ(LoadLE<int32_t>(record.data() + 1), 0);
}

TEST_F(FieldsTest, ABlobFieldHoldsItsFirstBlockOrHandleAndKeepsItsBlobId) {
    // A blob field is laid out as the has-value byte, four bytes of block or handle, then the blob
    // id, which therefore starts 5 bytes in. The id is planted directly because a put never writes
    // it.
    const size_t idAt = Def(kBody).Offset() + 5;
    StoreLE<int32_t>(record.data() + idAt, 31);
    // The sign of the number decides. Above zero the field has a value even when the flag says
    // null, zero is null even when the flag says otherwise, and below zero the flag is followed.
    const struct {
        int32_t handle;
        bool isNull;
        uint8_t hasValue;
    } cases[] = {
        {12, false, 1}, {12, true, 1},  // a stored chain holds data whatever the flag
        {0, false, 0},  {-3, false, 1}, {-3, true, 0},  // an open value: the flag says
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handle);
        Bytes v(4);
        StoreLE<int32_t>(v.data(), c.handle);
        Put(kBody, v, c.isNull);
        EXPECT_EQ(HasValueByte(kBody), c.hasValue);
        Bytes got(4);
        EXPECT_EQ(cursor->GetFieldValue(kBody, record, std::span<uint8_t>(got)), c.hasValue == 0);
        // The number is stored and returned whatever the null state, so -3 put as null still reads
        // back as -3.
        EXPECT_EQ(LoadLE<int32_t>(got.data()), c.handle);
    }
    // A null put without a value clears the number to zero, unlike the null put with -3 above, and
    // still leaves the blob id at 31.
    PutNull(kBody);
    EXPECT_EQ(HasValueByte(kBody), 0);
    EXPECT_EQ(LoadLE<int32_t>(record.data() + Def(kBody).Offset() + 1), 0);
    EXPECT_EQ(LoadLE<int32_t>(record.data() + idAt), 31);
}

TEST_F(FieldsTest, AGetCopiesTheStoredBytesOfANullFieldToo) {
    // A null field's bytes are zero when the engine wrote them; whatever a buffer holds is
    // what a get returns, after zero-filling the destination.
    record[Def(kCount).Offset()] = 0;
    StoreLE<int32_t>(record.data() + Def(kCount).Offset() + 1, 5);
    auto [got, isNull] = Get(kCount);
    EXPECT_TRUE(isNull);
    EXPECT_EQ(LoadLE<int32_t>(got.data()), 5);
    EXPECT_TRUE(cursor->GetFieldValue(kCount, record));  // without a destination
}

TEST_F(FieldsTest, ShortBuffersAreRefusedBeforeAnythingIsCopied) {
    Bytes small(3, 0x55), value(8, 0x11);
    // The snapshot is compared after each case, so a put that fails halfway, for instance after
    // setting the has-value byte, is caught as well.
    const Bytes before = record;
    const struct {
        const char* what;
        std::function<void()> call;
    } cases[] = {
        {"get into 3 bytes",
         [&] { cursor->GetFieldValue(kCount, record, std::span<uint8_t>(small)); }},
        {"get id into 3", [&] { cursor->GetFieldValue(kId, record, std::span<uint8_t>(small)); }},
        {"get blob into 3",
         [&] { cursor->GetFieldValue(kBody, record, std::span<uint8_t>(small)); }},
        {"put 3 into integer",
         [&] {
             cursor->PutFieldValue(kCount, record, false, false, std::span<const uint8_t>(small));
         }},
        {"put 3 into float",
         [&] {
             cursor->PutFieldValue(kRatio, record, false, false, std::span<const uint8_t>(small));
         }},
        {"put 1 into boolean",
         [&] {
             // A boolean travels as two bytes, so one byte is already too short.
             cursor->PutFieldValue(kDone, record, false, false,
                                   std::span<const uint8_t>(small).first(1));
         }},
        {"put 3 into blob",
         [&] {
             cursor->PutFieldValue(kBody, record, false, false, std::span<const uint8_t>(small));
         }},
        {"short record get",
         [&] { cursor->GetFieldValue(kTitle, std::span<const uint8_t>(record).first(9)); }},
        {"short record put",
         [&] {
             // Header and id take bytes 0 to 8, so Title can start at byte 9 at the earliest. With
             // its has-value byte and 11 bytes of room it needs a record of at least 21 bytes, and
             // 20 is too short even for a null put that carries no value.
             cursor->PutFieldValue(kTitle, std::span<uint8_t>(record).first(20), true, false, {});
         }},
        {"short record clear",
         [&] { cursor->ClearRecordBuffer(std::span<uint8_t>(record).first(record.size() - 1)); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorCodeOf(c.call), OSTRIM_OUTOFRANGE) << c.what;
        EXPECT_EQ(small, Bytes(3, 0x55)) << c.what;
        EXPECT_EQ(record, before) << c.what;
    }
}

TEST_F(FieldsTest, ClearRecordBufferZeroesTheRecordSizeOnly) {
    // Four extra bytes stand for a caller's buffer that is larger than the record; the last one
    // must keep its 0x77.
    Bytes longer(record.size() + 4, 0x77);
    cursor->ClearRecordBuffer(longer);
    EXPECT_EQ(std::count(longer.begin(), longer.begin() + long(record.size()), 0),
              long(record.size()));
    EXPECT_EQ(longer.back(), 0x77);
}

TEST_F(FieldsTest, ByNumberFormsGoThroughTheTableDefinitions) {
    Bytes v(8);
    StoreLE<int64_t>(v.data(), -5);
    cursor->PutFieldValueByNumber(kBig, record, false, std::span<const uint8_t>(v));
    Bytes got(8);
    EXPECT_FALSE(cursor->GetFieldValueByNumber(kBig, record, std::span<uint8_t>(got)));
    EXPECT_EQ(LoadLE<int64_t>(got.data()), -5);
    // The temporary vector lives until the end of the full statement, so the span stays valid
    // during the call. Storing the span in a variable first would leave it dangling. The by-number
    // form trims and cases like the positional one: "x " becomes "X".
    cursor->PutFieldValueByNumber(kUpper, record, false, std::span<const uint8_t>(Text("x ")));
    EXPECT_EQ(StoredText(kUpper), "X");
}

// ---- computed columns -----------------------------------------------------------------------

// Count + 10 as a computed integer and Title as a computed upper-case string.
class ComputedFieldsTest : public FieldsTest {
  protected:
    // Builds two trees by hand: a binary add over a column leaf and a constant, and a single
    // column leaf. The base SetUp runs first because the cursor must be open before its
    // definitions can be copied and extended.
    void SetUp() override {
        FieldsTest::SetUp();
        count = NewExpToken();
        count->Kind = enkColumn;
        count->ColumnName = "Count";
        count->FieldNumber = kCount;
        count->DataType = ftInteger;
        count->SetDataSize(4);
        ten = NewExpToken();
        ten->Kind = enkConstant;
        ten->DataType = ftInteger;
        ten->SetValueInt32(10);
        plus = NewExpToken();
        plus->Kind = enkBinary;
        plus->Code = eocAdd;
        plus->DataType = ftInteger;
        plus->SetDataSize(4);
        // The parent gets plain pointers to leaves that the fixture members own as well, which is
        // why TearDown has to detach them.
        plus->Left = count.Get();
        plus->Right = ten.Get();
        title = NewExpToken();
        title->Kind = enkColumn;
        title->ColumnName = "Title";
        title->FieldNumber = kTitle;
        title->DataType = ftString;
        // Ten characters plus the terminator, matching the room of a String of 10.
        title->SetDataSize(11);

        defs = cursor->GetFieldDefs();
        FieldDescriptor sum = NumberedField(100, "Plus", ftInteger);
        sum.SetComputed(true);
        FieldDescriptor shout = NumberedField(101, "Shout", ftString, 10);
        shout.SetComputed(true);
        shout.SetCharCase(ccUpper);
        defs.push_back(sum);
        defs.push_back(shout);
        // The tree list runs parallel to the definitions, with a null entry for each table column.
        // Index kFieldTotal is 0-based, so it belongs to position kFieldTotal + 1, the first
        // computed column.
        trees.assign(defs.size(), nullptr);
        trees[kFieldTotal] = plus.Get();
        trees[kFieldTotal + 1] = title.Get();
        cursor->SetFieldDefs(defs, trees);
        // The record is longer now; the buffer sized by the base fixture would be too short for
        // the computed columns.
        record.assign(cursor->GetRecordSize(), 0);
    }
    void TearDown() override {
        plus->Left = plus->Right = nullptr;  // the leaves have their own owners
        FieldsTest::TearDown();
    }

    ExpressionTree count, ten, plus, title;
    std::vector<FieldDescriptor> defs;
    // Plain pointers into the trees owned by the members above, so they are valid only as long as
    // those are.
    std::vector<const TExpToken*> trees;
};

TEST_F(ComputedFieldsTest, ComputedColumnsGetRoomPastTheRecordAndFollowEveryPut) {
    const uint16_t tableSize = cursor->GetTable()->GetRecordSize();
    EXPECT_TRUE(cursor->HasComputedFields());
    EXPECT_EQ(cursor->GetFieldCount(), kFieldTotal + 2);
    EXPECT_EQ(Def(kFieldTotal + 1).Offset(), tableSize);
    // Each computed column takes a has-value byte plus its room: 1 + 4 = 5 bytes for the integer
    // and 1 + 11 = 12 for the string.
    EXPECT_EQ(Def(kFieldTotal + 2).Offset(), tableSize + 5);
    EXPECT_EQ(cursor->GetRecordSize(), tableSize + 5 + 12);
    FieldDescriptor found;
    EXPECT_FALSE(cursor->FindFieldDef("plus", found));  // no table field behind it

    Bytes v(4);
    StoreLE<int32_t>(v.data(), 5);
    // The put on the source column alone triggers the calculation, 5 + 10 = 15, without a separate
    // call.
    Put(kCount, v);
    auto [got, isNull] = Get(kFieldTotal + 1);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(LoadLE<int32_t>(got.data()), 15);

    Put(kTitle, Text("loud  "));
    EXPECT_EQ(StoredText(kFieldTotal + 2), "LOUD");
    // A put on Title must leave the sum as it was, although puts recalculate computed columns.
    EXPECT_EQ(LoadLE<int32_t>(record.data() + Def(kFieldTotal + 1).Offset() + 1), 15);

    PutNull(kCount);  // null in, null out
    std::tie(got, isNull) = Get(kFieldTotal + 1);
    EXPECT_TRUE(isNull);
    EXPECT_EQ(LoadLE<int32_t>(got.data()), 0);
}

// The table keeps its own record: a post of a record with computed columns stores the
// table's fields, and a read fills the computed ones again.
TEST_F(ComputedFieldsTest, ARecordWithComputedColumnsPostsAndReadsBack) {
    cursor->InitRecord(record);
    Bytes v(4);
    StoreLE<int32_t>(v.data(), 32);
    Put(kCount, v);
    Put(kTitle, Text("quiet"));
    cursor->AppendRecord(record, false);
    // A fresh zeroed buffer, so the computed values checked below can only come from the read and
    // not from the buffer that was posted.
    Bytes back(cursor->GetRecordSize(), 0);
    cursor->First();
    ASSERT_EQ(cursor->GetNextRecord(back), 0);
    // Get and StoredText look at the shared record, so what was read is copied there before
    // checking. The sum is then 32 + 10 = 42.
    record = back;
    EXPECT_EQ(LoadLE<int32_t>(Get(kFieldTotal + 1).first.data()), 42);
    EXPECT_EQ(StoredText(kFieldTotal + 2), "QUIET");
    // Changed and posted again over itself.
    ASSERT_EQ(cursor->GetCurrentRecord(record, true), 0);
    StoreLE<int32_t>(v.data(), 1);
    Put(kCount, v);
    cursor->ModifyRecord(record, true, false);
    // Read into the other buffer again, so that 1 + 10 = 11 is proved from the stored record and
    // not from the one just edited.
    ASSERT_EQ(cursor->GetCurrentRecord(back, false), 0);
    record = back;
    EXPECT_EQ(LoadLE<int32_t>(Get(kFieldTotal + 1).first.data()), 11);
    cursor->DeleteRecord(record, false);
    EXPECT_EQ(cursor->GetRecordCount(), 0);
}

TEST_F(ComputedFieldsTest, AComputedColumnChangesOnlyWhenForced) {
    Bytes v(4);
    StoreLE<int32_t>(v.data(), 99);
    // Without force the put is ignored quietly: no error is raised and the column stays null.
    cursor->PutFieldValue(kFieldTotal + 1, record, false, false, std::span<const uint8_t>(v));
    EXPECT_EQ(HasValueByte(kFieldTotal + 1), 0);  // left alone
    cursor->PutFieldValue(kFieldTotal + 1, record, false, true, std::span<const uint8_t>(v));
    EXPECT_EQ(HasValueByte(kFieldTotal + 1), 1);
    // The forced value stands as given. Count is null in this record, so a recalculation after the
    // put would have made the column null instead of 99.
    EXPECT_EQ(LoadLE<int32_t>(record.data() + Def(kFieldTotal + 1).Offset() + 1), 99);
}

TEST_F(ComputedFieldsTest, DefinitionsThatDoNotFitAreRefused) {
    std::vector<const TExpToken*> none(defs.size(), nullptr);
    // The two computed definitions have no tree here, which gives a different error from a tree
    // list whose length does not match the definitions, as in the next check with 3 entries.
    EXPECT_EQ(ErrorCodeOf([&] { cursor->SetFieldDefs(defs, none); }), OSTRIM_INVALIDVCHKSTRUCT);
    EXPECT_EQ(ErrorCodeOf([&] { cursor->SetFieldDefs(defs, std::span(trees).first(3)); }),
              OSTRIM_INVALIDFLDTYPE);
    std::vector<FieldDescriptor> outside = defs;
    // An offset equal to the table's record size is the first byte past it. That place is right
    // for a computed column but not for Count, which must lie inside the table's record.
    outside[kCount - 1].SetOffset(cursor->GetTable()->GetRecordSize());
    EXPECT_EQ(ErrorCodeOf([&] { cursor->SetFieldDefs(outside, trees); }), OSTRIM_INVALIDFLDTYPE);
    EXPECT_TRUE(cursor->HasComputedFields());  // the installed structure stays
    EXPECT_EQ(cursor->GetFieldCount(), kFieldTotal + 2);
}

TEST_F(ComputedFieldsTest, ACloneCarriesTheComputedColumnsAndAReopenDropsThem) {
    auto clone = cursor->Clone();
    EXPECT_EQ(clone->GetRecordSize(), cursor->GetRecordSize());
    Bytes rec(clone->GetRecordSize(), 0), v(4);
    StoreLE<int32_t>(v.data(), 1);
    // The put goes through the clone with its own buffer, so the result 1 + 10 = 11 shows that the
    // clone carries working expressions and not only the longer record size.
    clone->PutFieldValue(kCount, rec, false, false, std::span<const uint8_t>(v));
    Bytes got(4);
    EXPECT_FALSE(clone->GetFieldValue(kFieldTotal + 1, rec, std::span<uint8_t>(got)));
    EXPECT_EQ(LoadLE<int32_t>(got.data()), 11);
    clone.reset();

    cursor->Close();
    cursor->Open();
    // Opening takes the definitions from the table again, so code that closes and reopens a cursor
    // must call SetFieldDefs again and resize its record buffers.
    EXPECT_FALSE(cursor->HasComputedFields());
    EXPECT_EQ(cursor->GetFieldCount(), kFieldTotal);
}

// ---- index descriptors ----------------------------------------------------------------------

TEST_F(FieldsTest, IndexDescriptorsAndHeaderValues) {
    // kNoIndex is accepted and yields an all-zero descriptor, while other numbers without an
    // index, such as 33 below, raise an error.
    EXPECT_EQ(cursor->GetIndexDef(kNoIndex), (std::array<uint8_t, kIdxDescriptorSize>{}));
    EXPECT_NE(cursor->GetIndexDef(0), (std::array<uint8_t, kIdxDescriptorSize>{}));
    EXPECT_EQ(cursor->GetIndexFieldNumbers(0)[0], kId);
    // The list of field numbers is closed by a 0, which is no valid field number; this index
    // covers one field, so the 0 follows at once.
    EXPECT_EQ(cursor->GetIndexFieldNumbers(0)[1], 0);
    EXPECT_FALSE(cursor->GetIndexState());
    EXPECT_EQ(ErrorCodeOf([&] { cursor->GetIndexDef(33); }), OSTRIM_INVALIDIDXDESC);
    EXPECT_EQ(ErrorCodeOf([&] { cursor->GetIndexFieldNumbers(200); }), OSTRIM_INVALIDIDXDESC);
    EXPECT_EQ(ErrorCodeOf([&] { cursor->SetSecondaryIndexCount(31); }), OSTRIM_INDEXLIMIT);

    auto plain = NewCursor("Plain", true);
    TCreateTableRequest r = testkit::NotesRequest();
    plain->CreateTable(r);
    plain->Open();
    EXPECT_TRUE(plain->GetIndexState());
}

}  // namespace
}  // namespace ostrim
