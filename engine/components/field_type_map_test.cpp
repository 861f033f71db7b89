// The engine error class as the components see it, the two type maps, parameter types,
// field sizes and field definitions from descriptors.
#include <gtest/gtest.h>

#include <string>

#include "db_messages.h"
#include "engine_error.h"
#include "field_type_map.h"

namespace ostrim {
namespace {

using enum TFieldType;

// Raises two engine errors and checks what the caught object carries. The first is caught as
// EDatabaseError, which shows that a handler for the base class also receives engine errors.
TEST(EngineErrorClass, CarriesCodeContextAndMessageOfTheStoredError) {
    try {
        RaiseEngineError(OSTRIM_KEYORRECDELETED, {.DatabaseName = "kb", .TableName = "Article"});
        FAIL();
    } catch (const EDatabaseError& base) {
        // The base was caught by reference, so the object keeps its real type and the cast can
        // find it. The ASSERT after it ends the test before a null pointer is used.
        const auto* e = dynamic_cast<const EOSTRIMEngineError*>(&base);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->ErrorCode(), 8708);
        EXPECT_EQ(e->TableName(), "Article");
        EXPECT_EQ(e->DatabaseName(), "kb");
        // The expected text joins a fixed prefix, the decimal code and the message looked up for
        // that code, so a reworded message does not break the test.
        EXPECT_EQ(std::string(e->what()),
                  "OSTRIM Engine Error # 8708 " + GetEngineErrorMessage(8708));
        EXPECT_EQ(GetEngineErrorCode(*e), 8708);
    }
    // Items 7 and 8 are the system and socket numbers, as decimal text.
    NoteOSError(13);
    // Both numbers are noted before the raise, because the error caught below is expected to carry
    // them.
    NoteSocketError(104);
    try {
        RaiseEngineError(OSTRIM_FILENOACCESS, {.TableName = "Notes"});
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.OSErrorCode(), 13);
        EXPECT_EQ(e.SocketErrorCode(), 104);
        EXPECT_EQ(GetErrorContextItem(ItemOSErrorCode), "13");
        EXPECT_EQ(GetErrorContextItem(ItemSocketErrorCode), "104");
    }
}

// Checks both maps against tables written out by hand, so an entry moved or changed in the header
// shows up here.
TEST(FieldTypeMaps, EveryFieldTypeHasItsEngineTypeAndSubtype) {
    struct Row {
        TFieldType type;
        uint8_t engine, sub;
    };
    const Row rows[] = {
        {ftUnknown, 0, 0},     {ftString, 1, 0},       {ftSmallint, 5, 0},  {ftInteger, 6, 0},
        {ftWord, 12, 0},       {ftBoolean, 4, 0},      {ftFloat, 7, 0},     {ftCurrency, 7, 21},
        {ftBCD, 8, 0},         {ftDate, 2, 0},         {ftTime, 10, 0},     {ftDateTime, 11, 0},
        {ftBytes, 9, 0},       {ftVarBytes, 15, 0},    {ftAutoInc, 6, 29},  {ftBlob, 3, 0},
        {ftMemo, 3, 22},       {ftGraphic, 3, 26},     {ftFmtMemo, 3, 24},  {ftParadoxOle, 3, 0},
        {ftDBaseOle, 3, 0},    {ftTypedBinary, 3, 28}, {ftCursor, 17, 0},   {ftFixedChar, 1, 31},
        {ftWideString, 1, 32}, {ftLargeint, 18, 0},    {ftADT, 20, 0},      {ftArray, 21, 0},
        {ftReference, 22, 0},  {ftDataSet, 23, 0},     {ftOraBlob, 3, 0},   {ftOraClob, 3, 0},
        {ftVariant, 0, 0},     {ftInterface, 0, 0},    {ftIDispatch, 0, 0}, {ftGuid, 1, 0},
        {ftTimeStamp, 0, 0},   {ftFMTBcd, 0, 0},
    };
    // A type added to the enum without a row here fails at once, before the loop could pass with
    // that type unchecked.
    ASSERT_EQ(std::size(rows), size_t(kFieldTypeCount));
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.type));
        EXPECT_EQ(EngineTypeOf(r.type).Type, r.engine);
        EXPECT_EQ(EngineTypeOf(r.type).SubType, r.sub);
    }
    // Indexed by engine code. The maps are not exact inverses: code 13 gives ftInteger, whose own
    // engine code is 6, and code 19 gives ftLargeint, whose code is 18.
    const TFieldType back[] = {ftUnknown,  ftString,   ftDate,      ftBlob,     ftBoolean,
                               ftSmallint, ftInteger,  ftFloat,     ftBCD,      ftBytes,
                               ftTime,     ftDateTime, ftWord,      ftInteger,  ftUnknown,
                               ftVarBytes, ftUnknown,  ftUnknown,   ftLargeint, ftLargeint,
                               ftADT,      ftArray,    ftReference, ftDataSet};
    for (int code = 0; code < 24; ++code)
        EXPECT_EQ(EngineTypeToFieldType(uint8_t(code)), back[code]) << code;
    // 24 is the first code past the table, and 255 the largest a uint8_t can hold.
    for (int code : {24, 31, 255}) EXPECT_EQ(EngineTypeToFieldType(uint8_t(code)), ftUnknown);
}

