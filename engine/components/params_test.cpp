// Query parameters: the named markers of a SQL text, values kept by name across text
// changes, and the parameter block in its exact bytes, read back by the SQL statement.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "component_fixtures.h"
#include "field_types.h"
#include "little_endian.h"
#include "param_block.h"
#include "params.h"
#include "query_statement.h"

namespace ostrim {
namespace {

using testkit::ErrorText;

// names lists the expected parameters in marker order, one entry per marker, so a name used twice
// in the text stands there twice.
struct ParseCase {
    const char* sql;
    const char* statement;
    std::vector<std::string> names;
};

// The cases pair text that must change with lookalikes that must not. A doubled quote inside a
// literal does not end it, so ":no" in 'it''s :no' stays text and the later :p is still found. The
// last case leaves its literal open, and the rest of the text then counts as quoted.
TEST(ParseSQL, MarkersBecomeQuestionMarksOutsideQuotesAndComments) {
    const ParseCase cases[] = {
        {"SELECT * FROM T WHERE A = :A", "SELECT * FROM T WHERE A = ?", {"A"}},
        {"WHERE A = :x AND B = :x", "WHERE A = ? AND B = ?", {"x", "x"}},
        {"WHERE A=:a1+:b_2", "WHERE A=?+?", {"a1", "b_2"}},
        {"WHERE (A>=:lo)AND(A<=:hi)", "WHERE (A>=?)AND(A<=?)", {"lo", "hi"}},
        {"WHERE A = ':no' AND B = :yes", "WHERE A = ':no' AND B = ?", {"yes"}},
        {"WHERE A = \":no\"", "WHERE A = \":no\"", {}},
        {"WHERE A = 'it''s :no' OR B = :p", "WHERE A = 'it''s :no' OR B = ?", {"p"}},
        {"WHERE A = \"say \"\":no\"\"\" OR B = :p",
         "WHERE A = \"say \"\":no\"\"\" OR B = ?",
         {"p"}},
        {"WHERE [odd:name] = 1", "WHERE [odd:name] = 1", {}},
        {"WHERE T = '12:30'", "WHERE T = '12:30'", {}},
        {"WHERE T = 12 : 30", "WHERE T = 12 : 30", {}},
        {"SELECT a::b", "SELECT a:b", {}},
        {"SELECT /* at :no */ :yes", "SELECT /* at :no */ ?", {"yes"}},
        {"WHERE A = :", "WHERE A = :", {}},
        {"WHERE A = 'open :no", "WHERE A = 'open :no", {}},
    };
    for (const ParseCase& c : cases) {
        TParams params;
        EXPECT_EQ(params.ParseSQL(c.sql, true), c.statement) << c.sql;
        std::vector<std::string> names;
        for (int i = 0; i < params.Count(); ++i) names.push_back(params.Items(i).Name);
        // Comparing the whole vectors checks number, order and spelling at once: ":x" twice must
        // give {"x", "x"} and not a single shared parameter.
        EXPECT_EQ(names, c.names) << c.sql;
        // Without creation the text is the same and no parameter is made.
        TParams none;
        EXPECT_EQ(none.ParseSQL(c.sql, false), c.statement);
        EXPECT_EQ(none.Count(), 0);
    }
}

// The literal holds a lone apostrophe. If the scan took it for the start of a quoted text,
// everything after it would be swallowed, :id would stay in the statement and Count would be 0.
TEST(ParseSQL, TheSeparatorListOfTheConversionScriptKeepsItsLiteral) {
    // The full-conversion script's separator list ends in ":;<=>" and a backtick inside a
    // double-quoted literal, and runs with the markers looked for.
    const std::string sql =
        "ALTER TABLE Article SET SPACECHARS = \"!\"\"#$%&'()*+,-./:;<=>`\" WHERE ID = :id";
    TParams params;
    EXPECT_EQ(params.ParseSQL(sql, true),
              "ALTER TABLE Article SET SPACECHARS = \"!\"\"#$%&'()*+,-./:;<=>`\" WHERE ID = ?");
    // Stops the test here on a wrong count, since Items(0) on an empty list would throw.
    ASSERT_EQ(params.Count(), 1);
    EXPECT_EQ(params.Items(0).Name, "id");
}

TEST(Params, ValuesAreKeptByNameAndTypedSettersSetTheType) {
    TParams old;
    old.ParseSQL("WHERE A = :a AND B = :b", true);
    // The marker was written :a; looking it up as "A" also shows that names ignore case.
    old.ParamByName("A").SetAsInteger(7);
    old.ParamByName("b").SetAsString("x");
    TParams fresh;
    fresh.ParseSQL("WHERE B = :B AND C = :c", true);
    // The old text has a and b, the new one B and c. Only b meets a partner, so its value, type
    // and Bound carry over; a is dropped without creating a parameter, and c stays untyped and
    // null.
    fresh.AssignValues(old);
    EXPECT_EQ(fresh.ParamByName("b").Value(), TVariant::String("x"));
    EXPECT_EQ(fresh.ParamByName("b").DataType, TFieldType::ftString);
    EXPECT_TRUE(fresh.ParamByName("b").Bound);
    EXPECT_TRUE(fresh.ParamByName("c").IsNull());
    EXPECT_EQ(fresh.ParamByName("c").DataType, TFieldType::ftUnknown);
    EXPECT_EQ(fresh.FindParam("a"), nullptr);
    EXPECT_EQ(ErrorText([&] { fresh.ParamByName("zz"); }), "Parameter 'zz' not found");

    TParam p;
    p.SetAsWord(3);
    EXPECT_EQ(p.DataType, TFieldType::ftWord);
    // Clear drops the value but not the type, which the parameter block still needs to describe a
    // NULL.
    p.Clear();
    EXPECT_TRUE(p.IsNull());
    EXPECT_EQ(p.DataType, TFieldType::ftWord);
    // SetAsBytes looks at the type already there, so ftVarBytes has to be set before the call;
    // afterwards it would only overwrite the result.
    p.DataType = TFieldType::ftVarBytes;
    p.SetAsBytes({1});
    EXPECT_EQ(p.DataType, TFieldType::ftVarBytes);
}

// ---- the parameter block -----------------------------------------------------------------------

struct BlockCase {
    const char* what;
    std::function<void(TParam&)> set;
    // Expected descriptor bytes, compared at offsets 84, 85, 88 and 89. size is also the length of
    // the value slot, without its flag byte.
    uint8_t type, subType, size, decimals;
    // The byte in front of the value slot: 1 for a value, 0 for NULL. Empty and all-blank strings
    // expect 0 too.
    uint8_t flag;
    std::string value;  // hex of the value slot; empty: not compared
};

TEST(ParamBlock, EachTypeHasItsDescriptorAndNativeValue) {
    // 12.5 as a 34-byte BCD: 0x20 and 0x04 give 32 digits and 4 decimals, then 16 bytes hold two
    // digits each, ending in 125000, which reads as 12.5000. The last 16 bytes stay zero.
    const std::string bcd =
        "2004" + std::string(16, '0') + "0000000000125000" + std::string(32, '0');
    // A string's size counts the text as given plus its zero, while trailing blanks are cleared in
    // the slot: "abc  " has size 6 but holds 61 62 63 and three zeros. At 251 characters a string
    // turns into a BLOB entry whose slot holds the length (0xfb) and the number 1. Date 1.0 is day
    // 693595; time 0.5 is 43,200,000 milliseconds; date-time 1.5 is 693595.5 days times 86,400,000
    // milliseconds, as a float.
    const BlockCase cases[] = {
        {"string, trailing blanks", [](TParam& p) { p.SetAsString("abc  "); }, 1, 0, 6, 0, 1,
         "616263000000"},
        {"all-blank string", [](TParam& p) { p.SetAsString("   "); }, 1, 0, 4, 0, 0, "00000000"},
        {"empty string", [](TParam& p) { p.SetAsString(""); }, 1, 0, 1, 0, 0, "00"},
        {"250 characters", [](TParam& p) { p.SetAsString(std::string(250, 'x')); }, 1, 0, 251, 0, 1,
         ""},
        {"251 characters", [](TParam& p) { p.SetAsString(std::string(251, 'x')); }, 3, 0, 8, 0, 1,
         "fb00000001000000"},
        {"smallint", [](TParam& p) { p.SetAsSmallInt(-2); }, 5, 0, 2, 0, 1, "feff"},
        {"word", [](TParam& p) { p.SetAsWord(65535); }, 12, 0, 2, 0, 1, "ffff"},
        {"boolean", [](TParam& p) { p.SetAsBoolean(true); }, 4, 0, 2, 0, 1, "0100"},
        {"integer", [](TParam& p) { p.SetAsInteger(0x01020304); }, 6, 0, 4, 0, 1, "04030201"},
        {"auto-increment",
         [](TParam& p) {
             // No typed setter gives ftAutoInc, so the type is assigned first; SetValue picks a
             // type only for a parameter that has none.
             p.DataType = TFieldType::ftAutoInc;
             p.SetValue(TVariant::Integer(7));
         },
         6, 0, 4, 0, 1, "07000000"},
        {"float", [](TParam& p) { p.SetAsFloat(1.5); }, 7, 0, 8, 0, 1, "000000000000f83f"},
        {"currency", [](TParam& p) { p.SetAsCurrency(2.25); }, 7, 0, 8, 0, 1, "0000000000000240"},
        {"BCD", [](TParam& p) { p.SetAsBCD(12.5); }, 8, 0, 34, 4, 1, bcd},
        {"date", [](TParam& p) { p.SetAsDate(1.0); }, 2, 0, 4, 0, 1, "5b950a00"},
        {"time", [](TParam& p) { p.SetAsTime(0.5); }, 10, 0, 4, 0, 1, "002e9302"},
        {"date-time", [](TParam& p) { p.SetAsDateTime(1.5); }, 11, 0, 8, 0, 1, "0000f1606140cb42"},
        {"bytes",
         [](TParam& p) {
             p.SetAsBytes({1, 2, 3});
         },
         9, 0, 3, 0, 1, "010203"},
        {"var-bytes",
         [](TParam& p) {
             p.DataType = TFieldType::ftVarBytes;
             p.SetAsBytes({9});
         },
         15, 0, 1, 0, 1, "09"},
        {"memo", [](TParam& p) { p.SetAsMemo("hello"); }, 3, 22, 8, 0, 1, "0500000001000000"},
        {"BLOB",
         [](TParam& p) {
             // The slot of a BLOB holds no data, just two 32-bit numbers: the length 2 and the
             // BLOB number 1.
             p.SetAsBlob({0xff, 0});
         },
         3, 0, 8, 0, 1, "0200000001000000"},
        {"NULL integer",
         [](TParam& p) {
             // Setting a value first gives the type, and Clear then leaves a typed NULL: the slot
             // keeps its 4 bytes, zeroed, behind a flag of 0.
             p.SetAsInteger(5);
             p.Clear();
         },
         6, 0, 4, 0, 0, "00000000"},
        {"NULL memo",
         [](TParam& p) {
             // A NULL memo gets neither a length nor a BLOB number, so both halves of the slot are
             // 0.
             p.SetAsMemo("x");
             p.Clear();
         },
         3, 22, 8, 0, 0, "0000000000000000"},
    };
    for (const BlockCase& c : cases) {
        TParams params;
        // Created without a type, so the type in the descriptor must come from the case's setter.
        TParam& p = params.CreateParam(TFieldType::ftUnknown, "Param");
        c.set(p);
        TParamBlock block(params);
        const TSqlParamBlock& b = block.Block();
        ASSERT_EQ(b.Descriptors.size(), 1u) << c.what;
        const uint8_t* d = b.Descriptors[0].Data();
        // Number, name and the fields the block sets; every other byte stays 0.
        std::vector<uint8_t> want(kFieldDescriptorSize, 0);
        // The parameter number starts at 1. Byte 2 is the length of the name, whose characters
        // follow from byte 3. The value's offset is not set here because the first entry starts at
        // 0.
        want[0] = 1;
        want[2] = 5;
        std::memcpy(&want[3], "Param", 5);
        want[84] = c.type;
        want[85] = c.subType;
        want[88] = c.size;
        want[89] = c.decimals;
        EXPECT_EQ(testkit::HexBytes(d, kFieldDescriptorSize),
                  testkit::HexBytes(want.data(), want.size()))
            << c.what;
        // One byte more than the slot, for the flag in front of it. It is an ASSERT because the
        // lines below index into Values.
        ASSERT_EQ(b.Values.size(), size_t(c.size) + 1) << c.what;
        EXPECT_EQ(b.Values[0], c.flag) << c.what;
        if (!c.value.empty()) {
            EXPECT_EQ(testkit::HexBytes(&b.Values[1], c.size), c.value) << c.what;
        }
    }
}

// Each entry takes a flag byte plus its slot: 1+4 for the integer, 1+8 for the memo, 1+3 for "ab"
// with its zero and 1+8 for the BLOB. That gives the offsets 0, 5, 14 and 18 and a total of 27.
TEST(ParamBlock, EntriesFollowEachOtherAndBlobsAreNumberedInOrder) {
    TParams params;
    params.CreateParam(TFieldType::ftUnknown, "a").SetAsInteger(1);
    params.CreateParam(TFieldType::ftUnknown, "b").SetAsMemo("xy");
    params.CreateParam(TFieldType::ftUnknown, "c").SetAsString("ab");
    params.CreateParam(TFieldType::ftUnknown, "d").SetAsBlob({7, 7, 7});
    TParamBlock block(params);
    const TSqlParamBlock& b = block.Block();
    std::vector<uint16_t> offsets;
    for (const FieldDescriptor& d : b.Descriptors) offsets.push_back(d.Offset());
    EXPECT_EQ(offsets, (std::vector<uint16_t>{0, 5, 14, 18}));
    EXPECT_EQ(b.Values.size(), 27u);
    // Past the entry's offset come the flag (1) and the length (4), then the BLOB number. Numbers
    // count BLOB entries, not parameters: the memo is 1 and the BLOB is 2, though they are the
    // second and fourth parameters.
    EXPECT_EQ(LoadLE<int32_t>(&b.Values[5 + 1 + 4]), 1);
    EXPECT_EQ(LoadLE<int32_t>(&b.Values[18 + 1 + 4]), 2);
    ASSERT_EQ(b.Blobs.size(), 2u);
    EXPECT_EQ(b.Blobs[1], (std::vector<uint8_t>{7, 7, 7}));
}

TEST(ParamBlock, LimitsAndMissingValuesAreRefusedBeforeTheBlockIsWritten) {
    {
        TParams params;
        params.ParseSQL("WHERE A = :a AND B = :b", true);
        // Only a gets a value; b keeps ftUnknown, and the message must name b.
        params.Items(0).SetAsInteger(1);
        EXPECT_EQ(ErrorText([&] { TParamBlock block(params); }), "No value for parameter 'b'");
    }
    {
        TParams params;
        // One parameter past the limit of 1024, which is then accepted below. CreateParam takes
        // the same name repeatedly, so "p" serves for all of them.
        for (int i = 0; i < 1025; ++i)
            params.CreateParam(TFieldType::ftUnknown, "p").SetAsInteger(i);
        EXPECT_EQ(ErrorText([&] { TParamBlock block(params); }), "Too many parameters");
        params.Clear();
        for (int i = 0; i < 1024; ++i)
            params.CreateParam(TFieldType::ftUnknown, "p").SetAsInteger(i);
        EXPECT_EQ(TParamBlock(params).Count(), 1024);
    }
    {
        TParams params;
        // The descriptor keeps the size in one byte, so 256 is the first length that cannot be
        // described and 255, tried below, the last that can.
        params.CreateParam(TFieldType::ftUnknown, "big").SetAsBytes(std::vector<uint8_t>(256, 1));
        EXPECT_EQ(ErrorText([&] { TParamBlock block(params); }),
                  "Value of parameter 'big' is too long");
        // A length past 16 bits is not taken for a short one.
        params.Items(0).SetAsBytes(std::vector<uint8_t>(65536 + 3, 1));
        // Cut to 16 bits, 65539 would be 3 and pass the check.
        EXPECT_EQ(ErrorText([&] { TParamBlock block(params); }),
                  "Value of parameter 'big' is too long");
        params.Items(0).SetAsBytes(std::vector<uint8_t>(255, 1));
        EXPECT_EQ(TParamBlock(params).Block().Values.size(), 256u);
    }
    {
        // 300 strings of 250 characters: each fits, the block does not.
        TParams params;
        // Each entry takes 1 + 251 bytes, together 75,600, more than the 16-bit offsets of the
        // descriptors can reach.
        for (int i = 0; i < 300; ++i)
            params.CreateParam(TFieldType::ftUnknown, "s").SetAsString(std::string(250, 'y'));
        EXPECT_EQ(ErrorText([&] { TParamBlock block(params); }), "Parameters are too long");
    }
}

// The statement reads the block back: each marker holds the value that was written.
class ParamReadBack : public testkit::TComponentTest {};

// Covers the way from SQL text to bound markers: ParseSQL makes the parameters, the statement
// prepares the "?" text, and Execute hands it the block. The four parameters cover a string with
// trailing blanks, an integer, a memo and an all-blank string that must arrive as NULL.
TEST_F(ParamReadBack, TheStatementBindsTheBlockByType) {
    TOSTRIMDatabase& db = Database();
    db.Open();
    testkit::MakeNotesTable(*db.Handle(), "Notes", 5);
    TParams params;
    const std::string text = params.ParseSQL(
        "SELECT * FROM Notes WHERE Title = :t OR \"Count\" = :n OR Title = :memo OR Title = :none",
        true);
    params.ParamByName("t").SetAsString("T3  ");
    params.ParamByName("n").SetAsInteger(10);
    params.ParamByName("memo").SetAsMemo("T4");
    params.ParamByName("none").SetAsString("   ");
    TQueryStatement s(db.Handle());
    s.RequestLive = true;
    s.Prepare(text);
    // The block is a named local because Execute is given a pointer into it; it outlives the
    // reading of the result below.
    TParamBlock block(params);
    TDataCursor* result = s.Execute(block.Count(), &block.Block());
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(s.Params.size(), 4u);
    EXPECT_EQ(s.Params[0]->DataType, ftString);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Params[0]->Value())), "T3");
    EXPECT_EQ(s.Params[1]->DataType, ftInteger);
    EXPECT_EQ(LoadLE<int32_t>(s.Params[1]->Value()), 10);
    // A memo arrives as ftBlob, and its sub-type is what tells it from a plain BLOB.
    EXPECT_EQ(s.Params[2]->DataType, ftBlob);
    EXPECT_EQ(s.Params[2]->SubType, fstMemo);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Params[2]->Value())), "T4");
    // The all-blank string was written with flag 0, so its marker is NULL and "Title = :none" adds
    // no row.
    EXPECT_EQ(s.Params[3]->IsNull, 1);
    // T1 (Count 10), T3 and T4.
    int rows = 0;
    // First leaves the cursor in front of the first row, so the first GetNextRecord already counts
    // a match.
    result->First();
    std::vector<uint8_t> r(result->GetRecordSize());
    while (result->GetNextRecord(r) == 0) ++rows;
    EXPECT_EQ(rows, 3);
}

}  // namespace
}  // namespace ostrim
