#include "expression_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_error.h"
#include "evaluator.h"
#include "expression_folding.h"
#include "expression_parser.h"
#include "expression_test_cases.h"
#include "expression_test_support.h"
#include "field_types.h"
#include "little_endian.h"
#include "type_checker.h"

namespace ostrim {
namespace {

using exptest::DumpTree;
using Bytes = std::vector<uint8_t>;

// Encodes records item by item from the layout table, independently of the writer.
struct RecordBuilder {
    Bytes Out;

    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) Out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void Item(std::string_view bytes) {
        U32(static_cast<uint32_t>(bytes.size()));
        Out.insert(Out.end(), bytes.begin(), bytes.end());
    }
    void Byte(uint8_t b) {
        U32(1);
        Out.push_back(b);
    }
    void Word(uint16_t w) {
        U32(2);
        Out.push_back(static_cast<uint8_t>(w));
        Out.push_back(static_cast<uint8_t>(w >> 8));
    }
    void Long(uint32_t v) {
        U32(4);
        U32(v);
    }
    struct Node {
        std::string_view Text;
        uint8_t Kind = 0, Code = 0;
        std::string_view Column = {};
        uint16_t Field = 0;
        std::string_view Value = {};
        uint8_t Null = 0;
        uint8_t Type = 0;
        uint32_t Left = 0, Right = 0, Count = 0, Args = 0;
    };
    void Record(const Node& n, bool old = false) {
        Item(n.Text);
        Byte(n.Kind);
        Byte(n.Code);
        Byte(0);  // optimisation level
        Item(n.Column);
        Word(n.Field);
        Long(static_cast<uint32_t>(n.Value.size()));
        Item(n.Value);
        Byte(n.Null);
        Long(0);  // prefix length
        Byte(0);  // case flag
        Byte(n.Type);
        Byte(0);  // subtype
        Byte(0);  // scale
        Long(n.Left);
        Long(n.Right);
        if (old) {
            Long(n.Count);  // the third offset in the old form
        } else {
            Long(n.Count);
            Long(n.Args);
        }
    }
};

ExpressionTree Parse(std::string_view text, ExpParseFlags flags = epfExtendedPredicates,
                     ExpressionStatement* statement = nullptr) {
    TExpressionParser parser(statement);
    parser.ErrorCode = OSTRIM_INVALIDFILTER;
    parser.ContextText = "filter expression";
    parser.SetText(text);
    parser.NextToken();
    return parser.ParseExpression(flags);
}

// Nodes in use are what the pool is short of: the pool is filled to a known count and
// must hold exactly that many again when the code under test is done.
class PoolBalance {
  public:
    static constexpr size_t kFill = 200;
    PoolBalance() {
        ExpTokenPool().FreeSpares();
        std::vector<TExpToken*> nodes;
        for (size_t i = 0; i < kFill; ++i) nodes.push_back(AllocExpToken());
        for (TExpToken*& n : nodes) ReleaseExpToken(n);
    }
    // Negative when the code under test made more nodes than the pool was filled with.
    ptrdiff_t InUse() const {
        return static_cast<ptrdiff_t>(kFill) - static_cast<ptrdiff_t>(ExpTokenPool().SpareCount());
    }
};

// a = 1 with the column bound to field 3: the example tree of the format.
ExpressionTree SmallTree() {
    ExpressionTree root = NewExpToken();
    root->Kind = enkBinary;
    root->Code = eocEqual;
    root->Text = "=";
    root->DataType = ftBoolean;
    root->SetValueBoolean(false);
    root->Left = AllocExpToken();
    root->Left->Kind = enkColumn;
    root->Left->Text = root->Left->ColumnName = "a";
    root->Left->FieldNumber = 3;
    root->Left->DataType = ftInteger;
    root->Left->SetDataSize(4);
    root->Right = AllocExpToken();
    root->Right->Kind = enkConstant;
    root->Right->Text = "1";
    root->Right->DataType = ftInteger;
    root->Right->SetValueInt32(1);
    return root;
}

Bytes Write(const TExpToken* root) {
    Bytes b;
    WriteExpressionTree(root, b);
    return b;
}

TEST(ExpressionStream, SmallTreeIsByteExact) {
    const std::string_view zero2("\0\0", 2), zero4("\0\0\0\0", 4), one4("\1\0\0\0", 4);
    RecordBuilder g;
    // Records: "=" 106 + 1 + 2 = 109 bytes, then a at 109 (106 + 1 + 1 + 4 = 112), then 1.
    g.Record(
        {.Text = "=", .Kind = 2, .Code = 3, .Value = zero2, .Type = 4, .Left = 109, .Right = 221});
    g.Record({.Text = "a", .Kind = 4, .Column = "a", .Field = 3, .Value = zero4, .Type = 6});
    g.Record({.Text = "1", .Kind = 5, .Value = one4, .Type = 6});
    ASSERT_EQ(g.Out.size(), 109u + 112u + 111u);

    ExpressionTree tree = SmallTree();
    Bytes written;
    EXPECT_EQ(WriteExpressionTree(tree.Get(), written), g.Out.size());
    EXPECT_EQ(written, g.Out);
    EXPECT_EQ(NodeStreamSize(*tree), 109u);
    EXPECT_EQ(NodeOldStreamSize(*tree), 101u);

    ExpressionTree back;
    EXPECT_EQ(ReadExpressionTree(g.Out, back), g.Out.size());
    EXPECT_TRUE(SameExpression(back.Get(), tree.Get()));
    EXPECT_EQ(back->Left->FieldNumber, 3);
    EXPECT_TRUE(back->Arguments.empty());
}

TEST(ExpressionStream, NullRootAndEmptyBuffer) {
    Bytes b{1, 2, 3};
    EXPECT_EQ(WriteExpressionTree(nullptr, b), 0u);
    ExpressionTree keep = NewExpToken();
    TExpToken* before = keep.Get();
    EXPECT_EQ(ReadExpressionTree({}, keep), 0u);
    EXPECT_EQ(keep.Get(), before);
}

TEST(ExpressionStream, StringConstantCarriesItsTerminator) {
    ExpressionTree tree = Parse("'abcde'");
    const Bytes b = Write(tree.Get());
    // text, kind, code, level, column name, field number, size: then the value item.
    const size_t sizeItem =
        StreamItemSize(5) + 3 * StreamItemSize(1) + StreamItemSize(0) + StreamItemSize(2);
    EXPECT_EQ(LoadLE<int32_t>(&b[sizeItem + 4]), 6);
    EXPECT_EQ(LoadLE<uint32_t>(&b[sizeItem + 8]), 6u);
    EXPECT_EQ(0, std::memcmp(&b[sizeItem + 12], "abcde\0", 6));
}

// What a round trip cannot keep: table names and the parameter flag are not streamed.
void StripUnstreamed(TExpToken* node) {
    if (!node) return;
    node->TableName.clear();
    node->IsParameter = 0;
    StripUnstreamed(node->Left);
    StripUnstreamed(node->Right);
    for (TExpToken* a : node->Arguments) StripUnstreamed(a);
}

TEST(ExpressionStream, EveryParsedTreeSurvivesTheRoundTrip) {
    PoolBalance pool;
    for (const auto& c : exptest::kParserTexts) {
        SCOPED_TRACE(std::string(c.Text));
        exptest::FakeStatement statement;
        ExpressionTree tree = Parse(c.Text, c.Flags, &statement);
        const Bytes b = Write(tree.Get());
        ExpressionTree back;
        ASSERT_EQ(ReadExpressionTree(b, back), b.size());
        EXPECT_EQ(Write(back.Get()), b);
        StripUnstreamed(tree.Get());
        EXPECT_TRUE(SameExpression(back.Get(), tree.Get())) << DumpTree(tree.Get()) << "\n"
                                                            << DumpTree(back.Get());
    }
    EXPECT_EQ(pool.InUse(), 0);
}

TEST(ExpressionStream, NodeWithoutArgumentsHasNoArgumentItems) {
    ExpressionTree tree = Parse("LENGTH(a)");
    const Bytes b = Write(tree.Get());
    const size_t root = NodeStreamSize(*tree);
    EXPECT_EQ(LoadLE<uint32_t>(&b[root - 16 + 4]), 1u);   // count
    EXPECT_EQ(LoadLE<uint32_t>(&b[root - 8 + 4]), root);  // first argument right after
    const size_t arg = root + NodeStreamSize(*tree->Arguments[0]);
    EXPECT_EQ(LoadLE<uint32_t>(&b[arg - 16 + 4]), 0u);
    EXPECT_EQ(LoadLE<uint32_t>(&b[arg - 8 + 4]), 0u);
}

// ---- the old form

TEST(ExpressionStream, OldFormChainsInListItems) {
    ExpressionTree tree = Parse("x IN (1, 2)");
    const std::string before = DumpTree(tree.Get());
    Bytes b;
    const size_t size = WriteExpressionTreeOld(tree.Get(), b);
    EXPECT_EQ(DumpTree(tree.Get()), before) << "the written tree must stay as it was";

    const std::string_view one("\1\0\0\0", 4), two("\2\0\0\0", 4);
    RecordBuilder g;
    // IN 98 + 2 = 100, x (98 + 1 + 1) at 100, 1 (98 + 1 + 4) at 200, 2 at 303.
    ASSERT_EQ(tree->Text, "IN");
    ASSERT_EQ(tree->DataSize, 0);
    g.Record({.Text = "IN", .Kind = 12, .Code = 33, .Type = 4, .Left = 100, .Right = 200}, true);
    g.Record({.Text = "x", .Kind = 4, .Column = "x"}, true);
    g.Record({.Text = "1", .Kind = 5, .Value = one, .Type = 6, .Right = 303}, true);
    g.Record({.Text = "2", .Kind = 5, .Value = two, .Type = 6}, true);
    EXPECT_EQ(size, g.Out.size());
    EXPECT_EQ(b, g.Out);
}

TEST(ExpressionStream, OldFormCarriesTheElseBranchAsThird) {
    ExpressionTree tree = Parse("IF(c THEN a ELSE b)");
    Bytes b;
    WriteExpressionTreeOld(tree.Get(), b);
    // Root record: 98 + 2 ("IF") + DataSize; its third offset is the last item.
    const size_t root = NodeOldStreamSize(*tree);
    const uint32_t left = LoadLE<uint32_t>(&b[root - 24 + 4]);
    const uint32_t right = LoadLE<uint32_t>(&b[root - 16 + 4]);
    const uint32_t third = LoadLE<uint32_t>(&b[root - 8 + 4]);
    EXPECT_EQ(left, root);
    EXPECT_EQ(right, left + NodeOldStreamSize(*tree->Arguments[0]));
    EXPECT_EQ(third, right + NodeOldStreamSize(*tree->Arguments[1]));
    EXPECT_EQ(b.size(), third + NodeOldStreamSize(*tree->Arguments[2]));
    EXPECT_EQ(0, std::memcmp(&b[third + 4], "b", 1));
}

TEST(ExpressionStream, ConvertArgumentsToLinksRewritesInPlace) {
    struct Case {
        std::string_view Text, Dump;
    };
    const Case cases[] = {
        {"SUBSTRING(a FROM 2 FOR 3)",
         R"({10,46,"SUBSTRING",1,0 {4,0,"a",0,0 c=a} {5,0,"2",6,4 v=2 {5,0,"3",6,4 v=3}}})"},
        {"REPLACE('x' WITH 'y' IN a)",
         R"({10,47,"REPLACE",1,0 {4,0,"a",0,0 c=a} {5,0,"x",1,2 q' v=x {5,0,"y",1,2 q' v=y}}})"},
        {"POS('x' IN a)", R"({10,48,"POS",6,0 {4,0,"a",0,0 c=a} {5,0,"x",1,2 q' v=x}})"},
        {"a BETWEEN 1 AND 2",
         R"({12,41,"BETWEEN",4,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1 {5,0,"2",6,4 v=2}}})"},
        {"UPPER(LOWER(a)) LIKE 'x%'",
         R"({12,32,"LIKE",4,0 {10,36,"UPPER",1,0 {10,37,"LOWER",1,0 {4,0,"a",0,0 c=a}}} {5,0,"x%",1,3 q' v=x%}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Text));
        ExpressionTree tree = Parse(c.Text);
        ConvertArgumentsToLinks(tree.Get());
        EXPECT_EQ(DumpTree(tree.Get()), c.Dump);
    }
}

TEST(ExpressionStream, OldFormRefusesTreesItCannotCarry) {
    PoolBalance pool;
    const char* texts[] = {
        "SUBSTRING(a FROM n + 1 FOR 2)",  // the FOR count would replace n + 1's right operand
        "x BETWEEN a + 1 AND 3",
        "x IN (y + 1, 2)",
        "COALESCE(a, b) = 1",  // the old form has no argument lists
        "IFNULL(a, 1, 2) = 1",
        "TEXTSEARCH('x' IN a)",
        "SUBSTRING(a FROM POS('b' IN a))",  // an argument that keeps its own list
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        ExpressionTree tree = Parse(text);
        const std::string before = DumpTree(tree.Get());
        Bytes b;
        try {
            WriteExpressionTreeOld(tree.Get(), b, "Orders");
            ADD_FAILURE() << "written";
        } catch (const EOSTRIMEngineError& e) {
            EXPECT_EQ(e.ErrorCode(), OSTRIM_INVALIDFILTER);
            EXPECT_EQ(e.TableName(), "Orders");
        }
        EXPECT_EQ(DumpTree(tree.Get()), before);
    }
    // A stream may give a function more arguments than the old form has places for.
    ExpressionTree extra = Parse("LENGTH(a) = 1");
    extra->Left->SetArgument(1, AllocExpToken());
    extra->Left->Arguments[1]->Kind = enkConstant;
    Bytes b;
    EXPECT_THROW(WriteExpressionTreeOld(extra.Get(), b), EOSTRIMEngineError);
    extra.Reset();
    EXPECT_EQ(pool.InUse(), 0);
}

// ---- malformed streams

uint16_t ReadError(const Bytes& b) {
    ExpressionTree root;
    try {
        ReadExpressionTree(b, root);
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_FALSE(root) << "a failed read leaves no tree";
        return e.ErrorCode();
    }
    return 0;
}

TEST(ExpressionStream, EveryTruncationIsAnEngineError) {
    PoolBalance pool;
    ExpressionTree tree = Parse("SUBSTRING(a FROM 2 FOR 3) = 'bc' AND x IN (1, 2)");
    const Bytes whole = Write(tree.Get());
    for (size_t n = 1; n < whole.size(); ++n) {
        Bytes cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n));
        ASSERT_EQ(ReadError(cut), OSTRIM_REMOTEUNKNOWN) << "cut at " << n;
    }
    tree.Reset();
    EXPECT_EQ(pool.InUse(), 0);
}

