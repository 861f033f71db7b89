// The clause nodes the statement parser hangs on a query: select-list columns, ORDER BY
// and GROUP BY items, INSERT and UPDATE targets and values, column and index definitions,
// and parsed JOIN clauses. Each belongs to one list of its query and frees its own
// expression with itself; a JOIN clause's condition is the exception (see TJoinExpression).
//
// Thread contract: externally synchronised, by the statement that owns the query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "expression_tree.h"

namespace ostrim {

class TDataQuery;
class TSourceTable;

// Aggregate of a select-list column.
enum TAggregateKind : uint8_t {
    akNone = 0,
    akSum = 1,
    akRunSum = 2,
    akMin = 3,
    akMax = 4,
    akAvg = 5,
    akCount = 6,
};

// The aggregate kind of a function code; akNone for any other function.
uint8_t AggregateKindOf(ExpOperatorCode code) noexcept;

// One select-list column.
class TResultField {
  public:
    explicit TResultField(TDataQuery& query) noexcept : Query(&query) {}

    // Stores a name that differs from ColumnName, and gives it to an empty Alias too unless
    // it is the all-columns symbol.
    void SetColumnName(std::string_view name);

    TDataQuery* Query;
    TSourceTable* SourceTable = nullptr;
    std::string ColumnName;
    int16_t SourceFieldNumber = 0;
    // The table or correlation name written before the column.
    std::string TableName;
    uint8_t SourceType = 0;
    uint8_t SourceSubType = 0;
    uint8_t SourceSize = 0;
    uint8_t SourceScale = 0;
    std::string Alias;
    // False once AS (or a bare name) gave the alias.
    bool DefaultAlias = true;
    int16_t ResultFieldNumber = 0;
    uint8_t ResultType = 0;
    uint8_t ResultSubType = 0;
    uint8_t ResultSize = 0;
    uint8_t ResultScale = 0;
    bool IsExpression = false;
    uint8_t AggregateKind = akNone;
    int16_t AvgCountField = 0;
    bool CountAll = false;
    std::string ExpressionText;
    ExpressionTree Expression;
};

// One item of ORDER BY (or, with Descending unused, of GROUP BY).
class TOrderByField {
  public:
    explicit TOrderByField(TDataQuery& query) noexcept : Query(&query) {}

    TDataQuery* Query;
    std::string ColumnName;
    // The qualifier written before a ".".
    std::string TableName;
    // The 1-based select-list position when written as a number, else 0.
    int16_t ColumnNumber = 0;
    bool Descending = false;
};

class TGroupByField {
  public:
    explicit TGroupByField(TDataQuery& query) noexcept : Query(&query) {}

    TDataQuery* Query;
    std::string ColumnName;
    std::string TableName;
    int16_t ColumnNumber = 0;
};

// One target column of INSERT or UPDATE; ColumnName "*" stands for every column of the
// table in its order.
class TUpdateField {
  public:
    explicit TUpdateField(TDataQuery& query) noexcept : Query(&query) {}

    TDataQuery* Query;
    TSourceTable* SourceTable = nullptr;
    std::string ColumnName;
    int16_t FieldNumber = 0;
    std::string TableName;
    uint8_t FieldType = 0;
    uint8_t FieldSubType = 0;
    uint8_t FieldSize = 0;
    uint8_t FieldScale = 0;
    std::string ColumnText;
    ExpressionTree Expression;
};

class TUpdateValue {
  public:
    explicit TUpdateValue(TDataQuery& query) noexcept : Query(&query) {}

    TDataQuery* Query;
    std::string ValueText;
    ExpressionTree Expression;
};

// One column definition or column action of CREATE or ALTER TABLE.
class TCreateField {
  public:
    explicit TCreateField(TDataQuery& query) noexcept : Query(&query) {}

    // Name, number, type, size and scale from the definition node; for a REDEFINE that
    // renames, Name is the old column's and NewName the new one. Nothing without a node.
    void LoadDefinition(int16_t fieldNumber);

    TDataQuery* Query;
    std::string Name;
    std::string NewName;
    int16_t FieldNumber = 0;
    uint8_t DataType = 0;
    uint8_t SubType = 0;
    uint8_t Size = 0;
    uint8_t Scale = 0;
    std::string Description;
    bool DescriptionGiven = false;
    bool Required = false;
    bool RequiredGiven = false;
    // 0 no change, 1 lower, 2 upper.
    uint8_t CharCase = 0;
    bool CharCaseGiven = false;
    std::string MinimumText;
    bool MinimumGiven = false;
    std::string MaximumText;
    bool MaximumGiven = false;
    std::string DefaultText;
    bool DefaultGiven = false;
    bool IsAdd = false;
    bool IsRedefine = false;
    bool IsDrop = false;
    // AT n of ALTER TABLE, 0 when not given.
    int16_t Position = 0;
    std::string DefinitionText;
    // The column node with its type; a second definition of the same field (a rename)
    // links the first through its Left link, and the tree frees both.
    ExpressionTree Definition;
};

// Key compression of an index.
enum TIndexCompression : uint8_t {
    icNone = 0,
    icDupByte = 1,
    icTrailByte = 2,
    icFull = 3,
};

// An index definition: of CREATE INDEX, a primary key, or the full-text index.
class TCreateIndex {
  public:
    explicit TCreateIndex(TDataQuery& query) noexcept : Query(&query) {}

    // ColumnNames from the Columns chain: a column written in quotes by its string value,
    // any other by its column name.
    void BuildColumnNames();
    // Appends a column node at the end of the chain.
    void AppendColumn(ExpressionTree column) noexcept;

    TDataQuery* Query;
    std::string Name;
    std::vector<std::string> ColumnNames;
    bool Descending = false;
    bool Unique = false;
    bool NoCase = false;
    uint8_t Compression = icNone;
    bool IsAdd = false;
    bool IsRedefine = false;
    bool IsDrop = false;
    // The source text of the last column.
    std::string ColumnText;
    // The column nodes in the order written, linked through their Left links.
    ExpressionTree Columns;

  private:
    // The end of the chain, so that appending does not walk it.
    TExpToken* lastColumn_ = nullptr;
};

// Kind of a parsed JOIN clause.
enum TJoinKind : uint8_t {
    jkInner = 1,
    jkLeft = 2,
    jkRight = 3,
};

// One parsed JOIN clause. Its condition is owned by the query (TDataQuery::JoinConditions)
// until preparation hands it to the join links between the tables: the clause only points
// at it, so freeing the clause never frees the condition twice.
class TJoinExpression {
  public:
    TJoinExpression(TDataQuery& query, TSourceTable* table, TExpToken* condition,
                    uint8_t joinKind) noexcept
        : Query(&query), JoinKind(joinKind), Table(table), Condition(condition) {}

    TDataQuery* Query;
    uint8_t JoinKind;
    TSourceTable* Table;
    TExpToken* Condition;
};

}  // namespace ostrim
