/*
 * Carries the lifetime of one query: construction on its statement, return to defaults, release of
 * the result and ordered teardown. The destructor and CloseResult share one release path, so a
 * result may be closed early and the query destroyed later. Kind drives a table lookup that yields
 * both the printable name and the code handed to the session's hook. Sub-selects parse through the
 * lexer of the statement that the query points to, so that statement must outlive any such call.
 * Password text is zeroed before its storage is reused or freed.
 */
#include "data_query.h"

#include <string.h>

#include "data_cursor.h"
#include "data_directory.h"
#include "data_session.h"
#include "evaluator.h"
#include "filter_plan.h"
#include "nw_assert.h"
#include "query_join.h"
#include "query_statement.h"
#include "statement_parser_support.h"

namespace ostrim {

namespace {

struct KindEntry {
    std::string_view Name;
    int HookCode;
};

// Indexed directly by TQueryKind, so the entries must stay in enum order. Kind 8, for example,
// finds "CREATE INDEX" with hook code 4, the code CREATE TABLE also has.
constexpr KindEntry kKinds[] = {
    {"UNKNOWN", -1},
    {"SELECT", 0},
    {"INSERT", 1},
    {"UPDATE", 2},
    {"DELETE", 3},
    {"CREATE TABLE", 4},
    {"ALTER TABLE", 5},
    {"DROP TABLE", 6},
    {"CREATE INDEX", 4},
    {"DROP INDEX", 6},
    {"START TRANSACTION", -1},
    {"ROLLBACK", -1},
    {"COMMIT", -1},
};

// Lists go from their last entry to their first.
template <class List>
void ClearLastToFirst(List& list) noexcept {
    while (!list.empty()) list.pop_back();
}

// The zeroing must come before clear(), which sets size() to 0 and would leave nothing to
// overwrite. explicit_bzero is used because a plain memset on a dying buffer may be optimised
// away.
void WipeString(std::string& s) noexcept {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

}  // namespace

TDataQuery::TDataQuery(TQueryStatement& statement) : Statement(&statement) {}

TDataQuery::~TDataQuery() {
    StopWords.clear();
    // The join links live on the source tables and go with each of them, before any
    // table is freed; then the tables from the first to the last.
    for (auto& table : SourceTables) table->FreeJoinLinks();
    // Reset one by one because the order in which a vector destroys its elements is not specified.
    for (auto& table : SourceTables) table.reset();
    SourceTables.clear();
    for (auto& table : FunctionTables) table.reset();
    FunctionTables.clear();
    ClearLastToFirst(JoinClauses);
    // The sources are already gone here, so a ResultCursor borrowed from one may dangle;
    // CloseResult only nulls that pointer and never follows it.
    CloseResult();
    ClearLastToFirst(ResultFields);
    ClearLastToFirst(UpdateFields);
    ClearLastToFirst(UpdateValues);
    ClearLastToFirst(CreateFields);
    ClearLastToFirst(CreateIndexes);
    TextIndex.reset();
    ClearLastToFirst(OrderByFields);
    ClearLastToFirst(GroupByFields);
    ClearLastToFirst(JoinConditions);
    WhereExpression.Reset();
    HavingExpression.Reset();
    JoinFilterExpression.Reset();
    ResidualFilterExpression.Reset();
    WipeString(Password);
}

void TDataQuery::Reset() {
    IsSubSelect = false;
    Kind = qkNone;
    Parenthesized = false;
    ExecutionTime = 0;
    RowsAffected = 0;
    Distinct = false;
    HasAvg = false;
    HiddenFieldCount = 0;
    HasComputedColumns = false;
    HasComputedBlob = false;
    HasJoinFilter = false;
    HasResidualFilter = false;
    HasJoins = false;
    NoJoinOptimize = false;
    HasWhere = false;
    HavingGiven = false;
    HasOrderBy = false;
    OrderByIndexed = false;
    ResultIndex = 255;
    OrderByComputed = false;
    HasGroupBy = false;
    OrderBySatisfied = false;
    AggregateOnly = false;
    CountAllOnly = false;
    HasHaving = false;
    LiveResult = false;
    ResultOwnedBySource = false;
    InMemory = false;
    InsertFromSelect = false;
    // The links to other queries are only forgotten here, not deleted.
    InsertSelectQuery = nullptr;
    IsUnionPart = false;
    HasUnion = false;
    UnionAll = true;
    NextUnionPart = nullptr;
    PreviousQuery = nullptr;
    TableName.clear();
    IndexName.clear();
    HasBlobColumns = false;
    WithLocks = false;
    Encrypted = false;
    WipeString(Password);
    LanguageId = 0;
    SortId = 0;
    BlobBlockSize = 512;
    Description.clear();
    UserMajorVersion = 1;
    UserMinorVersion = 0;
    LastAutoInc = -1;
    NoAutoInc = false;
    NoBackup = false;
    CommitInterval = 0;
    CommitFlush = false;
    EncryptedGiven = false;
    LanguageGiven = false;
    SortGiven = false;
    BlobBlockSizeGiven = false;
    DescriptionGiven = false;
    UserMajorVersionGiven = false;
    UserMinorVersionGiven = false;
    CommitIntervalGiven = false;
    TopCount = -1;
    IfExists = false;
    IfNotExists = false;
    FirstMerge = false;
    StopWords.clear();
    StopWordsGiven = false;
    SpaceChars.fill(0);
    IncludeChars.fill(0);
    SelectAll = false;
    nextSourceNumber_ = 1;
}

// A kind past the table, such as 13, falls back to entry 0, "UNKNOWN".
std::string_view TDataQuery::GetKindName(uint8_t kind) noexcept {
    return kind < std::size(kKinds) ? kKinds[kind].Name : kKinds[0].Name;
}

int TDataQuery::StatementHookCode(uint8_t kind) noexcept {
    return kind < std::size(kKinds) ? kKinds[kind].HookCode : -1;
}

void TDataQuery::ReportStatementKind(TDataDirectory& database) const {
    const int code = StatementHookCode(Kind);
    // The test keeps -1 from reaching the cast, which would turn it into 255.
    if (code >= 0) database.Session.CallStatementHook(database, static_cast<uint8_t>(code));
}

// Runs from the destructor, so failures while closing are swallowed and the release goes on. The
// cursor is freed before its database is let go. Both pointers end null, which makes a second call
// do nothing.
void TDataQuery::CloseResult() noexcept {
    if (OwnedResult) {
        try {
            // A temporary result goes with its files: its cached rows are not written first.
            OwnedResult->Close(OwnedResult->IsTemporary());
        } catch (...) {
        }
        OwnedResult.reset();
    }
    ResultCursor = nullptr;
    if (ResultDatabase) {
        try {
            ResultDatabase->Session.CloseDataDirectory(ResultDatabase);
        } catch (...) {
        }
        ResultDatabase = nullptr;
    }
}

TExpressionParser& TDataQuery::Lexer() const noexcept {
    return Statement->Parser();
}

bool TDataQuery::IsMasterQuery() const noexcept {
    return Statement->MainQuery() == this;
}

void TDataQuery::ParseSubSelect(TExpressionParser& parser) {
    // Parse reads from Lexer(), not from the argument, so a different parser would be silently
    // ignored.
    NW_ASSERT(&parser == &Lexer());
    (void)parser;
    Parse(true, false, nullptr);
}

}  // namespace ostrim

namespace ostrim::sqlparse {

// Wiping first matters because assign may reallocate and free the old buffer with its text still
// in it. The value must not view into target, whose bytes are zeroed before the copy.
void AssignWiping(std::string& target, std::string_view value) {
    WipeString(target);
    target.assign(value);
}

}  // namespace ostrim::sqlparse
