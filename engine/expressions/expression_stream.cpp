#include "expression_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "little_endian.h"
#include "operator_rules.h"

namespace ostrim {

namespace {

size_t ColumnNameLength(const TExpToken& node) noexcept {
    return std::min(node.ColumnName.size(), kExpNameMax);
}

// The value bytes a record carries: DataSize, never more than the node holds.
size_t StreamValueLength(const TExpToken& node) noexcept {
    return static_cast<size_t>(std::clamp(node.DataSize, 0, node.ValueCapacity()));
}

size_t VariablePart(const TExpToken& node) noexcept {
    return node.Text.size() + ColumnNameLength(node) + StreamValueLength(node);
}

class StreamWriter {
  public:
    StreamWriter(std::vector<uint8_t>& buffer, bool old) : buffer_(buffer), old_(old) {}

    // Records go out in pre-order, each where the one before it ends, so a node's own place
    // is known when it comes up; a link to it is written into its parent's record then. The
    // pending nodes are a list of their own, so no shape of tree costs stack.
    size_t Write(const TExpToken& root) {
        buffer_.clear();
        struct Pending {
            const TExpToken* Node;
            size_t LinkAt;  // where the parent's record takes this node's offset; 0 for none
        };
        std::vector<Pending> pending{{&root, 0}};
        size_t next = 0;
        while (!pending.empty()) {
            const Pending p = pending.back();
            pending.pop_back();
            const TExpToken& node = *p.Node;
            const size_t at = next;
            next = at + (old_ ? NodeOldStreamSize(node) : NodeStreamSize(node));
            Reserve(next);
            if (p.LinkAt) StoreLE<uint32_t>(&buffer_[p.LinkAt], static_cast<uint32_t>(at));
            WriteRecord(node, at);
            // The values of the link items at the record's end: left, right, then third, or
            // the argument count and the first argument's offset.
            const size_t links = next - StreamItemSize(4) * (old_ ? 3 : 4) + 4;
            const size_t step = StreamItemSize(4);
            if (old_) {
                if (node.Third) pending.push_back({node.Third, links + 2 * step});
            } else {
                for (size_t i = node.Arguments.size(); i-- > 0;) {
                    // A hole in the list has no record to stand for it; the reader rebuilds
                    // the list without one, so refuse rather than shift the arguments.
                    if (!node.Arguments[i])
                        RaiseEngineError(OSTRIM_INVALIDFILTER,
                                         {.Message = "expression has a missing argument"});
                    pending.push_back({node.Arguments[i], i == 0 ? links + 3 * step : 0});
                }
            }
            if (node.Right) pending.push_back({node.Right, links + step});
            if (node.Left) pending.push_back({node.Left, links});
        }
        buffer_.resize(next);
        return next;
    }

  private:
    void Reserve(size_t end) {
        // Offsets are 32-bit: a tree whose stream would not fit cannot be sent.
        if (end > std::numeric_limits<uint32_t>::max())
            RaiseEngineError(OSTRIM_INVALIDFILTER,
                             {.Message = "expression is too large to send to the server"});
        if (end > buffer_.size()) buffer_.resize(std::max(end, buffer_.size() * 2));
    }

    void PutItem(size_t& pos, const void* data, size_t n) {
        StoreLE<uint32_t>(&buffer_[pos], static_cast<uint32_t>(n));
        if (n) std::memcpy(&buffer_[pos + 4], data, n);
        pos += StreamItemSize(n);
    }

    template <class T>
    void PutFixed(size_t& pos, T value) {
        StoreLE<uint32_t>(&buffer_[pos], sizeof(T));
        StoreLE<T>(&buffer_[pos + 4], value);
        pos += StreamItemSize(sizeof(T));
    }