TEST(ExpressionStream, ReaderTakesTheCallersCode) {
    const Bytes b = {1, 0, 0};
    ExpressionTree root;
    try {
        ReadExpressionTree(b, root, OSTRIM_REMOTEINVREQUEST);
        ADD_FAILURE();
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_REMOTEINVREQUEST);
        EXPECT_NE(e.ErrorMessage().find("offset 0"), std::string::npos) << e.ErrorMessage();
    }
}

// Offsets of the items of the first record of the small tree (text "=", no column name,
// value of 2 bytes).
constexpr size_t kTextLen = 0, kKind = 5, kColumn = 20, kSize = 30, kValue = 38, kNull = 44,
                 kLeft = 77, kRight = 85, kCount = 93, kArgs = 101;

TEST(ExpressionStream, HostileFieldsAreEngineErrors) {
    PoolBalance pool;
    ExpressionTree small = SmallTree();
    const Bytes good = Write(small.Get());
    ASSERT_EQ(good[kKind + 4], enkBinary);
    ASSERT_EQ(LoadLE<uint32_t>(&good[kLeft + 4]), 109u);
    ASSERT_EQ(LoadLE<uint32_t>(&good[kArgs + 4]), 0u);
    ASSERT_EQ(kArgs + 8, 109u);

    struct Patch {
        const char* What;
        size_t At;
        uint32_t Value;
        bool Byte = false;
    };
    const Patch patches[] = {
        {"huge text length", kTextLen, 0xFFFFFFFFu},
        {"text longer than the stream", kTextLen, 400},
        {"huge column name", kColumn, 0x7FFFFFFFu},
        {"kind of width 2", kKind, 2},
        {"kind 0", kKind + 4, 0, true},
        {"kind 7", kKind + 4, 7, true},
        {"kind 255", kKind + 4, 255, true},
        {"negative size", kSize + 4, 0xFFFFFFFFu},
        {"size beyond its item", kSize + 4, 3},
        {"huge value", kValue, 0xFFFFFFF0u},
        {"null flag of width 0", kNull, 0},
        {"left offset elsewhere", kLeft + 4, 5},
        {"binary without right", kRight + 4, 0},
        {"huge argument count", kCount + 4, 0xFFFFFFFFu},
        {"count without offset", kCount + 4, 1},
        {"offset without count", kArgs + 4, 109},
    };
    for (const Patch& p : patches) {
        SCOPED_TRACE(p.What);
        Bytes b = good;
        if (p.Byte)
            b[p.At] = static_cast<uint8_t>(p.Value);
        else
            StoreLE<uint32_t>(&b[p.At], p.Value);
        EXPECT_EQ(ReadError(b), OSTRIM_REMOTEUNKNOWN);
    }

    // A unary node whose record claims a right child, and a column with arguments.
    ExpressionTree notTree = Parse("NOT a");
    Bytes b = Write(notTree.Get());
    StoreLE<uint32_t>(&b[NodeStreamSize(*notTree) - 24 + 4], 200);
    EXPECT_EQ(ReadError(b), OSTRIM_REMOTEUNKNOWN);
    notTree.Reset();
    small.Reset();
    EXPECT_EQ(pool.InUse(), 0);
}