// Pins the switch from string to BLOB on both sides of kMaxParamStringLength, then the types that
// go as BLOBs whatever their length.
TEST(ParamTypes, LongStringsAndBlobFamiliesTravelAsBlobs) {
    // 250 characters still go as a string, with size 250 + 1 for the zero. One more character
    // turns the parameter into type 3 with the reference size 8.
    EXPECT_EQ(GetParamFieldType(ftString, 250), 1);
    EXPECT_EQ(GetParamFieldSize(ftString, 250), 251);
    EXPECT_EQ(GetParamFieldType(ftString, 251), 3);
    EXPECT_EQ(GetParamFieldSize(ftString, 251), 8);
    EXPECT_EQ(GetParamFieldType(ftFixedChar, 300), 3);
    for (TFieldType t :
         {ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary}) {
        // Length 0 shows that the type alone decides here, not the length of the text.
        EXPECT_EQ(GetParamFieldType(t, 0), 3);
        EXPECT_EQ(GetParamFieldSize(t, 0), 8);
    }
    EXPECT_EQ(GetParamFieldType(ftInteger, 0), 6);
    EXPECT_EQ(GetParamFieldSize(ftInteger, 0), 4);
}

// Tries the edges of the allowed ranges, 1 to 250 for strings and 0 to 32 for BCD, and for
// ftInteger and ftMemo that 0 passes.
TEST(FieldSizes, OnlyTheAllowedSizesPass) {
    struct Case {
        TFieldType type;
        uint16_t size;
        bool ok;
    };
    const Case cases[] = {{ftString, 0, false},   {ftString, 1, true},     {ftString, 250, true},
                          {ftString, 251, false}, {ftBCD, 0, true},        {ftBCD, 32, true},
                          {ftBCD, 33, false},     {ftInteger, 0, true},    {ftInteger, 4, false},
                          {ftMemo, 0, true},      {ftVarBytes, 251, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.type)) + "/" + std::to_string(c.size));
        if (c.ok) {
            EXPECT_NO_THROW(ValidateFieldSize(c.type, c.size));
        } else {
            // Caught by hand because the text is checked as well as the type. ADD_FAILURE records
            // a missing throw without leaving the test, so the later cases still run.
            try {
                ValidateFieldSize(c.type, c.size);
                ADD_FAILURE();
            } catch (const EDatabaseError& e) {
                EXPECT_STREQ(e.what(), "Invalid field size");
            }
        }
    }
}

