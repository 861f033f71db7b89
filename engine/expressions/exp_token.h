// The expression node, the codes that give it its meaning, and the process-wide pool every
// node is taken from and given back to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrim {

// Defined by the layers above; a node only carries references to them.
class ExpressionCursor;  // the cursor or source table that supplies a bound column
class SubSelectQuery;    // the SQL engine's compiled sub-select (statement_services.h)

enum ExpNodeKind : uint8_t {
    enkNone = 0,
    enkUnary = 1,
    enkBinary = 2,
    enkPrefixCompare = 3,  // made only by index preparation
    enkColumn = 4,
    enkConstant = 5,
    enkSubSelect = 6,
    enkFunction = 10,  // functions and aggregates
    enkPredicate = 12,
};

enum ExpOperatorCode : uint8_t {
    eocNone = 0,
    eocIsNull = 1,
    eocIsNotNull = 2,
    eocEqual = 3,
    eocNotEqual = 4,
    eocGreater = 5,
    eocLess = 6,
    eocGreaterOrEqual = 7,
    eocLessOrEqual = 8,
    eocNot = 9,
    eocAnd = 10,
    eocOr = 11,
    eocNegate = 15,
    eocUnaryPlus = 16,
    eocAdd = 17,  // also || concatenation
    eocSubtract = 18,
    eocMultiply = 19,
    eocDivide = 20,
    eocSum = 23,
    eocRunSum = 24,
    eocCount = 25,
    eocMin = 26,
    eocMax = 27,
    eocAvg = 28,
    eocLike = 32,
    eocInList = 33,
    eocInSubSelect = 34,
    eocUpper = 36,
    eocLower = 37,
    eocBetween = 41,
    eocNotBetween = 42,
    eocNotLike = 43,
    eocNotInList = 44,
    eocNotInSubSelect = 45,
    eocSubstring = 46,
    eocReplace = 47,
    eocPos = 48,
    eocOccurs = 49,
    eocTrimLeading = 50,
    eocTrimTrailing = 51,
    eocTrimBoth = 52,
    eocLength = 53,
    eocCast = 54,
    eocExtractYear = 55,
    eocExtractMonth = 56,
    eocExtractWeek = 57,
    eocExtractDay = 58,
    eocExtractDayOfWeek = 59,
    eocExtractDayOfYear = 60,
    eocExtractHour = 61,
    eocExtractMinute = 62,
    eocExtractSecond = 63,
    eocIf = 64,
    eocCoalesce = 65,
    eocIfNull = 66,
    eocAbs = 67,
    eocRound = 68,
    eocTextSearch = 69,
    eocTextOccurs = 70,
    eocLastAutoInc = 71,
    eocIdentCurrent = 72,
};

// What the caller of the parser allows; passed down unchanged (the condition of IF adds
// epfExtendedPredicates).
using ExpParseFlags = uint8_t;
inline constexpr ExpParseFlags epfAggregates = 1;
inline constexpr ExpParseFlags epfStarColumn = 2;
inline constexpr ExpParseFlags epfExtendedPredicates = 4;  // LIKE, BETWEEN, IN, IS [NOT] NULL
inline constexpr ExpParseFlags epfParameters = 8;
inline constexpr ExpParseFlags epfSubSelects = 16;

// Which string constants type checking may try as column names: filters let either quote
// name a column, SQL only double quotes.
enum class StringColumnBinding : uint8_t { Never, AnyQuote, DoubleQuoteOnly };

inline constexpr int32_t kExpValueBlock = 256;
inline constexpr size_t kExpNameMax = 255;  // column and table names are short strings

class TExpToken {
  public:
    TExpToken() noexcept;
    ~TExpToken();
    TExpToken(const TExpToken&) = delete;
    TExpToken& operator=(const TExpToken&) = delete;

    // Back to the state after creation: one zeroed value block, no links, estimates -1.
    void Clear() noexcept;
    // Copies Text through Right and the argument list (the same child nodes: shallow) and
    // the whole value buffer; Third and the stream positions stay as they are.
    void Assign(const TExpToken& source);
    // Grows the value buffer in whole blocks when the size changes; new bytes are zero and
    // the buffer never shrinks. A negative size counts as 0.
    void SetDataSize(int32_t size);

    TExpToken* GetArgument(size_t index) const noexcept {
        return index < Arguments.size() ? Arguments[index] : nullptr;
    }
    void SetArgument(size_t index, TExpToken* node);
    size_t ArgumentCount() const noexcept { return Arguments.size(); }

    bool EqualsNode(const TExpToken& other) const noexcept;

