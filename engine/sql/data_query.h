// One compiled SELECT block or statement: what the statement parser read (kind, clauses,
// options) and the nodes it hung on the query, plus the state preparation and execution
// add. A statement with UNION parts, an INSERT that takes its rows from a SELECT and every
// sub-select make further queries; the statement's Queries list owns them all.
//
// The parser is one pass over the statement's lexer with no backtracking. Every syntax
// error is engine error 11949 ("SQL error - %s") with the parser's text as message and no
// table context; a failed parse leaves the nodes built so far in the lists, and they go
// with the query.
//
// Thread contract: externally synchronised, by the statement that owns it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_locale.h"
#include "expression_services.h"
#include "expression_tree.h"
#include "field_descriptor.h"
#include "index_file.h"
#include "query_aggregates.h"
#include "query_nodes.h"
#include "record_layout.h"
#include "source_table.h"
#include "statement_services.h"

namespace ostrim {

class TDataCursor;
class TDataDirectory;
class TExpressionParser;
class TFilter;
class TQueryStatement;
class TJoin;

// The longest select list a result holds.
inline constexpr size_t kMaxResultColumns = 1024;
// Result names hold at most this many characters.
inline constexpr size_t kMaxResultNameLength = 30;
// Sizes of select-list values are capped here, so a string column holds 250 characters.
inline constexpr uint8_t kMaxResultFieldSize = 251;

// Statement kinds.
enum TQueryKind : uint8_t {
    qkNone = 0,
    qkSelect = 1,
    qkInsert = 2,
    qkUpdate = 3,
    qkDelete = 4,
    qkCreateTable = 5,
    qkAlterTable = 6,
    qkDropTable = 7,
    qkCreateIndex = 8,
    qkDropIndex = 9,
    qkStartTransaction = 10,
    qkRollback = 11,
    qkCommit = 12,
};

// A set of 256 characters, bit n for character n.
using TSqlCharSet = std::array<uint8_t, 32>;

// The monotonic clock execution times are taken from, in milliseconds; tests set their own.
using TQueryClock = int64_t (*)();
void SetQueryClock(TQueryClock clock) noexcept;
int64_t QueryClockNow();

// The wanted ORDER BY order held as an index definition, and whether an index serves it:
// equal field counts unless a longer index is allowed, the same overall direction, the
// same case flag when a string field is among the wanted ones, and the wanted fields as the
// index's leading fields with the same per-field directions.
bool IndexMatchesOrder(const TIndexDefinition& wanted, const TIndexDefinition& index,
                       bool longerAllowed, bool wantsStringField) noexcept;

class TDataQuery;
class ExpressionEvaluator;
class FilterPlan;

// The progress of a walk over a known number of rows: each new row moves the share done,
// reported through the query whenever it has risen by at least the session's step since
// the last report; 100 closes the walk unless it was reported already.
class TRowProgress {
  public:
    TRowProgress(TDataQuery& query, int64_t total) noexcept;
    // Counts one more row; true once the hook asked to stop. The rows between two reports
    // cost a comparison each, not a division, nor a call.
    bool Advance() {
        if (abort_) return true;
        if (counter_ >= nextReport_) Report();
        ++counter_;
        return abort_;
    }
    // The rows from here on that count without a report, none once stopped; those rows
    // counted at once.
    int64_t QuietRows() const noexcept {
        return abort_ || nextReport_ <= counter_ ? 0 : nextReport_ - counter_;
    }
    void AdvanceQuietly(int64_t rows) noexcept { counter_ += rows; }
    void Finish();
    bool Aborted() const noexcept { return abort_; }

  private:
    // The percentage reached, reported where it is a step past the last one reported.
    void Report();
    // The first count whose percentage is a step past the last one reported.
    void PlanNextReport() noexcept;

    TDataQuery& query_;
    int64_t total_;
    int64_t counter_ = 1;
    int64_t nextReport_ = 0;
    uint16_t step_;
    uint16_t last_ = 0;
    bool abort_ = false;
};

class TDataQuery final : public SubSelectQuery, public ColumnBinder, public ColumnValueReader {
  public:
    explicit TDataQuery(TQueryStatement& statement);
    // Frees, in this order: the source tables, the function tables, the JOIN clauses, the
    // result, the node lists (each from its last entry to its first), then the four
    // expressions. The password read from ENCRYPTED WITH is wiped.
    ~TDataQuery() override;
    TDataQuery(const TDataQuery&) = delete;
    TDataQuery& operator=(const TDataQuery&) = delete;

