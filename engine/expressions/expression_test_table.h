// A fake table with one field of every type, its binder, reader and cursor, and the whole
// road of a filter over it: parse, check, prepare, evaluate.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bcd.h"
#include "date_utils.h"
#include "engine_error.h"
#include "evaluator.h"
#include "expression_folding.h"
#include "expression_parser.h"
#include "field_types.h"
#include "little_endian.h"
#include "string_utils.h"
#include "type_checker.h"

namespace ostrim::exptest {

// Builds a one-table world in memory for running filters without a database. The static field list
// is the schema; a record holds a byte buffer and a null flag per field in the same order, and
// that shared position ties everything together: the binder stores position plus one as the field
// number and the reader subtracts one to find the value. FilterRoad drives the steps, and a tree
// has to be checked before it is prepared or evaluated, because the check binds its columns.
// Cursor and reader also count calls, and the counts run on for as long as the objects live.
struct FakeField {
    std::string_view Name;
    uint8_t Type;
    uint8_t SubType;
    int32_t Size;
    uint8_t Scale;
};

// Field numbers are the positions in this list plus one.
inline constexpr FakeField kFakeFields[] = {
    {"Name", ftString, 0, 21, 0},       {"Born", ftDate, 0, 4, 0},
    {"Notes", ftBlob, fstMemo, 0, 0},   {"Approved", ftBoolean, 0, 2, 0},
    {"Small", ftSmallInt, 0, 2, 0},     {"Qty", ftInteger, 0, 4, 0},
    {"Price", ftFloat, 0, 8, 0},        {"Amount", ftBCD, 0, kBCDSize, 2},
    {"Raw", ftBytes, 0, 4, 0},          {"At", ftTime, 0, 4, 0},
    {"Stamp", ftTimeStamp, 0, 8, 0},    {"W", ftWord, 0, 2, 0},
    {"VB", ftVarBytes, 0, 4, 0},        {"Big", ftLargeInt, 0, 8, 0},
    {"Categories", ftString, 0, 41, 0}, {"Id", ftInteger, fstAutoInc, 4, 0},
    {"Rate", ftBCD, 0, kBCDSize, 4},
};
// The record's values and the reader's counters are sized from this, so a new row extends both. A
// row inserted in the middle shifts the field numbers after it.
inline constexpr size_t kFakeFieldCount = std::size(kFakeFields);

struct FakeValue {
    std::vector<uint8_t> Bytes;
    bool IsNull = true;
};

// A record: one value per field.
struct FakeRecord {
    FakeValue Values[kFakeFieldCount];

    static FakeRecord AllNull() {
        FakeRecord r;
        for (size_t i = 0; i < kFakeFieldCount; ++i) {
            // Notes has size 0 in the list and gets one zero byte here, so no buffer is empty;
            // Name gets 21.
            const int32_t size = kFakeFields[i].Size ? kFakeFields[i].Size : 1;
            r.Values[i].Bytes.assign(static_cast<size_t>(size), 0);
        }
        return r;
    }
    FakeValue& Field(std::string_view name) {
        for (size_t i = 0; i < kFakeFieldCount; ++i)
            if (kFakeFields[i].Name == name) return Values[i];
        // Names match exactly here, unlike in BindColumn, so a misspelt field stops the test
        // instead of leaving a value unset.
        throw std::logic_error("no such fake field");
    }
    // The buffer takes the size of T, not the field's declared size, so the caller names the type
    // that fits: Set<int16_t>("Small", 7) stores 07 00, while a plain 7 would store four bytes.
    template <class T>
    void Set(std::string_view name, T v) {
        FakeValue& f = Field(name);
        f.Bytes.assign(sizeof(T), 0);
        StoreLE<T>(f.Bytes.data(), v);
        f.IsNull = false;
    }
    // Size 0 means the text plus a terminating zero, so the 25 characters of Notes take 26 bytes.
    // A given size must be no less than the text length, since the whole text is copied; the rest
    // stays zero.
    void SetText(std::string_view name, std::string_view text, int32_t size = 0) {
        FakeValue& f = Field(name);
        f.Bytes.assign(static_cast<size_t>(size ? size : int32_t(text.size() + 1)), 0);
        std::memcpy(f.Bytes.data(), text.data(), text.size());
        f.IsNull = false;
    }