    // The value in the stored layout of DataType.
    uint8_t* Value() noexcept { return value_; }
    const uint8_t* Value() const noexcept { return value_; }
    int32_t ValueCapacity() const noexcept { return capacity_; }

    int16_t ValueInt16() const noexcept;
    uint16_t ValueWord() const noexcept { return static_cast<uint16_t>(ValueInt16()); }
    int32_t ValueInt32() const noexcept;
    int64_t ValueInt64() const noexcept;
    double ValueFloat() const noexcept;
    // The text up to its terminating zero, never past DataSize.
    std::string_view ValueString() const noexcept;

    // Each sets DataSize to the layout's width and writes the value.
    void SetValueInt16(int16_t v);
    void SetValueWord(uint16_t v) { SetValueInt16(static_cast<int16_t>(v)); }
    void SetValueBoolean(bool v) { SetValueInt16(v ? 1 : 0); }
    void SetValueInt32(int32_t v);
    void SetValueInt64(int64_t v);
    void SetValueFloat(double v);
    // Size becomes length + 1: the characters and a terminating zero.
    void SetValueString(std::string_view s);

    std::string Text;
    ExpNodeKind Kind = enkNone;
    ExpOperatorCode Code = eocNone;
    uint8_t OptimizeLevel = 0;
    uint8_t IndexDeclined = 0;
    int32_t EstimatedCount = -1;
    int32_t EstimatedCost = -1;
    int32_t AndDepth = 0;
    std::string ColumnName;
    uint16_t FieldNumber = 0;
    std::string TableName;
    ExpressionCursor* Cursor = nullptr;
    SubSelectQuery* SubQuery = nullptr;
    uint8_t IsNull = 0;
    uint8_t IsParameter = 0;
    int32_t PrefixLength = 0;
    uint8_t CaseInsensitive = 0;
    uint8_t DataType = 0;
    uint8_t SubType = 0;
    int32_t DataSize = 0;
    uint8_t Scale = 0;
    uint8_t FromStringConstant = 0;
    uint8_t SavedType = 0;
    uint8_t SavedSubType = 0;
    int32_t SavedSize = 0;
    uint8_t SavedScale = 0;
    // The quote a string constant was written with ('\'' or '"'), 0 for anything else. It is
    // not streamed.
    char QuoteChar = 0;
    TExpToken* Parent = nullptr;
    TExpToken* Left = nullptr;
    TExpToken* Right = nullptr;
    TExpToken* Third = nullptr;
    std::vector<TExpToken*> Arguments;
    int32_t StreamLeft = 0;
    int32_t StreamRight = 0;
    int32_t StreamThird = 0;
    int32_t StreamArguments = 0;
    int32_t StreamWritePos = 0;
    int32_t StreamReadPos = 0;

  private:
    void GrowValue(int32_t size);

    // Values up to one block live inline, so a node from the pool needs no allocation.
    uint8_t inline_[kExpValueBlock];
    std::unique_ptr<uint8_t[]> heap_;
    uint8_t* value_ = inline_;
    int32_t capacity_ = kExpValueBlock;
};

// Names and keywords compare without regard to ASCII case. Bytes 128 to 254 are letters of
// the table's code page and compare as they are, so no locale folds them onto a keyword.
bool SameTextIgnoringCase(std::string_view a, std::string_view b) noexcept;

// Whether type checking may try this node's text as a column name under the caller's choice.
bool MayNameColumn(const TExpToken& node, StringColumnBinding binding) noexcept;

// Whether a subselect is anywhere in the tree under the node (null: none).
bool ContainsSubSelect(const TExpToken* node) noexcept;

// The process-wide pool of free nodes.
class TExpTokenStack {
  public:
    static constexpr size_t kCapacity = 256;

    TExpTokenStack();
    ~TExpTokenStack();
    TExpTokenStack(const TExpTokenStack&) = delete;
    TExpTokenStack& operator=(const TExpTokenStack&) = delete;

    TExpToken* Take();
    void Give(TExpToken* node) noexcept;
    // Gives back a chain of nodes linked through Parent under one hold of the lock.
    void GiveChain(TExpToken* head) noexcept;
    // Frees the spares; the engine does this when it stops.
    void FreeSpares() noexcept;
    size_t SpareCount() const noexcept;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

TExpTokenStack& ExpTokenPool();

// A cleared node from the pool, or a new one. Fails only for lack of memory.
TExpToken* AllocExpToken();
// Pools the node (or frees it when the pool is full) and sets ref to null.
void ReleaseExpToken(TExpToken*& ref) noexcept;

}  // namespace ostrim
