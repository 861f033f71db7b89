/*
 * Implements the node of an expression tree and the pool that recycles nodes. A node's value is a
 * run of little-endian bytes at value_, which points at the built-in block or, for larger values,
 * at heap_; the setters first make room through SetDataSize and GrowValue, then write. Nodes are
 * taken from the process-wide pool and given back to it singly or as a chain linked through
 * Parent. A node is cleared when it is taken, not when it is given, so a spare still holds its old
 * contents. One mutex guards the list of spares; the nodes themselves have no lock.
 */
#include "exp_token.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

namespace ostrim {

namespace {

// ValueFloat and SetValueFloat move a double through a 64-bit integer, so its format and size must
// be these for the stored bytes to mean the same everywhere.
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8);

// Builds the number byte by byte, so neither the host's byte order nor the alignment of p matters:
// the bytes 02 01 give 0x0102 = 258. Working in the unsigned type keeps the shifts clear of the
// sign bit.
template <typename T>
T LoadLittle(const uint8_t* p) noexcept {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
    return static_cast<T>(u);
}

// The reverse of LoadLittle: an int16_t of -2 is stored as FE FF.
template <typename T>
void StoreLittle(uint8_t* p, T v) noexcept {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(v);
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Folds the 26 ASCII letters only; other bytes, such as those of accented letters, have to match
// exactly whatever the locale.
char FoldAscii(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

}  // namespace

bool SameTextIgnoringCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

TExpToken::TExpToken() noexcept {
    std::memset(inline_, 0, sizeof inline_);
}

TExpToken::~TExpToken() = default;

void TExpToken::Clear() noexcept {
    // clear() keeps the strings' and the list's storage, so a recycled node parses without
    // allocating.
    Text.clear();
    Kind = enkNone;
    Code = eocNone;
    OptimizeLevel = 0;
    IndexDeclined = 0;
    EstimatedCount = -1;
    EstimatedCost = -1;
    AndDepth = 0;
    ColumnName.clear();
    FieldNumber = 0;
    TableName.clear();
    Cursor = nullptr;
    SubQuery = nullptr;
    // The reset frees the block value_ may point to, so value_ and capacity_ must go back to the
    // built-in block together with it.
    heap_.reset();
    value_ = inline_;
    capacity_ = kExpValueBlock;
    std::memset(inline_, 0, sizeof inline_);
    IsNull = 0;
    IsParameter = 0;
    PrefixLength = 0;
    CaseInsensitive = 0;
    DataType = 0;
    SubType = 0;
    DataSize = 0;
    Scale = 0;
    FromStringConstant = 0;
    SavedType = 0;
    SavedSubType = 0;
    SavedSize = 0;
    SavedScale = 0;
    QuoteChar = 0;
    // The links are dropped, not followed: whoever clears a node must already have dealt with its
    // children.
    Parent = nullptr;
    Left = nullptr;
    Right = nullptr;
    Third = nullptr;
    Arguments.clear();
    StreamLeft = StreamRight = StreamThird = StreamArguments = 0;
    StreamWritePos = StreamReadPos = 0;
}

// Only grows, in whole blocks: one byte more than a block gives two blocks. Bytes already held are
// kept and the new ones are zero.
void TExpToken::GrowValue(int32_t size) {
    if (size <= capacity_) return;
    // In 64 bits, because rounding up a size near the 32-bit limit would overflow.
    const int64_t rounded =
        (static_cast<int64_t>(size) + kExpValueBlock - 1) / kExpValueBlock * kExpValueBlock;
    if (rounded > std::numeric_limits<int32_t>::max()) throw std::bad_alloc();
    auto grown = std::make_unique<uint8_t[]>(static_cast<size_t>(rounded));  // zero-filled
    // Must come before heap_ is replaced, since value_ may point into the old heap block, which
    // the move frees.
    std::memcpy(grown.get(), value_, static_cast<size_t>(capacity_));
    heap_ = std::move(grown);
    value_ = heap_.get();
    capacity_ = static_cast<int32_t>(rounded);
}

// A negative size counts as 0. Shrinking keeps the storage and its bytes, so growing again may
// show old bytes until the caller writes the value.
void TExpToken::SetDataSize(int32_t size) {
    if (size < 0) size = 0;
    if (size == DataSize) return;
    GrowValue(size);
    DataSize = size;
}

// Copies one node, not a tree: Arguments, Parent, Left and Right come over as plain pointers, so
// both nodes name the same children until the caller relinks the copy.
void TExpToken::Assign(const TExpToken& source) {
    if (&source == this) return;
    // Everything that can fail comes before the links, so a copy that fails half-way never
    // names the source's children.
    Text = source.Text;
    ColumnName = source.ColumnName;
    TableName = source.TableName;
    GrowValue(source.capacity_);
    // The whole capacity and not just DataSize, so bytes beyond the current size come along too.
    std::memcpy(value_, source.value_, static_cast<size_t>(source.capacity_));
    Arguments = source.Arguments;
    Kind = source.Kind;
    Code = source.Code;
    OptimizeLevel = source.OptimizeLevel;
    IndexDeclined = source.IndexDeclined;
    EstimatedCount = source.EstimatedCount;
    EstimatedCost = source.EstimatedCost;
    AndDepth = source.AndDepth;
    FieldNumber = source.FieldNumber;
    Cursor = source.Cursor;
    SubQuery = source.SubQuery;
    IsNull = source.IsNull;
    IsParameter = source.IsParameter;
    PrefixLength = source.PrefixLength;
    CaseInsensitive = source.CaseInsensitive;
    DataType = source.DataType;
    SubType = source.SubType;
    DataSize = source.DataSize;
    Scale = source.Scale;
    FromStringConstant = source.FromStringConstant;
    SavedType = source.SavedType;
    SavedSubType = source.SavedSubType;
    SavedSize = source.SavedSize;
    SavedScale = source.SavedScale;
    QuoteChar = source.QuoteChar;
    Parent = source.Parent;
    Left = source.Left;
    Right = source.Right;
}

// Fills any gap with null, so index 2 on an empty list leaves entries 0 and 1 null. A node already
// at index is replaced, not released.
void TExpToken::SetArgument(size_t index, TExpToken* node) {
    if (index >= Arguments.size()) Arguments.resize(index + 1, nullptr);
    Arguments[index] = node;
}

// Compares this node alone, without its children. FieldNumber, Text and the cursor do not count,
// and names match regardless of ASCII case.
bool TExpToken::EqualsNode(const TExpToken& other) const noexcept {
    if (Kind != other.Kind || Code != other.Code || IsParameter != other.IsParameter ||
        PrefixLength != other.PrefixLength || CaseInsensitive != other.CaseInsensitive ||
        DataType != other.DataType || SubType != other.SubType || DataSize != other.DataSize ||
        Scale != other.Scale)
        return false;
    if (!SameTextIgnoringCase(ColumnName, other.ColumnName) ||
        !SameTextIgnoringCase(TableName, other.TableName))
        return false;
    // Only a constant has its value as part of its identity; in other kinds the bytes are ignored.
    if (Kind == enkConstant) {
        if (IsNull != other.IsNull) return false;
        const size_t n = static_cast<size_t>(std::max(DataSize, 0));
        if (n > 0 && std::memcmp(value_, other.value_, n) != 0) return false;
    }
    return true;
}

// None of the numeric readers looks at DataType or DataSize, so the caller must ask for the width
// that was stored.
int16_t TExpToken::ValueInt16() const noexcept {
    return LoadLittle<int16_t>(value_);
}
int32_t TExpToken::ValueInt32() const noexcept {
    return LoadLittle<int32_t>(value_);
}
int64_t TExpToken::ValueInt64() const noexcept {
    return LoadLittle<int64_t>(value_);
}

double TExpToken::ValueFloat() const noexcept {
    return std::bit_cast<double>(LoadLittle<uint64_t>(value_));
}

// Ends at the first zero byte or, if there is none, at DataSize: "mith" stored with size 5 gives 4
// characters. The view points into the node and is lost when the value grows or the node is
// cleared.
std::string_view TExpToken::ValueString() const noexcept {
    const size_t limit = static_cast<size_t>(std::min(std::max(DataSize, 0), capacity_));
    const void* zero = std::memchr(value_, 0, limit);
    const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - value_) : limit;
    return {reinterpret_cast<const char*>(value_), n};
}

// The size is set first because growing may move value_. The setters leave DataType and IsNull
// alone, so the caller sets those.
void TExpToken::SetValueInt16(int16_t v) {
    SetDataSize(2);
    StoreLittle(value_, v);
}

void TExpToken::SetValueInt32(int32_t v) {
    SetDataSize(4);
    StoreLittle(value_, v);
}

void TExpToken::SetValueInt64(int64_t v) {
    SetDataSize(8);
    StoreLittle(value_, v);
}

void TExpToken::SetValueFloat(double v) {
    SetDataSize(8);
    StoreLittle(value_, std::bit_cast<uint64_t>(v));
}

void TExpToken::SetValueString(std::string_view s) {
    // The terminator needs one byte more, and size + 1 still has to fit 32 bits.
    if (s.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::bad_alloc();
    const auto size = static_cast<int32_t>(s.size() + 1);
    SetDataSize(size);
    // An empty view may have a null pointer, which memcpy must not be given even for no bytes.
    if (!s.empty()) std::memcpy(value_, s.data(), s.size());
    value_[s.size()] = 0;
}

// Only a quoted constant that is no parameter can stand for a column. DoubleQuoteOnly leaves
// 'Name' a string and admits "Name"; the other binding accepts either quote.
bool MayNameColumn(const TExpToken& node, StringColumnBinding binding) noexcept {
    if (binding == StringColumnBinding::Never || node.Kind != enkConstant || node.IsParameter ||
        node.QuoteChar == 0)
        return false;
    if (binding == StringColumnBinding::DoubleQuoteOnly && node.QuoteChar != '"') return false;
    return !node.Text.empty() && node.Text != "*";
}

struct TExpTokenStack::State {
    mutable std::mutex Lock;
    std::vector<TExpToken*> Free;
};

// Reserving everything here lets Give and GiveChain add nodes without allocating, which their
// noexcept depends on.
TExpTokenStack::TExpTokenStack() : state_(std::make_unique<State>()) {
    state_->Free.reserve(kCapacity);
}

TExpTokenStack::~TExpTokenStack() {
    FreeSpares();
}

void TExpTokenStack::FreeSpares() noexcept {
    std::lock_guard<std::mutex> hold(state_->Lock);
    while (!state_->Free.empty()) {
        delete state_->Free.back();
        state_->Free.pop_back();
    }
}

// Clearing and allocating happen after the lock is released, so other threads wait only for the
// list itself.
TExpToken* TExpTokenStack::Take() {
    TExpToken* node = nullptr;
    {
        std::lock_guard<std::mutex> hold(state_->Lock);
        if (!state_->Free.empty()) {
            node = state_->Free.back();
            state_->Free.pop_back();
        }
    }
    if (!node) return new TExpToken;
    node->Clear();
    return node;
}

// Takes the one node and does not follow its links. A full pool deletes it, outside the lock.
void TExpTokenStack::Give(TExpToken* node) noexcept {
    if (!node) return;
    {
        std::lock_guard<std::mutex> hold(state_->Lock);
        if (state_->Free.size() < kCapacity) {
            state_->Free.push_back(node);  // never reallocates: reserved at kCapacity
            return;
        }
    }
    delete node;
}

// Gives back nodes linked through Parent under a single lock. Those that do not fit are strung on
// a second chain through the same field and deleted after unlocking, so nothing is allocated or
// recursed into.
void TExpTokenStack::GiveChain(TExpToken* head) noexcept {
    TExpToken* surplus = nullptr;
    {
        std::lock_guard<std::mutex> hold(state_->Lock);
        while (head) {
            // Read first, because Parent may be overwritten below and the node belongs to the pool
            // once pushed.
            TExpToken* next = head->Parent;
            if (state_->Free.size() < kCapacity) {
                state_->Free.push_back(head);
            } else {
                head->Parent = surplus;
                surplus = head;
            }
            head = next;
        }
    }
    while (surplus) {
        TExpToken* next = surplus->Parent;
        delete surplus;
        surplus = next;
    }
}

size_t TExpTokenStack::SpareCount() const noexcept {
    std::lock_guard<std::mutex> hold(state_->Lock);
    return state_->Free.size();
}

TExpTokenStack& ExpTokenPool() {
    // Never destroyed: a tree held by a static object may still be freed while the process
    // exits.
    static TExpTokenStack* const pool = new TExpTokenStack;
    return *pool;
}

TExpToken* AllocExpToken() {
    return ExpTokenPool().Take();
}

// Gives back this node only and nulls the caller's pointer, so a second call does nothing.
void ReleaseExpToken(TExpToken*& ref) noexcept {
    if (!ref) return;
    ExpTokenPool().Give(ref);
    ref = nullptr;
}

// Stops at the first sub-select found. Null children and null list entries need no check by the
// caller, since each call begins with one.
bool ContainsSubSelect(const TExpToken* node) noexcept {
    if (!node) return false;
    if (node->Kind == enkSubSelect) return true;
    if (ContainsSubSelect(node->Left) || ContainsSubSelect(node->Right) ||
        ContainsSubSelect(node->Third))
        return true;
    for (const TExpToken* argument : node->Arguments)
        if (ContainsSubSelect(argument)) return true;
    return false;
}

}  // namespace ostrim