    // The node's record at at, its links 0 until its children are placed.
    void WriteRecord(const TExpToken& node, size_t at) {
        size_t pos = at;
        PutItem(pos, node.Text.data(), node.Text.size());
        PutFixed<uint8_t>(pos, node.Kind);
        PutFixed<uint8_t>(pos, node.Code);
        PutFixed<uint8_t>(pos, node.OptimizeLevel);
        PutItem(pos, node.ColumnName.data(), ColumnNameLength(node));
        PutFixed<uint16_t>(pos, node.FieldNumber);
        const size_t valueLength = StreamValueLength(node);
        PutFixed<int32_t>(pos, static_cast<int32_t>(valueLength));
        PutItem(pos, node.Value(), valueLength);
        PutFixed<uint8_t>(pos, node.IsNull);
        PutFixed<int32_t>(pos, node.PrefixLength);
        PutFixed<uint8_t>(pos, node.CaseInsensitive);
        PutFixed<uint8_t>(pos, node.DataType);
        PutFixed<uint8_t>(pos, node.SubType);
        PutFixed<uint8_t>(pos, node.Scale);
        PutFixed<uint32_t>(pos, 0);  // left
        PutFixed<uint32_t>(pos, 0);  // right
        if (old_) {
            PutFixed<uint32_t>(pos, 0);  // third
        } else {
            PutFixed<uint32_t>(pos, static_cast<uint32_t>(node.Arguments.size()));
            PutFixed<uint32_t>(pos, 0);  // arguments
        }
    }

    std::vector<uint8_t>& buffer_;
    bool old_;
};

bool IsStreamKind(uint8_t kind) noexcept {
    switch (kind) {
        case enkUnary:
        case enkBinary:
        case enkPrefixCompare:
        case enkColumn:
        case enkConstant:
        case enkSubSelect:
        case enkFunction:
        case enkPredicate:
            return true;
        default:
            return false;
    }
}

class StreamReader {
  public:
    StreamReader(std::span<const uint8_t> bytes, uint16_t errorCode)
        : bytes_(bytes), errorCode_(errorCode) {}

    // The nodes come in pre-order; the ones still to read wait in a list of their own with
    // the link they go into, so no shape of stream costs stack. Every node is linked into
    // the tree as soon as it is read, and a failure frees the tree whole.
    ExpressionTree ReadTree() {
        struct Pending {
            TExpToken** Link;
            uint32_t Offset;  // what the parent's record says; 0 for none
            int Depth;
        };
        ExpressionTree root;
        TExpToken* top = nullptr;
        std::vector<Pending> pending{{&top, 0, 0}};
        while (!pending.empty()) {
            const Pending p = pending.back();
            pending.pop_back();
            // The children follow in pre-order; an offset that points anywhere else is not
            // ours.
            if (p.Offset != 0 && p.Offset != pos_) Fail("child offset out of place", pos_);
            if (p.Depth > kMaxStreamDepth) Fail("nested too deeply", pos_);
            Links links;
            ExpressionTree node = ReadNode(links);
            TExpToken& n = *node;
            *p.Link = node.Release();
            if (!root) root.Reset(top);
            if (links.Count) {
                n.Arguments.assign(links.Count, nullptr);
                for (uint32_t i = links.Count; i-- > 0;)
                    pending.push_back(
                        {&n.Arguments[i], i == 0 ? links.Arguments : 0u, p.Depth + 1});
            }
            if (links.Right) pending.push_back({&n.Right, links.Right, p.Depth + 1});
            // The left operand of a binary node is the link every walk follows in a loop:
            // a flat chain of any length nests no deeper.
            const bool spine = n.Kind == enkBinary || n.Kind == enkPrefixCompare;
            if (links.Left) pending.push_back({&n.Left, links.Left, p.Depth + (spine ? 0 : 1)});
        }
        return root;
    }

    size_t Position() const noexcept { return pos_; }

  private:
    struct Links {
        uint32_t Left = 0;
        uint32_t Right = 0;
        uint32_t Count = 0;
        uint32_t Arguments = 0;
    };