    // Every field with a default back to it, except RequestLive and MaxRowCount (the
    // creator's) and OrderByNoCase; StopWords emptied. Lists, expressions and the result
    // are left alone.
    void Reset();
    // Parses one statement from the lexer's current token (nothing once Executed). A
    // statement leaves the lexer after its ";" or at the end of the text; a sub-select or
    // UNION part on the first token after it.
    void Parse(bool isSubSelect, bool isUnionPart, TDataQuery* previous);
    // Consumes ";"; anything else but the end of the text is an error.
    void ExpectEndOfStatement();

    static std::string_view GetKindName(uint8_t kind) noexcept;
    // The statement-hook code of a kind: 0..6, or -1 for kinds that report nothing.
    static int StatementHookCode(uint8_t kind) noexcept;
    // Tells the session's statement hook which kind of statement runs on the database.
    void ReportStatementKind(TDataDirectory& database) const;
    // Closes and frees the result cursor unless the source owns it, and lets go of the
    // result database.
    void CloseResult() noexcept;
    TSourceTable* FirstSourceTable() const noexcept {
        return SourceTables.empty() ? nullptr : SourceTables.front().get();
    }

    // ---- preparing and running (query_prepare.cpp, query_execute.cpp) ----
    // Makes the parsed statement runnable: sources opened, select list bound and named,
    // the live decision taken and, for a live SELECT, the source cursor set up as result.
    void Prepare();
    // Runs the prepared statement; a SELECT's result cursor, else null. Sets RowsAffected
    // and ExecutionTime.
    TDataCursor* Execute();
    // The one place that decides whether a SELECT's result is the source's own cursor.
    bool CanReturnLive() const noexcept;
    // Whether this query reads the table the statement's INSERT, UPDATE or DELETE changes:
    // such a SELECT runs canned, its rows fixed before the first change.
    bool ReadsChangeTarget() const noexcept;
    bool IsAggregateOnly() const noexcept;
    bool IsCountAllOnly() const noexcept;

    TSourceTable* FindSourceTable(std::string_view correlationName, std::string_view columnName,
                                  int16_t& fieldNumber) const;
    TSourceTable* FindSourceByCorrelation(std::string_view name) const;
    TResultField* FindResultColumn(bool includeAggregates, std::string_view columnName,
                                   std::string_view tableName, int16_t& resultFieldNumber) const;
    bool BindSourceColumn(TExpToken& node);

    // The result name of a column: the alias' last 30 characters, or the default name for
    // the aggregate kind, made unique among the select list.
    std::string MakeResultName(const TResultField& self, std::string_view columnName,
                               std::string_view alias, uint8_t aggregateKind) const;
    static std::string AppendNameSuffix(std::string_view candidate, int n);
    // Looks for an index of the first source that gives the ORDER BY order.
    void FindOrderByIndex();

    EngineLocale Locale() const noexcept {
        return EngineLocale{LanguageId, static_cast<uint16_t>(SortId)};
    }
    // Type-checks a WHERE, JOIN or join-filter condition over the sources (parameters
    // are bound by now) and refuses one that is not boolean.
    void CheckCondition(TExpToken& condition);

    // The session's percent step between two progress reports.
    uint16_t GetProgressStep() const noexcept;
    // Hands the percentage done to the statement's progress hook; the hook may set abort.
    void ReportProgress(uint16_t percent, bool& abort);

    // ---- grouping, ordering and UNION (query_grouping.cpp, query_aggregates.cpp) ----
    // The binding of HAVING, ORDER BY and GROUP BY (or the DISTINCT limits) of a canned
    // SELECT, in the order preparation runs them.
    void BindGroupingClauses();
    void CheckHaving();
    void BindHavingAggregates();
    void BindOrderBy();
    void BindGroupBy();
    void CheckDistinct() const;
    // The column binder of HAVING: a select-list column by name, aggregates included.
    bool BindResultColumn(TExpToken& node);
    TResultField* FindAggregateColumn(const TExpToken& aggregate) const;
    bool OrderBySatisfiedByGrouping() const noexcept;
    // The DISTINCT or GROUP BY sort of the result table, when the query has one.
    void SortGrouping();
    void SortOrderBy();
    // Appends the rows of the UNION parts that follow (their own parts first).
    void MergeUnion();
    void RemoveUnionDuplicates();
    // The grouping sort's steps over record images of the result table.
    void MergeAggregates(bool first, uint8_t* a, uint8_t* b);
    void FinishAverages(uint8_t* row);
    bool TestHaving(const uint8_t* row);
    // The record sorts run on the result table so far (grouping, DISTINCT, ORDER BY, UNION).
    int32_t ResultSortCount = 0;
    // The memory one sorted run of the result may take; 0: the session's sort memory.
    size_t SortRunBytes = 0;

