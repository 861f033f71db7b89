// The byte stream an expression tree travels in between client and server: a remote filter
// goes to the server in it, and the server sends the expressions of computed fields back in
// it. Servers from version 30400 on take the current form; older ones the old form, which
// links arguments through the nodes' Left, Right and Third instead of argument lists.
//
// A node record is a run of items, each a 32-bit little-endian length and that many bytes;
// the root's record is at offset 0 and every node's children follow it in pre-order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine_error.h"
#include "exp_token.h"
#include "expression_tree.h"

namespace ostrim {

// Bytes of a node record besides its text, column name and value.
inline constexpr size_t kStreamRecordFixedSize = 106;
inline constexpr size_t kOldStreamRecordFixedSize = 98;
// Deepest tree the reader builds: the parser never builds a taller one. As for the parser,
// the left operand of a binary or prefix comparison node adds no depth: every walk follows
// it in a loop, so a flat chain of any length reads. The other links are the ones the walks
// recurse into, and the bound keeps a tree from outside within what their stack takes.
inline constexpr int kMaxStreamDepth = 1024;

// Size of the node's own record in either form; StreamItemSize is an item's n + 4.
constexpr size_t StreamItemSize(size_t n) noexcept {
    return n + 4;
}
size_t NodeStreamSize(const TExpToken& node) noexcept;
size_t NodeOldStreamSize(const TExpToken& node) noexcept;

// The stream of the current form in buffer (replacing what it held); returns its size.
// A null root writes nothing and gives 0.
size_t WriteExpressionTree(const TExpToken* root, std::vector<uint8_t>& buffer);

// The same in the old form. The tree itself is left as it is: a copy is rewritten
// (ConvertArgumentsToLinks) and written. A tree the old form cannot carry exactly (argument
// lists it drops, an operand whose own Right link the rewrite would need) raises
// OSTRIM_INVALIDFILTER rather than sending the server a different expression.
size_t WriteExpressionTreeOld(const TExpToken* root, std::vector<uint8_t>& buffer,
                              std::string_view tableName = {});

// Builds a tree of pooled nodes from a stream of the current form and returns the number of
// bytes read. An empty buffer gives 0 and leaves root alone. Nothing in the bytes is
// trusted: a length, count, kind, offset or depth that does not fit raises errorCode with a
// message naming the offset, and no node is left behind.
size_t ReadExpressionTree(std::span<const uint8_t> buffer, ExpressionTree& root,
                          uint16_t errorCode = OSTRIM_REMOTEUNKNOWN);

// Rewrites the tree in place for the old form (see WriteExpressionTreeOld). When it raises,
// the tree is still a whole tree that FreeExpression frees, though partly rewritten.
void ConvertArgumentsToLinks(TExpToken* root, std::string_view tableName = {});

}  // namespace ostrim
