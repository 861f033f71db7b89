// Preparing a parsed query: its sources opened, its select list bound, typed and named, the
// checks that belong to binding, and the live decision with the live set-up that follows it.
#include <algorithm>
#include <string>

#include "data_cursor.h"
#include "data_directory.h"
#include "data_query.h"
#include "data_session.h"
#include "engine_error.h"
#include "field_types.h"
#include "nw_assert.h"
#include "query_statement.h"
#include "type_checker.h"

namespace ostrim {

namespace {

// Does not return, so callers go on to use the pointer they have just tested without an else
// branch.
[[noreturn]] void FailSql(std::string_view text) {
    RaiseEngineError(OSTRIM_SQLPARSE, {.Message = ShortString(text)});
}

std::string InvalidColumnText(std::string_view column, std::string_view table,
                              std::string_view where) {
    std::string m("Invalid column name '");
    m.append(column).append("' or table correlation name '").append(table);
    return m.append("' specified in ").append(where);
}

// Keeps the end of the text: with n of 3, "abcde" gives "cde", and a text of n characters or fewer
// comes back whole.
std::string LastCharacters(std::string_view s, size_t n) {
    return std::string(s.size() > n ? s.substr(s.size() - n) : s);
}

// The leads are indexed by TAggregateKind, so both must keep the same order. Kind akMin with
// column Price gives "Min Of Price"; without a column name it gives "Min Of Expr", and akNone
// gives "Expression".
std::string DefaultResultName(std::string_view columnName, uint8_t kind) {
    static constexpr std::string_view kLeads[] = {
        "", "Sum Of ", "Running Sum Of ", "Min Of ", "Max Of ", "Average Of ", "Count Of ",
    };
    const std::string_view lead = kind < std::size(kLeads) ? kLeads[kind] : kLeads[0];
    if (columnName.empty()) return kind == akNone ? "Expression" : std::string(lead) + "Expr";
    return std::string(lead).append(columnName);
}

// A count with no argument, or with the column "*", counts rows. A count over a named column or a
// computed value does not qualify.
bool IsCountAllField(const TResultField& field) noexcept {
    if (field.AggregateKind != akCount) return false;
    const TExpToken* argument = field.Expression ? field.Expression->GetArgument(0) : nullptr;
    return !argument || (argument->Kind == enkColumn && argument->ColumnName == "*");
}

constexpr std::string_view kSourceColumns = "source columns";

}  // namespace

// Tells whether an index can deliver the wanted order by comparing its leading fields. With
// longerAllowed, wanted fields 3, 5 match an index on 3, 5, 7. The first zero in wanted ends the
// comparison, so a wanted list without fields is decided by the flags alone.
bool IndexMatchesOrder(const TIndexDefinition& wanted, const TIndexDefinition& index,
                       bool longerAllowed, bool wantsStringField) noexcept {
    if (wanted.FieldCount != index.FieldCount && !longerAllowed) return false;
    if (wanted.Descending != index.Descending) return false;
    // Case handling affects string order alone, so a difference is ignored when no wanted field is
    // a string.
    if (wantsStringField && wanted.CaseInsensitive != index.CaseInsensitive) return false;
    for (size_t i = 0; i < size_t(kMaxIndexFields) && wanted.FieldNumbers[i] != 0; ++i) {
        if (index.FieldNumbers[i] != wanted.FieldNumbers[i]) return false;
        // The flags are compared as true or false, so two different nonzero values still agree.
        if ((index.FieldDescending[i] != 0) != (wanted.FieldDescending[i] != 0)) return false;
    }
    return true;
}

// ---- lookups -------------------------------------------------------------------------------

TSourceTable* TDataQuery::FindSourceTable(std::string_view correlationName,
                                          std::string_view columnName, int16_t& fieldNumber) const {
    // Without a real column name the first source that passes the name test is the answer, and
    // fieldNumber stays as the caller set it. Callers start it at 0 and read 0 as "no particular
    // field".
    const bool anyColumn = columnName.empty() || columnName == "*";
    for (const auto& source : SourceTables) {
        if (!correlationName.empty() &&
            !SameTextIgnoringCase(source->CorrelationName, correlationName))
            continue;
        if (anyColumn) return source.get();
        // An unqualified column goes to the first source in list order that has it. The 1-based
        // position is then translated to the descriptor's field number, which is a separate value.
        const int position = source->FindFieldPosition(columnName);
        if (position > 0) {
            fieldNumber =
                static_cast<int16_t>(source->Cursor->GetFieldDefByNumber(position).FieldNumber());
            return source.get();
        }
        // A named source without that field is no answer, and no other source is.
        if (!correlationName.empty()) return nullptr;
    }
    return nullptr;
}

TSourceTable* TDataQuery::FindSourceByCorrelation(std::string_view name) const {
    // An empty name means the first source, unlike an unknown name, which gives null.
    if (name.empty()) return FirstSourceTable();
    for (const auto& source : SourceTables)
        if (SameTextIgnoringCase(source->CorrelationName, name)) return source.get();
    return nullptr;
}

// Searches the select list in order and returns the first match. With a table name, both table and
// column must agree and aliases are not looked at. Without one, the alias counts as well, and it
// matches an aggregate column even when includeAggregates is false.
TResultField* TDataQuery::FindResultColumn(bool includeAggregates, std::string_view columnName,
                                           std::string_view tableName,
                                           int16_t& resultFieldNumber) const {
    for (const auto& field : ResultFields) {
        const bool aggregateOk = includeAggregates || field->AggregateKind == akNone;
        bool match;
        if (!tableName.empty()) {
            match = aggregateOk && SameTextIgnoringCase(field->TableName, tableName) &&
                    SameTextIgnoringCase(field->ColumnName, columnName);
        } else {
            match = (aggregateOk && SameTextIgnoringCase(field->ColumnName, columnName)) ||
                    SameTextIgnoringCase(field->Alias, columnName);
        }
        if (match) {
            resultFieldNumber = field->ResultFieldNumber;
            return field.get();
        }
    }
    return nullptr;
}

bool TDataQuery::BindSourceColumn(TExpToken& node) {
    int16_t fieldNumber = 0;
    TSourceTable* source = FindSourceTable(node.TableName, node.ColumnName, fieldNumber);
    // An empty name or "*" leaves the field number at 0 and is refused here, so the node is bound
    // to a real field or not touched at all.
    if (!source || !source->Cursor || fieldNumber == 0) return false;
    source->BindColumnNode(node, node.ColumnName, fieldNumber);
    return true;
}

// Compares cursor addresses, so a cursor that belongs to FunctionTables gives null.
TSourceTable* TDataQuery::SourceOfCursor(const ExpressionCursor* cursor) const noexcept {
    for (const auto& source : SourceTables)
        if (source->Cursor.get() == cursor) return source.get();
    return nullptr;
}

ExpressionCursor* TDataQuery::BindTableArgument(std::string_view tableName) {
    for (const auto& table : FunctionTables)
        if (SameTextIgnoringCase(table->TableName, tableName) && table->Cursor &&
            table->Cursor->IsOpen())
            return table->Cursor.get();
    // Opened read-only once per preparation, so that every later use finds it.
    auto table = std::make_unique<TSourceTable>(*this);
    table->SetTableName(tableName);
    // The reference stays valid after the move, because the list takes over the pointer and the
    // table itself stays where it is. The table is listed before it is opened, and the lookup
    // above passes over an entry whose cursor is not open.
    TSourceTable& added = *table;
    FunctionTables.push_back(std::move(table));
    added.Open(*Statement, false);
    return added.Cursor.get();
}

// ---- names ---------------------------------------------------------------------------------

std::string TDataQuery::AppendNameSuffix(std::string_view candidate, int n) {
    const std::string suffix = "_" + std::to_string(n);
    if (candidate.size() + suffix.size() <= kMaxResultNameLength)
        return std::string(candidate).append(suffix);
    // The candidate loses characters at its front, so the suffix that makes the name unique
    // survives and the result is exactly kMaxResultNameLength long.
    return LastCharacters(candidate, kMaxResultNameLength - suffix.size()).append(suffix);
}

// Picks a result name that no other column's alias equals, ignoring case. Columns further down the
// list count too: when two columns come in with the alias Price, the first becomes Price_1 and the
// second then keeps Price. When both aliases are still empty, the first becomes Price and the
// second Price_1.
std::string TDataQuery::MakeResultName(const TResultField& self, std::string_view columnName,
                                       std::string_view alias, uint8_t aggregateKind) const {
    std::string candidate = LastCharacters(alias, kMaxResultNameLength);
    if (candidate.empty()) candidate = DefaultResultName(columnName, aggregateKind);
    std::string name = candidate;
    const auto clashes = [&](const std::string& n) {
        return std::any_of(ResultFields.begin(), ResultFields.end(), [&](const auto& other) {
            return other.get() != &self && SameTextIgnoringCase(other->Alias, n);
        });
    };
    // Each clash takes the next suffix; the select list is finite, so a free one comes.
    for (int n = 1; clashes(name); ++n) name = AppendNameSuffix(candidate, n);
    return name;
}

// ---- preparing -----------------------------------------------------------------------------

void TDataQuery::Prepare() {
    switch (Kind) {
        case qkSelect:
            PrepareSelect();
            return;
        case qkInsert:
            PrepareInsert();
            return;
        case qkUpdate:
        case qkDelete:
            PrepareUpdateOrDelete();
            return;
        case qkCreateTable:
        case qkAlterTable:
        case qkDropTable:
        case qkCreateIndex:
        case qkDropIndex:
            PrepareDefinition();
            return;
        // Transaction statements have no tables or columns to bind.
        case qkStartTransaction:
        case qkRollback:
        case qkCommit:
            return;
        default:
            FailSql(std::string(GetKindName(Kind)) + " statements cannot be run yet");
    }
}

// The order of steps matters. Binding reads field definitions from the source cursors, so they are
// opened first; the aggregate tests and the index search read the bound columns; the live decision
// reads what all of these found.
void TDataQuery::PrepareSelect() {
    // HasGroupBy stands for a written clause at this point. The aggregate-only case below sets it
    // later and leaves Distinct as it is.
    if (Distinct && HasGroupBy) Distinct = false;
    OpenSourceTables();
    BindResultColumns();
    OpenFunctionTables();
    if (!HasGroupBy) {
        if (HasHaving || HavingGiven)
            FailSql("A GROUP BY clause must exist in order to use the HAVING clause");
        AggregateOnly = IsAggregateOnly();
        // A list such as SUM(Price) without GROUP BY is run as a grouped query, which also rules
        // out a live result.
        if (AggregateOnly) HasGroupBy = true;
        CountAllOnly = IsCountAllOnly();
    }
    // Has to precede CanReturnLive, which refuses an ordered query unless OrderByIndexed has been
    // set.
    if (RequestLive) FindOrderByIndex();
    // A live result uses the source's own cursor, so neither a result cursor nor a result table is
    // created for it.
    if (CanReturnLive()) {
        PrepareLive();
        return;
    }
    if (HasJoins) PlanJoins();
    BindGroupingClauses();
    CreateResultCursor(false);
    CreateResultTable();
}

void TDataQuery::OpenSourceTables() {
    for (size_t i = 0; i < SourceTables.size(); ++i) {
        TSourceTable& source = *SourceTables[i];
        // Join positions count from 1, in the order of the source list.
        source.JoinPosition = static_cast<int16_t>(i + 1);
        source.Open(*Statement, RequestLive);
        // The first table supplies the language and sort order that the statement did not give.
        // This waits for Open, since the values are read from its cursor.
        if (i == 0) {
            if (!LanguageGiven) LanguageId = source.Cursor->GetLocaleLanguage();
            if (!SortGiven) SortId = static_cast<int16_t>(source.Cursor->GetLocaleSortId());
        }
    }
}

// Tables that BindTableArgument has already opened are passed over, so a table is not opened
// twice.
void TDataQuery::OpenFunctionTables() {
    for (auto& table : FunctionTables)
        if (!table->Cursor || !table->Cursor->IsOpen()) table->Open(*Statement, false);
}

// Appends one result column for each visible field of the table, in table order, built much as if
// it had been written out. Alias stays empty, so that MakeResultName falls back on the column
// name.
void TDataQuery::ExpandTableColumns(TSourceTable& source,
                                    std::vector<std::unique_ptr<TResultField>>& out) {
    const TDataCursor& cursor = *source.Cursor;
    for (int p = 1; p <= cursor.GetFieldCount(); ++p) {
        const FieldDescriptor d = cursor.GetFieldDefByNumber(p);
        if (d.Hidden()) continue;
        auto field = std::make_unique<TResultField>(*this);
        field->SourceTable = &source;
        field->TableName = source.CorrelationName;
        field->ColumnName.assign(d.Name());
        field->ExpressionText.assign(d.Name());
        field->SourceFieldNumber = static_cast<int16_t>(d.FieldNumber());
        field->Expression = NewExpToken();
        field->Expression->Kind = enkColumn;
        field->Expression->ColumnName.assign(d.Name());
        // The qualifier ties the node to this source, even when an earlier source has a column of
        // the same name.
        field->Expression->TableName = source.CorrelationName;
        out.push_back(std::move(field));
        // Checked after each addition, so a wide star stops at the first column past the limit.
        if (out.size() > kMaxResultColumns)
            FailSql("Maximum number of columns (1024) in result set exceeded");
    }
}

// Rebuilds the select list with each star replaced by the columns it stands for. Fields are moved
// out as the loop goes, so ResultFields holds empty pointers until the new list replaces it and
// must not be searched meanwhile.
void TDataQuery::ExpandStarColumns() {
    std::vector<std::unique_ptr<TResultField>> expanded;
    for (auto& field : ResultFields) {
        // An aggregate keeps its star: COUNT(*) is one column and is dealt with in
        // NameResultColumns.
        if (field->AggregateKind != akNone || field->ColumnName != "*") {
            expanded.push_back(std::move(field));
            continue;
        }
        // One written alias cannot name the several columns a star may stand for.
        if (!field->DefaultAlias) {
            std::string m("Invalid use of column correlation name '");
            FailSql(m.append(field->Alias)
                        .append("' for '")
                        .append(field->ColumnName)
                        .append("' specified in source columns"));
        }
        if (!field->TableName.empty()) {
            TSourceTable* source = FindSourceByCorrelation(field->TableName);
            if (!source)
                FailSql(InvalidColumnText(field->ColumnName, field->TableName, kSourceColumns));
            ExpandTableColumns(*source, expanded);
        } else {
            for (auto& source : SourceTables) ExpandTableColumns(*source, expanded);
        }
    }
    // The check while expanding runs for star columns alone; this one also covers written columns,
    // including those that follow a star.
    if (expanded.size() > kMaxResultColumns)
        FailSql("Maximum number of columns (1024) in result set exceeded");
    ResultFields = std::move(expanded);
    // Expanded columns take their names in list order, so later names see earlier ones.
    for (size_t i = 0; i < ResultFields.size(); ++i)
        ResultFields[i]->ResultFieldNumber = int16_t(i + 1);
}

// Settles a column's types and sizes, and whether it is a plain column or an expression.
// NameResultColumns and CheckAggregateRule rely on the outcome, so they come after it.
void TDataQuery::TypeResultColumn(TResultField& field) {
    TExpToken& node = *field.Expression;
    // Comes first, since the types, sizes and field numbers read below are taken from the checked
    // nodes.
    CheckExpression({.ErrorCode = OSTRIM_SQLPARSE,
                     .DatabaseName = {},
                     .TableName = {},
                     .ContextText = kSourceColumns},
                    &node, nullptr, this, false, StringColumnBinding::DoubleQuoteOnly);
    const TExpToken* argument = field.AggregateKind != akNone ? node.GetArgument(0) : nullptr;
    // The column node this result rests on directly: the node itself, or the first argument of an
    // aggregate. SUM(Price) gives Price, while SUM(Price * 2) and COUNT(*) give null.
    const TExpToken* plain =
        node.Kind == enkColumn                                                   ? &node
        : argument && argument->Kind == enkColumn && argument->ColumnName != "*" ? argument
                                                                                 : nullptr;
    // An expression that turns out to be a bare column is treated as that column from here on, so
    // it can take part in index matching and keeps its origin in a live result.
    if (field.IsExpression && plain) {
        field.IsExpression = false;
        field.TableName = plain->TableName;
        field.ColumnName = plain->ColumnName;
        field.SourceFieldNumber = static_cast<int16_t>(plain->FieldNumber);
        // Aggregates are left out, so that an unnamed SUM(Price) still becomes "Sum Of Price" and
        // not "Price".
        if (field.DefaultAlias && field.AggregateKind == akNone) field.Alias = plain->ColumnName;
    } else if (plain) {
        field.TableName = plain->TableName;
        field.SourceFieldNumber = static_cast<int16_t>(plain->FieldNumber);
    }
    // The source side describes what goes into an aggregate and the result side what comes out:
    // for SUM(Price * 2) the source is the product and the result is the SUM node. Without an
    // aggregate both are the same node.
    const TExpToken& source = field.AggregateKind != akNone && argument ? *argument : node;
    // The limit is applied before narrowing to one byte, where a size of 300 would wrap to 44.
    // Negative sizes become 0.
    const auto capped = [](int32_t size) {
        return static_cast<uint8_t>(std::clamp<int32_t>(size, 0, kMaxResultFieldSize));
    };
    field.SourceType = source.DataType;
    field.SourceSubType = source.SubType;
    field.SourceSize = capped(source.DataSize);
    field.SourceScale = source.Scale;
    field.ResultType = node.DataType;
    // The result column drops the auto-increment subtype, while SourceSubType above still records
    // it.
    field.ResultSubType = node.SubType == fstAutoInc ? 0 : node.SubType;
    field.ResultSize = capped(node.DataSize);
    field.ResultScale = node.Scale;
    if (field.SourceType == ftBlob) {
        HasBlobColumns = true;
        // A computed blob rules out a live result in CanReturnLive. A bare column has lost its
        // expression mark above and does not count.
        if (field.IsExpression) HasComputedBlob = true;
    }
    // SourceSize has been capped already, so the one value that fails is kMaxResultFieldSize,
    // which stands for that size and anything larger.
    if ((field.SourceType == ftBytes || field.SourceType == ftVarBytes) &&
        field.SourceSize > kMaxResultFieldSize - 1) {
        std::string m("Column expression '");
        FailSql(
            m.append(field.ExpressionText).append("' exceeds the maximum allowable field size"));
    }
}

// Ties each column to its source table, numbers it from 1 and gives it a unique alias. It follows
// typing, because the lookup depends on whether the column is still an expression.
void TDataQuery::NameResultColumns() {
    for (size_t i = 0; i < ResultFields.size(); ++i) {
        TResultField& field = *ResultFields[i];
        int16_t fieldNumber = 0;
        const bool countAll = IsCountAllField(field);
        // Both "*" and an empty name ask FindSourceTable for a table without naming a field, so
        // fieldNumber stays 0 for them.
        const std::string_view lookupColumn = countAll             ? std::string_view("*")
                                              : field.IsExpression ? std::string_view()
                                                                   : field.ColumnName;
        TSourceTable* source = FindSourceTable(field.TableName, lookupColumn, fieldNumber);
        // A query without tables may still select constants and expressions, but an aggregate
        // needs a source. After this test a row count can rely on source being set.
        if (!source && (field.AggregateKind != akNone || !SourceTables.empty()))
            FailSql(InvalidColumnText(field.ColumnName, field.TableName, kSourceColumns));
        field.SourceTable = source;
        if (source) field.TableName = source->CorrelationName;
        field.ResultFieldNumber = static_cast<int16_t>(i + 1);
        if (countAll) {
            field.CountAll = true;
            std::string first;
            // A row count has no column of its own, so it borrows the table's first field as its
            // source. The name is still made from "*", which gives "Count Of *" when no alias was
            // written.
            source->GetFirstField(field.SourceFieldNumber, first);
            field.ColumnName = first;
            field.Alias = MakeResultName(field, "*", field.Alias, field.AggregateKind);
            continue;
        }
        // A field number of 0 means the lookup found a table and no field, so the number from
        // typing is kept.
        if (!field.IsExpression && fieldNumber != 0) field.SourceFieldNumber = fieldNumber;
        // Alias holds what was written, or a plain column's own name, or nothing.
        field.Alias =
            MakeResultName(field, field.IsExpression ? std::string_view() : field.ColumnName,
                           field.Alias, field.AggregateKind);
    }
}

// Each step needs the one before: stars become columns, columns get types, and typed columns get
// names. The aggregate and union checks then read the finished list.
void TDataQuery::BindResultColumns() {
    ExpandStarColumns();
    HasBlobColumns = false;
    for (auto& field : ResultFields)
        if (field->Expression) TypeResultColumn(*field);
    NameResultColumns();
    CheckAggregateRule();
    // The next part's columns must already be bound, since their number and result types are
    // compared with this list.
    if (NextUnionPart) CheckUnionPart();
}

// Refuses a list that mixes aggregates with column values when there is no GROUP BY. Name beside
// SUM(Price) sets both flags and fails; the constant 1 beside SUM(Price) sets the first alone and
// passes.
void TDataQuery::CheckAggregateRule() const {
    if (IsSubSelect || HasGroupBy) return;
    bool aggregates = false;
    bool columns = false;
    for (const auto& field : ResultFields) {
        if (field->AggregateKind != akNone)
            aggregates = true;
        else if (!field->IsExpression || ContainsColumnReference(field->Expression.Get()))
            columns = true;
    }
    if (!aggregates || !columns) return;
    const TDataQuery* master = Statement->MainQuery();
    // The error is raised for the main query, or for a union part whose main query has no GROUP
    // BY. For other queries the mix is let through here.
    const bool checked = this == master || (IsUnionPart && master && !master->HasGroupBy);
    if (checked)
        FailSql("Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
}

void TDataQuery::CheckUnionPart() const {
    const TDataQuery& part = *NextUnionPart;
    const std::string_view word = UnionAll ? "UNION ALL" : "UNION";
    // Equal counts are settled first, because the loop below uses one index for both lists.
    if (part.ResultFields.size() != ResultFields.size()) {
        std::string m("The number of columns  in the ");
        FailSql(
            m.append(word).append(" query must match the  number of columns in the master query"));
    }
    for (size_t i = 0; i < ResultFields.size(); ++i) {
        // The result types are all that must agree; sizes, scales and subtypes may differ between
        // the parts.
        if (part.ResultFields[i]->ResultType == ResultFields[i]->ResultType) continue;
        std::string m("Type mismatch between column expression '");
        m.append(part.ResultFields[i]->ExpressionText).append("' in the ").append(word);
        m.append(" query and column expression '").append(ResultFields[i]->ExpressionText);
        FailSql(m.append("' in the master query"));
    }
}

bool TDataQuery::IsAggregateOnly() const noexcept {
    // An empty list has to be refused by hand, since all_of is true for it.
    if (ResultFields.empty()) return false;
    return std::all_of(ResultFields.begin(), ResultFields.end(), [](const auto& field) {
        // Expressions without a column reference may stand beside the aggregates, as their value
        // does not depend on a row.
        return field->AggregateKind != akNone ||
               (field->IsExpression && !ContainsColumnReference(field->Expression.Get()));
    });
}

bool TDataQuery::IsCountAllOnly() const noexcept {
    // CountAll is set by NameResultColumns, so the answer holds after the columns have been named.
    return SourceTables.size() == 1 && ResultFields.size() == 1 &&
           ResultFields[0]->AggregateKind == akCount && ResultFields[0]->CountAll;
}

// ---- the live decision ---------------------------------------------------------------------

bool TDataQuery::CanReturnLive() const noexcept {
    // A live result hands out the source table's own cursor, so whatever needs rows combined,
    // filtered into groups, limited or stored elsewhere rules it out.
    if (!RequestLive || !TableName.empty()) return false;
    if (Distinct || HasJoins || SourceTables.size() > 1 || HasGroupBy || HasHaving || HavingGiven)
        return false;
    if (HasOrderBy && !OrderByIndexed) return false;
    // A TopCount of 0 refuses as well; a negative value passes.
    if (HasComputedBlob || TopCount >= 0) return false;
    const bool master = IsMasterQuery();
    // The main query has to be the statement's one query. Another query must stand outside a union
    // and have no further part.
    const bool alone = master ? Statement->Queries.size() == 1 : !HasUnion && !NextUnionPart;
    if (!alone) return false;
    if (ReadsChangeTarget()) return false;
    return !IsSubSelect || !HasComputedColumns;
}

// Describes the ORDER BY list as an index definition and looks for an index of the first table
// that starts with the same fields. Success sets OrderByIndexed and ResultIndex. OrderByComputed
// is set when an item cannot be expressed as a field of that table.
void TDataQuery::FindOrderByIndex() {
    OrderByComputed = false;
    TSourceTable* first = FirstSourceTable();
    if (!first) return;
    TDataCursor& cursor = *first->Cursor;
    const uint8_t secondaryCount = cursor.GetSecondaryIndexCount();
    TIndexDefinition wanted;
    wanted.Name =
        std::string("___Internal___").append(std::to_string(secondaryCount + 1)).substr(0, 30);
    wanted.CaseInsensitive = OrderByNoCase;
    wanted.FieldCount =
        static_cast<uint8_t>(std::min<size_t>(OrderByFields.size(), kMaxIndexFields));
    bool wantsString = false;
    bool allDescending = !OrderByFields.empty();
    size_t slot = 0;
    for (const auto& item : OrderByFields) {
        const TResultField* column = nullptr;
        if (item->ColumnNumber != 0) {
            // Positions count from 1, so 2 picks ResultFields[1]. Negative numbers are tested
            // before the conversion to size_t, which would make them huge.
            if (item->ColumnNumber < 0 || size_t(item->ColumnNumber) > ResultFields.size()) {
                std::string m("Invalid column number '");
                FailSql(m.append(std::to_string(item->ColumnNumber))
                            .append("' specified in ORDER BY clause"));
            }
            column = ResultFields[size_t(item->ColumnNumber) - 1].get();
        } else {
            int16_t number = 0;
            // Aggregates are included, so that ordering by one is recognised and marked as
            // computed below instead of being reported as an unknown column.
            column = FindResultColumn(true, item->ColumnName, item->TableName, number);
            if (!column)
                FailSql(InvalidColumnText(item->ColumnName, item->TableName, "ORDER BY clause"));
        }
        if (column->IsExpression || column->AggregateKind != akNone) {
            OrderByComputed = true;
            break;
        }
        const int position = first->FindFieldPosition(column->ColumnName);
        // An order with more items than an index can hold is handled like a computed one, which
        // also keeps the slot inside the arrays.
        if (position <= 0 || slot >= size_t(kMaxIndexFields)) {
            OrderByComputed = true;
            break;
        }
        const FieldDescriptor d = cursor.GetFieldDefByNumber(position);
        if (d.DataType() == ftString) wantsString = true;
        // Slots are filled without gaps from 0, because IndexMatchesOrder stops at the first zero
        // field number.
        wanted.FieldNumbers[slot] = d.FieldNumber();
        wanted.FieldDescending[slot] = item->Descending ? 1 : 0;
        ++slot;
        allDescending = allDescending && item->Descending;
    }
    // The index-wide flag requires every item to be descending. City DESC, Name DESC sets it; City
    // DESC, Name ASC leaves it false, with field flags 1 and 0.
    if (!OrderByComputed) wanted.Descending = allDescending;
    OrderByIndexed = false;
    // The items have been looked up before this point, so a bad column number is reported even for
    // a query that could not use an index, such as one with a join.
    if (!HasOrderBy || Distinct || HasJoins || HasGroupBy || HasHaving || OrderByComputed ||
        !TableName.empty())
        return;
    // Number 0 is tried too, followed by the secondary indexes. The counter is wider than a byte,
    // so a count of 255 still ends the loop.
    for (unsigned n = 0; n <= secondaryCount; ++n) {
        const auto bytes = cursor.GetIndexDef(static_cast<uint8_t>(n));
        // A descriptor of zero bytes is an empty slot and is skipped before decoding.
        if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) continue;
        const TIndexDefinition index = TIndexFile::DecodeIndexDescriptor(bytes.data());
        if (index.FieldCount == 0) continue;
        // The first match wins, and a longer index will do: City alone is served by an index on
        // City, Name.
        if (IndexMatchesOrder(wanted, index, true, wantsString)) {
            OrderByIndexed = true;
            ResultIndex = static_cast<uint8_t>(n);
            return;
        }
    }
}

// ---- live preparation ----------------------------------------------------------------------

void TDataQuery::PrepareLive() {
    LiveResult = true;
    ResultOwnedBySource = true;
    TSourceTable& source = *FirstSourceTable();
    TDataCursor& cursor = *source.Cursor;
    // The main query alone marks the cursor as a query result and takes a shared-use reference on
    // it; sub-selects and union parts do neither.
    if (!IsSubSelect && !IsUnionPart) {
        cursor.SetQueryResult(true);
        cursor.AddSharedUseRef();
    }
    SetLiveFieldDefs();
    ResultCursor = &cursor;
    // ResultIndex is the number FindOrderByIndex stored when an index matched the order.
    cursor.SelectIndexNumber(ResultIndex);
}

// Gives the source cursor the select list as its field definitions. Definitions and
// liveExpressions_ run in parallel: entry i belongs to definition i, and a null entry marks a
// field read straight from the table.
void TDataQuery::SetLiveFieldDefs() {
    TSourceTable& source = *FirstSourceTable();
    TDataCursor& cursor = *source.Cursor;
    std::vector<FieldDescriptor> definitions;
    definitions.reserve(ResultFields.size());
    liveExpressions_.assign(ResultFields.size(), nullptr);
    const bool remote = cursor.IsRemote();
    const std::string databaseText = remote ? source.Database->Name : source.Database->Directory;
    for (size_t i = 0; i < ResultFields.size(); ++i) {
        const TResultField& field = *ResultFields[i];
        FieldDescriptor d;
        if (field.IsExpression) {
            d.SetDataType(field.SourceType);
            d.SetSubType(field.SourceSubType);
            // A string's SourceSize includes the terminating zero, so 21 becomes 20. Byte fields
            // keep their whole size and other types carry none.
            const uint8_t size = field.SourceType == ftString ? uint8_t(field.SourceSize - 1)
                                 : field.SourceType == ftBytes || field.SourceType == ftVarBytes
                                     ? field.SourceSize
                                     : 0;
            d.SetSize(size);
            d.SetDecimals(field.SourceType == ftBCD ? field.SourceScale : 0);
            d.SetComputed(true);
            liveExpressions_[i] = field.Expression.Get();
        } else {
            const int position = source.FindFieldPosition(field.ColumnName);
            // The definition starts as a copy of the table's own, so properties not changed below
            // carry over.
            d = cursor.GetFieldDefByNumber(position);
            d.SetOriginTable(source.TableName + "." + field.ColumnName);
            // The table's field number is kept here, because the field's own number is replaced
            // below. RenumberLiveColumns searches by this origin.
            d.SetOriginField(field.SourceFieldNumber);
            d.SetOriginDatabase(databaseText);
        }
        d.SetFieldNumber(static_cast<uint16_t>(field.ResultFieldNumber));
        d.SetName(std::string_view(field.Alias).substr(0, kMaxResultNameLength));
        definitions.push_back(d);
    }
    // The cursor reads a computed column's operands among its own definitions, by their
    // numbers there: each column of the expression is the select list's plain column of the
    // same table field, or a hidden copy of that field added behind the select list.
    liveTrees_.clear();
    for (size_t i = 0; i < ResultFields.size(); ++i) {
        if (!liveExpressions_[i]) continue;
        // A copy is renumbered, because the select list's own expression must keep the table's
        // field numbers.
        ExpressionTree tree = CloneExpression(liveExpressions_[i]);
        RenumberLiveColumns(*tree, definitions);
        liveExpressions_[i] = tree.Get();
        // liveExpressions_ holds bare pointers into these trees, so the trees have to stay alive
        // here as long as the pointers are used.
        liveTrees_.push_back(std::move(tree));
    }
    // Hidden definitions added by the renumbering get null entries, which brings both lists to the
    // same length again.
    liveExpressions_.resize(definitions.size(), nullptr);
    cursor.SetFieldDefs(definitions, liveExpressions_);
}

// Changes column nodes from table field numbers to numbers in the definition list. If table field
// 7 is the second selected column, its node gets 2. If it is not selected and there are three
// definitions, a hidden fourth is added and the node gets 4. A node must be visited once, since
// its old number is lost.
void TDataQuery::RenumberLiveColumns(TExpToken& node, std::vector<FieldDescriptor>& definitions) {
    if (node.Kind == enkColumn && node.FieldNumber != 0) {
        const uint16_t tableField = node.FieldNumber;
        uint16_t number = 0;
        // The loop does not stop at a match, so a field selected twice is read through its last
        // definition.
        for (const FieldDescriptor& d : definitions)
            if (!d.Computed() && d.OriginField() == tableField) number = d.FieldNumber();
        if (number == 0) {
            TSourceTable& source = *FirstSourceTable();
            FieldDescriptor hidden =
                source.Cursor->GetFieldDefByNumber(source.FindFieldPosition(node.ColumnName));
            number = static_cast<uint16_t>(definitions.size() + 1);
            hidden.SetFieldNumber(number);
            // With the origin recorded, a later reference to the same table field finds this
            // hidden definition instead of adding another.
            hidden.SetOriginField(static_cast<int16_t>(tableField));
            hidden.SetHidden(true);
            definitions.push_back(hidden);
        }
        node.FieldNumber = number;
    }
    // Operands and function arguments hang on separate links, and both have to be followed to
    // reach every column.
    for (TExpToken* child : {node.Left, node.Right, node.Third})
        if (child) RenumberLiveColumns(*child, definitions);
    for (TExpToken* argument : node.Arguments)
        if (argument) RenumberLiveColumns(*argument, definitions);
}

}  // namespace ostrim
