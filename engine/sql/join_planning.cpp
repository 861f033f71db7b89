// Join planning: the links between a query's sources built at preparation from the FROM
// order, the JOIN clauses and the join conditions of WHERE; RIGHT OUTER joins turned round
// into LEFT OUTER joins driven from the other side; and, at execution, the choice of the
// smallest inner-joined table as the driving one. The plan is changed in place (links and
// comparisons reversed, sources moved), so every change keeps the rows the plan gives.
#include <algorithm>
#include <string>

#include "data_cursor.h"
#include "data_query.h"
#include "engine_error.h"
#include "expression_folding.h"
#include "field_types.h"

namespace ostrim {

namespace {

// Builds and reshapes the links that say which source table is read under which other one.
// Planning first gives each table a plain link to its successor, hangs JOIN conditions on links,
// reverses RIGHT links, moves cross-table parts of WHERE onto links or into the join filter, then
// sorts the tables and checks the links. Shared state is SourceTables with each table's JoinLinks
// and JoinPosition; a change to the vector's order must be followed by renumbering, because later
// steps compare positions. ReverseJoinChain is the common tool of planning and of the later
// reordering by record count.
[[noreturn]] void FailSql(std::string_view text) {
    RaiseEngineError(OSTRIM_SQLPARSE, {.Message = ShortString(text)});
}

constexpr std::string_view kOptimizationError = "Internal join optimization error";

std::string Quoted(std::string_view name) {
    std::string s("\"");
    return s.append(name).append("\"");
}

// Relies on the comparison codes lying together in the enumeration from eocEqual to
// eocLessOrEqual; a code placed between them would count as a comparison too.
bool IsComparison(const TExpToken& node) noexcept {
    return node.Kind == enkBinary && node.Code >= eocEqual && node.Code <= eocLessOrEqual;
}

bool IsAndOr(const TExpToken& node) noexcept {
    return node.Kind == enkBinary && (node.Code == eocAnd || node.Code == eocOr);
}

// The subtree at slot, taken out of its tree.
ExpressionTree TakeOut(TExpToken*& slot) noexcept {
    ExpressionTree taken(slot);
    // The empty slot is the sign to TJoinExtraction::Walk that this side of an AND has gone.
    slot = nullptr;
    taken->Parent = nullptr;
    return taken;
}

}  // namespace

// ---- resolving the tables of a condition -------------------------------------------------

std::string TDataQuery::MergeTableNames(std::string_view first, std::string_view second,
                                        bool& conflict) {
    // An empty name stands for "no table", so it merges with anything: "" and "A" give "A". Only
    // two different non-empty names conflict, and then the first one is returned.
    conflict = false;
    if (!first.empty() && !second.empty() && first != second) {
        conflict = true;
        return std::string(first);
    }
    return std::string(first.empty() ? second : first);
}

// Gives the one table a subtree refers to, or an empty name when it refers to none. When several
// comes back true the name is only the first one met and must not be taken as the answer. Columns
// other than "*" are bound on the way, so the call also changes the tree and callers rely on
// TableName afterwards.
std::string TDataQuery::ResolveExpressionTable(TExpToken& node, bool& several) {
    several = false;
    switch (node.Kind) {
        case enkUnary:
            return node.Left ? ResolveExpressionTable(*node.Left, several) : std::string();
        case enkBinary: {
            bool severalLeft = false;
            bool severalRight = false;
            const std::string left =
                node.Left ? ResolveExpressionTable(*node.Left, severalLeft) : std::string();
            const std::string right =
                node.Right ? ResolveExpressionTable(*node.Right, severalRight) : std::string();
            if (severalLeft || severalRight) {
                several = true;
                return left;
            }
            // For A.x = B.y neither side is several by itself, yet the merge of "A" and "B"
            // conflicts and sets several for the whole comparison.
            return MergeTableNames(left, right, several);
        }
        case enkColumn:
            if (node.ColumnName != "*") BindSourceColumn(node);
            return node.TableName;
        case enkConstant: {
            // A string in double quotes may be a column name instead of a literal. It counts
            // towards a table only if a source has a field of that name; otherwise it is an
            // ordinary constant with no table.
            if (node.DataType != ftString || node.QuoteChar != '"' || node.IsNull) return {};
            int16_t fieldNumber = 0;
            const TSourceTable* source = FindSourceTable({}, node.ValueString(), fieldNumber);
            return source && fieldNumber != 0 ? source->CorrelationName : std::string();
        }
        case enkFunction:
        case enkPredicate: {
            std::string name;
            for (TExpToken* argument : node.Arguments) {
                if (!argument) continue;
                bool inner = false;
                const std::string one = ResolveExpressionTable(*argument, inner);
                bool conflict = false;
                if (!inner) name = MergeTableNames(name, one, conflict);
                if (inner || conflict) {
                    several = true;
                    break;
                }
            }
            return name;
        }
        default:
            return {};
    }
}

// Tells whether some comparison below, through NOT, AND and OR, ties two tables together with a
// column on both sides. A.x = B.y qualifies; A.x + B.y = 5 does not, as its right side has no
// column.
bool TDataQuery::HasCrossTableComparison(TExpToken& node) {
    if (node.Kind == enkUnary) return node.Left && HasCrossTableComparison(*node.Left);
    if (IsAndOr(node))
        return (node.Left && HasCrossTableComparison(*node.Left)) ||
               (node.Right && HasCrossTableComparison(*node.Right));
    if (!IsComparison(node)) return false;
    bool several = false;
    ResolveExpressionTable(node, several);
    return several && ContainsColumnReference(node.Left) && ContainsColumnReference(node.Right);
}

// ---- link helpers ------------------------------------------------------------------------

bool TDataQuery::IsLinkTarget(const TJoin* except, const TSourceTable& table) const {
    // Plain links are passed over because they only express FROM order and give way to a real
    // join. The except link lets ValidateJoinLinks ask whether a table has another incoming link
    // besides the one in hand.
    for (const auto& source : SourceTables)
        for (const auto& link : source->JoinLinks)
            if (link.get() != except && link->JoinKind != kJoinPlain && link->Target == &table)
                return true;
    return false;
}

bool TDataQuery::IsLinkTargetOfKind(uint8_t kind, const TSourceTable& table) const {
    return FindLinkOwner(kind, table) != nullptr;
}

TSourceTable* TDataQuery::FindLinkOwner(uint8_t kind, const TSourceTable& table) const {
    for (const auto& source : SourceTables)
        if (source->HasJoinLink(kind, table)) return source.get();
    return nullptr;
}

// Climbs from a table through the owners of its inner links to the one that no inner link targets.
// For inner links A to B to C, starting at C gives A; a table without an inner owner is its own
// root.
TSourceTable* TDataQuery::FindInnerRoot(TSourceTable& table) const {
    TSourceTable* at = &table;
    // Each step goes to a lower position, so the walk ends.
    for (size_t steps = 0; steps <= SourceTables.size(); ++steps) {
        TSourceTable* owner = FindLinkOwner(kJoinInner, *at);
        if (!owner) return at;
        at = owner;
    }
    return at;
}

// Searches depth first along links that are not plain. The list of seen tables keeps a circle of
// links from looping for ever, and from itself counts as reachable only if a link leads back to
// it.
bool TDataQuery::IsReachableByLinks(const TSourceTable& from, const TSourceTable& to) const {
    std::vector<const TSourceTable*> pending{&from};
    std::vector<const TSourceTable*> seen;
    while (!pending.empty()) {
        const TSourceTable* at = pending.back();
        pending.pop_back();
        if (std::find(seen.begin(), seen.end(), at) != seen.end()) continue;
        seen.push_back(at);
        for (const auto& link : at->JoinLinks) {
            if (link->JoinKind == kJoinPlain) continue;
            if (link->Target == &to) return true;
            pending.push_back(link->Target);
        }
    }
    return false;
}

// Positions count from 1 and mirror the vector's order, so position 1 is the first source.
void TDataQuery::RenumberSources() noexcept {
    for (size_t i = 0; i < SourceTables.size(); ++i)
        SourceTables[i]->JoinPosition = static_cast<int16_t>(i + 1);
}

// The sort must be stable, since extraction can give two tables the same position. With A, B, C, D
// at 1 to 4 and A moved behind C, both A and D hold 4; A comes earlier in the vector and so stays
// before D, giving B, C, A, D.
void TDataQuery::SortSourcesByPosition() {
    std::stable_sort(SourceTables.begin(), SourceTables.end(), [](const auto& a, const auto& b) {
        return a->JoinPosition < b->JoinPosition;
    });
    RenumberSources();
}

// Either exchanges the two tables or, with move set, takes b out and puts it directly before a,
// leaving the others in their relative order. JoinPosition is not touched, so callers renumber
// afterwards.
void TDataQuery::MoveSourceTable(TSourceTable& a, TSourceTable& b, bool move) {
    const auto indexOf = [&](const TSourceTable& t) {
        return std::find_if(SourceTables.begin(), SourceTables.end(),
                            [&](const auto& s) { return s.get() == &t; });
    };
    auto ia = indexOf(a);
    auto ib = indexOf(b);
    if (ia == SourceTables.end() || ib == SourceTables.end()) FailSql(kOptimizationError);
    if (!move) {
        std::iter_swap(ia, ib);
        return;
    }
    std::unique_ptr<TSourceTable> taken = std::move(*ib);
    SourceTables.erase(ib);
    // Erasing from the vector may invalidate the earlier iterator to a, so it is looked up again.
    ia = indexOf(a);
    SourceTables.insert(ia, std::move(taken));
}

// Makes table the root of its chain by turning round each link above it. The owner's own incoming
// link is reversed first, then the link from owner to table. For inner links A to B to C, a call
// on C yields C to B to A. For inner joins a plain link in the chain is followed and turned as
// well. A table without a fitting owner ends the recursion and nothing changes.
void TDataQuery::ReverseJoinChain(uint8_t kind, TSourceTable& table) {
    TSourceTable* owner = FindLinkOwner(kind, table);
    if (!owner && kind == kJoinInner) owner = FindLinkOwner(kJoinPlain, table);
    if (!owner) return;
    ReverseJoinChain(kind, *owner);
    TJoin* link = owner->FindJoinLink(kind, table);
    if (!link && kind == kJoinInner) link = owner->FindJoinLink(kJoinPlain, table);
    auto at = std::find_if(owner->JoinLinks.begin(), owner->JoinLinks.end(),
                           [&](const auto& l) { return l.get() == link; });
    if (!link || at == owner->JoinLinks.end()) FailSql(kOptimizationError);
    // Counted after the recursion, which may have added a link to the owner. In the chain A, B, C
    // with one link each, A has one link, so A and B swap to B, A, C; B now has two, to C and to
    // A, so C is moved before B, giving C, B, A. A plain swap there would have left B behind A,
    // the table it now drives.
    const bool severalLinks = owner->JoinLinks.size() > 1;
    // The unique_ptr is taken before the erase, so the link survives its change of owner. Its
    // condition has to be turned along with Owner and Target, or its operands would name the wrong
    // sides.
    std::unique_ptr<TJoin> moved = std::move(*at);
    owner->JoinLinks.erase(at);
    moved->DropFilter();
    moved->ReverseCondition();
    moved->Owner = &table;
    moved->Target = owner;
    // A RIGHT OUTER B keeps every row of B, which is what B LEFT OUTER A gives once B drives.
    if (moved->JoinKind == kJoinRight) moved->JoinKind = kJoinLeft;
    table.JoinLinks.push_back(std::move(moved));
    MoveSourceTable(*owner, table, severalLinks);
}

// ---- planning ----------------------------------------------------------------------------

void TDataQuery::PlanJoins() {
    LinkSourcesInOrder();
    LinkJoinClauses();
    ConvertRightJoins();
    if (WhereExpression) ExtractJoinConditions();
    SortSourcesByPosition();
    ValidateJoinLinks();
}

void TDataQuery::LinkSourcesInOrder() {
    // Writing the bound as i + 1 keeps an empty list from wrapping the unsigned size round.
    for (size_t i = 0; i + 1 < SourceTables.size(); ++i)
        SourceTables[i]->AddJoinLink(kJoinPlain, {}, *SourceTables[i + 1]);
}

// Finds the table that the link to joined should start from, or null if the condition names none.
// Where the operands are the other way round, the comparison is reversed in place, so that C.x =
// A.x for joined table C becomes A.x = C.x.
TSourceTable* TDataQuery::FindJoinSource(TExpToken& node, const TSourceTable& joined) {
    if (node.Kind == enkUnary) return node.Left ? FindJoinSource(*node.Left, joined) : nullptr;
    if (IsAndOr(node)) {
        TSourceTable* left = node.Left ? FindJoinSource(*node.Left, joined) : nullptr;
        TSourceTable* right = node.Right ? FindJoinSource(*node.Right, joined) : nullptr;
        // The later of the two sources is taken, so both have been placed by the time the
        // condition is tested. Joining C on C.x = A.x AND C.y = B.y links from B at position 2,
        // not from A at 1.
        if (left && right) return left->JoinPosition > right->JoinPosition ? left : right;
        return left ? left : right;
    }
    if (!IsComparison(node) || !ContainsColumnReference(node.Left) ||
        !ContainsColumnReference(node.Right))
        return nullptr;
    const TExpToken* leftColumn = FindColumnReference(node.Left);
    const TExpToken* rightColumn = FindColumnReference(node.Right);
    int16_t fieldNumber = 0;
    TSourceTable* left =
        FindSourceTable(leftColumn->TableName, leftColumn->ColumnName, fieldNumber);
    if (left && left != &joined) return left;
    TSourceTable* right =
        FindSourceTable(rightColumn->TableName, rightColumn->ColumnName, fieldNumber);
    if (right && right != &joined) {
        if (left == &joined) ReverseComparison(node);
        return right;
    }
    return nullptr;
}

void TDataQuery::LinkJoinClauses() {
    for (const auto& clause : JoinClauses) {
        TSourceTable& joined = *clause->Table;
        TSourceTable* source =
            clause->Condition ? FindJoinSource(*clause->Condition, joined) : nullptr;
        if (!source)
            FailSql("Internal join error - JOIN clause expression for table " +
                    Quoted(joined.CorrelationName) + " is invalid");
        // A link has to run from an earlier table to a later one; a condition naming a table that
        // FROM lists only afterwards is refused here.
        if (source->JoinPosition >= joined.JoinPosition)
            FailSql("Internal join error - table correlation name " +
                    Quoted(source->CorrelationName) + " in JOIN clause expression is invalid");
        // The condition moves from the query's keeping to the link's.
        ExpressionTree condition;
        for (auto& kept : JoinConditions)
            if (kept.Get() == clause->Condition) condition = std::move(kept);
        // The link owns the tree from here on, so the clause gives up its pointer to it.
        clause->Condition = nullptr;
        source->AddJoinLink(clause->JoinKind, std::move(condition), joined);
    }
}

void TDataQuery::ConvertRightJoins() {
    // Each round searches afresh, because a reversal reorders SourceTables and would upset a
    // running iteration. Every round turns at least one RIGHT link into a LEFT one, so the loop
    // ends.
    for (;;) {
        TSourceTable* target = nullptr;
        TSourceTable* owner = nullptr;
        for (const auto& source : SourceTables) {
            owner = FindLinkOwner(kJoinRight, *source);
            if (owner) {
                target = source.get();
                break;
            }
        }
        if (!target) return;
        // UPDATE and DELETE change the rows of the first table, which must therefore stay the
        // driving one. Reversing a RIGHT join owned by it would put the target in front.
        if ((Kind == qkUpdate || Kind == qkDelete) && owner == FirstSourceTable())
            FailSql("Internal join error - table correlation name " +
                    Quoted(target->CorrelationName) +
                    " cannot be the target of a RIGHT OUTER JOIN");
        ReverseJoinChain(kJoinRight, *target);
        RenumberSources();
    }
}

namespace {

// The WHERE walk of the join extraction. A node that is taken out leaves its slot empty:
// an AND or OR with one side gone is replaced by its other side, one with both gone and a
// NOT over a node that went are gone themselves.
class TJoinExtraction {
  public:
    explicit TJoinExtraction(TDataQuery& query) : query_(query) {}

