/*
 * Works out type, size and scale of a parsed expression from the leaves up and raises an engine
 * error at the first combination the rules reject. Check sets a node's parent link, goes by the
 * node's kind, and has operands and arguments checked before the node that uses them, because the
 * result is derived from theirs. The tree changes on the way: string constants can become columns,
 * date texts become date values, and booleans standing as conditions are rewritten as comparisons
 * with True. Those changes happen in place, so pointers to a node stay good.
 */
#include "type_checker.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "canonical_text.h"
#include "engine_error.h"
#include "expression_tree.h"
#include "field_types.h"
#include "operator_rules.h"
#include "string_utils.h"
#include "value_conversion.h"
#include "value_layout.h"

namespace ostrim {

namespace {

// A blob counts as text only with the memo subtype.
bool IsStringOrMemo(const TExpToken& node) noexcept {
    return node.DataType == ftString || (node.DataType == ftBlob && node.SubType == fstMemo);
}

bool IsMemo(const TExpToken& node) noexcept {
    return node.DataType == ftBlob && node.SubType == fstMemo;
}

bool IsDateLike(uint8_t type) noexcept {
    return type == ftDate || type == ftTime || type == ftTimeStamp;
}

// Such a node has a type but no value, which is why CAST accepts it whatever that type is.
bool IsNullConstant(const TExpToken& node) noexcept {
    return node.Kind == enkConstant && node.IsNull;
}

// A string that TryBindString has turned into a column no longer passes, although its type may
// still be string: its kind has changed.
bool IsStringConstant(const TExpToken& node) noexcept {
    return node.Kind == enkConstant && node.DataType == ftString;
}

// A string constant met by a date, time or timestamp must read as one: the empty text ''
// (a NULL constant) does not, and gets the date message. A parameter without its value yet
// is left to the type test.
bool IsDateText(const TExpToken& node) noexcept {
    return IsStringConstant(node) && !(node.IsParameter && node.IsNull);
}

// Words for error messages. Kinds not named here, sub-selects and predicates among them, yield an
// empty word.
std::string_view KindWord(const TExpToken& node) noexcept {
    switch (node.Kind) {
        case enkUnary:
        case enkBinary:
            return "expression";
        case enkColumn:
            return "column";
        case enkConstant:
            return "constant";
        case enkFunction:
            return "function";
        default:
            return "";
    }
}

// Works on a copy, so the node's own text keeps the case it was written in.
std::string InCapitals(std::string_view text) {
    std::string s(text);
    for (char& c : s) c = AsciiUpperCase(c);
    return s;
}

bool IsInSet(uint8_t type, std::initializer_list<uint8_t> set) noexcept {
    return std::find(set.begin(), set.end(), type) != set.end();
}

// What SUM and ABS accept. At namespace scope the array behind the list lasts for the whole run of
// the program.
constexpr std::initializer_list<uint8_t> kNumericTypes = {ftSmallInt, ftInteger, ftFloat,
                                                          ftBCD,      ftWord,    ftLargeInt};

// Holds what stays fixed during one walk; everything that varies by node is passed as a parameter.
// The context is kept by reference and must outlive the checker.
class TypeChecker {
  public:
    TypeChecker(const CheckErrorContext& context, ColumnBinder* binder, bool expandBooleans)
        : context_(context), binder_(binder), expand_(expandBooleans) {}

    void Check(TExpToken* node, TExpToken* parent, StringColumnBinding strings);
    void CheckCast(TExpToken& node);

  private:
    // All errors of the checker leave through here. As it never returns, the code after a failed
    // test may rely on the test having passed.
    [[noreturn]] void Raise(std::string_view message) const {
        RaiseEngineError(context_.ErrorCode, {.DatabaseName = context_.DatabaseName,
                                              .TableName = context_.TableName,
                                              .Message = ShortString(message)});
    }
    // message + context: the form of nearly every message.
    [[noreturn]] void RaiseIn(std::string_view message) const {
        // ContextText is appended without a separator, which is why the messages that lead into it
        // end in "in ".
        Raise(std::string(message) + std::string(context_.ContextText));
    }

    // For arguments that must be there. Once it has passed for an index, the callers read
    // node.Arguments at that index directly; optional arguments use GetArgument and test for null
    // instead.
    TExpToken& Argument(TExpToken& node, size_t i) const {
        TExpToken* a = node.GetArgument(i);
        if (!a) RaiseIn("Internal error: missing function argument in ");
        return *a;
    }
    TExpToken& Operand(TExpToken* operand) const {
        if (!operand) RaiseIn("Internal error: missing operand in ");
        return *operand;
    }