// Codes outside the node kind's own are refused like any other damage: the evaluator would
// otherwise answer 0 or FALSE for them in silence.
TEST(ExpressionStream, UnknownCodesAreEngineErrors) {
    const struct {
        std::string_view Text;
        uint8_t Code;
        bool Known;
    } cases[] = {
        {"a = 1", eocNotEqual, true},
        {"a = 1", eocNone, false},
        {"a = 1", eocNot, false},
        {"a = 1", eocSum, false},
        {"a = 1", 99, false},
        {"a = 1", 255, false},
        {"NOT a", eocIsNull, true},
        {"NOT a", eocEqual, false},
        {"NOT a", 12, false},
        {"UPPER(a)", eocLength, true},
        {"UPPER(a)", 29, false},
        {"UPPER(a)", 38, false},
        {"UPPER(a)", eocLike, false},
        {"UPPER(a)", 73, false},
        {"a LIKE 'x'", eocNotInList, true},
        {"a LIKE 'x'", 35, false},
        {"a LIKE 'x'", eocUpper, false},
        {"a LIKE 'x'", 40, false},
        {"a", eocEqual, false},
        {"1", eocAnd, false},
    };
    PoolBalance pool;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Text) + " with code " + std::to_string(c.Code));
        ExpressionTree tree = Parse(c.Text);
        Bytes b = Write(tree.Get());
        // The root's code byte: its text item, then the kind item, then the code item.
        const size_t codeAt = StreamItemSize(tree->Text.size()) + StreamItemSize(1) + 4;
        ASSERT_EQ(b[codeAt], tree->Code);
        b[codeAt] = c.Code;
        EXPECT_EQ(ReadError(b), c.Known ? 0 : OSTRIM_REMOTEUNKNOWN);
    }
    EXPECT_EQ(pool.InUse(), 0);
}

