/*
 * Turns the text of a filter or SQL expression into a tree of pooled nodes by recursive descent.
 * There is one method per precedence level, each calling the next tighter one, from OR down to the
 * primaries, where parentheses and function arguments climb back up. A level starts with the
 * current token at the beginning of its construct and returns with it just behind, so a node is
 * created before the token it is named after is passed. SubTree carries a height beside the tree;
 * that height and the nesting count limit how complex a text may be. The caller's flags decide
 * which constructs are accepted.
 */
#include "expression_parser.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include "canonical_text.h"
#include "date_utils.h"
#include "field_types.h"
#include "numeric_utils.h"
#include "os_file_layer.h"
#include "path_utils.h"

namespace ostrim {

namespace {

// A number written with "." as its decimal point. Values beyond the range of the stored
// 64-bit float are no valid number rather than an infinity.
bool ReadFloatLiteral(std::string_view text, double& value) noexcept {
    // Read at long double width, where a value such as 1e400 may still be finite. Hence both
    // tests: isfinite for what even that type cannot hold, DBL_MAX for what would become an
    // infinity in the cast below.
    long double v = 0;
    if (!TryCanonicalTextToFloat(text, v) || !std::isfinite(v) ||
        std::fabs(v) > static_cast<long double>(DBL_MAX))
        return false;
    value = static_cast<double>(v);
    return true;
}

// Text longer than kExpNameMax bytes is cut without an error. A caller that has to refuse a long
// name checks the length first, as QualifiedColumn does for table names.
void AssignShort(std::string& target, std::string_view text) {
    target.assign(text.substr(0, std::min(text.size(), kExpNameMax)));
}

// The values are indexes into kFunctions: FindPrimaryKeyword returns a table position and
// FunctionCall switches on it under these names. A new function needs its enumerator and its table
// row at the same position, and a case in FunctionCall.
enum Function : int {
    fnLower,
    fnUpper,
    fnLength,
    fnSubstring,
    fnReplace,
    fnPos,
    fnOccurs,
    fnCast,
    fnTrim,
    fnExtract,
    fnAbs,
    fnRound,
    fnIf,
    fnIfNull,
    fnCoalesce,
    fnTextSearch,
    fnTextOccurs,
    fnLastAutoInc,
    fnIdentCurrent,
};

// Code and DataType are what the node starts with. FunctionCall replaces the code for TRIM and
// EXTRACT and the type for CAST and ROUND; ABS, IF, IFNULL and COALESCE leave the parser with
// ftNone, because their type follows from arguments.
struct FunctionEntry {
    std::string_view Keyword;
    ExpOperatorCode Code;
    uint8_t DataType;
    std::string_view LeftParenMessage;
};

constexpr FunctionEntry kFunctions[] = {
    {"LOWER", eocLower, ftString, "Left parentheses expected after LOWER keyword, instead found '"},
    {"UPPER", eocUpper, ftString, "Left parentheses expected after UPPER keyword, instead found '"},
    {"LENGTH", eocLength, ftInteger,
     "Left parentheses expected after LENGTH keyword, instead found '"},
    {"SUBSTRING", eocSubstring, ftString,
     "Left parentheses expected after SUBSTRING keyword, instead found '"},
    {"REPLACE", eocReplace, ftString,
     "Left parentheses expected after REPLACE keyword, instead found '"},
    {"POS", eocPos, ftInteger, "Left parentheses expected after POS keyword, instead found '"},
    {"OCCURS", eocOccurs, ftInteger,
     "Left parentheses expected after OCCURS keyword, instead found '"},
    {"CAST", eocCast, ftNone, "Left parentheses expected after CAST keyword, instead found '"},
    {"TRIM", eocTrimBoth, ftString,
     "Left parentheses expected after TRIM keyword, instead found '"},
    {"EXTRACT", eocExtractYear, ftInteger,
     "Left parentheses expected after EXTRACT keyword, instead found '"},
    {"ABS", eocAbs, ftNone, "Left parentheses expected after ABS keyword, instead found '"},
    {"ROUND", eocRound, ftNone, "Left parentheses expected after ROUND keyword, instead found '"},
    {"IF", eocIf, ftNone, "Left parentheses expected after IF keyword, instead found '"},
    {"IFNULL", eocIfNull, ftNone,
     "Left parentheses expected after IFNULL keyword, instead found '"},
    {"COALESCE", eocCoalesce, ftNone,
     "Left parentheses expected after COALESCE keyword, instead found '"},
    {"TEXTSEARCH", eocTextSearch, ftBoolean,
     "Left parentheses expected after TEXTSEARCH keyword, instead found '"},
    {"TEXTOCCURS", eocTextOccurs, ftWord,
     "Left parentheses expected after TEXTOCCURS keyword, instead found '"},
    {"LASTAUTOINC", eocLastAutoInc, ftInteger,
     "Left parentheses expected after LASTAUTOINC keyword, instead found '"},
    {"IDENT_CURRENT", eocIdentCurrent, ftInteger,
     "Left parentheses expected after IDENT_CURRENT keyword, instead found '"},
};

constexpr int kFunctionCount = static_cast<int>(std::size(kFunctions));

// Continues the numbering of Function, so that one int can name either kind: 0 to 18 are
// functions, 19 to 24 the constant words and 25 is no keyword. IdentifierPrimary relies on this
// when it takes everything below kFunctionCount for a function.
enum PrimaryKeyword : int {
    pkTrue = kFunctionCount,
    pkFalse,
    pkNull,
    pkCurrentDate,
    pkCurrentTime,
    pkCurrentTimestamp,
    pkNone,
};

// In the order of pkTrue to pkCurrentTimestamp, because the result is computed as pkTrue plus the
// position: NULL at 2 gives pkNull.
constexpr std::string_view kConstantWords[] = {"TRUE",         "FALSE",        "NULL",
                                               "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP"};

// Folds a to z and leaves other bytes as they are, whatever the locale: 'a' is 97 and becomes 65.
char FoldAscii(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// The function or constant keyword an identifier is, or pkNone for a column name. Most
// identifiers are column names, so the length and first letter turn them away cheaply.
int FindPrimaryKeyword(std::string_view word) noexcept {
    // The bounds are the lengths of the shortest keyword, IF, and the longest, CURRENT_TIMESTAMP
    // with 17 characters; a longer keyword in either table must raise the upper one or it will not
    // be found. The lower bound also makes word[0] valid for an empty word.
    if (word.size() < 2 || word.size() > 17) return pkNone;
    const char first = FoldAscii(word[0]);
    for (int i = 0; i < kFunctionCount; ++i) {
        const std::string_view k = kFunctions[i].Keyword;
        if (k.size() == word.size() && k[0] == first && SameTextIgnoringCase(word, k)) return i;
    }
    for (int i = 0; i < static_cast<int>(std::size(kConstantWords)); ++i) {
        const std::string_view k = kConstantWords[i];
        if (k.size() == word.size() && k[0] == first && SameTextIgnoringCase(word, k))
            return pkTrue + i;
    }
    return pkNone;
}

// The order must follow the operator codes from eocExtractYear upwards, since FunctionCall adds
// the position to that code: DAY at 3 gives eocExtractYear + 3.
constexpr std::string_view kExtractParts[] = {"YEAR",      "MONTH", "WEEK",   "DAY",   "DAYOFWEEK",
                                              "DAYOFYEAR", "HOUR",  "MINUTE", "SECOND"};

// What may follow the type name. taNone takes no parentheses; taPrecision and taFloat take an
// optional pair with one or two values; taLength requires a pair with one value; taBlob takes an
// optional pair that must hold two.
enum TypeArguments : uint8_t { taNone, taPrecision, taFloat, taLength, taBlob };

struct TypeEntry {
    std::string_view Name;
    uint8_t DataType;
    uint8_t SubType;
    TypeArguments Arguments;
};

// Several names share one storage type and differ in the subtype, as INTEGER and AUTOINC or FLOAT
// and MONEY do. DataTypeInto takes the first row that matches and copies both values into the
// node.
constexpr TypeEntry kTypes[] = {
    {"SMALLINT", ftSmallInt, fstNone, taNone},
    {"WORD", ftWord, fstNone, taNone},
    {"INTEGER", ftInteger, fstNone, taNone},
    {"INT", ftInteger, fstNone, taNone},
    {"LARGEINT", ftLargeInt, fstNone, taNone},
    {"AUTOINC", ftInteger, fstAutoInc, taNone},
    {"DECIMAL", ftBCD, fstNone, taPrecision},
    {"NUMERIC", ftBCD, fstNone, taPrecision},
    {"FLOAT", ftFloat, fstNone, taFloat},
    {"MONEY", ftFloat, fstMoney, taNone},
    {"CHARACTER", ftString, fstNone, taLength},
    {"CHAR", ftString, fstNone, taLength},
    {"VARCHAR", ftString, fstNone, taLength},
    {"BYTES", ftBytes, fstNone, taLength},
    {"VARBYTES", ftBytes, fstNone, taLength},
    {"BINARY", ftBytes, fstNone, taLength},
    {"VARBINARY", ftBytes, fstNone, taLength},
    {"DATE", ftDate, fstNone, taNone},
    {"TIME", ftTime, fstNone, taNone},
    {"TIMESTAMP", ftTimeStamp, fstNone, taNone},
    {"BOOLEAN", ftBoolean, fstNone, taNone},
    {"BOOL", ftBoolean, fstNone, taNone},
    {"BIT", ftBoolean, fstNone, taNone},
    {"BLOB", ftBlob, fstBinary, taBlob},
    {"LONGVARBINARY", ftBlob, fstBinary, taNone},
    {"LONGVARCHAR", ftBlob, fstMemo, taNone},
    {"MEMO", ftBlob, fstMemo, taNone},
    {"GRAPHIC", ftBlob, fstGraphic, taNone},
};

}  // namespace

// Day and time of day come from one reading of the clock, so they belong together even when
// midnight passes during the call.
ExpClockReading ReadLocalClock() noexcept {
    const int64_t wall = OSFileLayer().WallClock();
    // The wall clock counts nanoseconds; the quotient is whole seconds and the remainder the
    // nanoseconds within the second.
    timespec now{time_t(wall / 1'000'000'000), long(wall % 1'000'000'000)};
    tm local{};
    // The variant that fills the caller's struct, because plain localtime returns a shared one
    // that another thread may overwrite.
    localtime_r(&now.tv_sec, &local);
    ExpClockReading r;
    // tm counts years from 1900 and months from 0, so both are shifted before encoding.
    if (!TryEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, r.Day))
        r.Day = 0;                                   // a clock outside years 1 to 9999
    const int seconds = std::min(local.tm_sec, 59);  // a leap second stays in its minute
    // 10:00:00.5 gives (600 * 60 + 0) * 1000 + 500 = 36000500. With the seconds held at 59 the
    // largest result is 86399999, still within the day.
    r.Milliseconds = ((local.tm_hour * 60 + local.tm_min) * 60 + seconds) * 1000 +
                     static_cast<int32_t>(now.tv_nsec / 1000000);
    return r;
}

// Counts how deep the parser has recursed and refuses text beyond kMaxNesting before the call
// stack can run out. Held by PrimaryLevel, through which parentheses and function arguments
// recurse, and around a sub-select.
class TExpressionParser::NestingGuard {
  public:
    explicit NestingGuard(TExpressionParser& parser) : parser_(parser) {
        if (++parser_.nesting_ > kMaxNesting) {
            // A destructor does not run for an object whose constructor throws, so the count is
            // taken back here before raising.
            --parser_.nesting_;
            parser_.RaiseNotAllowed("Expression too complex in ");
        }
    }
    // Also runs while an error unwinds, which brings the count back to where it stood before the
    // construct.
    ~NestingGuard() { --parser_.nesting_; }
    // A copy would count down a second time for a single count up.
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