    bool TryBindString(TExpToken& node, StringColumnBinding strings);
    void CheckUnary(TExpToken& node, StringColumnBinding strings);
    void CheckChain(TExpToken& top, StringColumnBinding strings);
    // A binary node whose left operand is checked.
    void CheckBinary(TExpToken& node, StringColumnBinding strings);
    void RevertStringColumns(TExpToken& node);
    void ConvertDateString(TExpToken& text, const TExpToken& dateSide);
    void CheckColumn(TExpToken& node, bool justBound);
    void CheckSubSelect(TExpToken& node);
    void CheckFunction(TExpToken& node, StringColumnBinding strings);
    void CheckPredicate(TExpToken& node, StringColumnBinding strings);
    void CheckCommonArgumentType(std::string_view name, TExpToken& node, size_t first);
    void ExpandIfBoolean(TExpToken& node);
    // Sets the four together, so a node cannot keep, say, the scale of the type it had before.
    void SetShape(TExpToken& node, uint8_t type, uint8_t subType, int32_t size, uint8_t scale) {
        node.DataType = type;
        node.SubType = subType;
        node.SetDataSize(size);
        node.Scale = scale;
    }
    // The result type of the functions that return text: a memo stays a memo and anything else
    // becomes a string, with the size of the source.
    void TakeStringShape(TExpToken& node, const TExpToken& from) {
        if (IsMemo(from))
            SetShape(node, ftBlob, fstMemo, from.DataSize, 0);
        else
            SetShape(node, ftString, 0, from.DataSize, 0);
    }
    // A code no function or predicate has: nothing could evaluate the node, so it has no type.
    [[noreturn]] void RaiseUnknownCode(const TExpToken& node) const {
        RaiseIn("Internal error: unknown operator code " + std::to_string(node.Code) + " of '" +
                node.Text + "' in ");
    }
    void RaiseMismatch(const TExpToken& left, const TExpToken& right) const {
        RaiseIn("Type mismatch between " + std::string(KindWord(left)) + " '" + left.Text +
                "' and " + std::string(KindWord(right)) + " '" + right.Text + "' in ");
    }