TEST(ExpressionStream, DepthIsBounded) {
    // NOT NOT ... a, built as bytes: every record's left child follows it.
    auto chain = [](int depth) {
        RecordBuilder g;
        uint32_t at = 0;
        for (int i = 0; i < depth; ++i) {
            at += 106 + 3;
            g.Record({.Text = "NOT", .Kind = 1, .Code = 9, .Left = at});
        }
        g.Record({.Text = "a", .Kind = 4, .Column = "a"});
        return g.Out;
    };
    PoolBalance pool;
    ExpressionTree root;
    const Bytes fine = chain(kMaxStreamDepth);
    EXPECT_EQ(ReadExpressionTree(fine, root), fine.size());
    root.Reset();
    EXPECT_EQ(ReadError(chain(kMaxStreamDepth + 1)), OSTRIM_REMOTEUNKNOWN);
    EXPECT_EQ(ReadError(chain(20000)), OSTRIM_REMOTEUNKNOWN);
    EXPECT_LE(pool.InUse(), 0);  // more than the pool keeps: the sanitizer sees the rest
}

// a OR a OR ... built as bytes, n operators: left-deep as the parser builds a chain, or
// right-deep as only a stream from outside could have it.
Bytes OrChain(int n, bool leftDeep) {
    constexpr uint32_t kOr = 106 + 2, kA = 106 + 2;  // text "OR"; "a" and its column name
    const auto count = static_cast<uint32_t>(n);
    RecordBuilder g;
    if (leftDeep) {
        // The ORs down their left operands, the bottom a, then the right operands from the
        // bottom OR up.
        for (uint32_t i = 0; i < count; ++i)
            g.Record({.Text = "OR",
                      .Kind = 2,
                      .Code = 11,
                      .Type = 4,
                      .Left = (i + 1) * kOr,
                      .Right = count * kOr + (count - i) * kA});
        for (uint32_t i = 0; i <= count; ++i) g.Record({.Text = "a", .Kind = 4, .Column = "a"});
    } else {
        for (uint32_t i = 0, at = 0; i < count; ++i, at += kOr + kA) {
            g.Record({.Text = "OR",
                      .Kind = 2,
                      .Code = 11,
                      .Type = 4,
                      .Left = at + kOr,
                      .Right = at + kOr + kA});
            g.Record({.Text = "a", .Kind = 4, .Column = "a"});
        }
        g.Record({.Text = "a", .Kind = 4, .Column = "a"});
    }
    return g.Out;
}