// Mind the argument order: the subtype comes before the decimals. The field number and the
// required flag are left for the caller to set.
FieldDescriptor Descriptor(std::string_view name, uint8_t type, uint8_t size = 0, uint8_t sub = 0,
                           uint8_t decimals = 0) {
    FieldDescriptor d;
    d.SetName(name);
    d.SetDataType(type);
    d.SetSubType(sub);
    d.SetSize(size);
    d.SetDecimals(decimals);
    return d;
}

// Covers the numbering of repeated names, the subtype rules, the BCD size and the types that are
// refused.
TEST(MakeFieldDefs, NamesCountUpAndSubtypesRefineTheType) {
    TFieldDefs defs;
    // Three descriptors share the name "X" and get field numbers 1, 2 and 3; the second alone is
    // required, so a flag copied to the wrong definition would show.
    for (int i = 0; i < 3; ++i) {
        FieldDescriptor d = Descriptor("X", 1, 10);
        d.SetFieldNumber(uint16_t(i + 1));
        d.SetRequired(i == 1);
        ASSERT_TRUE(MakeFieldDef(defs, d));
    }
    ASSERT_EQ(defs.Count(), 3);
    EXPECT_EQ(defs.Items(0).Name, "X");
    EXPECT_EQ(defs.Items(1).Name, "X_1");
    EXPECT_EQ(defs.Items(2).Name, "X_2");
    EXPECT_EQ(defs.Items(2).FieldNo, 3);
    EXPECT_TRUE(defs.Items(1).Required);
    EXPECT_EQ(defs.Items(0).Size, 10);
    // Zero means that the BeginUpdate and EndUpdate calls inside MakeFieldDef balanced over all
    // three additions.
    EXPECT_EQ(defs.UpdateCount(), 0);

    struct Case {
        uint8_t type, sub;
        TFieldType want;
    };
    // Type 3 with subtype 23, 25 or 27 matches no case of the switch and stays ftBlob. Subtype 31
    // gives ftFixedChar for types 1, 9 and 15 alike.
    const Case cases[] = {{1, 31, ftFixedChar},   {9, 31, ftFixedChar}, {15, 31, ftFixedChar},
                          {3, 22, ftMemo},        {3, 23, ftBlob},      {3, 24, ftFmtMemo},
                          {3, 25, ftBlob},        {3, 26, ftGraphic},   {3, 27, ftBlob},
                          {3, 28, ftTypedBinary}, {3, 0, ftBlob},       {6, 29, ftAutoInc},
                          {7, 21, ftCurrency},    {6, 0, ftInteger},    {13, 0, ftInteger}};
    for (const Case& c : cases) {
        // A fresh list per case keeps the definition at index 0 and the name "F" free.
        TFieldDefs one;
        ASSERT_TRUE(MakeFieldDef(one, Descriptor("F", c.type, 5, c.sub)));
        EXPECT_EQ(one.Items(0).DataType, c.want) << int(c.type) << "/" << int(c.sub);
    }
    TFieldDefs bcd;
    // The descriptor's size is 20 and its decimals 4; the definition must take its Size from the
    // decimals, while Precision is the fixed 32.
    ASSERT_TRUE(MakeFieldDef(bcd, Descriptor("Amount", 8, 20, 0, 4)));
    EXPECT_EQ(bcd.Items(0).DataType, ftBCD);
    EXPECT_EQ(bcd.Items(0).Size, 4);
    EXPECT_EQ(bcd.Items(0).Precision, 32);
    TFieldDefs none;
    // Codes 14 and 0 both map to ftUnknown, so MakeFieldDef returns before adding anything and the
    // list stays empty.
    EXPECT_FALSE(MakeFieldDef(none, Descriptor("Odd", 14)));
    EXPECT_FALSE(MakeFieldDef(none, Descriptor("Odd", 0)));
    EXPECT_EQ(none.Count(), 0);
}

}  // namespace
}  // namespace ostrim