    // Parts that concern one table stay in WHERE, and parts that tie tables together go to a link
    // or the join filter. Only AND is split: its sides must both hold, so each can be tested on
    // its own, whereas an OR over several tables goes to the filter whole. In A.x = B.x AND A.y =
    // 5 the first comparison leaves and A.y = 5 takes the place of the AND.
    void Walk(TExpToken*& slot) {
        TExpToken& node = *slot;
        bool several = false;
        if (node.Kind == enkUnary) {
            // A NOT over several tables goes whole: its negation must stay with it.
            query_.ResolveExpressionTable(node, several);
            if (several) query_.AddJoinFilter(TakeOut(slot));
            return;
        }
        if (IsAndOr(node)) {
            query_.ResolveExpressionTable(node, several);
            if (node.Code == eocOr) {
                if (several) query_.AddJoinFilter(TakeOut(slot));
                return;
            }
            if (!node.Left || !node.Right) return;
            Walk(node.Left);
            Walk(node.Right);
            if (node.Left && node.Right) return;
            TExpToken* rest = node.Left ? node.Left : node.Right;
            // Both children are detached before the AND is freed, or the surviving side would be
            // freed with it.
            node.Left = node.Right = nullptr;
            if (rest) rest->Parent = node.Parent;
            TExpToken* gone = slot;
            slot = rest;
            FreeExpression(gone);
            return;
        }
        if (IsComparison(node) && node.Left && node.Right) {
            const bool leftColumns = ContainsColumnReference(node.Left);
            const bool rightColumns = ContainsColumnReference(node.Right);
            if (leftColumns && rightColumns) {
                Comparison(slot);
                return;
            }
            // Here only the right operand holds a column; the comparison is turned so that the
            // column stands on the left.
            if (rightColumns) ReverseComparison(node);
            query_.ResolveExpressionTable(node, several);
            if (several) query_.AddJoinFilter(TakeOut(slot));
            return;
        }
        // A lone column or constant can name at most one table, so it stays where it is.
        if (node.Kind == enkColumn || node.Kind == enkConstant) return;
        query_.ResolveExpressionTable(node, several);
        if (several) query_.AddJoinFilter(TakeOut(slot));
    }

