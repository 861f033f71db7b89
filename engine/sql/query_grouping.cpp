// The set-shaped clauses of a canned SELECT: HAVING, ORDER BY and GROUP BY bound to the
// select list, then DISTINCT, GROUP BY, ORDER BY and UNION run as sorts of the filled
// result table (the table layer's result sort). A grouping sort hands its callbacks to the
// sorter only in group mode: the sorter's finish and test steps mean something else for
// plain rows.
#include <algorithm>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_session.h"
#include "data_query.h"
#include "engine_error.h"
#include "field_types.h"
#include "nw_assert.h"
#include "query_statement.h"
#include "result_sort.h"
#include "type_checker.h"

namespace ostrim {

namespace {

[[noreturn]] void FailSql(std::string_view text) {
    RaiseEngineError(OSTRIM_SQLPARSE, {.Message = ShortString(text)});
}

std::string InvalidNameText(std::string_view column, std::string_view table,
                            std::string_view clause) {
    std::string m("Invalid column name '");
    m.append(column).append("' or table correlation name '").append(table);
    return m.append("' specified in ").append(clause).append(" clause");
}

std::string InvalidNumberText(int n, std::string_view clause) {
    return std::string("Invalid column number '")
        .append(std::to_string(n))
        .append("' specified in ")
        .append(clause)
        .append(" clause");
}

std::string InvalidBlobText(const TResultField& column, std::string_view clause) {
    // An expression column may have no column name, in which case the message falls back on its
    // alias.
    const std::string& name = column.ColumnName.empty() ? column.Alias : column.ColumnName;
    return std::string("Invalid BLOB column '")
        .append(name)
        .append("' specified in ")
        .append(clause)
        .append(" clause");
}

// A list of exactly kMaxResultColumns passes and one more fails. The message spells the limit out
// as 1024, so the two have to be changed together.
void CheckColumnLimit(size_t count, std::string_view clause) {
    if (count > kMaxResultColumns)
        FailSql(std::string("Maximum number of columns (1024) in ")
                    .append(clause)
                    .append(" clause exceeded"));
}

// HAVING binds its columns among the select list.
class THavingBinder final : public ColumnBinder {
  public:
    explicit THavingBinder(TDataQuery& query) noexcept : query_(query) {}
    bool BindColumn(TExpToken& column) override { return query_.BindResultColumn(column); }
    // A table argument names a table and no result column, so it goes to the query's own binding.
    ExpressionCursor* BindTableArgument(std::string_view tableName) override {
        return query_.BindTableArgument(tableName);
    }

  private:
    TDataQuery& query_;
};

// What the sorter calls while a group streams past.
class TGroupingCallbacks final : public TGroupRowCallbacks {
  public:
    // Passes each call straight on to the query and keeps nothing but the reference. An object
    // lives for one SortResult call.
    explicit TGroupingCallbacks(TDataQuery& query) noexcept : query_(query) {}
    void MergeGroupRow(bool start, uint8_t* source, uint8_t* target) override {
        query_.MergeAggregates(start, source, target);
    }
    void FinishGroupRow(uint8_t* row) override { query_.FinishAverages(row); }
    bool TestGroupRow(uint8_t* row) override { return query_.TestHaving(row); }