    // Smith, born 1 March 2001 (a Thursday), and so on.
    static FakeRecord Fixture() {
        // Starting from all nulls matters: Rate is not set below and stays the null field of this
        // record.
        FakeRecord r = AllNull();
        r.SetText("Name", "Smith", 21);
        int32_t day = 0, ms = 0;
        TryEncodeDate(2001, 3, 1, day);
        r.Set<int32_t>("Born", day);
        r.SetText("Notes", "the quick brown fox jumps");
        r.Set<int16_t>("Approved", 1);
        r.Set<int16_t>("Small", 7);
        r.Set<int32_t>("Qty", 2);
        r.Set<double>("Price", 2.5);
        TBcd bcd;
        CurrencyToBcd(2, bcd, 125000);  // 12.50
        r.Field("Amount").Bytes.assign(reinterpret_cast<uint8_t*>(&bcd),
                                       reinterpret_cast<uint8_t*>(&bcd) + sizeof bcd);
        r.Field("Amount").IsNull = false;
        r.SetText("Raw", std::string_view("\1\2\3\4", 4), 4);
        TryEncodeTime(10, 30, 0, 0, ms);
        r.Set<int32_t>("At", ms);
        int32_t tenOClock = 0;
        TryEncodeTime(10, 0, 0, 0, tenOClock);
        // Uses the day already encoded for Born, so that call has to come first.
        r.Set<double>("Stamp", TimeStampToMSecs({tenOClock, day}));
        r.Set<uint16_t>("W", 5);
        r.SetText("VB", std::string_view("\1\2", 2), 4);
        r.Set<int64_t>("Big", 9000000000LL);
        // After C++ escaping the text is two backslashes, 12, two backslashes, 7.
        r.SetText("Categories", "\\\\12\\\\7", 41);
        r.Set<int32_t>("Id", 17);
        return r;
    }
};

// Words are runs of letters and digits, compared without regard to ASCII case.
class FakeCursor : public ExpressionCursor {
  public:
    static std::vector<std::string> Words(std::string_view text) {
        std::vector<std::string> words;
        std::string word;
        for (char c : text) {
            // The cast is needed because isalnum is undefined for negative char values.
            if (std::isalnum(static_cast<unsigned char>(c))) {
                word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            } else if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        }
        // Text that ends in a letter or digit has no separator after it to push the last word.
        if (!word.empty()) words.push_back(word);
        return words;
    }
    // Matches whole words in any order: "fox quick" is found in the fixture's Notes, "jump" is
    // not. A search without words is true.
    bool TextContainsAll(uint16_t, std::string_view search, std::string_view text) override {
        ++TextSearches;
        const auto have = Words(text);
        for (const auto& w : Words(search))
            if (std::find(have.begin(), have.end(), w) == have.end()) return false;
        return true;
    }
    // Adds, for each word of the text, how often it stands in the search, so repeats on either
    // side multiply: "fox fox" against "fox" gives 2.
    int32_t CountTextOccurrences(uint16_t, std::string_view search,
                                 std::string_view text) override {
        int32_t n = 0;
        const auto wanted = Words(search);
        for (const auto& w : Words(text)) n += std::count(wanted.begin(), wanted.end(), w);
        return n;
    }
    int32_t GetLastAutoIncValue() override { return 42; }

