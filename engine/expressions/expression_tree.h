// Whole-tree operations on expression nodes, and the holder that owns a tree at its root.
#pragma once

#include <string_view>
#include <utility>

#include "exp_token.h"

namespace ostrim {

// Returns every node of the tree to the pool: Left, Right, Third (the old stream form links
// the third operand of IF there) and every argument. Null does nothing; ref becomes null.
// Needs no stack space or memory of its own, so it is safe on any error path.
void FreeExpression(TExpToken*& ref) noexcept;

// Owns a tree at its root and frees it when it goes.
class ExpressionTree {
  public:
    ExpressionTree() noexcept = default;
    explicit ExpressionTree(TExpToken* root) noexcept : root_(root) {}
    ~ExpressionTree() { FreeExpression(root_); }
    ExpressionTree(ExpressionTree&& other) noexcept : root_(std::exchange(other.root_, nullptr)) {}
    ExpressionTree& operator=(ExpressionTree&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.root_, nullptr));
        return *this;
    }
    ExpressionTree(const ExpressionTree&) = delete;
    ExpressionTree& operator=(const ExpressionTree&) = delete;

    TExpToken* Get() const noexcept { return root_; }
    TExpToken* operator->() const noexcept { return root_; }
    TExpToken& operator*() const noexcept { return *root_; }
    explicit operator bool() const noexcept { return root_ != nullptr; }

    // Gives up ownership without freeing.
    TExpToken* Release() noexcept { return std::exchange(root_, nullptr); }
    void Reset(TExpToken* root = nullptr) noexcept {
        TExpToken* old = std::exchange(root_, root);
        FreeExpression(old);
    }

  private:
    TExpToken* root_ = nullptr;
};

// A node fresh from the pool, owned.
inline ExpressionTree NewExpToken() {
    return ExpressionTree(AllocExpToken());
}

// A deep copy from the pool; Third and the stream positions are not copied and Parent keeps
// naming the source's nodes until type checking sets it.
ExpressionTree CloneExpression(const TExpToken* root);

bool SameExpression(const TExpToken* a, const TExpToken* b) noexcept;

// The first column node in left-to-right order, or null.
TExpToken* FindColumnReference(TExpToken* root) noexcept;
bool ContainsColumnReference(const TExpToken* root) noexcept;
bool ContainsAggregate(const TExpToken* root) noexcept;

// An OR (respectively AND) node, or a NOT over one (looked at the same way).
bool IsOrNode(const TExpToken* node) noexcept;
bool IsAndNode(const TExpToken* node) noexcept;
// Walking up from node through binary nodes: is the first other node a NOT?
bool HasNotAncestor(const TExpToken* node) noexcept;
bool IsUpperCall(const TExpToken* node) noexcept;
// UPPER or LOWER of exactly one argument that is a column.
bool IsCaseFoldedColumn(const TExpToken* node) noexcept;
bool IsTextSearchCall(const TExpToken* node) noexcept;
// SUM, RUNSUM, COUNT, MIN, MAX, AVG in any case; 0 for any other name.
ExpOperatorCode AggregateCodeOfName(std::string_view name) noexcept;

}  // namespace ostrim