TEST(ExpressionStream, ChainsReadDownTheirLeftOperandsAndOtherLinksAreBounded) {
    PoolBalance pool;
    ExpressionTree root;
    // The right operand of each left-deep OR follows the chain below it: its offset is
    // worked out above from the record sizes, and the writer agrees byte for byte.
    const Bytes flat = OrChain(100000, true);
    ASSERT_EQ(ReadExpressionTree(flat, root), flat.size());
    EXPECT_EQ(Write(root.Get()), flat);
    Bytes old;
    EXPECT_EQ(WriteExpressionTreeOld(root.Get(), old), flat.size() - 8 * (2 * 100000 + 1));
    root.Reset();
    // Right operands nest: as deep as the bound and no deeper.
    const Bytes deep = OrChain(kMaxStreamDepth, false);
    EXPECT_EQ(ReadExpressionTree(deep, root), deep.size());
    EXPECT_EQ(Write(root.Get()), deep);
    root.Reset();
    EXPECT_EQ(ReadError(OrChain(kMaxStreamDepth + 1, false)), OSTRIM_REMOTEUNKNOWN);
    EXPECT_EQ(ReadError(OrChain(100000, false)), OSTRIM_REMOTEUNKNOWN);
    EXPECT_LE(pool.InUse(), 0);
}