    // One node's record, checked; its children are the caller's.
    ExpressionTree ReadNode(Links& links) {
        const size_t start = pos_;
        ExpressionTree node = NewExpToken();
        TExpToken& n = *node;

        const size_t textLength = ItemLength();
        n.Text.assign(reinterpret_cast<const char*>(Here()), textLength);
        pos_ += textLength;
        n.Kind = static_cast<ExpNodeKind>(Fixed<uint8_t>());
        if (!IsStreamKind(n.Kind)) Fail("unknown node kind", start);
        n.Code = static_cast<ExpOperatorCode>(Fixed<uint8_t>());
        if (!IsKnownOperatorCode(n.Kind, n.Code)) Fail("unknown operator code", start);
        n.OptimizeLevel = Fixed<uint8_t>();
        const size_t nameLength = ItemLength();
        n.ColumnName.assign(reinterpret_cast<const char*>(Here()),
                            std::min(nameLength, kExpNameMax));
        pos_ += nameLength;
        n.FieldNumber = Fixed<uint16_t>();
        const int32_t size = Fixed<int32_t>();
        const size_t valueAt = pos_;
        const size_t valueLength = ItemLength();
        if (size < 0 || valueLength != static_cast<size_t>(size))
            Fail("value size does not match its item", valueAt);
        n.SetDataSize(size);
        if (valueLength) std::memcpy(n.Value(), Here(), valueLength);
        pos_ += valueLength;
        n.IsNull = Fixed<uint8_t>();
        n.PrefixLength = Fixed<int32_t>();
        n.CaseInsensitive = Fixed<uint8_t>();
        n.DataType = Fixed<uint8_t>();
        n.SubType = Fixed<uint8_t>();
        n.Scale = Fixed<uint8_t>();
        const uint32_t left = Fixed<uint32_t>();
        const uint32_t right = Fixed<uint32_t>();
        const uint32_t count = Fixed<uint32_t>();
        const uint32_t arguments = Fixed<uint32_t>();

        CheckShape(n.Kind, left != 0, right != 0, count, start);
        if ((count == 0) != (arguments == 0)) Fail("argument count and offset disagree", start);
        // Every argument needs a record of its own in the bytes that are left.
        if (count > (bytes_.size() - pos_) / kStreamRecordFixedSize)
            Fail("argument count exceeds the stream", start);

        links = {left, right, count, arguments};
        return node;
    }

    [[noreturn]] void Fail(const char* what, size_t at) const {
        const std::string message = std::string("Malformed expression tree stream: ") + what +
                                    " at offset " + std::to_string(at);
        RaiseEngineError(errorCode_, {.Message = message});
    }

    const uint8_t* Here() const noexcept { return bytes_.data() + pos_; }

    size_t ItemLength() {
        if (bytes_.size() - pos_ < 4) Fail("item cut short", pos_);
        const uint32_t n = LoadLE<uint32_t>(Here());
        if (n > bytes_.size() - pos_ - 4) Fail("item runs past the end", pos_);
        pos_ += 4;
        return n;
    }

    template <class T>
    T Fixed() {
        const size_t at = pos_;
        if (ItemLength() != sizeof(T)) Fail("item of the wrong width", at);
        const T value = LoadLE<T>(Here());
        pos_ += sizeof(T);
        return value;
    }

    // The links a node of each kind has; anything else would leave the evaluator an
    // operator without its operand.
    void CheckShape(uint8_t kind, bool left, bool right, uint32_t count, size_t at) const {
        bool fits = false;
        switch (kind) {
            case enkUnary:
                fits = left && !right && count == 0;
                break;
            case enkBinary:
            case enkPrefixCompare:
                fits = left && right && count == 0;
                break;
            case enkFunction:
            case enkPredicate:
                fits = !left && !right;
                break;
            default:
                fits = !left && !right && count == 0;
                break;
        }
        if (!fits) Fail("links do not suit the node kind", at);
    }

    std::span<const uint8_t> bytes_;
    uint16_t errorCode_;
    size_t pos_ = 0;
};

[[noreturn]] void RaiseOldFormRefused(std::string_view tableName) {
    RaiseEngineError(OSTRIM_INVALIDFILTER,
                     {.TableName = tableName,
                      .Message = "filter expression cannot be sent to this version of the "
                                 "database server"});
}

class LinkConverter {
  public:
    explicit LinkConverter(std::string_view tableName) : tableName_(tableName) {}