    // ---- canned results (result_table.cpp, canned_execute.cpp) ----
    // ResultDatabase and a closed ResultCursor for the INTO table (TableName), or for a
    // fresh temporary table of the private folder (or of "Memory" for INTO MEMORY alone).
    void CreateResultCursor(bool usePrivateDirectory);
    // The result table's definitions from the select list; the table created (an existing
    // one of that name replaced) and opened exclusive as a query result.
    void CreateResultTable();
    // The row loop of a canned SELECT that is not aggregate-only.
    void RunSelectRows();
    void FillResultRecord(std::span<uint8_t> record);
    // plans[i], where not null, computes result field i's value over the one source's record.
    void ComputeExpressionColumns(std::span<uint8_t> record,
                                  std::span<const std::unique_ptr<FilterPlan>> plans = {});
    // The joined rows: first, next, and continue after the current one went.
    bool FirstRow();
    bool NextRow();
    bool ContinueRow();
    // Conditions over several tables tested per joined row, and one-table conditions no
    // cursor filter takes (built while the WHERE condition is distributed).
    bool TestJoinFilter();
    bool TestResidualFilter();
    void AddResidualFilter(ExpressionTree condition);
    void AddJoinFilter(ExpressionTree condition);

    // ---- join planning (join_planning.cpp) ----
    // The links of a canned SELECT, UPDATE or DELETE over several tables, built at
    // preparation from the FROM order, the JOIN clauses and the join conditions of WHERE.
    void PlanJoins();
    void LinkSourcesInOrder();
    void LinkJoinClauses();
    TSourceTable* FindJoinSource(TExpToken& node, const TSourceTable& joined);
    void ConvertRightJoins();
    void ExtractJoinConditions();
    void RenumberSources() noexcept;
    void SortSourcesByPosition();
    void ValidateJoinLinks();
    void CheckJoinLinks();
    void CheckJoinFilter();
    bool ShouldReorderJoins(TSourceTable** chosen = nullptr) const;
    void ReorderJoins();
    void MoveSourceTable(TSourceTable& a, TSourceTable& b, bool move);
    void ReverseJoinChain(uint8_t kind, TSourceTable& table);
    TSourceTable* FindInnerRoot(TSourceTable& table) const;
    bool IsReachableByLinks(const TSourceTable& from, const TSourceTable& to) const;
    bool IsLinkTarget(const TJoin* except, const TSourceTable& table) const;
    bool IsLinkTargetOfKind(uint8_t kind, const TSourceTable& table) const;
    TSourceTable* FindLinkOwner(uint8_t kind, const TSourceTable& table) const;
    // The one source table the subtree refers to (empty when none), binding its column
    // references on the way; several is set when it refers to two or more.
    std::string ResolveExpressionTable(TExpToken& node, bool& several);
    static std::string MergeTableNames(std::string_view first, std::string_view second,
                                       bool& conflict);
    bool HasCrossTableComparison(TExpToken& node);

    // ColumnBinder and ColumnValueReader over the source tables.
    bool BindColumn(TExpToken& column) override { return BindSourceColumn(column); }
    int32_t SubSelectColumnCount(SubSelectQuery& query) override;
    bool BindSubSelectColumn(SubSelectQuery& query, TExpToken& node) override;
    int32_t FilterSubSelect(SubSelectQuery& query, ExpressionTree equalNode) override;
    ExpressionCursor* BindTableArgument(std::string_view tableName) override;
    void ReadColumn(const TExpToken& column, const uint8_t* record, TExpToken& result) override;
    bool ReadColumnInPlace(const TExpToken& column, const uint8_t* record,
                           TOperandValue& value) override;
    bool ColumnPlace(const TExpToken& column, TColumnPlace& place) override;

    // The sub-select face the expression parser uses.
    void SetRequestLive(bool live) override { RequestLive = live; }
    void ParseSubSelect(TExpressionParser& parser) override;