// FALSE OR (FALSE OR (... TRUE)): every OR one level deeper than the one above it.
ExpressionTree RightDeepOrs(int depth) {
    ExpressionTree root = NewExpToken();
    TExpToken* n = root.Get();
    auto truth = [](TExpToken& c, bool value) {
        c.Kind = enkConstant;
        c.Text = value ? "TRUE" : "FALSE";
        c.DataType = ftBoolean;
        c.SetValueBoolean(value);
    };
    for (int i = 0; i < depth; ++i) {
        n->Kind = enkBinary;
        n->Code = eocOr;
        n->Text = "OR";
        n->DataType = ftBoolean;
        n->SetDataSize(2);
        n->Left = AllocExpToken();
        truth(*n->Left, false);
        n->Right = AllocExpToken();
        n = n->Right;
    }
    truth(*n, true);
    return root;
}

// What the reader lets in, the recursing walks take: the sanitizer build's stack would not
// take much more.
TEST(ExpressionStream, ATreeAsDeepAsTheReaderTakesGoesThroughEveryWalk) {
    ExpressionTree built = RightDeepOrs(kMaxStreamDepth);
    const Bytes b = Write(built.Get());
    ExpressionTree read;
    ASSERT_EQ(ReadExpressionTree(b, read), b.size());
    CheckExpression({OSTRIM_REMOTEUNKNOWN, "", "t", "filter expression"}, read.Get(), nullptr,
                    nullptr, true, StringColumnBinding::AnyQuote);
    ExpressionTree prepared = PrepareExpression(*read, nullptr, {}, kAnsiStandard);
    EXPECT_EQ(EvaluateExpression(*prepared, nullptr, nullptr, kAnsiStandard)->ValueInt16(), 1);
    ExpressionTree copy = CloneExpression(prepared.Get());
    EXPECT_TRUE(SameExpression(copy.Get(), read.Get()));
    EXPECT_EQ(DumpTree(copy.Get()), DumpTree(built.Get()));
    EXPECT_EQ(Write(copy.Get()), b);
    Bytes old;
    EXPECT_GT(WriteExpressionTreeOld(copy.Get(), old), 0u);
    EXPECT_EQ(ReadError(Write(RightDeepOrs(kMaxStreamDepth + 1).Get())), OSTRIM_REMOTEUNKNOWN);
}

TEST(ExpressionStream, OldFormOfAHundredThousandListItems) {
    // The old form chains the items through their Right links: a right-deep tree.
    std::string text = "x IN (1";
    for (int i = 2; i <= 100000; ++i) text += ", " + std::to_string(i);
    ExpressionTree tree = Parse(text + ")");
    Bytes b;
    const size_t size = WriteExpressionTreeOld(tree.Get(), b);
    EXPECT_EQ(size, b.size());
    EXPECT_EQ(tree->Arguments.size(), 100001u) << "the written tree must stay as it was";
}

TEST(ExpressionStream, ReadsOnlyWhatTheTreeTakes) {
    ExpressionTree small = SmallTree();
    Bytes b = Write(small.Get());
    const size_t size = b.size();
    b.resize(size + 10, 0xEE);
    ExpressionTree root;
    EXPECT_EQ(ReadExpressionTree(b, root), size);
}

}  // namespace
}  // namespace ostrim