    int TextSearches = 0;
};

class FakeBinder : public ColumnBinder {
  public:
    explicit FakeBinder(FakeCursor& cursor, bool sql = false) : cursor_(cursor), sql_(sql) {}
    // A qualifier is not compared with anything, only cleared. When no name matches, the column is
    // left as it was.
    bool BindColumn(TExpToken& column) override {
        for (size_t i = 0; i < kFakeFieldCount; ++i) {
            if (!SameTextIgnoringAsciiCase(column.ColumnName, kFakeFields[i].Name)) continue;
            const FakeField& f = kFakeFields[i];
            column.FieldNumber = static_cast<uint16_t>(i + 1);
            column.DataType = f.Type;
            column.SubType = f.SubType;
            column.SetDataSize(f.Size);
            column.Scale = f.Scale;
            column.TableName.clear();
            // The tree keeps a pointer to the cursor, so the cursor must outlive it.
            column.Cursor = &cursor_;
            return true;
        }
        return false;
    }
    ExpressionCursor* BindTableArgument(std::string_view) override {
        return sql_ ? &cursor_ : nullptr;
    }
    // A sub-select's result has SubSelectColumns columns, the first of them bound to the
    // field named SubSelectField (none: the binding fails).
    int32_t SubSelectColumnCount(SubSelectQuery&) override { return SubSelectColumns; }
    bool BindSubSelectColumn(SubSelectQuery&, TExpToken& node) override {
        node.ColumnName = std::string(SubSelectField);
        return BindColumn(node);
    }
    int32_t SubSelectColumns = 1;
    std::string_view SubSelectField = "Qty";

  private:
    FakeCursor& cursor_;
    bool sql_;
};

class FakeReader : public ColumnValueReader {
  public:
    void ReadColumn(const TExpToken& column, const uint8_t* record, TExpToken& result) override {
        const auto& rec = *reinterpret_cast<const FakeRecord*>(record);
        // Needs a bound column: number 2 reads Values[1], Born, while 0 would wrap round to a huge
        // index.
        const size_t i = column.FieldNumber - 1u;
        ++Reads[i];
        const FakeValue& v = rec.Values[i];
        // The size comes from the record, not from binding, which gave Notes 0. It must be set
        // before the copy writes that many bytes.
        result.SetDataSize(static_cast<int32_t>(v.Bytes.size()));
        std::memcpy(result.Value(), v.Bytes.data(), v.Bytes.size());
        result.IsNull = v.IsNull;
    }
    int Reads[kFakeFieldCount] = {};
};

// The road of one filter.
struct FilterRoad {
    FakeCursor Cursor;
    // The binder holds a reference to this object's Cursor, so a copied FilterRoad would still
    // bind to the original's.
    FakeBinder Binder{Cursor};
    FakeReader Reader;
    EngineLocale Locale = kAnsiStandard;

    ExpressionTree ParseAndCheck(std::string_view text,
                                 ExpParseFlags flags = epfExtendedPredicates) {
        TExpressionParser parser;
        parser.ErrorCode = OSTRIM_INVALIDFILTER;
        parser.TableName = "t";
        parser.ContextText = "filter expression";
        parser.SetText(text);
        // Parsing starts from the current token, so the first one has to be read beforehand.
        parser.NextToken();
        ExpressionTree tree = parser.ParseExpression(flags);
        // ParseExpression may stop before the end of the text; without this test, "Qty = 2 )"
        // could pass as a complete filter.
        if (!parser.IsToken(tkEnd)) parser.RaiseInsteadFound("Unknown or unexpected symbol '");
        CheckExpression({OSTRIM_INVALIDFILTER, "", "t", "filter expression"}, tree.Get(), nullptr,
                        &Binder, true, StringColumnBinding::AnyQuote);
        return tree;
    }
    // Returns a separate tree and leaves the checked one const. Column reads made while preparing
    // would land in the same Reader counts as those of Evaluate.
    ExpressionTree Prepare(const TExpToken& checked, PrepareOptions options = {}) {
        return PrepareExpression(checked, &Reader, options, Locale);
    }
    bool Evaluate(const TExpToken& tree, const FakeRecord& record) {
        ExpressionTree v =
            EvaluateExpression(tree, reinterpret_cast<const uint8_t*>(&record), &Reader, Locale);
        // The result is read as a 16-bit integer, the form booleans have here, so the tree must be
        // a condition and not, say, a bare text column.
        return v->ValueInt16() != 0;
    }
};

}  // namespace ostrim::exptest