    TQueryStatement* Statement;
    TDataDirectory* ResultDatabase = nullptr;
    bool Executed = false;
    bool IsSubSelect = false;
    uint8_t Kind = qkNone;
    bool Parenthesized = false;
    double ExecutionTime = 0;
    bool RequestLive = false;
    int32_t RowsAffected = 0;
    int32_t MaxRowCount = -1;
    bool Distinct = false;
    bool HasAvg = false;
    int16_t HiddenFieldCount = 0;
    bool HasComputedColumns = false;
    bool HasComputedBlob = false;
    bool HasJoinFilter = false;
    bool HasResidualFilter = false;
    bool HasJoins = false;
    bool NoJoinOptimize = false;
    bool HasWhere = false;
    bool HavingGiven = false;
    bool HasOrderBy = false;
    bool OrderByIndexed = false;
    uint8_t ResultIndex = 255;
    bool OrderByComputed = false;
    std::vector<std::unique_ptr<TOrderByField>> OrderByFields;
    bool OrderByNoCase = false;
    bool HasGroupBy = false;
    std::vector<std::unique_ptr<TGroupByField>> GroupByFields;
    bool OrderBySatisfied = false;
    bool AggregateOnly = false;
    bool CountAllOnly = false;
    bool HasHaving = false;
    bool LiveResult = false;
    bool ResultOwnedBySource = false;
    bool InMemory = false;
    bool InsertFromSelect = false;
    TDataQuery* InsertSelectQuery = nullptr;
    bool IsUnionPart = false;
    bool HasUnion = false;
    bool UnionAll = true;
    TDataQuery* NextUnionPart = nullptr;
    TDataQuery* PreviousQuery = nullptr;
    // INTO table, or the table of a data-definition statement, with its database folder
    // and a backslash before it when written so.
    std::string TableName;
    std::string IndexName;
    // The result set; the query owns it through OwnedResult unless it is a source table's
    // own cursor (ResultOwnedBySource).
    TDataCursor* ResultCursor = nullptr;
    std::unique_ptr<TDataCursor> OwnedResult;
    bool HasBlobColumns = false;
    bool WithLocks = false;
    std::vector<std::unique_ptr<TSourceTable>> SourceTables;
    std::vector<std::unique_ptr<TSourceTable>> FunctionTables;
    std::vector<std::unique_ptr<TJoinExpression>> JoinClauses;
    // The JOIN clauses' conditions, owned here until preparation hands them on.
    std::vector<ExpressionTree> JoinConditions;
    std::vector<std::unique_ptr<TResultField>> ResultFields;
    std::vector<std::unique_ptr<TUpdateField>> UpdateFields;
    std::vector<std::unique_ptr<TUpdateValue>> UpdateValues;
    std::vector<std::unique_ptr<TCreateField>> CreateFields;
    std::vector<std::unique_ptr<TCreateIndex>> CreateIndexes;
    std::unique_ptr<TCreateIndex> TextIndex;
    ExpressionTree WhereExpression;
    ExpressionTree HavingExpression;
    ExpressionTree JoinFilterExpression;
    ExpressionTree ResidualFilterExpression;
    bool Encrypted = false;
    std::string Password;
    uint16_t LanguageId = 0;
    int16_t SortId = 0;
    int16_t BlobBlockSize = 512;
    std::string Description;
    int16_t UserMajorVersion = 1;
    int16_t UserMinorVersion = 0;
    int32_t LastAutoInc = -1;
    bool NoAutoInc = false;
    bool NoBackup = false;
    int32_t CommitInterval = 0;
    bool CommitFlush = false;
    bool EncryptedGiven = false;
    bool LanguageGiven = false;
    bool SortGiven = false;
    bool BlobBlockSizeGiven = false;
    bool DescriptionGiven = false;
    bool UserMajorVersionGiven = false;
    bool UserMinorVersionGiven = false;
    bool CommitIntervalGiven = false;
    int32_t TopCount = -1;
    bool IfExists = false;
    bool IfNotExists = false;
    bool FirstMerge = false;
    std::vector<std::string> StopWords;
    bool StopWordsGiven = false;
    TSqlCharSet SpaceChars{};
    TSqlCharSet IncludeChars{};
    bool SelectAll = false;
    // The filters this query put on its sources' cursors.
    TFilter* WhereFilter = nullptr;
    TFilter* SubSelectFilter = nullptr;