    void Convert(TExpToken* node) {
        // Down the left operands in a loop: a flat chain (a OR b OR ...) costs no stack. The
        // operands of a prefix comparison may be UPPER(column) calls.
        while (node && (node->Kind == enkUnary || node->Kind == enkBinary ||
                        node->Kind == enkPrefixCompare)) {
            if (node->Kind != enkUnary) Convert(node->Right);
            node = node->Left;
        }
        if (!node) return;
        switch (node->Kind) {
            case enkFunction:
                ConvertFunction(*node);
                return;
            case enkPredicate:
                ConvertPredicate(*node);
                return;
            default:
                return;
        }
    }

    // Whatever still holds an argument list would reach the old server without it.
    // The rewrite chains list items through their Right links, so the tree may be deep on
    // either side: the nodes still to look at are a list of their own.
    void CheckNoArguments(const TExpToken* root) const {
        std::vector<const TExpToken*> pending{root};
        while (!pending.empty()) {
            const TExpToken* node = pending.back();
            pending.pop_back();
            if (!node) continue;
            if (!node->Arguments.empty()) RaiseOldFormRefused(tableName_);
            pending.insert(pending.end(), {node->Third, node->Right, node->Left});
        }
    }

  private:
    // left := arguments[leftAt], right := arguments[rightAt], third := arguments[thirdAt],
    // then the nodes from chainFrom on are chained through their Right links. Every check
    // comes before the first change, so a refused node keeps its arguments.
    struct Layout {
        int LeftAt = -1;
        int RightAt = -1;
        int ThirdAt = -1;
        int ChainFrom = -1;  // arguments[ChainFrom - 1].Right := arguments[ChainFrom], ...
        int ChainTo = -1;
        unsigned Converted = 0;  // bit i: argument i is rewritten first
    };

    void Apply(TExpToken& node, const Layout& layout) {
        if (node.Left || node.Right || node.Third) RaiseOldFormRefused(tableName_);
        // An argument the layout has no place for would be dropped.
        const int used =
            std::max({layout.LeftAt, layout.RightAt, layout.ThirdAt, layout.ChainTo}) + 1;
        if (node.Arguments.size() > static_cast<size_t>(used)) RaiseOldFormRefused(tableName_);
        auto arg = [&node](int i) { return i < 0 ? nullptr : node.GetArgument(size_t(i)); };
        for (int i = layout.ChainFrom; i >= 1 && i <= layout.ChainTo; ++i) {
            TExpToken* holder = arg(i - 1);
            // The rewrite would overwrite the holder's own right operand.
            if (arg(i) && (!holder || holder->Right)) RaiseOldFormRefused(tableName_);
        }
        for (int i = 0; i < 8; ++i)
            if (layout.Converted & (1u << i)) Convert(arg(i));
        TExpToken* left = arg(layout.LeftAt);
        TExpToken* right = arg(layout.RightAt);
        TExpToken* third = arg(layout.ThirdAt);
        for (int i = layout.ChainFrom; i >= 1 && i <= layout.ChainTo; ++i)
            if (TExpToken* next = arg(i)) arg(i - 1)->Right = next;
        node.Arguments.clear();
        node.Left = left;
        node.Right = right;
        node.Third = third;
    }