  private:
    // Places a comparison with columns on both sides. Comparisons within one table stay in WHERE.
    // Otherwise a becomes the earlier table and b the later one, and the condition joins an
    // existing inner link, goes to the join filter, or founds a new inner link from a to b.
    void Comparison(TExpToken*& slot) {
        TExpToken& node = *slot;
        bool severalLeft = false;
        bool severalRight = false;
        const std::string leftName = query_.ResolveExpressionTable(*node.Left, severalLeft);
        const std::string rightName = query_.ResolveExpressionTable(*node.Right, severalRight);
        if (severalLeft || severalRight)
            FailSql(
                "The join condition cannot contain multiple table correlation names in either "
                "the left or right operand in WHERE or JOIN clause");
        if (leftName == rightName) return;
        TSourceTable* a = query_.FindSourceByCorrelation(leftName);
        TSourceTable* b = query_.FindSourceByCorrelation(rightName);
        if (!a || !b)
            FailSql(
                "Internal join error attempting to validate table correlation names "
                "involved in join");
        if (b->JoinPosition < a->JoinPosition) {
            ReverseComparison(node);
            std::swap(a, b);
        }
        if (TJoin* link = a->FindJoinLink(kJoinInner, *b)) {
            link->AddCondition(kJoinInner, TakeOut(slot));
            return;
        }
        // A WHERE condition is tested after an outer join. Added to the LEFT link, it would only
        // decide which rows match and would let unmatched rows through, so it goes to the filter.
        if (a->HasJoinLink(kJoinLeft, *b) || b->HasJoinLink(kJoinLeft, *a)) {
            query_.AddJoinFilter(TakeOut(slot));
            return;
        }
        if (TJoin* link = b->FindJoinLink(kJoinInner, *a)) {
            ReverseComparison(node);
            link->AddCondition(kJoinInner, TakeOut(slot));
            return;
        }
        // b already hangs from a third table. If links lead from a to b, no second link is needed:
        // with inner links A to B to C, the condition A.z = C.z is added to the link from B to C,
        // as A's row is already placed when C is read.
        if (query_.IsLinkTarget(nullptr, *b)) {
            if (query_.IsReachableByLinks(*a, *b)) {
                if (!query_.IsLinkTargetOfKind(kJoinInner, *b)) {
                    query_.AddJoinFilter(TakeOut(slot));
                    return;
                }
                TSourceTable* owner = query_.FindLinkOwner(kJoinInner, *b);
                TJoin* link = owner ? owner->FindJoinLink(kJoinInner, *b) : nullptr;
                if (!link) FailSql("Internal join error attempting to combine join expressions");
                link->AddCondition(kJoinInner, TakeOut(slot));
                return;
            }
            // As a has no incoming link, the join can be made without giving b a second one.
            // Usually a is hung below b and positioned just after it. In UPDATE and DELETE the
            // first table cannot give way, so b's own chain is turned round instead, which frees b
            // to hang from a. If a is a target too, b gets a second link, which ValidateJoinLinks
            // refuses.
            if (!query_.IsLinkTarget(nullptr, *a)) {
                const bool change = query_.Kind == qkUpdate || query_.Kind == qkDelete;
                if (change && a->JoinPosition == 1) {
                    query_.ReverseJoinChain(kJoinInner, *b);
                    query_.RenumberSources();
                } else {
                    ReverseComparison(node);
                    std::swap(a, b);
                    b->JoinPosition = static_cast<int16_t>(a->JoinPosition + 1);
                    b->SetJoinDepth();
                }
            }
        }
        a->AddJoinLink(kJoinInner, TakeOut(slot), *b);
    }