    const CheckErrorContext& context_;
    // May be null. Then string constants stay constants, columns keep the type they came with, and
    // sub-selects and table names are not resolved.
    ColumnBinder* binder_;
    bool expand_;
};

// Tries a string as a column name. The binder is given nothing but the node, so the name goes into
// the node first; when there is no such column it is taken out again and the node remains a
// constant. Text is not altered, and a name longer than kExpNameMax is cut.
bool TypeChecker::TryBindString(TExpToken& node, StringColumnBinding strings) {
    if (node.DataType != ftString || !MayNameColumn(node, strings)) return false;
    node.ColumnName.assign(node.Text, 0, std::min(node.Text.size(), kExpNameMax));
    // Saved before the binder runs, since binding may give the node the column's type.
    // RevertStringColumns restores the constant from these.
    node.SavedType = node.DataType;
    node.SavedSubType = node.SubType;
    node.SavedSize = node.DataSize;
    node.SavedScale = node.Scale;
    if (binder_ && binder_->BindColumn(node)) {
        node.Kind = enkColumn;
        node.FromStringConstant = 1;
        return true;
    }
    node.ColumnName.clear();
    return false;
}

// Checks a node and all it is built from. A missing node raises an error. The same routine serves
// roots and inner nodes; a root normally has a null parent, which ExpandIfBoolean takes to mean a
// condition.
void TypeChecker::Check(TExpToken* nodePtr, TExpToken* parent, StringColumnBinding strings) {
    TExpToken& node = Operand(nodePtr);
    node.Parent = parent;
    // Must come before the switch, because a successful binding changes the kind and sends the
    // node to CheckColumn. The flag keeps CheckColumn from binding it a second time.
    const bool justBound = TryBindString(node, strings);
    switch (node.Kind) {
        case enkUnary:
            CheckUnary(node, strings);
            return;
        case enkBinary:
            CheckChain(node, strings);
            return;
        case enkColumn:
            CheckColumn(node, justBound);
            return;
        case enkSubSelect:
            CheckSubSelect(node);
            return;
        case enkFunction:
            CheckFunction(node, strings);
            return;
        case enkPredicate:
            CheckPredicate(node, strings);
            return;
        default:
            return;  // constants and prefix comparisons
    }
}

void TypeChecker::CheckUnary(TExpToken& node, StringColumnBinding strings) {
    Check(node.Left, &node, strings);
    // Read only after the check. A boolean column under NOT has by then become a comparison with
    // True in the same node, and its text and type are those of the comparison.
    const TExpToken& operand = *node.Left;
    if (!IsUnaryOperatorTypeCompatible(node.Code, operand.DataType))
        RaiseIn("Type mismatch between '" + node.Text + "' operator and '" + operand.Text +
                "' in ");
    SetUnaryResultType(node, operand);
}

// Takes back a string's reading as a column when both sides are columns, or functions over
// columns. If City and Name are both columns, City = "Name" compares City with the text Name. The
// right side is tried first and at most one column is reverted, so of two such strings the left
// one stays a column.
void TypeChecker::RevertStringColumns(TExpToken& node) {
    auto isColumnSide = [](const TExpToken& side) {
        return side.Kind == enkColumn ||
               (side.Kind == enkFunction && ContainsColumnReference(&side));
    };
    if (!isColumnSide(*node.Left) || !isColumnSide(*node.Right)) return;
    TExpToken* column = FindColumnReference(node.Right);
    if (!column || !column->FromStringConstant) column = FindColumnReference(node.Left);
    if (!column || !column->FromStringConstant) return;
    // Undoes TryBindString: the node becomes a constant again with its saved type, and the
    // column's name, number and cursor are dropped so that nothing refers to the table any more.
    column->Kind = enkConstant;
    column->ColumnName.clear();
    column->FieldNumber = 0;
    column->Cursor = nullptr;
    column->FromStringConstant = 0;
    column->DataType = column->SavedType;
    column->SubType = column->SavedSubType;
    column->SetDataSize(column->SavedSize);
    column->Scale = column->SavedScale;
}

// Turns a string constant into a value of the other side's type, within the node's own value
// buffer. The caller must have made sure that the node is a constant, since a column has no text
// to convert.
void TypeChecker::ConvertDateString(TExpToken& text, const TExpToken& dateSide) {
    std::span<char> buffer(reinterpret_cast<char*>(text.Value()),
                           static_cast<size_t>(text.ValueCapacity()));
    if (!CanonicalTextToFieldValue(buffer, dateSide.DataType))
        RaiseIn("Date, time, or timestamp expression expected, instead found '" + text.Text +
                "' in ");
    text.DataType = dateSide.DataType;
    // Never smaller than the type's layout needs, even when the other side reports a smaller size.
    text.SetDataSize(std::max<int32_t>(dateSide.DataSize, ValueLayoutSize(dateSide.DataType)));
    text.Scale = dateSide.Scale;
    text.IsNull = 0;
}

void TypeChecker::CheckChain(TExpToken& top, StringColumnBinding strings) {
    // A flat chain (a OR b OR ..., a + b + ...) hangs down the left operands of its binary
    // nodes: the spine is gathered in a loop and checked from the bottom up, every node after
    // its left operand, so that only the right operands recurse.
    std::vector<TExpToken*> spine{&top};
    // For a OR b OR c the tree is (a OR b) OR c. The spine becomes the top node, then a OR b; a is
    // checked first, then b with the lower node, then c with the top one.
    for (TExpToken* left = Operand(top.Left).Kind == enkBinary ? top.Left : nullptr; left;
         left = Operand(left->Left).Kind == enkBinary ? left->Left : nullptr) {
        // Nodes on the spine do not pass through Check, so their parent link is set here.
        // ExpandIfBoolean needs it when it looks at their operands.
        left->Parent = spine.back();
        spine.push_back(left);
    }
    Check(spine.back()->Left, spine.back(), strings);
    for (auto at = spine.rbegin(); at != spine.rend(); ++at) CheckBinary(**at, strings);
}

// Settles the operand types in a fixed order: bind the right side, take back a doubtful column,
// convert date text, and only then test the pair. Testing earlier would reject a date compared
// with a string constant that the conversion makes valid.
void TypeChecker::CheckBinary(TExpToken& node, StringColumnBinding strings) {
    Check(node.Right, &node, strings);
    TExpToken& left = *node.Left;
    TExpToken& right = *node.Right;
    // The range test depends on the comparison codes being consecutive. Addition is included
    // because + also joins strings, where a quoted text may have been taken for a column.
    if ((node.Code >= eocEqual && node.Code <= eocLessOrEqual) || node.Code == eocAdd)
        RevertStringColumns(node);
    // Only a string constant is converted: a string column has no value to convert here and
    // gets the plain type mismatch below.
    if (IsDateLike(left.DataType) && IsDateText(right))
        ConvertDateString(right, left);
    else if (IsDateLike(right.DataType) && IsDateText(left))
        ConvertDateString(left, right);
    if (!IsOperatorTypeCompatible(node.Code, left.DataType, left.SubType, right.DataType,
                                  right.SubType))
        RaiseMismatch(left, right);
    // Comes last because the types of both operands may have changed above.
    SetBinaryResultType(node, left, right);
}

// The name "*" is let through unbound, as in COUNT(*). A column bound a moment ago by
// TryBindString is not looked up again.
void TypeChecker::CheckColumn(TExpToken& node, bool justBound) {
    if (node.ColumnName != "*" && binder_ && !justBound && !binder_->BindColumn(node))
        RaiseIn("Invalid column name '" + node.ColumnName + "' or table correlation name '" +
                node.TableName + "' specified in ");
    // Follows the binding because the test needs the column's real type: a boolean column used
    // alone as a condition becomes column = True.
    ExpandIfBoolean(node);
}

void TypeChecker::CheckSubSelect(TExpToken& node) {
    if (!binder_ || !node.SubQuery) return;
    // Tested before the binding, so that a sub-select with two columns gets this message and not
    // the one about an invalid column name.
    if (binder_->SubSelectColumnCount(*node.SubQuery) > 1)
        RaiseIn("More than 1 column for sub-select  specified in ");
    if (!binder_->BindSubSelectColumn(*node.SubQuery, node))
        RaiseIn("Invalid column name '" + node.ColumnName + "' or table correlation name '" +
                node.TableName + "' specified in ");
}

// Each case checks its arguments, tests their types and then sets the node's own shape from them.
// An argument that can name a column is checked with the caller's string rule; one that must stay
// text or a number, such as a search string or a position, gets never.
void TypeChecker::CheckFunction(TExpToken& node, StringColumnBinding strings) {
    constexpr auto never = StringColumnBinding::Never;
    const ExpOperatorCode code = node.Code;
    switch (code) {
        case eocSum:
        case eocRunSum: {
            Check(&Argument(node, 0), &node, strings);
            const TExpToken& a = *node.Arguments[0];
            if (!IsInSet(a.DataType, kNumericTypes))
                RaiseIn(InCapitals(node.Text) +
                        " aggregate function must contain a numeric expression in ");
            // Sums are widened to leave room for growth: the 2-byte integers add up in 4 bytes and
            // ftInteger in 8. Other numeric types keep their own size and scale.
            if (a.DataType == ftSmallInt || a.DataType == ftWord)
                SetShape(node, ftInteger, 0, 4, 0);
            else if (a.DataType == ftInteger)
                SetShape(node, ftLargeInt, 0, 8, 0);
            else
                SetShape(node, a.DataType, a.SubType, a.DataSize, a.Scale);
            return;
        }
        // Accepts an argument of any type, since only the number of rows matters. It is still
        // checked so that its columns are bound.
        case eocCount:
            Check(&Argument(node, 0), &node, strings);
            SetShape(node, ftInteger, 0, 4, 0);
            return;
        case eocMin:
        case eocMax:
        case eocAvg: {
            Check(&Argument(node, 0), &node, strings);
            const TExpToken& a = *node.Arguments[0];
            if (!IsInSet(a.DataType, {ftDate, ftSmallInt, ftInteger, ftFloat, ftBCD, ftTime,
                                      ftTimeStamp, ftWord, ftLargeInt}))
                RaiseIn(InCapitals(node.Text) +
                        " aggregate function must contain a numeric, date, time, or timestamp "
                        "expression in ");
            // The average of whole numbers can have a fraction (1 and 2 give 1.5), so it becomes
            // an 8-byte float. MIN and MAX keep the type but drop the auto-increment subtype, as
            // the result is an ordinary number.
            if (code == eocAvg && IsInSet(a.DataType, {ftSmallInt, ftInteger, ftWord, ftLargeInt}))
                SetShape(node, ftFloat, 0, 8, 0);
            else if (code == eocAvg)
                SetShape(node, a.DataType, a.SubType, a.DataSize, a.Scale);
            else
                SetShape(node, a.DataType, a.SubType == fstAutoInc ? uint8_t(0) : a.SubType,
                         a.DataSize, a.Scale);
            return;
        }
        case eocUpper:
        case eocLower: {
            Check(&Argument(node, 0), &node, strings);
            const TExpToken& a = *node.Arguments[0];
            if (!IsStringOrMemo(a))
                RaiseIn(std::string("Type mismatch between ") +
                        (code == eocUpper ? "UPPER" : "LOWER") +
                        " function and function argument in ");
            TakeStringShape(node, a);
            return;
        }
        case eocSubstring: {
            Check(&Argument(node, 0), &node, strings);
            const TExpToken& a = *node.Arguments[0];
            if (!IsStringOrMemo(a))
                RaiseIn("Expression argument of SUBSTRING function must be a string or memo in ");
            // FROM and FOR must be exactly ftInteger, so a small integer is refused. FOR may be
            // absent. The result keeps the full size of the source whatever the two say.
            Check(&Argument(node, 1), &node, never);
            if (node.Arguments[1]->DataType != ftInteger)
                RaiseIn("FROM argument of SUBSTRING function must be an integer value in ");
            if (TExpToken* count = node.GetArgument(2)) {
                Check(count, &node, never);
                if (count->DataType != ftInteger)
                    RaiseIn("FOR argument of SUBSTRING function must be an integer value in ");
            }
            TakeStringShape(node, a);
            return;
        }
        case eocReplace: {
            // The arguments are search text, replacement and source, in that order. The source is
            // checked first, so its error wins when several are wrong.
            Check(&Argument(node, 2), &node, strings);
            const TExpToken& text = *node.Arguments[2];
            if (!IsStringOrMemo(text))
                RaiseIn("IN argument of REPLACE function must be a string or memo in ");
            Check(&Argument(node, 0), &node, never);
            if (node.Arguments[0]->DataType != ftString)
                RaiseIn("Type mismatch between REPLACE function and search string argument in ");
            Check(&Argument(node, 1), &node, never);
            if (node.Arguments[1]->DataType != ftString)
                RaiseIn(
                    "Type mismatch between REPLACE function and replacement string argument in ");
            TakeStringShape(node, text);
            return;
        }
        case eocPos:
        case eocOccurs: {
            const std::string name = code == eocPos ? "POS" : "OCCURS";
            // Argument 0 is what to look for and argument 1 the text searched. Only the latter may
            // be a memo or be named by a quoted string.
            Check(&Argument(node, 1), &node, strings);
            if (!IsStringOrMemo(*node.Arguments[1]))
                RaiseIn("Type mismatch between " + name + " function and IN argument in ");
            Check(&Argument(node, 0), &node, never);
            if (node.Arguments[0]->DataType != ftString)
                RaiseIn("Type mismatch between " + name +
                        " function and search string argument in ");
            SetShape(node, ftInteger, 0, 4, 0);
            return;
        }
        case eocTrimLeading:
        case eocTrimTrailing:
        case eocTrimBoth: {
            Check(&Argument(node, 1), &node, strings);
            const TExpToken& text = *node.Arguments[1];
            if (!IsStringOrMemo(text))
                RaiseIn("FROM argument of TRIM function must be a string or memo in ");
            // Not passed to Check, so it cannot be mistaken for a column name. A string's size is
            // its length plus 1, as in CheckCast, so a single character has size 2.
            const TExpToken& c = Argument(node, 0);
            if (c.Kind != enkConstant || c.DataType != ftString || c.DataSize != 2)
                RaiseIn(
                    "Trim character argument of TRIM function must be a single character "
                    "constant in ");
            TakeStringShape(node, text);
            return;
        }
        case eocLength:
            Check(&Argument(node, 0), &node, strings);
            if (!IsStringOrMemo(*node.Arguments[0]))
                RaiseIn("Type mismatch between LENGTH function and function argument in ");
            SetShape(node, ftInteger, 0, 4, 0);
            return;
        case eocCast: {
            // The target type is already in node.DataType when this starts, so the node's type is
            // an input here and not only a result. The value is checked before CheckCast, which
            // may take the size from it.
            Check(&Argument(node, 0), &node, strings);
            const TExpToken& a = *node.Arguments[0];
            if (!IsNullConstant(a) && !IsCastTypeCompatible(node.DataType, a.DataType))
                RaiseIn("Type mismatch between " + std::string(KindWord(a)) + " '" + a.Text +
                        "' and AS argument in ");
            CheckCast(node);
            ExpandIfBoolean(node);
            return;
        }
        case eocIf:
            Check(&Argument(node, 0), &node, strings);
            // The condition's parent is a function, so ExpandIfBoolean leaves a plain boolean
            // column as it is and it is tested here by type.
            if (node.Arguments[0]->DataType != ftBoolean)
                RaiseIn("First expression argument of IF function must be a boolean type in ");
            // The values name columns as the caller lets strings do: in SQL only a
            // double-quoted one may, and where the caller allows none a value stays a text.
            Check(&Argument(node, 1), &node, strings);
            Check(&Argument(node, 2), &node, strings);
            CheckCommonArgumentType("IF", node, 1);
            return;
        case eocCoalesce:
            // Called only for the error it raises: without any argument the loop would pass
            // silently and CheckCommonArgumentType would have nothing to look at.
            if (node.Arguments.empty()) Argument(node, 0);
            for (size_t i = 0; i < node.Arguments.size(); ++i)
                Check(&Argument(node, i), &node, never);
            CheckCommonArgumentType("COALESCE", node, 0);
            return;
        // The first argument is only tested for NULL, so its type need not fit the others. The
        // common type is sought from argument 1 on.
        case eocIfNull:
            Check(&Argument(node, 0), &node, strings);
            Check(&Argument(node, 1), &node, strings);
            Check(&Argument(node, 2), &node, strings);
            CheckCommonArgumentType("IFNULL", node, 1);
            return;
        case eocAbs: {
            Check(&Argument(node, 0), &node, strings);
            const TExpToken& a = *node.Arguments[0];
            if (!IsInSet(a.DataType, kNumericTypes))
                RaiseIn(
                    "Expression argument of ABS function must be an integer, floating-point, "
                    "or BCD type in ");
            SetShape(node, a.DataType, a.SubType, a.DataSize, a.Scale);
            return;
        }
        case eocRound: {
            Check(&Argument(node, 0), &node, strings);
            const TExpToken& a = *node.Arguments[0];
            if (a.DataType != ftFloat && a.DataType != ftBCD)
                RaiseIn(
                    "Expression argument of ROUND function must be a floating-point or BCD "
                    "type in ");
            // The places are optional and have to be a constant, since their value is read here
            // during the check. They limit nothing in the result's shape, which stays that of the
            // first argument.
            if (const TExpToken* places = node.GetArgument(1)) {
                if (places->Kind != enkConstant || places->DataType != ftInteger)
                    RaiseIn(
                        "Decimal places argument of ROUND function must be an integer "
                        "constant in ");
                const int32_t n = places->ValueInt32();
                if (n < 0 || n > 32)
                    RaiseIn(
                        "Decimal places argument of ROUND function must be an integer "
                        "constant between 0 and 32 in ");
            }
            SetShape(node, a.DataType, a.SubType, a.DataSize, a.Scale);
            return;
        }
        case eocTextSearch:
        case eocTextOccurs: {
            const std::string name = code == eocTextSearch ? "TEXTSEARCH" : "TEXTOCCURS";
            Check(&Argument(node, 0), &node, never);
            const TExpToken& search = *node.Arguments[0];
            if (!IsStringOrMemo(search))
                RaiseIn("Type mismatch between " + name +
                        " function and search text function argument in ");
            // A separate test from the type test above: a string function also yields a string,
            // but the search text has to be a literal. The second argument, in turn, has to be a
            // column itself and not an expression over one.
            if (search.Kind != enkConstant)
                RaiseIn(name + " search text function argument must be a string constant in ");
            Check(&Argument(node, 1), &node, strings);
            const TExpToken& column = *node.Arguments[1];
            if (column.Kind != enkColumn)
                RaiseIn(name + " function column argument must be a valid column name in ");
            if (!IsStringOrMemo(column))
                RaiseIn("Type mismatch between " + name +
                        " function and column function argument in ");
            if (code == eocTextSearch) {
                SetShape(node, ftBoolean, 0, 2, 0);
                ExpandIfBoolean(node);
            } else {
                SetShape(node, ftInteger, 0, 4, 0);
            }
            return;
        }
        case eocLastAutoInc:
        case eocIdentCurrent: {
            const std::string name = code == eocLastAutoInc ? "LASTAUTOINC" : "IDENT_CURRENT";
            Check(&Argument(node, 0), &node, never);
            const TExpToken& table = *node.Arguments[0];
            if (table.DataType != ftString)
                RaiseIn("Type mismatch between " + name +
                        " function and table name function argument in ");
            if (table.Kind != enkConstant)
                RaiseIn(name + " table name function argument must be a string constant in ");
            // The table name is resolved once, here, and the node keeps the cursor. Without a
            // binder the cursor stays as it was.
            if (binder_) node.Cursor = binder_->BindTableArgument(table.ValueString());
            SetShape(node, ftInteger, 0, 4, 0);
            return;
        }
        default:
            // Depends on the EXTRACT codes being consecutive, from year to second.
            if (code >= eocExtractYear && code <= eocExtractSecond) {
                Check(&Argument(node, 0), &node, strings);
                TExpToken& d = *node.Arguments[0];
                // Only a constant has a text to read; a string column stays a mismatch.
                if (IsStringConstant(d) && !d.IsNull) {
                    // Copied out first because the branches below write a new value into the same
                    // node.
                    const std::string text(d.ValueString());
                    int32_t day = 0, ms = 0;
                    TTimeStamp ts;
                    // The first reading that succeeds decides the type: date, then time, then
                    // timestamp. A text that is none of them stays a string and fails the test
                    // after this block.
                    if (TryCanonicalTextToDate(text, day)) {
                        SetShape(d, ftDate, 0, 4, 0);
                        d.SetValueInt32(day);
                    } else if (TryCanonicalTextToTime(text, ms)) {
                        SetShape(d, ftTime, 0, 4, 0);
                        d.SetValueInt32(ms);
                    } else if (TryCanonicalTextToTimeStamp(text, ts)) {
                        SetShape(d, ftTimeStamp, 0, 8, 0);
                        d.SetValueFloat(TimeStampToMSecs(ts));
                    }
                }
                if (!IsDateLike(d.DataType))
                    RaiseIn(
                        "FROM argument of EXTRACT function must be a date, time, or "
                        "timestamp in ");
                SetShape(node, ftInteger, 0, 4, 0);
                return;
            }
            RaiseUnknownCode(node);
    }
}

// First settles the operator's name for the messages, which also turns away unknown codes before
// an argument is touched. Argument 0 is the tested expression, and the rest are the pattern, the
// items, the bounds or the sub-select.
void TypeChecker::CheckPredicate(TExpToken& node, StringColumnBinding strings) {
    constexpr auto never = StringColumnBinding::Never;
    const ExpOperatorCode code = node.Code;
    std::string_view name;
    switch (code) {
        case eocLike:
            name = "LIKE";
            break;
        case eocNotLike:
            name = "NOT LIKE";
            break;
        case eocInList:
        case eocInSubSelect:
            name = "IN";
            break;
        case eocNotInList:
        case eocNotInSubSelect:
            name = "NOT IN";
            break;
        case eocBetween:
            name = "BETWEEN";
            break;
        case eocNotBetween:
            name = "NOT BETWEEN";
            break;
        default:
            RaiseUnknownCode(node);
    }
    auto mismatch = [&](const TExpToken& offending) {
        RaiseIn("Type mismatch between " + std::string(name) + " operator and expression '" +
                offending.Text + "' in ");
    };
    if (code == eocLike || code == eocNotLike) {
        Check(&Argument(node, 0), &node, strings);
        if (!IsStringOrMemo(*node.Arguments[0])) mismatch(*node.Arguments[0]);
        // The pattern stays text even if a column has that name, and it has to be a string; a memo
        // is accepted only on the left.
        Check(&Argument(node, 1), &node, never);
        if (node.Arguments[1]->DataType != ftString) mismatch(*node.Arguments[1]);
    } else if (code == eocInSubSelect || code == eocNotInSubSelect) {
        Check(&Argument(node, 0), &node, strings);
        Check(&Argument(node, 1), &node, strings);
        const TExpToken& a = *node.Arguments[0];
        const TExpToken& s = *node.Arguments[1];
        // Uses the rule for "=", since IN compares the expression with the sub-select's column for
        // equality.
        if (!IsOperatorTypeCompatible(eocEqual, a.DataType, a.SubType, s.DataType, s.SubType))
            mismatch(s);
    } else {
        Check(&Argument(node, 0), &node, strings);
        // BETWEEN needs both bounds and a list at least one item. The two calls exist to raise the
        // error for the missing argument before the loop relies on it.
        if ((code == eocBetween || code == eocNotBetween) && node.Arguments.size() < 3)
            Argument(node, 2);
        if (node.Arguments.size() < 2) Argument(node, 1);
        const TExpToken& a = *node.Arguments[0];
        for (size_t i = 1; i < node.Arguments.size(); ++i) {
            TExpToken& item = Argument(node, i);
            Check(&item, &node, never);
            // Each item is converted on its own to the type of the tested expression. For a date
            // column and two quoted dates, both constants become dates before the comparison rule
            // is applied.
            if (IsDateLike(a.DataType) && IsDateText(item)) ConvertDateString(item, a);
            if (!IsOperatorTypeCompatible(eocEqual, a.DataType, a.SubType, item.DataType,
                                          item.SubType))
                mismatch(item);
        }
    }
    // The result is already a truth value from a test, so unlike boolean columns and functions it
    // is not expanded into a comparison with True.
    SetShape(node, ftBoolean, 0, 2, 0);
}

// Finds one result type for the arguments from index first on, all of which must have been checked
// already. The first of them supplies the type, so the order of the arguments matters. At least
// one must be something other than NULL.
void TypeChecker::CheckCommonArgumentType(std::string_view name, TExpToken& node, size_t first) {
    const auto& args = node.Arguments;
    bool anyValue = false;
    for (size_t i = first; i < args.size(); ++i) anyValue |= args[i]->IsNull == 0;
    if (!anyValue)
        Raise("At least one of the " + std::string(name) + " expression arguments in " +
              std::string(context_.ContextText) + " must be a non-NULL value");
    // Only neighbours are compared, each with the next. The bound is written as i + 1 so that a
    // single argument needs no comparison.
    for (size_t i = first; i + 1 < args.size(); ++i)
        if (!IsOperatorTypeCompatible(eocEqual, args[i]->DataType, args[i]->SubType,
                                      args[i + 1]->DataType, args[i + 1]->SubType))
            RaiseIn("Type mismatch between " + std::string(name) + " expression arguments in ");
    const TExpToken& head = *args[first];
    int32_t size = head.DataSize;
    uint8_t scale = head.Scale;
    if (head.DataType == ftString) {
        bool anyBlob = false;
        for (size_t i = first; i < args.size(); ++i) anyBlob |= args[i]->DataType == ftBlob;
        if (!anyBlob) {
            // Compared as unsigned bytes, as the stored sizes are.
            for (size_t i = first; i < args.size(); ++i) {
                // A string result must hold the longest choice: for 'No' and 'Maybe' the sizes 3
                // and 6 give 6. The longest string CAST allows has size 251, which still fits in
                // the byte compared here. With a blob among the arguments the first size is kept.
                size = std::max(size & 0xFF, args[i]->DataSize & 0xFF);
                scale = std::max(scale, args[i]->Scale);
            }
        }
    }
    SetShape(node, head.DataType, head.SubType, size, scale);
    ExpandIfBoolean(node);
}

// A boolean is expanded only where it stands as a condition: at the root or directly under NOT,
// AND or OR. Under "=" it is left alone, otherwise Active = True would turn into (Active = True) =
// True.
void TypeChecker::ExpandIfBoolean(TExpToken& node) {
    if (!expand_ || node.DataType != ftBoolean) return;
    const TExpToken* parent = node.Parent;
    const bool condition =
        !parent || (parent->Kind == enkUnary && parent->Code == eocNot) ||
        (parent->Kind == enkBinary && (parent->Code == eocAnd || parent->Code == eocOr));
    if (condition) ExpandBooleanTest(node);
}

// Settles size and scale from the target type. Argument 0 is the value; 1 and 2 are the arguments
// of the type, such as a length or a scale. Each of them can be absent, and then the value's size
// or a default stands in.
void TypeChecker::CheckCast(TExpToken& node) {
    const TExpToken* value = node.GetArgument(0);
    const TExpToken* first = node.GetArgument(1);
    const TExpToken* second = node.GetArgument(2);
    auto isInteger = [](const TExpToken* a) { return a && a->DataType == ftInteger; };
    auto lengthOf = [&](const TExpToken* a) {
        if (!isInteger(a)) RaiseIn("Length argument must be an integer in ");
        return a->ValueInt32();
    };
    auto checkLength = [&](int64_t length) {
        if (length < 1 || length > 250)
            RaiseIn(
                "Length argument must be an integer greater than 0 and less than or equal "
                "to 250 in ");
    };
    uint8_t scale = 0;
    int32_t size = node.DataSize;
    switch (node.DataType) {
        case ftString:
            if (first) {
                const int32_t length = lengthOf(first);
                checkLength(length);
                // One byte more than the length, so a length of 20 gives size 21. The byte types
                // below take the length as it is.
                size = length + 1;
            } else {
                size = value ? value->DataSize : 10;
            }
            break;
        case ftDate:
        case ftInteger:
        case ftTime:
            size = 4;
            break;
        case ftBlob:
            if (value) size = value->DataSize;
            // Subtype 0 means that the kind comes from the second type argument: 1 gives subtype
            // 22 and 7 gives 28. The subtype is nonzero afterwards, so a repeated check does not
            // read the arguments again.
            if (node.SubType == 0) {
                if (!isInteger(first)) RaiseIn("First BLOB type argument must be an integer in ");
                if (!isInteger(second)) RaiseIn("BLOB type argument must be an integer in ");
                const uint8_t kind = static_cast<uint8_t>(second->ValueInt32() & 0xFF);
                if (!IsInSet(kind, {1, 2, 3, 5, 7}))
                    RaiseIn(
                        "BLOB type argument must be an integer with a value of 1,2,3,5, or 7 "
                        "in ");
                node.SubType = static_cast<uint8_t>(21 + kind);
            }
            break;
        case ftBoolean:
        case ftSmallInt:
        case ftWord:
            size = 2;
            break;
        case ftFloat:
        case ftTimeStamp:
        case ftLargeInt:
            size = 8;
            break;
        case ftBCD:
            size = kBCDSize;
            scale = node.Scale;
            // The scale is read only when both type arguments are present; otherwise the one
            // already in the node stays. A scale of -1 becomes 255 in the byte and is refused by
            // the limit of 4.
            if (first && second) {
                if (!isInteger(second)) RaiseIn("Scale argument must be an integer in ");
                scale = static_cast<uint8_t>(second->ValueInt32() & 0xFF);
            }
            if (scale > 4)
                RaiseIn(
                    "Scale argument must be an integer less than or equal to 4 but greater "
                    "than or equal to 0 for the BCD data type ");
            break;
        case ftBytes:
        case ftVarBytes: {
            // The fallbacks pass through the same length test as a written length, so a value
            // larger than 250 bytes needs an explicit shorter length.
            const int64_t length = first ? lengthOf(first) : value ? value->DataSize : 10;
            checkLength(length);
            size = static_cast<int32_t>(length);
            break;
        }
        default:
            break;
    }
    node.SetDataSize(size);
    // Zero for every type but BCD, which clears a scale left in the node.
    node.Scale = scale;
}

}  // namespace

// The entry point for a whole expression or a part of one. The tree is changed in place, and
// changes made before an error remain. With expandBooleans set and no parent, a boolean root is
// treated as a condition, so an expression that merely yields a boolean has to be checked without
// it.
void CheckExpression(const CheckErrorContext& context, TExpToken* node, TExpToken* parent,
                     ColumnBinder* binder, bool expandBooleans, StringColumnBinding bindStrings) {
    TypeChecker(context, binder, expandBooleans).Check(node, parent, bindStrings);
}

// Checks only the type arguments of a CAST, with no binder and no expansion, so it can be used
// where columns cannot be resolved. The value itself is not checked.
void CheckCastArguments(const CheckErrorContext& context, TExpToken& node) {
    TypeChecker(context, nullptr, false).CheckCast(node);
}

// Rewrites a boolean node X as X = True. The node itself becomes the "=", and its former content
// moves into a new left operand, so the parent's pointer to it needs no change.
void ExpandBooleanTest(TExpToken& node) {
    // Both new nodes exist before the node changes, so a failure leaves it as it was.
    ExpressionTree former = NewExpToken();
    ExpressionTree truth = NewExpToken();
    former->Assign(node);
    truth->Text = "True";
    truth->Kind = enkConstant;
    truth->DataType = ftBoolean;
    truth->SetValueBoolean(true);
    truth->Parent = &node;

    // From here on the node is a plain comparison. The column, sub-select and constant fields are
    // reset because later code could otherwise still take it for what it was.
    node.Kind = enkBinary;
    node.Code = eocEqual;
    node.Text = "=";
    node.ColumnName.clear();
    node.TableName.clear();
    node.FieldNumber = 0;
    node.Cursor = nullptr;
    node.SubQuery = nullptr;
    node.FromStringConstant = 0;
    node.IsNull = 0;
    node.QuoteChar = 0;
    node.DataType = ftBoolean;
    node.SubType = 0;
    node.Scale = 0;
    node.SetValueBoolean(false);
    node.Arguments.clear();
    // The operands are linked last. Release gives up the local ownership, so the two nodes now
    // belong to the tree and are not freed when this function returns.
    node.Left = former.Release();
    node.Right = truth.Release();
}

}  // namespace ostrim