  private:
    TExpressionParser& parser_;
};

// ---- helpers ----

void TExpressionParser::RaiseFoundIn(std::string_view message) const {
    // The message must end with an open quote, which is closed here after the current token. Raise
    // before moving on, or the wrong token is named.
    std::string m(message);
    m.append(TokenText()).append("' found in ").append(ContextText);
    RaiseParseError(m);
}

void TExpressionParser::RaiseNotAllowed(std::string_view message) const {
    // Here the message must end with "in ", since the context follows directly and no token is
    // quoted.
    std::string m(message);
    m.append(ContextText);
    RaiseParseError(m);
}

// A leaf of height 1 whose Text is the current token. Call it before NextToken; afterwards the
// node would carry the text of the following token.
TExpressionParser::SubTree TExpressionParser::NewNode(ExpNodeKind kind, ExpOperatorCode code,
                                                      uint8_t dataType) {
    SubTree node{NewExpToken(), 1};
    node->Kind = kind;
    node->Code = code;
    node->DataType = dataType;
    node->Text.assign(TokenText());
    return node;
}

// Hands the child's ownership to a raw link of the parent and raises the parent's height to one
// more than the child's where that is larger.
void TExpressionParser::Link(int& height, TExpToken*& link, SubTree child) {
    // The link takes the child before the height is tested, so that when the limit raises, the
    // child already hangs in its parent and is released with it.
    link = child.Tree.Release();
    if (child.Height + 1 > height) {
        height = child.Height + 1;
        if (height > kMaxTreeHeight) RaiseNotAllowed("Expression too complex in ");
    }
}

// The left operand adds no level, unlike in Link, so a long chain is not refused as too complex.
// In a + b + c the first sum gets height 2 from its right operand, and the second takes over 2 and
// stays there. Height is therefore not the true depth: a walk that recurses into Left goes deeper
// than it says.
void TExpressionParser::LinkLeftOperand(SubTree& node, SubTree left) {
    node.Height = std::max(node.Height, left.Height);
    node->Left = left.Tree.Release();
}

void TExpressionParser::AddArgument(SubTree& node, SubTree child) {
    // The empty slot comes first so that Link has a place to store into. The child was parsed
    // before this call, so a syntax error in it leaves no empty slot behind.
    node->Arguments.push_back(nullptr);
    Link(node.Height, node->Arguments.back(), std::move(child));
}

// For arguments with a fixed position. The slot is set to null first and then filled through Link,
// which brings the height up to date as for other children.
void TExpressionParser::SetArgumentAt(TExpToken& node, int& height, size_t index, SubTree child) {
    node.SetArgument(index, nullptr);
    Link(height, node.Arguments[index], std::move(child));
}

void TExpressionParser::Expect(uint8_t kind, std::string_view message) {
    // Raised with the offending token still current, so that the message can name it; the token is
    // passed only when it is the expected one.
    if (!IsToken(kind)) RaiseInsteadFound(message);
    NextToken();
}

void TExpressionParser::ExpectKeyword(std::string_view keyword, std::string_view message) {
    if (!IsKeyword(keyword)) RaiseInsteadFound(message);
    NextToken();
}

// ---- public levels ----

ExpressionTree TExpressionParser::ParseExpression(ExpParseFlags flags) {
    // The height has served its purpose once parsing is over, so just the tree goes out. Whatever
    // follows the expression stays unread as the current token, and the caller has to decide
    // whether that is an error. The same holds for the other levels below.
    return OrLevel(flags).Tree;
}
ExpressionTree TExpressionParser::ParseAnd(ExpParseFlags flags) {
    return AndLevel(flags).Tree;
}
ExpressionTree TExpressionParser::ParseNot(ExpParseFlags flags) {
    return NotLevel(flags).Tree;
}
ExpressionTree TExpressionParser::ParseComparison(ExpParseFlags flags) {
    return ComparisonLevel(flags).Tree;
}
ExpressionTree TExpressionParser::ParseAdditive(ExpParseFlags flags) {
    return AdditiveLevel(flags).Tree;
}
ExpressionTree TExpressionParser::ParseMultiplicative(ExpParseFlags flags) {
    return MultiplicativeLevel(flags).Tree;
}
ExpressionTree TExpressionParser::ParseUnary(ExpParseFlags flags) {
    return UnaryLevel(flags).Tree;
}
ExpressionTree TExpressionParser::ParsePrimary(ExpParseFlags flags) {
    return PrimaryLevel(flags).Tree;
}

// Fills the type into a node the caller owns. With quiet set, a word that is no type leaves node
// and token untouched and raises nothing; errors inside the type's parentheses are still raised.
// The height starts at 1 because the node stands alone here.
void TExpressionParser::ParseDataType(TExpToken& node, ExpParseFlags flags, bool quiet) {
    int height = 1;
    DataTypeInto(node, height, flags, quiet);
}

// ---- grammar ----

TExpressionParser::SubTree TExpressionParser::OrLevel(ExpParseFlags flags) {
    SubTree left = AndLevel(flags);
    // Each turn makes the tree so far the left operand of a new node, so a OR b OR c becomes (a OR
    // b) OR c. The right side is an AND level, which makes AND bind tighter.
    while (IsKeyword("OR")) {
        SubTree node = NewNode(enkBinary, eocOr, ftBoolean);
        LinkLeftOperand(node, std::move(left));
        NextToken();
        Link(node.Height, node->Right, AndLevel(flags));
        left = std::move(node);
    }
    return left;
}

TExpressionParser::SubTree TExpressionParser::AndLevel(ExpParseFlags flags) {
    SubTree left = NotLevel(flags);
    // The AND of a BETWEEN does not arrive here, because PredicateTail has already taken it
    // together with the second bound.
    while (IsKeyword("AND")) {
        SubTree node = NewNode(enkBinary, eocAnd, ftBoolean);
        LinkLeftOperand(node, std::move(left));
        NextToken();
        Link(node.Height, node->Right, NotLevel(flags));
        left = std::move(node);
    }
    return left;
}

TExpressionParser::SubTree TExpressionParser::NotLevel(ExpParseFlags flags) {
    // The operand is a whole comparison, so NOT a = b means NOT (a = b), while NOT a AND b means
    // (NOT a) AND b.
    if (!IsKeyword("NOT")) return ComparisonLevel(flags);
    SubTree node = NewNode(enkUnary, eocNot, ftBoolean);
    NextToken();
    Link(node.Height, node->Left, ComparisonLevel(flags));
    return node;
}

// Takes at most one comparison: after a = b a further = is left as the current token. Comparing
// the result of a comparison needs parentheses.
TExpressionParser::SubTree TExpressionParser::ComparisonLevel(ExpParseFlags flags) {
    SubTree left = AdditiveLevel(flags);
    ExpOperatorCode code = eocNone;
    SubTree node;
    if (IsToken('=')) {
        node = NewNode(enkBinary, eocEqual, ftBoolean);
        NextToken();
    } else if (IsToken('<') || IsToken('>')) {
        const bool less = IsToken('<');
        node = NewNode(enkBinary, less ? eocLess : eocGreater, ftBoolean);
        NextToken();
        // The two characters of <>, <= and >= arrive as separate tokens, so the node is made from
        // the first and corrected when the second is seen.
        if (less && IsToken('>')) {
            code = eocNotEqual;
        } else if (IsToken('=')) {
            code = less ? eocLessOrEqual : eocGreaterOrEqual;
        } else {
            code = node->Code;
        }
        // An unchanged code means there was no second character and the current token already
        // belongs to the right operand. Otherwise the second one joins the Text, which then reads
        // "< >" or "< =", and is passed.
        if (code != node->Code) {
            node->Code = code;
            node->Text.append(" ").append(TokenText());
            NextToken();
        }
    } else if (IsKeyword("NOT") || IsKeyword("LIKE") || IsKeyword("BETWEEN") || IsKeyword("IN") ||
               IsKeyword("IS")) {
        // NOT counts as one of these operators here, since after an operand it can only introduce
        // a negated predicate.
        if (!(flags & epfExtendedPredicates))
            RaiseNotAllowed(
                "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in ");
        return PredicateTail(flags, std::move(left));
    } else {
        return left;
    }
    LinkLeftOperand(node, std::move(left));
    Link(node.Height, node->Right, AdditiveLevel(flags));
    return node;
}

// Builds one of two shapes. IS NULL and IS NOT NULL become an ordinary = or <> with a null
// constant on the right; the others become a predicate node with the tested operand as argument 0
// and the pattern, bounds, list or sub-select behind it.
TExpressionParser::SubTree TExpressionParser::PredicateTail(ExpParseFlags flags, SubTree left) {
    if (IsKeyword("IS")) {
        SubTree node = NewNode(enkBinary, eocEqual, ftBoolean);
        LinkLeftOperand(node, std::move(left));
        NextToken();
        if (IsKeyword("NOT")) {
            node->Code = eocNotEqual;
            node->Text.append(" ").append(TokenText());
            NextToken();
        }
        if (!IsKeyword("NULL")) RaiseFoundIn("Unknown or unexpected symbol '");
        node->Text.append(" ").append(TokenText());
        SubTree null = NewNode(enkConstant, eocNone);
        // NewNode copied the word as it was typed, perhaps in lower case; the constant gets one
        // fixed spelling.
        null->Text.assign("NULL");
        null->IsNull = 1;
        NextToken();
        Link(node.Height, node->Right, std::move(null));
        return node;
    }
    SubTree node = NewNode(enkPredicate, eocNone, ftBoolean);
    AddArgument(node, std::move(left));
    const bool negated = IsKeyword("NOT");
    if (negated) {
        // Stepping before appending adds the word after NOT, so the Text becomes NOT LIKE. In the
        // IS branch the order is the reverse, because there NOT itself is the word to add.
        NextToken();
        node->Text.append(" ").append(TokenText());
    }
    if (IsKeyword("LIKE")) {
        node->Code = negated ? eocNotLike : eocLike;
        NextToken();
        // The pattern may be an additive expression, so LIKE 'a' || 'b' takes the joined text as
        // its pattern.
        AddArgument(node, AdditiveLevel(flags));
    } else if (IsKeyword("BETWEEN")) {
        node->Code = negated ? eocNotBetween : eocBetween;
        NextToken();
        // An additive expression stops at AND. In x BETWEEN 1 AND 2 AND y = 3 the first AND
        // therefore separates the bounds and the second is left for AndLevel.
        AddArgument(node, AdditiveLevel(flags));
        ExpectKeyword("AND", negated
                                 ? "Expected AND operator in NOT BETWEEN operator, instead found '"
                                 : "Expected AND operator in BETWEEN operator, instead found '");
        AddArgument(node, AdditiveLevel(flags));
    } else if (IsKeyword("IN")) {
        NextToken();
        Expect('(', negated ? "Expected left parentheses for NOT IN operator, instead found '"
                            : "Expected left parentheses for IN operator, instead found '");
        if (IsKeyword("SELECT")) {
            // A filter has no statement to compile a sub-select with.
            if (!(flags & epfSubSelects) || !Statement)
                RaiseNotAllowed("Sub-select queries are not allowed in ");
            node->Code = negated ? eocNotInSubSelect : eocInSubSelect;
            SubTree sub = NewNode(enkSubSelect, eocNone);
            // The statement creates the query and the node just points at it. The pointer is in
            // place before the sub-select is parsed.
            SubSelectQuery& query = Statement->CreateSubSelect();
            query.SetRequestLive(true);
            sub->SubQuery = &query;
            AddArgument(node, std::move(sub));
            {
                // The sub-select reads on with this same parser, so its depth is added to the
                // current one instead of starting again. The inner scope ends the count before the
                // closing parenthesis is looked for.
                NestingGuard nested(*this);
                query.ParseSubSelect(*this);
            }
            Expect(')', negated ? "Expected right parentheses for NOT IN operator, instead found '"
                                : "Expected right parentheses for IN operator, instead found '");
        } else {
            // x IN (1, 2, 3) gives four arguments, x first. At least one element is required: for
            // an empty list the first AdditiveLevel meets the ) and raises.
            node->Code = negated ? eocNotInList : eocInList;
            AddArgument(node, AdditiveLevel(flags));
            while (IsToken(',')) {
                NextToken();
                AddArgument(node, AdditiveLevel(flags));
            }
            Expect(')', negated
                            ? "Expected right parentheses after NOT IN operator, instead found '"
                            : "Expected right parentheses after IN operator, instead found '");
        }
    } else {
        // Reached after a NOT with none of the three operators behind it, as in a NOT IS NULL; IS
        // takes its NOT behind it.
        RaiseInsteadFound("Unknown or unexpected symbol '");
    }
    return node;
}

TExpressionParser::SubTree TExpressionParser::AdditiveLevel(ExpParseFlags flags) {
    SubTree left = MultiplicativeLevel(flags);
    // Groups to the left, which matters for subtraction: 10 - 4 - 3 is (10 - 4) - 3 = 3, not 9.
    for (;;) {
        SubTree node;
        if (IsToken('+') || IsToken('-')) {
            // The type is a first assumption taken from the left operand, and is read here because
            // left is given away before the right side is parsed.
            node = NewNode(enkBinary, IsToken('+') ? eocAdd : eocSubtract, left->DataType);
        } else if (IsToken('|')) {
            // Concatenation uses the same code as +. The node keeps || as its Text, but the code
            // alone does not tell the two apart.
            node = NewNode(enkBinary, eocAdd, left->DataType);
            NextToken();
            if (!IsToken('|'))
                RaiseInsteadFound(
                    "Second concatenation symbol '|' expected after first concatentation symbol, "
                    "instead found '");
            node->Text.append(TokenText());
        } else {
            return left;
        }
        NextToken();
        LinkLeftOperand(node, std::move(left));
        Link(node.Height, node->Right, MultiplicativeLevel(flags));
        left = std::move(node);
    }
}

TExpressionParser::SubTree TExpressionParser::MultiplicativeLevel(ExpParseFlags flags) {
    SubTree left = UnaryLevel(flags);
    // Multiplication and division share one level and group to the left: 12 / 3 * 2 is (12 / 3) *
    // 2 = 8.
    while (IsToken('*') || IsToken('/')) {
        SubTree node = NewNode(enkBinary, IsToken('*') ? eocMultiply : eocDivide, left->DataType);
        NextToken();
        LinkLeftOperand(node, std::move(left));
        Link(node.Height, node->Right, UnaryLevel(flags));
        left = std::move(node);
    }
    return left;
}

TExpressionParser::SubTree TExpressionParser::UnaryLevel(ExpParseFlags flags) {
    // Takes one sign, applied to a primary, so it binds tighter than * and /. A second sign must
    // stand in parentheses, as in -(-5).
    if (!IsToken('+') && !IsToken('-')) return PrimaryLevel(flags);
    SubTree node = NewNode(enkUnary, IsToken('+') ? eocUnaryPlus : eocNegate);
    NextToken();
    Link(node.Height, node->Left, PrimaryLevel(flags));
    // The sign is not part of the number. In -2147483648 the digits alone exceed 32 bits and are
    // read as a 64-bit integer, so the negation has that type too.
    node->DataType = node->Left->DataType;
    return node;
}

TExpressionParser::SubTree TExpressionParser::PrimaryLevel(ExpParseFlags flags) {
    // Counts parentheses as well as arguments: ((a)) reaches a depth of 3, one for each
    // parenthesis and one for a.
    NestingGuard nested(*this);
    switch (TokenKind()) {
        case tkIdentifier:
            return IdentifierPrimary(flags);
        case tkBracketedName: {
            // Brackets skip the keyword search, so [Upper] is a column where a bare UPPER starts a
            // function call.
            SubTree node = NewNode(enkColumn, eocNone);
            AssignShort(node->ColumnName, node->Text);
            NextToken();
            if (IsToken('.')) QualifiedColumn(node, flags);
            return node;
        }
        case tkSingleQuoted:
        case tkDoubleQuoted: {
            SubTree node = NewNode(enkConstant, eocNone, ftString);
            // Noted before moving on, since the kind of the token is needed after the next one has
            // been read.
            const char quote = IsToken(tkSingleQuoted) ? '\'' : '"';
            NextToken();
            // A quoted text followed by a dot was a table name after all. The string type is taken
            // back before the node becomes a column.
            if (IsToken('.')) {
                node->DataType = ftNone;
                QualifiedColumn(node, flags);
                return node;
            }
            node->QuoteChar = quote;
            node->SetValueString(node->Text);
            // An empty literal is marked null although it has a string type and a quote character.
            node->IsNull = node->Text.empty() ? 1 : 0;
            return node;
        }
        case tkCharConstant:
            return CharConstant();
        case tkInteger:
        case tkFloat:
            return NumberConstant();
        case '(': {
            // The expression inside starts again at the loosest level with the caller's flags. No
            // node is made for the parentheses; their effect lies in the shape of the tree.
            NextToken();
            SubTree inner = OrLevel(flags);
            Expect(')', "Right parentheses expected, instead found '");
            return inner;
        }
        case '*': {
            if (!(flags & epfStarColumn))
                RaiseNotAllowed("* (all columns) symbol is not allowed in ");
            SubTree node = NewNode(enkColumn, eocNone);
            node->ColumnName.assign(1, '*');
            NextToken();
            return node;
        }
        case '?': {
            if (!(flags & epfParameters)) RaiseNotAllowed("Parameters are not allowed in ");
            // A parameter is a constant without type or value so far. With a statement it is
            // registered at once, before the node is linked into a tree; moving the SubTree passes
            // the pointer on and leaves the node where it is. Without a statement it is just
            // marked.
            SubTree node = NewNode(enkConstant, eocNone);
            node->IsParameter = 1;
            if (Statement) Statement->AddParameter(*node.Tree);
            NextToken();
            return node;
        }
        default:
            RaiseFoundIn("Unknown or unexpected symbol '");
    }
}

// Expects the table name in the node's Text and the dot as the current token. The length is tested
// before anything is cut, so a long name is refused, not shortened.
void TExpressionParser::QualifiedColumn(SubTree& node, ExpParseFlags flags) {
    node->Kind = enkColumn;
    // No table has a name that does not fit a short string, and the file-name helper would
    // answer one with the system's file error: the text gets its syntax error here.
    if (node->Text.size() > kExpNameMax) RaiseNotAllowed("Table correlation name is too long in ");
    AssignShort(node->TableName, ExtractBareFileName(node->Text, ".DAT"));
    NextToken();
    if (IsNameToken()) {
        AssignShort(node->ColumnName, TokenText());
    } else if (IsToken('*')) {
        if (!(flags & epfStarColumn)) RaiseNotAllowed("* (all columns) symbol is not allowed in ");
        node->ColumnName.assign(1, '*');
    } else {
        RaiseInsteadFound(
            "Symbol or string expression expected after table correlation name separator '.', "
            "instead found '");
    }
    // The Text is completed to the full table.column form while the column is still the current
    // token.
    node->Text.append(".").append(TokenText());
    NextToken();
}

TExpressionParser::SubTree TExpressionParser::IdentifierPrimary(ExpParseFlags flags) {
    // A view of the current token, so it is used up before NextToken; from then on the name is
    // taken from the node's Text.
    const std::string_view word = TokenText();
    // Aggregates are looked up before functions and constants; a zero code means the word is none.
    // Where flags do not allow them the name is refused even without a parenthesis behind it.
    if (const ExpOperatorCode aggregate = AggregateCodeOfName(word)) {
        if (!(flags & epfAggregates)) RaiseNotAllowed("Aggregate functions are not allowed in ");
        return AggregateCall(flags, aggregate);
    }
    const int keyword = FindPrimaryKeyword(word);
    // A bare word that is also a function name is taken for the function, whatever follows it. A
    // column of that name has to be written in brackets or behind its table name.
    if (keyword < kFunctionCount) return FunctionCall(flags, keyword);
    switch (keyword) {
        case pkTrue:
        case pkFalse: {
            SubTree node = NewNode(enkConstant, eocNone, ftBoolean);
            node->SetValueBoolean(keyword == pkTrue);
            NextToken();
            return node;
        }
        case pkNull: {
            SubTree node = NewNode(enkConstant, eocNone);
            node->IsNull = 1;
            NextToken();
            return node;
        }
        case pkCurrentDate:
            return ClockConstant(0);
        case pkCurrentTime:
            return ClockConstant(1);
        case pkCurrentTimestamp:
            return ClockConstant(2);
        default:
            break;
    }
    SubTree node = NewNode(enkColumn, eocNone);
    NextToken();
    // A column cannot be followed by a parenthesis, so this is a call of a function not in the
    // table. The message is built from the node because the current token is now the parenthesis.
    if (IsToken('(')) {
        std::string m("Unknown or unexpected function '");
        m.append(node->Text).append("' found in ").append(ContextText);
        RaiseParseError(m);
    }
    if (IsToken('.')) {
        QualifiedColumn(node, flags);
    } else {
        AssignShort(node->ColumnName, node->Text);
    }
    return node;
}

TExpressionParser::SubTree TExpressionParser::AggregateCall(ExpParseFlags flags,
                                                            ExpOperatorCode code) {
    SubTree node = NewNode(enkFunction, code);
    NextToken();
    if (!IsToken('(')) {
        std::string m("Left parentheses expected after aggregate function '");
        // The node's Text supplies the function name as it was typed, while the token found is the
        // one after it.
        RaiseInsteadFound(m.append(node->Text).append("', instead found '"));
    }
    NextToken();
    // COUNT(*) comes through here too: the star is read as a column by PrimaryLevel, provided the
    // caller's flags include epfStarColumn.
    AddArgument(node, AdditiveLevel(flags));
    if (!IsToken(')')) {
        std::string m("Right parentheses expected after aggregate ");
        RaiseInsteadFound(m.append(node->Text).append(" function argument, instead found '"));
    }
    NextToken();
    return node;
}

TExpressionParser::SubTree TExpressionParser::ClockConstant(int which) {
    static constexpr std::string_view kMessages[] = {
        "Right parentheses expected after first CURRENT_DATE function parentheses, instead "
        "found '",
        "Right parentheses expected after first CURRENT_TIME function parentheses, instead "
        "found '",
        "Right parentheses expected after first CURRENT_TIMESTAMP function parentheses, "
        "instead found '",
    };
    SubTree node = NewNode(enkConstant, eocNone);
    // Read while parsing and stored as a constant, so evaluating the tree later gives the same
    // moment for each record. Each such word in a text calls the clock again.
    const ExpClockReading now = clock_();
    switch (which) {
        case 0:
            node->DataType = ftDate;
            node->SetValueInt32(now.Day);
            break;
        case 1:
            node->DataType = ftTime;
            node->SetValueInt32(now.Milliseconds);
            break;
        default:
            node->DataType = ftTimeStamp;
            // Milliseconds counted over whole days: day 730545 at 10:00 is 730545 * 86400000 +
            // 36000000 = 63119124000000. The day is made a double first because the product does
            // not fit 32 bits.
            node->SetValueFloat(static_cast<double>(now.Day) * 86400000.0 + now.Milliseconds);
            break;
    }
    NextToken();
    // The parentheses are optional, but once opened they must be empty.
    if (IsToken('(')) {
        NextToken();
        Expect(')', kMessages[which]);
    }
    return node;
}

TExpressionParser::SubTree TExpressionParser::CharConstant() {
    SubTree node = NewNode(enkConstant, eocNone, ftString);
    node->Text.erase(0, 1);  // the digits after "#"
    // The parsed number has to fit the single byte written below, hence the limit of 255.
    int32_t code = -1;
    if (!TryParseInteger32(node->Text, code) || code < 0 || code > 255)
        RaiseNotAllowed("Character constants (#) must be within the range of 0 to 255 in ");
    // One character and the ending zero: #65 stores the bytes 65 and 0.
    node->SetDataSize(2);
    node->Value()[0] = static_cast<uint8_t>(code);
    node->Value()[1] = 0;
    NextToken();
    return node;
}

TExpressionParser::SubTree TExpressionParser::NumberConstant() {
    SubTree node = NewNode(enkConstant, eocNone);
    int32_t whole = 0;
    int64_t large = 0;
    double real = 0;
    // Tries the narrowest type first: 42 is a 32-bit integer and 2147483648 a 64-bit one. Digits
    // too long for that fall through to the float, as does a number with a decimal point, since
    // the first two tests accept integer tokens alone.
    if (IsToken(tkInteger) && TryParseInteger32(node->Text, whole)) {
        node->DataType = ftInteger;
        node->SetValueInt32(whole);
    } else if (IsToken(tkInteger) && TryParseInteger64(node->Text, large)) {
        node->DataType = ftLargeInt;
        node->SetValueInt64(large);
    } else if (ReadFloatLiteral(node->Text, real)) {
        node->DataType = ftFloat;
        node->SetValueFloat(real);
    } else {
        std::string m("Constant '");
        m.append(node->Text).append("' is not a valid number  in ").append(ContextText);
        RaiseParseError(m);
    }
    NextToken();
    return node;
}

// Reads the call from the function name to its closing parenthesis. Arguments are stored in the
// order written, so REPLACE(a WITH b IN c) holds a, b, c; the words between them leave no trace in
// the tree.
TExpressionParser::SubTree TExpressionParser::FunctionCall(ExpParseFlags flags, int function) {
    const FunctionEntry& f = kFunctions[function];
    SubTree node = NewNode(enkFunction, f.Code, f.DataType);
    NextToken();
    Expect('(', f.LeftParenMessage);
    switch (function) {
        case fnLower:
            AddArgument(node, AdditiveLevel(flags));
            Expect(')',
                   "Right parentheses expected after LOWER function argument, instead found '");
            break;
        case fnUpper:
            AddArgument(node, AdditiveLevel(flags));
            Expect(')',
                   "Right parentheses expected after UPPER function argument, instead found '");
            break;
        case fnLength:
            AddArgument(node, AdditiveLevel(flags));
            Expect(')',
                   "Right parentheses expected after LENGTH function argument, instead found '");
            break;
        case fnAbs:
            AddArgument(node, AdditiveLevel(flags));
            Expect(')', "Right parentheses expected after ABS function argument, instead found '");
            break;
        case fnSubstring:
            AddArgument(node, AdditiveLevel(flags));
            ExpectKeyword("FROM",
                          "FROM keyword expected after first SUBSTRING function argument, instead "
                          "found '");
            AddArgument(node, AdditiveLevel(flags));
            // FOR is optional, so the number of arguments, two or three, tells whether a length
            // was given.
            if (IsKeyword("FOR")) {
                NextToken();
                AddArgument(node, AdditiveLevel(flags));
            }
            Expect(')',
                   "Right parentheses expected after SUBSTRING function arguments, instead found "
                   "'");
            break;
        case fnReplace:
            AddArgument(node, AdditiveLevel(flags));
            ExpectKeyword("WITH",
                          "WITH keyword expected after first REPLACE function argument, instead "
                          "found '");
            AddArgument(node, AdditiveLevel(flags));
            ExpectKeyword("IN",
                          "IN keyword expected after second REPLACE function argument, instead "
                          "found '");
            AddArgument(node, AdditiveLevel(flags));
            Expect(')',
                   "Right parentheses expected after REPLACE function arguments, instead found '");
            break;
        case fnPos:
            AddArgument(node, AdditiveLevel(flags));
            // The first argument is read at the additive level, which does not know IN as an
            // operator. At the comparison level POS('a' IN Name) would be taken for a list
            // predicate. The same holds for REPLACE, OCCURS and the two text functions.
            ExpectKeyword("IN",
                          "IN keyword expected after first POS function argument, instead found '");
            AddArgument(node, AdditiveLevel(flags));
            Expect(')', "Right parentheses expected after POS function arguments, instead found '");
            break;
        case fnOccurs:
            AddArgument(node, AdditiveLevel(flags));
            ExpectKeyword("IN",
                          "IN keyword expected after first OCCURS function argument, instead found "
                          "'");
            AddArgument(node, AdditiveLevel(flags));
            Expect(')',
                   "Right parentheses expected after OCCURS function arguments, instead found '");
            break;
        case fnCast:
            AddArgument(node, AdditiveLevel(flags));
            ExpectKeyword("AS",
                          "AS keyword expected after first CAST function argument, instead found "
                          "'");
            // The target type is written into the CAST node itself and its length, precision or
            // scale into arguments 1 and 2, behind the operand in argument 0.
            DataTypeInto(*node.Tree, node.Height, flags, false);
            Expect(')',
                   "Right parentheses expected after CAST function arguments, instead found '");
            break;
        case fnTrim:
            // One of the three words is required; the code from the table is overwritten in each
            // accepted case.
            if (IsKeyword("LEADING")) {
                node->Code = eocTrimLeading;
            } else if (IsKeyword("TRAILING")) {
                node->Code = eocTrimTrailing;
            } else if (IsKeyword("BOTH")) {
                node->Code = eocTrimBoth;
            } else {
                RaiseInsteadFound(
                    "LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead "
                    "found '");
            }
            NextToken();
            AddArgument(node, PrimaryLevel(flags));
            ExpectKeyword("FROM",
                          "FROM keyword expected after second TRIM function argument, instead "
                          "found '");
            AddArgument(node, AdditiveLevel(flags));
            Expect(')',
                   "Right parentheses expected after TRIM function arguments, instead found '");
            break;
        case fnExtract: {
            size_t part = 0;
            while (part < std::size(kExtractParts) && !IsKeyword(kExtractParts[part])) ++part;
            // The search ran past the last part without a match, so the current token is the
            // unknown word and can be named.
            if (part == std::size(kExtractParts))
                RaiseInsteadFound(
                    "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, or SECOND "
                    "keyword expected after EXTRACT keyword, instead found '");
            node->Code = static_cast<ExpOperatorCode>(eocExtractYear + part);
            NextToken();
            ExpectKeyword("FROM",
                          "FROM keyword expected after second EXTRACT function argument, instead "
                          "found '");
            AddArgument(node, AdditiveLevel(flags));
            Expect(')',
                   "Right parentheses expected after EXTRACT function arguments, instead found '");
            break;
        }
        case fnRound: {
            AddArgument(node, AdditiveLevel(flags));
            // The result takes type, subtype, size and scale from the operand as parsed. The
            // reference is to the node, not to the slot holding its pointer.
            const TExpToken& x = *node->Arguments[0];
            node->DataType = x.DataType;
            node->SubType = x.SubType;
            node->SetDataSize(x.DataSize);
            node->Scale = x.Scale;
            if (IsKeyword("TO")) {
                NextToken();
                // The number of places is a primary, so a signed one has to be put in parentheses.
                AddArgument(node, PrimaryLevel(flags));
            }
            Expect(')',
                   "Right parentheses expected after ROUND function arguments, instead found '");
            break;
        }
        case fnIf:
        case fnIfNull: {
            const bool isIf = function == fnIf;
            // The first argument may be a whole condition, hence the loosest level. For IF the
            // extended predicates are switched on whatever the caller allows, so IF(a IS NULL THEN
            // 0 ELSE a) parses where IS NULL is otherwise refused; the two result arguments keep
            // the caller's flags.
            AddArgument(node, OrLevel(isIf ? flags | epfExtendedPredicates : flags));
            // Both spellings give the same tree and may be mixed in one call, since each separator
            // is tested by itself.
            if (!IsKeyword("THEN") && !IsToken(','))
                RaiseInsteadFound(isIf ? "THEN keyword or comma expected after first IF function "
                                         "argument, instead found '"
                                       : "THEN keyword or comma expected after first IFNULL "
                                         "function argument, instead found '");
            NextToken();
            AddArgument(node, AdditiveLevel(flags));
            if (!IsKeyword("ELSE") && !IsToken(','))
                RaiseInsteadFound(isIf ? "ELSE keyword or comma expected after second IF function "
                                         "argument, instead found '"
                                       : "ELSE keyword or comma expected after second IFNULL "
                                         "function argument, instead found '");
            NextToken();
            AddArgument(node, AdditiveLevel(flags));
            Expect(')', isIf ? "Right parentheses expected after IF function arguments, instead "
                               "found '"
                             : "Right parentheses expected after IFNULL function arguments, "
                               "instead found '");
            break;
        }
        case fnCoalesce:
            AddArgument(node, AdditiveLevel(flags));
            // One argument is enough; further ones are added for as long as commas follow.
            while (IsToken(',')) {
                NextToken();
                AddArgument(node, AdditiveLevel(flags));
            }
            Expect(')',
                   "Expected right parentheses after COALESCE expression arguments, instead found "
                   "'");
            break;
        case fnTextSearch:
            AddArgument(node, AdditiveLevel(flags));
            ExpectKeyword("IN",
                          "IN keyword expected after first TEXTSEARCH function argument, instead "
                          "found '");
            AddArgument(node, PrimaryLevel(flags));
            Expect(')',
                   "Right parentheses expected after TEXTSEARCH function argument, instead found "
                   "'");
            break;
        case fnTextOccurs:
            AddArgument(node, AdditiveLevel(flags));
            ExpectKeyword("IN",
                          "IN keyword expected after first TEXTOCCURS function argument, instead "
                          "found '");
            AddArgument(node, PrimaryLevel(flags));
            Expect(')',
                   "Right parentheses expected after TEXTOCCURS function argument, instead found "
                   "'");
            break;
        case fnLastAutoInc:
            AddArgument(node, PrimaryLevel(flags));
            Expect(')',
                   "Right parentheses expected after LASTAUTOINC function argument, instead found "
                   "'");
            break;
        case fnIdentCurrent:
            AddArgument(node, PrimaryLevel(flags));
            Expect(')',
                   "Right parentheses expected after IDENT_CURRENT function argument, instead "
                   "found '");
            break;
    }
    return node;
}

// Reads a type name and what its table row lets follow. It does not look at the values: an
// argument may be any primary, and nothing here tests that it is a number or in range.
void TExpressionParser::DataTypeInto(TExpToken& node, int& height, ExpParseFlags flags,
                                     bool quiet) {
    const TypeEntry* type = nullptr;
    for (const TypeEntry& t : kTypes)
        if (IsKeyword(t.Name)) {
            type = &t;
            break;
        }
    if (!type) {
        // Nothing has been changed or read yet at this point, so a caller using quiet can go on
        // with the same token.
        if (quiet) return;
        RaiseInsteadFound("SQL data type keyword expected, instead found '");
    }
    node.DataType = type->DataType;
    node.SubType = type->SubType;
    NextToken();
    // Refers to the constant table, so it outlasts the tokens read below, and messages show the
    // table's spelling of the type.
    const std::string_view name = type->Name;
    switch (type->Arguments) {
        case taNone:
            break;
        case taPrecision:
        case taFloat: {
            if (!IsToken('(')) break;
            NextToken();
            // Slot 0 is left to the operand of a CAST. DECIMAL(10, 2) puts 10 into slot 1 and 2
            // into slot 2, and with a single value slot 2 is not set here.
            SetArgumentAt(node, height, 1, PrimaryLevel(flags));
            if (IsToken(',')) {
                NextToken();
                SetArgumentAt(node, height, 2, PrimaryLevel(flags));
                if (!IsToken(')')) {
                    std::string m("Right parentheses expected after ");
                    RaiseInsteadFound(
                        m.append(name).append(" data type arguments, instead found '"));
                }
            } else if (!IsToken(')')) {
                std::string m("Comma expected after first ");
                RaiseInsteadFound(m.append(name).append(" argument, instead found '"));
            }
            NextToken();
            break;
        }
        case taLength: {
            // The length is not optional: VARCHAR alone is an error, while DECIMAL alone is
            // accepted above.
            if (!IsToken('(')) {
                std::string m("Left parentheses expected after ");
                RaiseInsteadFound(m.append(name).append(" data type, instead found '"));
            }
            NextToken();
            SetArgumentAt(node, height, 1, PrimaryLevel(flags));
            if (!IsToken(')')) {
                std::string m("Right parentheses expected after ");
                RaiseInsteadFound(m.append(name).append(" data type arguments, instead found '"));
            }
            NextToken();
            break;
        }
        case taBlob: {
            // BLOB without parentheses keeps the binary subtype from the table.
            if (!IsToken('(')) break;
            node.SubType = fstNone;  // taken from the second argument at checking
            NextToken();
            SetArgumentAt(node, height, 1, PrimaryLevel(flags));
            Expect(',', "Comma expected after first BLOB argument, instead found '");
            SetArgumentAt(node, height, 2, PrimaryLevel(flags));
            Expect(')',
                   "Right parentheses expected after BLOB data type arguments, instead found '");
            break;
        }
    }
}

}  // namespace ostrim