  private:
    TDataQuery& query_;
};

// Calls f on every node of the tree, parents before their operands, setting parent links.
template <typename F>
void WalkTree(TExpToken* node, TExpToken* parent, F& f) {
    // The left operand is followed by the loop and only the others by recursion, so a long chain
    // leaning to the left, such as a AND b AND c, costs no stack.
    while (node) {
        node->Parent = parent;
        // The operands are read only after f returns, so f may rewrite the node and free its
        // arguments without the walk running into them.
        f(*node);
        for (TExpToken* argument : node->Arguments) WalkTree(argument, node, f);
        WalkTree(node->Right, node, f);
        WalkTree(node->Third, node, f);
        parent = node;
        node = node->Left;
    }
}

}  // namespace

// ---- binding ---------------------------------------------------------------------------------

void TDataQuery::BindGroupingClauses() {
    // The aggregates go first: each becomes a reference to its result column, and only then can
    // CheckHaving bind the whole tree among the select list.
    if (HasHaving && HavingExpression) {
        BindHavingAggregates();
        CheckHaving();
    }
    // ORDER BY and GROUP BY items are turned into result column numbers here. The comparison at
    // the end works on these numbers, so it has to stay behind both.
    if (HasOrderBy) BindOrderBy();
    if (HasGroupBy && !AggregateOnly)
        BindGroupBy();
    else if (Distinct)
        CheckDistinct();
    // Rows merged in from another UNION part would upset the order left by the grouping sort, so a
    // query in a union does not take the shortcut.
    OrderBySatisfied = !HasUnion && !NextUnionPart && OrderBySatisfiedByGrouping();
}

void TDataQuery::BindHavingAggregates() {
    // An aggregate of HAVING is the select list's when it reads the same over the sources:
    // a copy is typed as the select list was, then compared.
    auto replace = [this](TExpToken& node) {
        if (node.Kind != enkFunction || AggregateKindOf(node.Code) == akNone) return;
        // Typing a copy leaves the node as written until a matching column is found. The query is
        // the binder here, so the arguments resolve among the sources and not among the select
        // list.
        ExpressionTree typed = CloneExpression(&node);
        CheckExpression({.ErrorCode = OSTRIM_SQLPARSE,
                         .DatabaseName = {},
                         .TableName = {},
                         .ContextText = "HAVING clause"},
                        typed.Get(), nullptr, this, false, StringColumnBinding::DoubleQuoteOnly);
        const TResultField* column = FindAggregateColumn(*typed);
        // HAVING MAX(a) > 5 thus needs MAX(a) among the selected columns; it is not computed for
        // HAVING alone.
        if (!column) FailSql("Expression in HAVING clause not found in source columns");
        // The node is turned into a column in place, so the pointer its parent holds stays good.
        // The argument list holds plain pointers: they are freed by hand, and the list is emptied
        // before WalkTree goes on to read it.
        for (TExpToken* argument : node.Arguments) FreeExpression(argument);
        node.Arguments.clear();
        node.Kind = enkColumn;
        node.Code = eocNone;
        // The alias, the empty table name and the field number together are the mark by which
        // BindResultColumn knows this node again.
        node.ColumnName = column->Alias;
        node.TableName.clear();
        node.FieldNumber = static_cast<uint16_t>(column->ResultFieldNumber);
        node.DataType = column->ResultType;
        node.SubType = column->ResultSubType;
        node.SetDataSize(column->ResultSize);
        node.Scale = column->ResultScale;
    };
    WalkTree(HavingExpression.Get(), nullptr, replace);
}

TResultField* TDataQuery::FindAggregateColumn(const TExpToken& aggregate) const {
    // The first match is enough: if the same aggregate is selected twice, both columns hold the
    // same value.
    for (const auto& field : ResultFields)
        if (field->AggregateKind != akNone && SameExpression(field->Expression.Get(), &aggregate))
            return field.get();
    return nullptr;
}

void TDataQuery::CheckHaving() {
    // Through this binder a plain column of HAVING is looked up in the select list, unlike the
    // arguments of the aggregates, which were bound to the sources.
    THavingBinder binder(*this);
    CheckExpression({.ErrorCode = OSTRIM_SQLPARSE,
                     .DatabaseName = {},
                     .TableName = {},
                     .ContextText = "HAVING clause"},
                    HavingExpression.Get(), nullptr, &binder, true,
                    StringColumnBinding::DoubleQuoteOnly);
    if (HavingExpression->DataType != ftBoolean)
        FailSql("HAVING clause must be a boolean expression");
}

bool TDataQuery::BindResultColumn(TExpToken& node) {
    const TResultField* column = nullptr;
    // A HAVING aggregate already stands for its column; its result name is no column name.
    if (node.FieldNumber > 0 && node.FieldNumber <= ResultFields.size()) {
        const TResultField& bound = *ResultFields[node.FieldNumber - 1];
        if (bound.AggregateKind != akNone && node.TableName.empty() &&
            SameTextIgnoringCase(bound.Alias, node.ColumnName))
            column = &bound;
    }
    int16_t number = 0;
    if (!column) column = FindResultColumn(true, node.ColumnName, node.TableName, number);
    if (!column) return false;
    node.FieldNumber = static_cast<uint16_t>(column->ResultFieldNumber);
    // An aggregate's node keeps its empty table name, so the test above recognizes it again if the
    // tree is bound once more.
    if (column->AggregateKind == akNone) node.TableName = column->TableName;
    node.DataType = column->ResultType;
    node.SubType = column->ResultSubType;
    node.SetDataSize(column->ResultSize);
    node.Scale = column->ResultScale;
    return true;
}

void TDataQuery::BindOrderBy() {
    CheckColumnLimit(OrderByFields.size(), "ORDER BY");
    for (auto& item : OrderByFields) {
        // A number of 0 means that the item was given by name. Binding fills the number in, so
        // afterwards each item carries one and the sorts need no names.
        if (item->ColumnNumber != 0) {
            const int n = item->ColumnNumber;
            // With three result columns 1 to 3 pass. A BLOB chosen by number gets the message
            // about the number, one chosen by name the message about BLOB columns.
            if (n < 1 || size_t(n) > ResultFields.size() ||
                ResultFields[size_t(n) - 1]->SourceType == ftBlob)
                FailSql(InvalidNumberText(n, "ORDER BY"));
            continue;
        }
        int16_t number = 0;
        const TResultField* column =
            FindResultColumn(false, item->ColumnName, item->TableName, number);
        if (!column) FailSql(InvalidNameText(item->ColumnName, item->TableName, "ORDER BY"));
        // A BLOB's stored bytes are a handle: no order to sort by.
        if (column->SourceType == ftBlob) FailSql(InvalidBlobText(*column, "ORDER BY"));
        item->ColumnNumber = column->ResultFieldNumber;
    }
}

void TDataQuery::BindGroupBy() {
    CheckColumnLimit(GroupByFields.size(), "GROUP BY");
    for (auto& item : GroupByFields) {
        const TResultField* column = nullptr;
        // Both ways lead to a column first and the BLOB test comes after them, so here a BLOB gets
        // the same message whether given by number or by name.
        if (item->ColumnNumber != 0) {
            const int n = item->ColumnNumber;
            if (n < 1 || size_t(n) > ResultFields.size()) FailSql(InvalidNumberText(n, "GROUP BY"));
            column = ResultFields[size_t(n) - 1].get();
        } else {
            int16_t number = 0;
            column = FindResultColumn(false, item->ColumnName, item->TableName, number);
            if (!column) FailSql(InvalidNameText(item->ColumnName, item->TableName, "GROUP BY"));
        }
        if (column->SourceType == ftBlob) FailSql(InvalidBlobText(*column, "GROUP BY"));
        item->ColumnNumber = column->ResultFieldNumber;
    }
}

// DISTINCT sorts by every result column, so a single BLOB anywhere in the list rules it out.
void TDataQuery::CheckDistinct() const {
    CheckColumnLimit(ResultFields.size(), "DISTINCT");
    for (const auto& field : ResultFields)
        if (field->SourceType == ftBlob) FailSql(InvalidBlobText(*field, "DISTINCT"));
}

bool TDataQuery::OrderBySatisfiedByGrouping() const noexcept {
    // The grouping sort minds case, so an ORDER BY that ignores it needs a sort of its own.
    if (!HasOrderBy || OrderByNoCase) return false;
    // The same columns are needed in the same sequence, all ascending. After GROUP BY 1, 2 an
    // ORDER BY 1, 2 is met, while 2, 1 or 1 DESC, 2 is not. ORDER BY 1 alone is turned down too,
    // because the counts differ.
    const auto sameOrder = [this](size_t count, auto columnAt) {
        if (OrderByFields.size() != count) return false;
        for (size_t i = 0; i < count; ++i)
            if (OrderByFields[i]->Descending || OrderByFields[i]->ColumnNumber != columnAt(i))
                return false;
        return true;
    };
    if (HasGroupBy)
        return !GroupByFields.empty() && sameOrder(GroupByFields.size(), [this](size_t i) {
            return GroupByFields[i]->ColumnNumber;
        });
    // The DISTINCT sort takes its keys in select list order, so ORDER BY has to name every column
    // in that order.
    if (Distinct)
        return sameOrder(ResultFields.size(),
                         [this](size_t i) { return ResultFields[i]->ResultFieldNumber; });
    return false;
}

// ---- sorts -----------------------------------------------------------------------------------

FieldDescriptor TDataQuery::ResultKeyField(int16_t resultFieldNumber, bool descending) const {
    FieldDescriptor d = ResultCursor->GetFieldDef(resultFieldNumber);
    d.SetDescending(descending);
    return d;
}

// All sorts of the result table go through here. A limit of -1 is passed where all rows have to
// stay.
void TDataQuery::SortResult(std::span<const FieldDescriptor> keys, int32_t limit, bool grouping,
                            bool distinct, bool caseInsensitive) {
    NW_ASSERT(ResultCursor != nullptr);
    // The request holds only a pointer to this local object, which is enough because the sort is
    // finished before the function returns.
    TGroupingCallbacks callbacks(*this);
    TSortRecordsRequest request;
    request.SortFields = keys;
    request.Limit = limit;
    request.Distinct = distinct;
    request.CaseInsensitive = caseInsensitive;
    // A SortRunBytes above 0 takes precedence over the memory setting of the session.
    request.RunBytes =
        SortRunBytes > 0 ? SortRunBytes : ResultCursor->GetSession().SortMemoryBytes();
    if (grouping) {
        request.Callbacks = &callbacks;
        request.GroupMode = true;
        // The finish step only completes averages and the test step only applies HAVING, so each
        // is announced only when the query has one.
        request.FinishAssigned = HasAvg;
        request.FilterAssigned = HasHaving && HavingExpression;
    }
    // Counted before the sort runs, so one that fails is counted too.
    ++ResultSortCount;
    if (!ResultCursor->SortResultRecords(request))
        FailSql("Internal error: the result table cannot be sorted");
}

void TDataQuery::SortGrouping() {
    // TOP may cut rows here only if no other sort follows. With TOP 3 and an ORDER BY on another
    // column, cutting now would keep the first three groups in grouping order instead of the first
    // three in the order asked for.
    const int32_t limit = !HasOrderBy || OrderBySatisfied ? TopCount : -1;
    std::vector<FieldDescriptor> keys;
    if (Distinct) {
        for (const auto& field : ResultFields)
            keys.push_back(ResultKeyField(field->ResultFieldNumber, false));
        SortResult(keys, limit, false, true, false);
        return;
    }
    // A query of aggregates only, or one without GROUP BY items, has no keys to sort by.
    if (!HasGroupBy || AggregateOnly || GroupByFields.empty()) return;
    for (const auto& item : GroupByFields)
        keys.push_back(ResultKeyField(item->ColumnNumber, false));
    // Set before the sort, because the sorter calls the merge from within SortResult.
    FirstMerge = true;
    SortResult(keys, limit, true, false, false);
}

void TDataQuery::SortOrderBy() {
    // TOP after the last part of a UNION counts the merged rows, in the order they stand.
    if (!HasOrderBy && HasUnion && TopCount >= 0 && ResultCursor->GetRecordCount() > TopCount) {
        // With no keys the sorter serves only to cut the table to TopCount rows. The count in the
        // condition spares the run when there is nothing to cut.
        SortResult({}, TopCount, false, false, false);
        return;
    }
    // When the grouping sort has already met the ORDER BY it has applied TOP as well, so returning
    // here loses no limit.
    if (!HasOrderBy || OrderBySatisfied || OrderByFields.empty()) return;
    std::vector<FieldDescriptor> keys;
    for (const auto& item : OrderByFields)
        keys.push_back(ResultKeyField(item->ColumnNumber, item->Descending));
    SortResult(keys, TopCount, false, false, OrderByNoCase);
}

// ---- UNION -----------------------------------------------------------------------------------

namespace {

// Appends every record of part's result to the query's, column by column by position.
void AppendUnionPart(TDataQuery& query, TDataQuery& part) {
    TDataCursor& target = *query.ResultCursor;
    TDataCursor& source = *part.ResultCursor;
    std::vector<uint8_t> from(source.GetRecordSize(), 0);
    std::vector<uint8_t> record(target.GetRecordSize(), 0);
    std::vector<uint8_t> value;
    // The shorter list sets how many columns are copied. Further target columns keep what
    // InitRecord gave them.
    const size_t columns = std::min(query.ResultFields.size(), part.ResultFields.size());
    source.First();
    try {
        while (source.GetNextRecord(from) == 0) {
            // The buffer serves all rows, so it is reset each time and nothing of the previous row
            // carries over into a column that is not written.
            target.InitRecord(record);
            for (size_t i = 0; i < columns; ++i) {
                const int sourceAt = part.ResultFields[i]->ResultFieldNumber;
                const int targetAt = query.ResultFields[i]->ResultFieldNumber;
                const FieldDescriptor field = source.GetFieldDef(sourceAt);
                const FieldDescriptor into = target.GetFieldDef(targetAt);
                // Called without a buffer, GetFieldValue only tells whether the field is NULL.
                // Then the NULL mark is written and no value is needed.
                if (source.GetFieldValue(sourceAt, from)) {
                    target.PutFieldValue(targetAt, record, true, false, std::nullopt);
                    continue;
                }
                // The record holds only a handle of a BLOB, which means nothing in another table.
                // The content is therefore read whole and written to a BLOB of the target.
                if (field.DataType() == ftBlob) {
                    int32_t size = 0;
                    uint16_t r =
                        source.OpenBlob(sourceAt, from, TBlobOpenMode::Read, false, true, size);
                    if (r != 0) target.CheckErrorWithField(r, into.Name());
                    value.assign(size_t(size), 0);
                    int32_t read = 0;
                    r = source.GetBlob(sourceAt, from, 0, value, size, read);
                    // Freed before the result is looked at, so a failed read does not leave the
                    // BLOB open in the source.
                    source.FreeBlob(sourceAt, from);
                    if (r != 0) target.CheckErrorWithField(r, into.Name());
                    int32_t targetSize = 0;
                    r = target.OpenBlob(targetAt, record, TBlobOpenMode::Write, false, true,
                                        targetSize);
                    // An empty BLOB is opened for writing but gets no data, which keeps it apart
                    // from NULL, handled above.
                    if (r == 0 && size > 0) r = target.PutBlob(targetAt, record, 0, value, size);
                    if (r != 0) target.CheckErrorWithField(r, into.Name());
                    continue;
                }
                // The read needs the room of the source field and the write that of the target, so
                // the larger one counts. From 11 bytes into 21, the buffer has 21 and the part not
                // read stays zero.
                value.assign(std::max(field.PhysicalSize(), into.PhysicalSize()), 0);
                (void)source.GetFieldValue(sourceAt, from, std::span<uint8_t>(value));
                // Strings keep their terminator inside the room of the target field.
                size_t length = into.PhysicalSize();
                // A longer string is cut here: from 21 bytes into 11, byte 10 becomes the
                // terminator and 10 characters remain.
                if (into.DataType() == ftString && length > 0) value[length - 1] = 0;
                target.PutFieldValue(targetAt, record, false, false,
                                     std::span<const uint8_t>(value.data(), length));
            }
            // The target's BLOBs have to stay open until the record is stored. Releasing them
            // after each row keeps them from piling up over a long part.
            target.AppendRecord(record, false);
            target.FreeAllBlobs(true);
        }
    } catch (...) {
        // Both cursors give up their open BLOBs before the error goes on. The rows appended up to
        // then stay in the target.
        source.FreeAllBlobs(true);
        target.FreeAllBlobs(true);
        throw;
    }
    source.FreeAllBlobs(true);
}

}  // namespace

void TDataQuery::MergeUnion() {
    // The chain folds from its end, each part taking the rows of the one after it, without
    // recursion: a chain of any length costs no stack.
    std::vector<TDataQuery*> chain{this};
    while (chain.back()->NextUnionPart) chain.push_back(chain.back()->NextUnionPart);
    // With parts 0, 1 and 2 the index runs 1, 0: part 2 goes into part 1, then part 1 with those
    // rows into part 0. For a single part the condition fails at once and nothing is merged.
    for (size_t i = chain.size() - 1; i-- > 0;) {
        TDataQuery& query = *chain[i];
        const int64_t start = QueryClockNow();
        AppendUnionPart(query, *chain[i + 1]);
        // The receiving part decides by its own UnionAll whether duplicates go, and it does so
        // once the rows of all parts behind it have come in.
        query.RemoveUnionDuplicates();
        // The rows were added and perhaps sorted underneath the cursor, so it is refreshed and put
        // on the first row for whoever reads it next.
        query.ResultCursor->Refresh();
        query.ResultCursor->First();
        // The head's time holds every merge of its chain: its parts' times are counted
        // by the statement before the head runs.
        const int64_t end = QueryClockNow();
        if (end > start) ExecutionTime += double(end - start) / 1000.0;
    }
}

void TDataQuery::RemoveUnionDuplicates() {
    // UNION ALL keeps every row and saves the sort.
    if (UnionAll) return;
    std::vector<FieldDescriptor> keys;
    // With every column as a key only wholly equal rows count as duplicates, including those that
    // stood within one part before the merge. TOP is not applied here, hence the limit of -1.
    for (const auto& field : ResultFields)
        keys.push_back(ResultKeyField(field->ResultFieldNumber, false));
    SortResult(keys, -1, false, true, false);
}

}  // namespace ostrim