  private:
    // ---- preparation steps (query_prepare.cpp) ----
    void PrepareSelect();
    void OpenSourceTables();
    void OpenFunctionTables();
    void BindResultColumns();
    void ExpandStarColumns();
    // Appends a column per visible field of the source, in field order.
    void ExpandTableColumns(TSourceTable& source, std::vector<std::unique_ptr<TResultField>>& out);
    void TypeResultColumn(TResultField& field);
    void NameResultColumns();
    void CheckAggregateRule() const;
    void CheckUnionPart() const;
    void PrepareLive();
    void SetLiveFieldDefs();
    void RenumberLiveColumns(TExpToken& node, std::vector<FieldDescriptor>& definitions);
    TSourceTable* SourceOfCursor(const ExpressionCursor* cursor) const noexcept;
    // ---- execution steps (query_execute.cpp) ----
    void ResetExecution();
    void DropSourceFilters();
    void CheckWhere();
    void ExecuteLive();
    void DistributeWhere(TExpToken& node);
    void AttachTableCondition(TSourceTable& source, const TExpToken& condition);
    // ---- grouping steps ----
    void SortResult(std::span<const FieldDescriptor> keys, int32_t limit, bool grouping,
                    bool distinct, bool caseInsensitive);
    FieldDescriptor ResultKeyField(int16_t resultFieldNumber, bool descending) const;
    // A string or bytes column of a UNION head as wide as the widest of its chain's parts.
    void WidenForUnion(const TResultField& field, FieldDescriptor& d) const;
    const std::vector<TAggregatePlace>& AggregatePlaces();
    // The aggregate columns of the result cursor they were worked out for.
    std::vector<TAggregatePlace> aggregatePlaces_;
    const TDataCursor* placesCursor_ = nullptr;
    size_t wideSumCount_ = 0;
    // The 64-bit sums of AVG over dates and times, per group whose average is still to
    // be finished: a group opens before the one before it is finished.
    std::deque<std::vector<int64_t>> wideSums_;