    void ConvertFunction(TExpToken& node) {
        if (node.Arguments.empty()) return;
        switch (node.Code) {
            case eocSum:
            case eocRunSum:
            case eocCount:
            case eocMin:
            case eocMax:
            case eocAvg:
            case eocUpper:
            case eocLower:
            case eocLength:
            case eocAbs:
                Apply(node, {.LeftAt = 0, .Converted = 1});
                return;
            case eocSubstring:
                Apply(node,
                      {.LeftAt = 0, .RightAt = 1, .ChainFrom = 2, .ChainTo = 2, .Converted = 1});
                return;
            case eocReplace:
                // Left the text, Right the search text, whose Right is the replacement.
                if (node.Arguments.size() < 3) RaiseOldFormRefused(tableName_);
                ApplyReplace(node);
                return;
            case eocPos:
            case eocOccurs:
            case eocTrimLeading:
            case eocTrimTrailing:
            case eocTrimBoth:
                Apply(node, {.LeftAt = 1, .RightAt = 0, .Converted = 2});
                return;
            case eocCast:
                Apply(node,
                      {.LeftAt = 0, .RightAt = 1, .ChainFrom = 2, .ChainTo = 2, .Converted = 1});
                return;
            case eocIf:
                Apply(node, {.LeftAt = 0, .RightAt = 1, .ThirdAt = 2, .Converted = 7});
                return;
            case eocRound:
                Apply(node, {.LeftAt = 0, .RightAt = 1, .Converted = 1});
                return;
            default:
                if (node.Code >= eocExtractYear && node.Code <= eocExtractSecond) {
                    Apply(node, {.LeftAt = 0, .Converted = 1});
                    return;
                }
                return;  // kept as it is; CheckNoArguments refuses it
        }
    }

    void ApplyReplace(TExpToken& node) {
        if (node.Left || node.Right || node.Third || node.Arguments.size() > 3)
            RaiseOldFormRefused(tableName_);
        TExpToken* search = node.Arguments[0];
        TExpToken* replacement = node.Arguments[1];
        TExpToken* text = node.Arguments[2];
        if (!search || !text || (replacement && search->Right)) RaiseOldFormRefused(tableName_);
        Convert(text);
        if (replacement) search->Right = replacement;
        node.Arguments.clear();
        node.Left = text;
        node.Right = search;
    }

    void ConvertPredicate(TExpToken& node) {
        if (node.Arguments.empty()) return;
        const int last = static_cast<int>(node.Arguments.size()) - 1;
        switch (node.Code) {
            case eocLike:
            case eocNotLike:
            case eocInSubSelect:
            case eocNotInSubSelect:
                Apply(node, {.LeftAt = 0, .RightAt = 1, .Converted = 1});
                return;
            case eocBetween:
            case eocNotBetween:
                Apply(node,
                      {.LeftAt = 0, .RightAt = 1, .ChainFrom = 2, .ChainTo = 2, .Converted = 1});
                return;
            case eocInList:
            case eocNotInList:
                Apply(node,
                      {.LeftAt = 0, .RightAt = 1, .ChainFrom = 2, .ChainTo = last, .Converted = 1});
                return;
            default:
                return;
        }
    }

    std::string_view tableName_;
};

}  // namespace

size_t NodeStreamSize(const TExpToken& node) noexcept {
    return kStreamRecordFixedSize + VariablePart(node);
}

size_t NodeOldStreamSize(const TExpToken& node) noexcept {
    return kOldStreamRecordFixedSize + VariablePart(node);
}

size_t WriteExpressionTree(const TExpToken* root, std::vector<uint8_t>& buffer) {
    if (!root) return 0;
    return StreamWriter(buffer, false).Write(*root);
}

size_t WriteExpressionTreeOld(const TExpToken* root, std::vector<uint8_t>& buffer,
                              std::string_view tableName) {
    if (!root) return 0;
    ExpressionTree copy = CloneExpression(root);
    ConvertArgumentsToLinks(copy.Get(), tableName);
    return StreamWriter(buffer, true).Write(*copy);
}

size_t ReadExpressionTree(std::span<const uint8_t> buffer, ExpressionTree& root,
                          uint16_t errorCode) {
    if (buffer.empty()) return 0;
    StreamReader reader(buffer, errorCode);
    ExpressionTree tree = reader.ReadTree();
    root = std::move(tree);
    return reader.Position();
}

void ConvertArgumentsToLinks(TExpToken* root, std::string_view tableName) {
    LinkConverter converter(tableName);
    converter.Convert(root);
    converter.CheckNoArguments(root);
}

}  // namespace ostrim
