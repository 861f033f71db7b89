// Running a prepared query: the common reset of the filters and condition checks, the live
// SELECT (the WHERE condition as a filter on the source cursor), the transaction statements,
// and the column reader the expression layer reads source values through.
#include <algorithm>
#include <chrono>
#include <limits>

#include "data_cursor.h"
#include "data_directory.h"
#include "data_query.h"
#include "engine_error.h"
#include "expression_folding.h"
#include "field_types.h"
#include "query_join.h"
#include "query_statement.h"
#include "type_checker.h"

namespace ostrim {

namespace {

// Failures raised here carry the parse error code even when they turn up only while the query
// runs. As it never returns, callers can use a pointer right after testing it.
[[noreturn]] void FailSql(std::string_view text) {
    RaiseEngineError(OSTRIM_SQLPARSE, {.Message = ShortString(text)});
}

// The steady clock does not follow changes of the system time, so the difference of two readings
// holds. A single reading means nothing by itself.
int64_t SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TQueryClock gQueryClock = &SteadyMilliseconds;

}  // namespace

// Null puts the steady clock back, so the pointer is never null and the callers use it without a
// test. The clock is shared by all queries of the process.
void SetQueryClock(TQueryClock clock) noexcept {
    gQueryClock = clock ? clock : &SteadyMilliseconds;
}

// Lets code outside this file time itself by the same clock, as the merge of UNION parts does.
int64_t QueryClockNow() {
    return gQueryClock();
}

// Returns the result cursor for a SELECT and null for every other kind. When a statement raises,
// the lines that set the time at the end are not reached.
TDataCursor* TDataQuery::Execute() {
    const int64_t start = gQueryClock();
    TDataCursor* result = nullptr;
    switch (Kind) {
        case qkSelect:
            ResetExecution();
            if (LiveResult)
                ExecuteLive();
            else
                ExecuteCanned();
            RowsAffected = ResultCursor->GetRecordCount();
            result = ResultCursor;
            Executed = true;
            break;
        case qkInsert:
            // INSERT takes only the filter part of the common reset: the condition checks of
            // ResetExecution are not run, and the sources are refreshed only when the rows come
            // from a SELECT.
            DropSourceFilters();
            HasResidualFilter = false;
            ResidualFilterExpression.Reset();
            if (InsertFromSelect) {
                for (auto& source : SourceTables) source->Cursor->Refresh();
                for (auto& table : FunctionTables) table->Cursor->Refresh();
                ExecuteInsertSelect();
            } else {
                ExecuteInsertValues();
            }
            break;
        case qkUpdate:
            ResetExecution();
            ExecuteUpdate();
            break;
        case qkDelete:
            ResetExecution();
            ExecuteDelete();
            break;
        // The kinds from here on run without the reset of filters and conditions.
        case qkCreateTable:
            ExecuteCreateTable();
            break;
        case qkAlterTable:
            ExecuteAlterTable();
            break;
        case qkDropTable:
            ExecuteDropTable();
            break;
        case qkCreateIndex:
            ExecuteCreateIndex();
            break;
        case qkDropIndex:
            ExecuteDropIndex();
            break;
        case qkStartTransaction:
        case qkRollback:
        case qkCommit:
            ExecuteTransaction();
            break;
        default:
            FailSql(std::string(GetKindName(Kind)) + " statements cannot be run yet");
    }
    const int64_t end = gQueryClock();
    // Milliseconds become seconds, so 1250 gives 1.25. A clock that stands still or runs
    // backwards, as a replaced one may, gives 0 and no negative time.
    ExecutionTime = end > start ? double(end - start) / 1000.0 : 0;
    return result;
}

// Takes off what an earlier run left on the join links and the cursors. The two filter pointers
// are cleared along with them, so no later step goes by a filter of that run.
void TDataQuery::DropSourceFilters() {
    for (auto& source : SourceTables)
        for (auto& link : source->JoinLinks) link->DropFilter();
    for (auto& source : SourceTables) {
        // A source without an open cursor is passed over, but its AtEnd mark is cleared all the
        // same.
        if (source->Cursor && source->Cursor->IsOpen()) source->Cursor->DropFilter(nullptr);
        source->AtEnd = false;
    }
    WhereFilter = nullptr;
    SubSelectFilter = nullptr;
}

// The old filters go first, so the cursors are refreshed free of the last run's conditions. The
// checks come before the refresh: a condition of the wrong type raises before any cursor is
// refreshed.
void TDataQuery::ResetExecution() {
    DropSourceFilters();
    HasResidualFilter = false;
    ResidualFilterExpression.Reset();
    // Parameters are bound now: their types count from here.
    if (WhereExpression) CheckCondition(*WhereExpression);
    if (!LiveResult) CheckJoinLinks();
    for (auto& source : SourceTables) source->Cursor->Refresh();
    for (auto& table : FunctionTables) {
        if (!table->Cursor || !table->Cursor->IsOpen())
            FailSql("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
        table->Cursor->Refresh();
    }
}

// The query binds the columns itself, which is why it passes this. The type can be tested only
// after the check has settled it: a + 1 is a sound expression but no condition, and is refused.
void TDataQuery::CheckCondition(TExpToken& condition) {
    CheckExpression({.ErrorCode = OSTRIM_SQLPARSE,
                     .DatabaseName = {},
                     .TableName = {},
                     .ContextText = "WHERE or JOIN clause"},
                    &condition, nullptr, this, true, StringColumnBinding::DoubleQuoteOnly);
    if (condition.DataType != ftBoolean)
        FailSql("WHERE or JOIN clause must be a boolean expression");
}

// ResetExecution has already taken the old filters off, so without a WHERE condition nothing is
// left to do.
void TDataQuery::ExecuteLive() {
    if (WhereExpression) DistributeWhere(0);
}

// ---- progress --------------------------------------------------------------------------------

uint16_t TDataQuery::GetProgressStep() const noexcept {
    // Without a statement there is no hook to call, and a step of 100 leaves a single threshold at
    // the very end.
    return Statement ? Statement->GetProgressStep() : 100;
}

// The hook sets abort through the reference; without a statement it keeps its value.
void TDataQuery::ReportProgress(uint16_t percent, bool& abort) {
    if (Statement) Statement->CallProgressHook(percent, abort);
}

TRowProgress::TRowProgress(TDataQuery& query, int64_t total) noexcept
    : query_(query), total_(total), step_(query.GetProgressStep()) {
    PlanNextReport();
}

// With a total of 200 and a step of 10 the first report is due at row 20 with 10 percent, the next
// at row 40. The percentage is cut to 100, so more rows than the total foresaw do no harm. A total
// of 0 reports nothing here.
void TRowProgress::Report() {
    if (total_ > 0) {
        const int64_t done = counter_ * 100 / total_;
        const auto percent = static_cast<uint16_t>(done > 100 ? 100 : done);
        if (percent >= last_ + step_) {
            query_.ReportProgress(percent, abort_);
            last_ = percent;
        }
    }
    PlanNextReport();
}

void TRowProgress::PlanNextReport() noexcept {
    // counter * 100 / total reaches the threshold at the count below, rounded up; a
    // percentage never passes 100.
    const int threshold = last_ + step_;
    // Adding 99 rounds up. For a total of 33 and a threshold of 10 this gives 4, since 3 rows are
    // only 9 percent. With no threshold left the largest value puts the next report out of reach.
    nextReport_ = total_ > 0 && threshold <= 100
                      ? (int64_t(threshold) * total_ + 99) / 100
                      : std::numeric_limits<int64_t>::max();
}

// Sends the closing 100 unless it has gone out or the run was aborted. A total of 0 gets its only
// report here, and a second call stays silent.
void TRowProgress::Finish() {
    if (last_ < 100 && !abort_) {
        query_.ReportProgress(100, abort_);
        last_ = 100;
    }
}

// ---- reading source columns ----------------------------------------------------------------

void TDataQuery::ReadColumn(const TExpToken& column, const uint8_t* record, TExpToken& result) {
    // A null record stands for the current row of the source. With a record given, the source
    // supplies only the cursor that knows the layout.
    TSourceTable* source = SourceOfCursor(column.Cursor);
    if (!source) FailSql("Column '" + column.ColumnName + "' is not bound to a source table");
    // A source whose last read found no record (the unmatched side of an outer join) has no
    // current row: its counter is no value, whatever its buffer still holds. The end-of-table
    // read clears the buffer, so its other columns are NULL.
    if (!record && source->AtEnd && column.SubType == fstAutoInc) {
        // At least four bytes are zeroed, so code that reads the value as a 32-bit integer before
        // looking at IsNull stays within it.
        const int32_t size = std::max(result.DataSize, int32_t(sizeof(int32_t)));
        result.SetDataSize(size);
        std::fill_n(result.Value(), size_t(size), uint8_t{0});
        result.IsNull = 1;
        if (!result.Cursor) result.Cursor = source->Cursor.get();
        return;
    }
    const uint8_t* from = record ? record : source->RecordBuffer.data();
    if (!from) FailSql("Column '" + column.ColumnName + "' has no current row");
    // BLOBs whole, memos and strings with their terminator, as a filter reads them.
    source->Cursor->GetFilterColumnValue(from, column, result);
    if (!result.Cursor) result.Cursor = source->Cursor.get();
}

bool TDataQuery::ReadColumnInPlace(const TExpToken& column, const uint8_t* record,
                                   TOperandValue& value) {
    TSourceTable* source = SourceOfCursor(column.Cursor);
    // False tells the caller that the value cannot be had in place. A null record is turned down
    // because the current row needs the outer join rule of ReadColumn.
    if (!source || !record) return false;
    return source->Cursor->FilterColumnReader().ReadColumnInPlace(column, record, value);
}

bool TDataQuery::ColumnPlace(const TExpToken& column, TColumnPlace& place) {
    TSourceTable* source = SourceOfCursor(column.Cursor);
    // Records of several sources share no layout.
    if (!source || SourceTables.size() != 1) return false;
    return source->Cursor->FilterColumnReader().ColumnPlace(column, place);
}

}  // namespace ostrim