    void ExecuteCanned();
    void RunCannedSteps();
    void RunAggregateQuery();
    // The joined rows that pass the row conditions, each as a filled result record handed
    // to take, until take answers false, the rows end or the progress hook stops them.
    // With into, each row is filled where *into says at the time (take may move it on),
    // not in a record of the walk's own.
    void WalkResultRows(TRowProgress& progress,
                        const std::function<bool(std::span<uint8_t>)>& take,
                        const std::span<uint8_t>* into = nullptr);
    // Where grouping, DISTINCT and the ORDER BY sort run over the filled result table.
    void FinishSelectRows();
    void ClearRowBlobs() noexcept;
    // pass 0 for a live query (one pass), else 1 or 2.
    void DistributeWhere(int pass);
    void DistributeCondition(int pass, TExpToken& node);
    void SendToTable(int pass, TExpToken& node, std::string_view tableName);
    void AttachTableCondition(int pass, TExpToken& node, TSourceTable& source);
    void AddCursorFilter(TSourceTable& source, ExpressionTree prepared);
    bool IsLeftTarget(const TSourceTable& source) const;
    bool IsInnerTarget(const TSourceTable& source) const;
    // ---- data definition and transactions (query_definitions.cpp) ----
    // The cursor of the table a definition statement names, made (not opened) at preparation.
    void PrepareDefinition();
    void ExecuteCreateTable();
    void ExecuteCreateIndex();
    void ExecuteDropTable();
    void ExecuteDropIndex();
    void ExecuteAlterTable();
    void ExecuteTransaction();
    std::unique_ptr<TSourceTable> definitionTable_;
    // ---- data changes (query_changes.cpp) ----
    void PrepareInsert();
    void PrepareUpdateOrDelete();
    void BindTargetColumns(bool allowStar);
    void CheckValues();
    void ExecuteInsertValues();
    void ExecuteUpdate();
    void ExecuteDelete();
    // The target walked in record order under the WHERE filter, each row changed inside the
    // statement's transaction rules. putValues, when given, puts an UPDATE's values into the
    // target's record buffer, which holds the row: the rows a run of posts may take at once
    // (TDataCursor::ModifyRunRecords) are then changed so, the others by change.
    void ChangeTargetRows(
        const std::function<void(TDataCursor& cursor, std::span<uint8_t> record)>& change,
        const std::function<void()>* putValues = nullptr);
    // Evaluates every value over the current source rows (none for INSERT ... VALUES), then
    // puts each into its target in the target's record buffer.
    // INSERT ... SELECT reads the SELECT's result row through its reader.
    void PutTargetValues(bool forUpdate, const uint8_t* row = nullptr,
                         ColumnValueReader* reader = nullptr);
    // The same row after row: each value has its own evaluator, whose result nodes serve
    // the next row. StartValueEvaluators makes them anew for each execution, with the
    // reader of its rows.
    void PutTargetValuesOfRow(bool forUpdate, const uint8_t* row);
    void StartValueEvaluators(ColumnValueReader* reader);
    std::vector<std::unique_ptr<ExpressionEvaluator>> valueEvaluators_;
    void ValuesFromSelect();
    void ExecuteInsertSelect();
    void PutTargetValue(size_t i, const TExpToken& value, bool forUpdate);
    // A value of a type other than BLOB, as bytes of its type, into target i.
    void PutTargetScalar(size_t i, bool isNull, uint8_t type, int32_t size, const uint8_t* bytes,
                         bool forUpdate);
    // UPDATE of one table: the values whose trees compile run as programs over the record
    // in place, the others through their evaluators.
    void StartUpdatePlans();
    void PutUpdateValuesOfRow();
    std::vector<std::unique_ptr<FilterPlan>> updatePlans_;
    // A row's values between their reading and their puts.
    struct TUpdateRowValue {
        const TExpToken* Evaluated = nullptr;
        bool IsNull = false;
        uint8_t Type = 0;
        int32_t Size = 0;
        std::array<uint8_t, 8> Bytes{};
    };
    std::vector<TUpdateRowValue> updateRowValues_;
    // The planned puts of the targets whose planned values have their type (Size 0: none).
    std::vector<TPlannedFieldPut> updatePuts_;
    // Kept for the live field definitions, which borrow the computed columns' trees.
    std::vector<const TExpToken*> liveExpressions_;
    // Evaluates the row conditions and computed columns row after row, reusing its nodes.
    ExpressionEvaluator& RowEvaluator();
    std::unique_ptr<ExpressionEvaluator> rowEvaluator_;
    // The source field position of each plain select-list column, for the row loop, with
    // its type and physical size (the descriptors are not copied row after row).
    std::vector<int> fillPositions_;
    std::vector<uint8_t> fillTypes_;
    std::vector<uint16_t> fillSizes_;
    // Per column, where a plain column's value lies in its source's record and in the
    // result record when both hold it in the same layout (copied as bytes, no descriptor
    // looked up); 0 where the column takes the general path.
    struct TDirectCopy {
        uint16_t From = 0;
        uint16_t To = 0;
        // An aggregate input's conversion (kDirect... in canned_execute.cpp).
        uint8_t Convert = 0;
    };
    std::vector<TDirectCopy> fillDirect_;
    // The columns copied as bytes, as one list the row loop runs through: each with its
    // source and what the copy does (kFill... in canned_execute.cpp), decided once.
    struct TFillStep {
        const TSourceTable* Source = nullptr;
        uint16_t From = 0;
        uint16_t To = 0;
        // The value's room in the source record.
        uint16_t Size = 0;
        uint8_t Type = 0;
        uint8_t Kind = 0;
        uint8_t Convert = 0;
    };
    std::vector<TFillStep> fillSteps_;
    // Whether a plain column takes the general path after the steps.
    bool fillSlow_ = false;
    // Per column, where a computed column's value goes in the result record, with the type
    // and size the result field keeps it in: a program's value of that very layout is
    // copied there as bytes. To is 0 for a column that takes the put.
    struct TComputedPlace {
        uint16_t To = 0;
        uint16_t Size = 0;
        uint8_t Type = 0;
    };
    std::vector<TComputedPlace> computedPlaces_;
    void PlanComputedPlaces();
    // Whether the planned byte copies and computed places write every byte of a result
    // row after its header, of a result without defaults: such a row needs no
    // initialisation but of its header.
    bool FillCoversRow() const;
    // Result rows waiting to be appended as one block.
    std::vector<uint8_t> appendBlock_;
    void PlanResultFill();
    // A value in passing from a source field or a computed column to the result record.
    std::vector<uint8_t> fillValue_;
    std::vector<ExpressionTree> liveTrees_;