    TDataQuery& query_;
};

}  // namespace

void TDataQuery::ExtractJoinConditions() {
    // The tree is released so that Walk can replace the root itself; root is null afterwards if
    // the whole WHERE was moved away. On an error whatever is left goes back, so the tree keeps
    // its owner.
    TExpToken* root = WhereExpression.Release();
    try {
        TJoinExtraction(*this).Walk(root);
    } catch (...) {
        WhereExpression.Reset(root);
        throw;
    }
    WhereExpression.Reset(root);
}

// Leaves each table with at most one incoming join link. A plain link yields to a real one: for
// FROM A, B, C WHERE A.x = C.x, the link from B to C is dropped and the one from A to C stays. Two
// real links to one table are an error.
void TDataQuery::ValidateJoinLinks() {
    for (const auto& source : SourceTables) {
        auto& links = source->JoinLinks;
        // Counting down keeps the indexes still to be visited valid when a link is erased.
        for (size_t i = links.size(); i-- > 0;) {
            TJoin& link = *links[i];
            if (IsLinkTarget(&link, *link.Target)) {
                if (link.JoinKind != kJoinPlain)
                    FailSql("Internal join error - table correlation name " +
                            Quoted(link.Target->CorrelationName) +
                            " is target of multiple join conditions in WHERE or JOIN clause");
                links.erase(links.begin() + std::ptrdiff_t(i));
            } else if (link.JoinKind == kJoinPlain && link.Target->JoinPosition == 1) {
                links.erase(links.begin() + std::ptrdiff_t(i));
            }
        }
    }
    // A table that no link reaches any more (its order link went with a link turned round)
    // would never be read: the driving table nests it, as FROM's comma does.
    TSourceTable* first = FirstSourceTable();
    for (const auto& source : SourceTables) {
        if (source.get() == first) continue;
        bool reached = false;
        for (const auto& owner : SourceTables)
            for (const auto& link : owner->JoinLinks)
                if (link->Target == source.get()) reached = true;
        if (!reached) first->AddJoinLink(kJoinPlain, {}, *source);
    }
}

// ---- execution ---------------------------------------------------------------------------

void TDataQuery::CheckJoinLinks() {
    for (const auto& source : SourceTables) source->CheckJoinConditions();
    CheckJoinFilter();
}

void TDataQuery::CheckJoinFilter() {
    if (HasJoinFilter && JoinFilterExpression) CheckCondition(*JoinFilterExpression);
}

// Looks for the inner-joined table with the fewest records that may take over as the driving one.
// It must have strictly fewer than the present first table: with 1000 in the first and 50 in each
// of two others, the earlier of the two is chosen; with 50 in the first, nothing changes. chosen
// may be null if only the answer is wanted.
bool TDataQuery::ShouldReorderJoins(TSourceTable** chosen) const {
    if (NoJoinOptimize || SourceTables.size() < 2) return false;
    const bool change = Kind == qkUpdate || Kind == qkDelete;
    TSourceTable* first = FirstSourceTable();
    TSourceTable* best = nullptr;
    int32_t bestCount = 0;
    for (const auto& source : SourceTables) {
        TSourceTable& t = *source;
        if (change && &t == first) continue;
        TSourceTable* owner = FindLinkOwner(kJoinInner, t);
        // If the owner is itself the target of a LEFT link, reversing would leave it with two
        // incoming links, one from the outer join and one from the table chosen.
        if (!owner || IsLinkTargetOfKind(kJoinLeft, *owner)) continue;
        // Reversing a chain that starts at the first table would displace it, and UPDATE and
        // DELETE need it in front.
        if (change && FindInnerRoot(t) == first) continue;
        const int32_t count = t.Cursor->GetRecordCount();
        if (!best || count < bestCount) {
            best = &t;
            bestCount = count;
        }
    }
    if (!best || bestCount >= first->Cursor->GetRecordCount()) return false;
    if (chosen) *chosen = best;
    return true;
}

void TDataQuery::ReorderJoins() {
    TSourceTable* chosen = nullptr;
    if (!ShouldReorderJoins(&chosen)) return;
    ReverseJoinChain(kJoinInner, *chosen);
    RenumberSources();
}

}  // namespace ostrim