    // The statement's lexer and expression parser.
    TExpressionParser& Lexer() const noexcept;
    bool IsMasterQuery() const noexcept;

    // ---- errors and small readers (statement_parser.cpp) ----
    [[noreturn]] void Fail(std::string_view text) const;
    // lead + ", instead found '" + the current token's text + "'".
    [[noreturn]] void FailInsteadFound(std::string_view lead) const;
    void ExpectKeyword(std::string_view keyword, std::string_view lead);
    // Consumes the keyword when it is current.
    bool TakeKeyword(std::string_view keyword);
    bool TakeToken(uint8_t kind);
    // Whether no expression can start at the current token.
    bool AtClauseEnd() const noexcept;
    // An integer token within [low, high], consumed; else the lead's error.
    int32_t ReadInteger(int32_t low, int32_t high, std::string_view lead);
    // A name token's text, consumed; else the lead's error.
    std::string ReadName(std::string_view lead);
    // name [\ name], at most a short string long.
    std::string ReadReferenceName(std::string_view lead);
    // [MEMORY] name [\ name]: the reference written, and whether MEMORY came first.
    std::string ReadTableReference(std::string_view lead, bool& memory);
    void CountOpenParentheses(int32_t& open);
    // A new source table with the next source number and its name from the reference.
    TSourceTable& AddSourceTable(std::string_view reference, bool memory);
    void CheckDuplicateCorrelation(const TSourceTable& table) const;
    // Keywords that end a clause where a bare correlation name could stand.
    using NameList = std::span<const std::string_view>;
    bool IsExcludedName(NameList excluded) const;
    // After AS a name is required; without AS any name not excluded is taken.
    bool ReadCorrelationName(NameList excluded, std::string& name);
    void ParseCorrelationName(TSourceTable& table, NameList excluded);
    // An ORDER BY or GROUP BY item: name, qualifier.name, or a column number.
    void ReadColumnItem(std::string& tableName, std::string& columnName, int16_t& columnNumber,
                        std::string_view lead);

    // ---- SELECT (statement_parser.cpp) ----
    void ParseSelect();
    void ParseSelectColumn(TResultField& field);
    void ParseInto();
    void ParseFromList(NameList excluded);
    void ParseJoins(int32_t& open);
    void ParseWhere();
    void ParseGroupBy();
    void ParseHaving();
    void ParseOrderBy();
    void ParseSelectOptions();
    void ParseTop();
    void ParseLanguage();
    void ParseEncrypted();
    void ParseUnion();
    ExpressionTree ParseClauseExpression(ExpParseFlags flags, std::string_view context,
                                         std::string_view emptyText);

    // ---- INSERT, UPDATE, DELETE, transactions (statement_parser_changes.cpp) ----
    void ParseInsert();
    void ParseUpdate();
    void ParseUpdateFrom(int32_t& open);
    void ParseDelete();
    void ParseTargetColumn(TUpdateField& field, bool primaryOnly);
    void ParseValue(TUpdateValue& value);
    void ParseNoAutoInc();
    void ParseCommitInterval();
    void ParseStartTransaction();
    void ParseRollback();
    void ParseCommit();

    // ---- data definition (statement_parser_definitions.cpp) ----
    void ParseCreateTable();
    void ParseColumnAttributes(TCreateField& field, bool alter);
    std::string ReadDefaultValue(std::string_view lead);
    void ParseColumnDefinition(TCreateField& field, bool typeRequired);
    void ParsePrimaryKey(TCreateIndex& index);
    void ParseIndexAttributes(TCreateIndex& index);
    void ParseIndexColumns(TCreateIndex& index, bool checkQualifier);
    void ParseIndexColumn(TCreateIndex& index, bool checkQualifier);
    void ParseCompression(TCreateIndex& index);
    void ParseCreateTableOptions(bool alter);
    bool AtTableOption() const;
    void ParseTextIndex();
    std::string ParseConstantString(std::string_view context, std::string_view emptyText);
    void ParseUserVersion();
    void ParseAutoIncValue();
    void ParseIfExists(bool notExists);
    void ParseCreateIndex();
    void ParseAlterTable();
    void ParseDropTable();
    void ParseDropIndex();
    void ParseIndexReference();

    // Per statement: the next source number of FROM and JOIN.
    int16_t nextSourceNumber_ = 1;
};

}  // namespace ostrim
