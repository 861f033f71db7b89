// INSERT, UPDATE and DELETE: the target columns bound and their values checked at
// preparation; at execution each value evaluated and put into the target's record buffer,
// records appended, modified or deleted, and (unless the target's database is in a
// transaction already) all of it inside a transaction of the statement's own that is
// committed every COMMIT INTERVAL rows and rolled back on failure.
//
// The target is walked in record order with no current index, through its own
// SQL-internal cursor: an update never moves a record in that order, so the walk meets each
// record once and no row is changed twice, whatever the update does to its keys. When the
// target's filters alone pick the records, the locks of each run of them are taken in one
// step ahead of their changes, and those never used are given back when the walk ends.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "canonical_text.h"
#include "data_cursor.h"
#include "data_directory.h"
#include "data_query.h"
#include "data_session.h"
#include "engine_error.h"
#include "evaluator.h"
#include "expression_services.h"
#include "field_types.h"
#include "filter_plan.h"
#include "index_keys.h"
#include "operator_rules.h"
#include "query_statement.h"
#include "type_checker.h"
#include "value_conversion.h"

namespace ostrim {

namespace {

[[noreturn]] void FailSql(std::string_view text) {
    RaiseEngineError(OSTRIM_SQLPARSE, {.Message = ShortString(text)});
}

std::string InvalidTargetText(std::string_view column, std::string_view table) {
    std::string m("Invalid column name '");
    m.append(column).append("' or table correlation name '").append(table);
    return m.append("' specified in table columns");
}

bool IsTemporalType(uint8_t type) noexcept {
    return type == ftDate || type == ftTime || type == ftTimeStamp;
}

// Frees the BLOB values a record buffer holds open, on every way out of a row's change.
class TRecordBlobs {
  public:
    TRecordBlobs(TDataCursor& cursor, std::span<uint8_t> record) noexcept
        : cursor_(cursor), record_(record) {}
    ~TRecordBlobs() {
        try {
            cursor_.FreeRecordBlobs(record_);
        } catch (...) {
            // The value was saved or is dropped with the failed change; nothing to add.
        }
    }
    TRecordBlobs(const TRecordBlobs&) = delete;
    TRecordBlobs& operator=(const TRecordBlobs&) = delete;

  private:
    TDataCursor& cursor_;
    std::span<uint8_t> record_;
};

// The transaction a data change runs in: the statement's own when the target's database
// is in none (committed every interval rows and at the end, rolled back on failure), or
// the caller's (committed in between only when COMMIT INTERVAL was written, and else left
// to the caller, also on failure).
class TChangeTransaction {
  public:
    TChangeTransaction(TDataQuery& query, TSourceTable& target)
        : query_(query), database_(*target.Database), cursor_(*target.Cursor) {
        own_ = !database_.InTransaction;
        if (query.CommitIntervalGiven) {
            // Written as 0: no commit before the statement's end.
            interval_ = query.CommitInterval;
        } else if (own_) {
            const TDataSession& session = database_.Session;
            const int32_t size = std::max<int32_t>(1, cursor_.GetRecordSize());
            const int64_t bySize = int64_t(session.RecordCacheBytes()) * 2 / size;
            interval_ = int32_t(std::min<int64_t>(bySize, session.RecordCacheLimit()));
            // A record larger than twice the buffer still commits row by row.
            if (interval_ <= 0) interval_ = 1;
        }
        query.CommitInterval = interval_;
        if (own_) database_.StartTransaction(false);
        query_.RowsAffected = 0;
    }
    ~TChangeTransaction() {
        if (!own_ || done_) return;
        try {
            database_.Rollback(false);
        } catch (...) {
            // The statement's own error is the one that passes on.
        }
    }
    TChangeTransaction(const TChangeTransaction&) = delete;
    TChangeTransaction& operator=(const TChangeTransaction&) = delete;

    void RowChanged() {
        ++count_;
        if (!own_) query_.RowsAffected = count_;
        if ((own_ || query_.CommitIntervalGiven) && interval_ > 0 && count_ % interval_ == 0) {
            database_.Commit(false, query_.CommitFlush, false);
            cursor_.LoadTableCounters();
            query_.RowsAffected = count_;
        }
    }
    // The rows that may still change before the next commit in between.
    int32_t RowsBeforeCommit() const noexcept {
        if (!(own_ || query_.CommitIntervalGiven) || interval_ <= 0) return INT32_MAX;
        return interval_ - count_ % interval_;
    }
    void Finish() {
        if (own_) database_.Commit(true, query_.CommitFlush, false);
        done_ = true;
        query_.RowsAffected = count_;
    }

  private:
    TDataQuery& query_;
    TDataDirectory& database_;
    TDataCursor& cursor_;
    bool own_ = false;
    bool done_ = false;
    int32_t interval_ = 0;
    int32_t count_ = 0;
};

}  // namespace

// ---- preparation ---------------------------------------------------------------------------

void TDataQuery::PrepareInsert() {
    OpenSourceTables();
    for (auto& source : SourceTables) source->AllocRecordBuffer();
    ReportStatementKind(*FirstSourceTable()->Database);
    if (InsertFromSelect) ValuesFromSelect();
    BindTargetColumns(true);
    if (!InsertFromSelect) CheckValues();
    OpenFunctionTables();
}

void TDataQuery::PrepareUpdateOrDelete() {
    OpenSourceTables();
    OpenFunctionTables();
    for (auto& source : SourceTables) source->AllocRecordBuffer();
    if (SourceTables.size() > 1) HasJoins = true;
    if (HasJoins) PlanJoins();
    ReportStatementKind(*FirstSourceTable()->Database);
    if (Kind != qkUpdate) return;
    BindTargetColumns(false);
    CheckValues();
}

void TDataQuery::BindTargetColumns(bool allowStar) {
    const auto bind = [](TUpdateField& target, TSourceTable& source, const FieldDescriptor& d) {
        target.SourceTable = &source;
        target.TableName = source.CorrelationName;
        target.ColumnName.assign(d.Name());
        target.FieldNumber = static_cast<int16_t>(d.FieldNumber());
        target.ColumnText.assign(d.Name());
        target.FieldType = d.DataType();
        target.FieldSubType = d.SubType();
        target.FieldSize = d.PhysicalSize();
        target.FieldScale = d.PhysicalDecimals();
    };
    std::vector<std::unique_ptr<TUpdateField>> bound;
    bound.reserve(UpdateFields.size());
    for (auto& field : UpdateFields) {
        TUpdateField& target = *field;
        if (target.ColumnName == "*") {
            TSourceTable* source = nullptr;
            int16_t unused = 0;
            if (allowStar) source = FindSourceTable(target.TableName, "*", unused);
            if (!source) FailSql(InvalidTargetText(target.ColumnName, target.TableName));
            const TDataCursor& cursor = *source->Cursor;
            for (int p = 1; p <= cursor.GetFieldCount(); ++p) {
                const FieldDescriptor d = cursor.GetFieldDefByNumber(p);
                if (d.Hidden()) continue;
                auto expanded = std::make_unique<TUpdateField>(*this);
                bind(*expanded, *source, d);
                bound.push_back(std::move(expanded));
            }
            continue;
        }
        int16_t fieldNumber = 0;
        TSourceTable* source = FindSourceTable(target.TableName, target.ColumnName, fieldNumber);
        if (!source || fieldNumber == 0)
            FailSql(InvalidTargetText(target.ColumnName, target.TableName));
        bind(target, *source, source->Cursor->GetTableFieldDefByName(target.ColumnName));
        bound.push_back(std::move(field));
    }
    UpdateFields = std::move(bound);
    if (UpdateValues.size() != UpdateFields.size())
        FailSql("The number of values must match the number of table columns");
    HasBlobColumns = std::any_of(UpdateFields.begin(), UpdateFields.end(),
                                 [](const auto& f) { return f->FieldType == ftBlob; });
}

void TDataQuery::CheckValues() {
    const bool update = Kind == qkUpdate;
    for (size_t i = 0; i < UpdateValues.size(); ++i) {
        TUpdateValue& value = *UpdateValues[i];
        const TUpdateField& target = *UpdateFields[i];
        TExpToken& node = *value.Expression;
        if (update)
            CheckExpression({.ErrorCode = OSTRIM_SQLPARSE,
                             .DatabaseName = {},
                             .TableName = {},
                             .ContextText = "update values"},
                            &node, nullptr, this, false, StringColumnBinding::DoubleQuoteOnly);
        else
            CheckExpression({.ErrorCode = OSTRIM_SQLPARSE,
                             .DatabaseName = {},
                             .TableName = {},
                             .ContextText = "insert values"},
                            &node, nullptr, nullptr, false, StringColumnBinding::Never);
        if (node.Kind != enkConstant || node.IsParameter || node.DataType == target.FieldType ||
            node.DataType == ftNone)
            continue;
        if (node.DataType == ftString && IsTemporalType(target.FieldType)) {
            // Converted once here: the text stays the same for every row.
            std::array<char, kExpValueBlock> text{};
            const std::string_view written = node.ValueString();
            std::memcpy(text.data(), written.data(), std::min(written.size(), text.size() - 1));
            if (!CanonicalTextToFieldValue(text, target.FieldType)) {
                std::string m("Date, time, or timestamp expression expected, instead found '");
                FailSql(m.append(value.ValueText).append("' in update values"));
            }
            node.DataType = target.FieldType;
            node.SubType = target.FieldSubType;
            node.SetDataSize(target.FieldSize);
            node.Scale = target.FieldScale;
            std::memcpy(node.Value(), text.data(), target.FieldSize);
            continue;
        }
        if (!IsOperatorTypeCompatible(eocEqual, target.FieldType, target.FieldSubType,
                                      node.DataType, node.SubType)) {
            std::string m("Type mismatch between column '");
            m.append(target.ColumnText).append("' and constant '").append(value.ValueText);
            FailSql(m.append("' in update values"));
        }
    }
}

// ---- putting values ------------------------------------------------------------------------

void TDataQuery::PutTargetValues(bool forUpdate, const uint8_t* row, ColumnValueReader* reader) {
    if (!reader && forUpdate) reader = this;
    // Every value reads the row as it was before the first is put: SET a = b, b = a swaps.
    std::vector<ExpressionTree> values;
    values.reserve(UpdateValues.size());
    for (const auto& value : UpdateValues)
        values.push_back(
            EvaluateExpression(*value->Expression, row, reader,
                               EngineLocale{LanguageId, static_cast<uint16_t>(SortId)}));
    for (size_t i = 0; i < values.size(); ++i) PutTargetValue(i, *values[i], forUpdate);
}

void TDataQuery::StartValueEvaluators(ColumnValueReader* reader) {
    valueEvaluators_.clear();
    valueEvaluators_.reserve(UpdateValues.size());
    const EngineLocale locale{LanguageId, static_cast<uint16_t>(SortId)};
    for (size_t i = 0; i < UpdateValues.size(); ++i)
        valueEvaluators_.push_back(std::make_unique<ExpressionEvaluator>(reader, locale));
}

void TDataQuery::PutTargetValuesOfRow(bool forUpdate, const uint8_t* row) {
    // As PutTargetValues: every value is read before the first is put.
    std::array<const TExpToken*, 64> few{};
    std::vector<const TExpToken*> many;
    const size_t count = UpdateValues.size();
    if (count > few.size()) many.resize(count);
    const TExpToken** values = count > few.size() ? many.data() : few.data();
    for (size_t i = 0; i < count; ++i)
        values[i] = &valueEvaluators_[i]->Evaluate(*UpdateValues[i]->Expression, row);
    for (size_t i = 0; i < count; ++i) PutTargetValue(i, *values[i], forUpdate);
}

void TDataQuery::PutTargetValue(size_t i, const TExpToken& evaluated, bool forUpdate) {
    const TUpdateField& target = *UpdateFields[i];
    TSourceTable& source = *target.SourceTable;
    TDataCursor& cursor = *source.Cursor;
    std::span<uint8_t> record = source.RecordBuffer;
    const TExpToken* v = &evaluated;
    const int number = target.FieldNumber;
    const auto check = [&](uint16_t code) {
        if (code != 0) cursor.CheckErrorWithField(code, target.ColumnName);
    };
    if (target.FieldType == ftBlob) {
        if (v->IsNull && !forUpdate) {
            cursor.PutFieldValueByNumber(number, record, true, std::nullopt);
            return;
        }
        int32_t size = 0;
        check(cursor.OpenBlob(number, record, TBlobOpenMode::Write, true, false, size));
        // An update of a BLOB to NULL leaves it empty.
        if (forUpdate) check(cursor.TruncateBlob(number, record, 0, true));
        if (v->IsNull) return;
        const bool text = v->DataType == ftString || v->SubType == fstMemo;
        const int32_t length = std::max<int32_t>(0, text ? v->DataSize - 1 : v->DataSize);
        check(cursor.PutBlob(number, record, 0,
                             std::span<const uint8_t>(v->Value(), size_t(length)), length, true));
        return;
    }
    PutTargetScalar(i, v->IsNull, v->DataType, v->DataSize, v->Value(), forUpdate);
}

void TDataQuery::PutTargetScalar(size_t i, bool isNull, uint8_t type, int32_t size,
                                 const uint8_t* bytes, bool forUpdate) {
    const TUpdateField& target = *UpdateFields[i];
    const TUpdateValue& value = *UpdateValues[i];
    TDataCursor& cursor = *target.SourceTable->Cursor;
    std::span<uint8_t> record = target.SourceTable->RecordBuffer;
    const int number = target.FieldNumber;
    if (isNull) {
        cursor.PutFieldValueByNumber(number, record, true, std::nullopt);
        return;
    }
    // A value of the field's own type that fills it goes in as it stands: what the copy
    // through the conversion buffer below would put.
    if (type == target.FieldType && type != ftString && target.FieldSize > 0 &&
        size >= target.FieldSize && target.FieldSize <= int32_t(kConversionBufferSize)) {
        cursor.PutFieldValueByNumber(number, record, false,
                                     std::span<const uint8_t>(bytes, target.FieldSize));
        return;
    }
    std::array<uint8_t, kConversionBufferSize> buffer{};
    const auto copied =
        static_cast<uint8_t>(std::clamp<int32_t>(size, 0, int32_t(kConversionBufferSize)));
    std::memcpy(buffer.data(), bytes, copied);
    if (type != target.FieldType && !ConvertFieldValue(type, copied, buffer, target.FieldScale,
                                                       target.FieldSize, target.FieldType)) {
        std::string m("Type mismatch between column ");
        m.append(target.ColumnName).append(" and constant value ").append(value.ValueText);
        FailSql(m.append(forUpdate ? " in UPDATE statement" : " in INSERT statement"));
    }
    // A longer text is cut to the field, and ends at its last byte.
    if (target.FieldType == ftString && target.FieldSize > 0) buffer[target.FieldSize - 1] = 0;
    cursor.PutFieldValueByNumber(number, record, false,
                                 std::span<const uint8_t>(buffer.data(), target.FieldSize));
}

// ---- execution -----------------------------------------------------------------------------

bool TDataQuery::ReadsChangeTarget() const noexcept {
    const TDataQuery* master = Statement ? Statement->MainQuery() : nullptr;
    if (!master || master == this) return false;
    if (master->Kind != qkInsert && master->Kind != qkUpdate && master->Kind != qkDelete)
        return false;
    const TSourceTable* target = master->FirstSourceTable();
    if (!target) return false;
    return std::any_of(SourceTables.begin(), SourceTables.end(), [&](const auto& source) {
        return source->InMemory == target->InMemory &&
               SameTextIgnoringCase(source->TableName, target->TableName) &&
               SameTextIgnoringCase(source->DatabaseName, target->DatabaseName);
    });
}

void TDataQuery::ValuesFromSelect() {
    const TDataQuery& select = *InsertSelectQuery;
    UpdateValues.clear();
    // Each value reads its column of the SELECT's result record, live or canned: the
    // result cursor presents the select list in order either way.
    for (const auto& column : select.ResultFields) {
        auto value = std::make_unique<TUpdateValue>(*this);
        value->ValueText = column->ExpressionText;
        value->Expression = NewExpToken();
        TExpToken& node = *value->Expression;
        node.Kind = enkColumn;
        node.ColumnName = column->Alias;
        node.TableName = column->TableName;
        node.FieldNumber = static_cast<uint16_t>(column->ResultFieldNumber);
        node.Cursor = select.ResultCursor;
        node.DataType = column->ResultType;
        node.SubType = column->ResultSubType;
        node.SetDataSize(column->ResultSize);
        node.Scale = column->ResultScale;
        UpdateValues.push_back(std::move(value));
    }
}

namespace {

// The columns of a SELECT's result record, read as the result cursor's filters read them.
class TResultRowReader final : public ColumnValueReader {
  public:
    explicit TResultRowReader(TDataCursor& result) noexcept : result_(result) {}
    void ReadColumn(const TExpToken& column, const uint8_t* record, TExpToken& value) override {
        result_.GetFilterColumnValue(record, column, value);
    }

  private:
    TDataCursor& result_;
};

// A value that is a column of the result with its target's type and size: its bytes go
// from the result row into the target's put as they stand, which is what evaluating the
// column and converting nothing would hand the put; by the target's planned put where
// its field takes one.
struct TCopiedValue {
    bool Copied = false;
    bool Planned = false;
    TColumnPlace Place;
    TPlannedFieldPut Put;
};

std::vector<TCopiedValue> PlanCopiedValues(
    TDataCursor& result, size_t rowSize, const TDataCursor& into, size_t recordSize,
    const std::vector<std::unique_ptr<TUpdateValue>>& values,
    const std::vector<std::unique_ptr<TUpdateField>>& fields) {
    std::vector<TCopiedValue> plan(values.size());
    ColumnValueReader& reader = result.FilterColumnReader();
    for (size_t i = 0; i < values.size() && i < fields.size(); ++i) {
        const TExpToken& node = *values[i]->Expression;
        const TUpdateField& target = *fields[i];
        TColumnPlace place;
        if (node.Kind != enkColumn || node.Cursor != &result || target.FieldType == ftBlob ||
            node.DataType != target.FieldType || !reader.ColumnPlace(node, place) ||
            place.Size != target.FieldSize || place.Size > kConversionBufferSize ||
            place.Flag >= rowSize || size_t(place.Value) + place.Size > rowSize)
            continue;
        plan[i].Copied = true;
        plan[i].Place = place;
        plan[i].Planned = into.PlanFieldPut(target.FieldNumber, recordSize, plan[i].Put) &&
                          plan[i].Put.Size == place.Size;
    }
    return plan;
}

// A SELECT's result rows in order, read a block at a time or (blocks false) one by one:
// each row's bytes stay put until the next is asked for.
class TResultRows {
  public:
    // rows: how many the result holds, as far as known; a block has room for no more.
    TResultRows(TDataCursor& result, size_t rowSize, bool blocks, int64_t rows)
        : result_(result), size_(std::max<size_t>(rowSize, 1)) {
        // Enough rows that the read's own cost is spread thin, few enough to stay in the
        // processor's caches.
        constexpr size_t kBlockBytes = 256 * 1024;
        const size_t most = std::max<size_t>(1, kBlockBytes / size_);
        const size_t count =
            blocks ? size_t(std::clamp<int64_t>(rows, 1, int64_t(most))) : 1;
        blocks_ = blocks;
        rows_.assign(count * size_, 0);
    }
    // The next row, null past the last; a failed read raises its error.
    const uint8_t* Next() {
        if (!blocks_) {
            const uint16_t code = result_.GetNextRecord(rows_);
            if (code == OSTRIM_EOF) return nullptr;
            result_.CheckError(code, {});
            return rows_.data();
        }
        if (at_ < count_) return rows_.data() + size_t(at_++) * size_;
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        if (code_ != 0) {
            if (code_ != OSTRIM_EOF) result_.CheckError(code_, {});
            return nullptr;
        }
        int32_t count = int32_t(rows_.size() / size_);
        int32_t landed = 0;
        try {
            code_ = result_.ReadRecordBlock(count, rows_, &landed);
        } catch (...) {
            // The rows read before the failure are handed out first, as one by one.
            if (landed <= 0) throw;
            failure_ = std::current_exception();
            count = landed;
        }
        count_ = std::max(count, 0);
        at_ = 0;
        return Next();
    }

  private:
    TDataCursor& result_;
    size_t size_;
    bool blocks_ = false;
    std::vector<uint8_t> rows_;
    int32_t count_ = 0;
    int32_t at_ = 0;
    uint16_t code_ = 0;
    // A block read's failure, raised once the rows it read before are taken.
    std::exception_ptr failure_;
};

}  // namespace

void TDataQuery::ExecuteInsertSelect() {
    TSourceTable& target = *FirstSourceTable();
    TDataCursor& cursor = *target.Cursor;
    TDataCursor& result = *InsertSelectQuery->ResultCursor;
    cursor.SetSuppressAutoInc(NoAutoInc);
    TChangeTransaction transaction(*this, target);
    const int64_t resultRows = result.GetRecordCount();
    TRowProgress progress(*this, resultRows);
    TResultRowReader reader(result);
    StartValueEvaluators(&reader);
    const size_t rowSize = result.GetRecordSize();
    std::span<uint8_t> record = target.RecordBuffer;
    const std::vector<TCopiedValue> copied =
        PlanCopiedValues(result, rowSize, cursor, record.size(), UpdateValues, UpdateFields);
    // The result's rows come a block at a time where they hold no BLOB value (whose read
    // would open it in the row), so that the read's lock and checks come once a block, not
    // once a row. An error the block read met comes after the rows it read before it, as
    // it would have come reading them one by one.
    TResultRows rows(result, rowSize, result.GetBlobFieldCount() == 0, resultRows);
    const uint8_t* row = nullptr;
    // In the order of the columns, as PutTargetValuesOfRow puts them: the values evaluated
    // read the result row alone, never the target's record.
    const auto putValues = [&] {
        for (size_t i = 0; i < copied.size(); ++i) {
            if (!copied[i].Copied) {
                PutTargetValue(i, valueEvaluators_[i]->Evaluate(*UpdateValues[i]->Expression, row),
                               false);
                continue;
            }
            const TColumnPlace& place = copied[i].Place;
            if (copied[i].Planned) {
                PutPlannedValue(copied[i].Put, record.data(),
                                row[place.Flag] == 0 ? nullptr : row + place.Value);
                continue;
            }
            const int number = UpdateFields[i]->FieldNumber;
            if (row[place.Flag] == 0)
                cursor.PutFieldValueByNumber(number, record, true, std::nullopt);
            else
                cursor.PutFieldValueByNumber(
                    number, record, false, std::span<const uint8_t>(row + place.Value, place.Size));
        }
    };
    // Where the target takes runs of records, the rows are gathered and appended a run at
    // a time, a run never past the next commit in between: the commits fall on the rows
    // they fall on one by one, and a row's failure leaves the rows before it appended.
    const bool runs = cursor.AppendsRecordRuns();
    if (runs) cursor.ExpectAppendedRecords(resultRows);
    const size_t size = record.size();
    constexpr size_t kRunBytes = size_t(1) << 20;
    const int32_t runLimit =
        int32_t(std::clamp<size_t>(kRunBytes / std::max<size_t>(size, 1), 1, 16384));
    std::vector<uint8_t> run;
    int32_t gathered = 0;
    int32_t limit = 0;
    const auto appendRun = [&] {
        const int32_t count = std::exchange(gathered, 0);
        if (count == 0) return;
        int32_t appended = 0;
        try {
            cursor.AppendRecordRun(std::span<uint8_t>(run.data(), size_t(count) * size), count,
                                   appended);
        } catch (...) {
            for (int32_t i = 0; i < appended; ++i) transaction.RowChanged();
            throw;
        }
        for (int32_t i = 0; i < appended; ++i) transaction.RowChanged();
    };
    result.First();
    for (;;) {
        try {
            row = rows.Next();
        } catch (...) {
            // The rows before the one that failed are appended, as they would have been
            // one by one.
            appendRun();
            throw;
        }
        if (!row) break;
        if (progress.Advance()) break;
        if (runs) {
            if (gathered == 0) {
                limit = std::min(runLimit, transaction.RowsBeforeCommit());
                if (run.size() < size_t(limit) * size) run.resize(size_t(limit) * size);
            }
            cursor.InitRecord(record);
            try {
                putValues();
            } catch (...) {
                appendRun();
                throw;
            }
            std::memcpy(run.data() + size_t(gathered) * size, record.data(), size);
            if (++gathered == limit) appendRun();
            continue;
        }
        {
            TRecordBlobs blobs(cursor, record);
            cursor.InitRecord(record);
            putValues();
            // Nothing reads the target's place between its rows: finding the new record's
            // place among all the others after each append would cost a count over them.
            cursor.AppendRecord(record, false);
        }
        transaction.RowChanged();
    }
    appendRun();
    transaction.Finish();
    progress.Finish();
}

void TDataQuery::ExecuteInsertValues() {
    TSourceTable& target = *FirstSourceTable();
    TDataCursor& cursor = *target.Cursor;
    cursor.SetSuppressAutoInc(NoAutoInc);
    RowsAffected = 0;
    std::span<uint8_t> record = target.RecordBuffer;
    TRecordBlobs blobs(cursor, record);
    cursor.InitRecord(record);
    PutTargetValues(false);
    cursor.AppendRecord(record, true);
    RowsAffected = 1;
}

void TDataQuery::ChangeTargetRows(
    const std::function<void(TDataCursor& cursor, std::span<uint8_t> record)>& change,
    const std::function<void()>* putValues) {
    TSourceTable& target = *FirstSourceTable();
    TDataCursor& cursor = *target.Cursor;
    cursor.SelectIndexNumber(kNoIndex);
    for (auto& source : SourceTables)
        if (source->RecordBuffer.size() != source->Cursor->GetRecordSize())
            source->AllocRecordBuffer();
    if (WhereExpression) DistributeWhere(1);
    // The target stays the first source: reordering never puts another table before it.
    if (HasJoins && ShouldReorderJoins()) ReorderJoins();
    if (WhereExpression) DistributeWhere(2);
    TChangeTransaction transaction(*this, target);
    TRowProgress progress(*this, cursor.GetRecordCount());
    const bool deleting = Kind == qkDelete;
    // Every record the walk meets is changed when nothing but the cursor's filters picks
    // them: the locks of each run of them in record order are then taken in one step.
    const bool lockAhead = !HasJoins && !HasJoinFilter && !HasResidualFilter;
    constexpr int32_t kLockAheadLimit = 4096;
    int32_t aheadFirst = 0;
    int32_t aheadEnd = 0;
    const auto releaseAhead = [&] {
        const int32_t first = aheadFirst;
        const int32_t count = aheadEnd - aheadFirst;
        aheadFirst = aheadEnd = 0;
        if (count > 0) cursor.ReleaseUnusedRecordLocks(first, count);
    };
    // An UPDATE's posts in that case go in runs that share the table's write lock and the
    // recount (TDataCursor::BeginModifyRun): a run ends with each step of locks ahead and
    // before each commit in between, which writes the table.
    const bool modifyRuns = Kind == qkUpdate && lockAhead;
    // Values read from no table but the row leave the keys a run moves to its end.
    const bool valuesReadTables =
        std::any_of(UpdateValues.begin(), UpdateValues.end(),
                    [](const auto& value) { return ContainsSubSelect(value->Expression.Get()); });
    const auto endRun = [&] {
        if (cursor.InModifyRun()) cursor.EndModifyRun();
    };
    // A DELETE's records within the locks ahead wait, over several steps of them, and go
    // then as one edit (TDataCursor::DeleteRecordRun); each counts once it is deleted. The
    // records waiting never reach past a commit in between: the locks ahead stop short of
    // it, and the edit goes before a record changed on its own. The unused locks of the
    // steps passed are given back after it.
    const bool deleteRuns = deleting && lockAhead && cursor.DeletesInRuns();
    const size_t deleteBatch = std::clamp<size_t>(
        (size_t(4) << 20) / std::max<size_t>(1, cursor.GetRecordSize()), 64, 8192);
    std::vector<int32_t> pending;
    // A walk of the cursor's own steps (no rows read ahead, no key range of a link) passes
    // the waiting records without reading them: nothing but their numbers is wanted.
    const bool passUnread = deleteRuns && !target.ReadsAhead() && !target.SeekLink;
    std::vector<std::pair<int32_t, int32_t>> passed;
    const auto deletePending = [&] {
        if (pending.empty()) return;
        size_t deleted = 0;
        try {
            cursor.DeleteRecordRun(pending, deleted);
        } catch (...) {
            pending.clear();
            for (size_t i = 0; i < deleted; ++i) transaction.RowChanged();
            throw;
        }
        pending.clear();
        for (size_t i = 0; i < deleted; ++i) transaction.RowChanged();
    };
    const auto releasePassed = [&] {
        const std::vector<std::pair<int32_t, int32_t>> windows = std::move(passed);
        passed.clear();
        for (const auto& [first, count] : windows) cursor.ReleaseUnusedRecordLocks(first, count);
    };
    const auto finishPending = [&] {
        deletePending();
        releasePassed();
    };
    int32_t lastRecord = -1;
    int32_t lastChanged = -1;
    try {
        bool more = FirstRow();
        // The hook's abort ends the walk; what was changed is committed as at the end.
        while (more) {
            const int32_t current = cursor.GetRecordNumber();
            if (current != lastRecord) {
                lastRecord = current;
                if (progress.Advance()) break;
            }
            if ((HasJoinFilter && !TestJoinFilter()) ||
                (HasResidualFilter && !TestResidualFilter())) {
                more = NextRow();
                continue;
            }
            // The locks go by the record's own number: the walk's position counts only the
            // records its filters let through.
            const int32_t physical = lockAhead ? cursor.GetCurrentRecordNumber() : 0;
            if (lockAhead && (physical < aheadFirst || physical >= aheadEnd)) {
                endRun();
                const int32_t waiting = int32_t(pending.size());
                if (waiting > 0 && pending.size() < deleteBatch &&
                    transaction.RowsBeforeCommit() - waiting > 1) {
                    if (aheadEnd > aheadFirst)
                        passed.emplace_back(aheadFirst, aheadEnd - aheadFirst);
                    aheadFirst = aheadEnd = 0;
                } else {
                    finishPending();
                    releaseAhead();
                }
                const int32_t limit = std::min(
                    kLockAheadLimit, transaction.RowsBeforeCommit() - int32_t(pending.size()));
                const int32_t taken = cursor.LockVisibleRunAhead(limit);
                if (taken > 0) {
                    aheadFirst = physical;
                    aheadEnd = physical + taken;
                }
            }
            if (deleteRuns && physical >= aheadFirst && physical < aheadEnd) {
                // Not deleted yet: the walk steps on from it as from any record.
                pending.push_back(physical);
                // So do the records after it within the locks ahead, passed over unread, each
                // a row counted, as far as the progress goes without a report.
                if (passUnread) {
                    const int32_t most = int32_t(
                        std::min<int64_t>(progress.QuietRows(), int64_t(aheadEnd) - physical - 1));
                    const int32_t passed =
                        most > 0 ? cursor.PassVisibleRecords(aheadEnd, most, pending) : 0;
                    if (passed > 0) {
                        progress.AdvanceQuietly(passed);
                        target.RecordsRead += passed;
                        lastRecord = cursor.GetRecordNumber();
                    }
                }
                more = NextRow();
                continue;
            }
            finishPending();
            if (modifyRuns && !cursor.InModifyRun()) cursor.BeginModifyRun();
            if (putValues && modifyRuns && cursor.ModifiesRunRecords()) {
                // The records up to the end of the locks ahead, and never past the next
                // commit in between, posted in one go; the first has been counted above.
                const int32_t ahead = aheadEnd > physical ? aheadEnd - physical : kLockAheadLimit;
                const int32_t limit = std::min(ahead, transaction.RowsBeforeCommit());
                bool first = true;
                bool aborted = false;
                const auto stop = [&] {
                    if (std::exchange(first, false)) return false;
                    aborted = progress.Advance();
                    return aborted;
                };
                int32_t posted = 0;
                const auto count = [&] {
                    for (int32_t i = 0; i < posted; ++i) {
                        if (transaction.RowsBeforeCommit() == 1) endRun();
                        transaction.RowChanged();
                    }
                };
                try {
                    cursor.ModifyRunRecords(limit, target.RecordBuffer, stop, *putValues,
                                            !valuesReadTables, posted);
                } catch (...) {
                    count();
                    throw;
                }
                count();
                if (aborted) break;
                lastRecord = lastChanged = cursor.GetRecordNumber();
                more = NextRow();
                continue;
            }
            change(cursor, target.RecordBuffer);
            // A record met again through another joined row is counted once.
            if (deleting || current != lastChanged) {
                if (transaction.RowsBeforeCommit() == 1) endRun();
                transaction.RowChanged();
            }
            lastChanged = current;
            // A deleted record's cursor stands where the next record follows.
            more = deleting ? ContinueRow() : NextRow();
        }
        finishPending();
        endRun();
        releaseAhead();
    } catch (...) {
        // The records the walk passed before the failure are deleted, as they would have
        // been one by one.
        try {
            deletePending();
        } catch (...) {
            // The change's own failure is the one to report.
        }
        try {
            releasePassed();
        } catch (...) {
            // The change's own failure is the one to report.
        }
        try {
            endRun();
        } catch (...) {
            // The change's own failure is the one to report.
        }
        try {
            releaseAhead();
        } catch (...) {
            // The change's own failure is the one to report.
        }
        throw;
    }
    transaction.Finish();
    progress.Finish();
}

namespace {

// The numbers whose bytes a program gives as the evaluator's result node holds them.
bool PlansValuesOf(uint8_t type) noexcept {
    return type == ftSmallInt || type == ftWord || type == ftInteger || type == ftLargeInt ||
           type == ftFloat;
}

}  // namespace

void TDataQuery::StartUpdatePlans() {
    updatePlans_.clear();
    updatePlans_.resize(UpdateValues.size());
    updateRowValues_.assign(UpdateValues.size(), {});
    updatePuts_.assign(UpdateValues.size(), {});
    // Records of several sources share no layout.
    if (SourceTables.size() != 1) return;
    const TDataCursor& cursor = *FirstSourceTable()->Cursor;
    for (size_t i = 0; i < UpdateValues.size(); ++i) {
        const TExpToken& tree = *UpdateValues[i]->Expression;
        const TUpdateField& target = *UpdateFields[i];
        if (target.FieldType == ftBlob || !PlansValuesOf(tree.DataType)) continue;
        updatePlans_[i] = FilterPlan::Compile(tree, *this, Locale());
        // The walk's record buffers are the cursor's record size.
        TPlannedFieldPut& put = updatePuts_[i];
        if (!updatePlans_[i] ||
            !cursor.PlanFieldPut(target.FieldNumber, cursor.GetRecordSize(), put) ||
            put.Size != uint32_t(target.FieldSize) || put.Size > kConversionBufferSize)
            put = {};
    }
}

void TDataQuery::PutUpdateValuesOfRow() {
    const size_t count = UpdateValues.size();
    if (updatePlans_.size() != count) return PutTargetValuesOfRow(true, nullptr);
    // As PutTargetValues: every value is read before the first is put. A program's result
    // may be a column's bytes in the record itself, which the puts change: it is copied.
    std::vector<TUpdateRowValue>& values = updateRowValues_;
    const std::span<uint8_t> record = FirstSourceTable()->RecordBuffer;
    const uint8_t* row = record.data();
    // A null, or a value of the field's type that fills it, goes in by the field's planned
    // put, as PutTargetScalar would put it.
    const auto planned = [&](size_t i, bool isNull, auto type, auto size) {
        const TPlannedFieldPut& put = updatePuts_[i];
        return put.Size != 0 && (isNull || (type == UpdateFields[i]->FieldType &&
                                            uint32_t(size) >= put.Size));
    };
    for (size_t i = 0; i < count; ++i) {
        TUpdateRowValue& value = values[i];
        value.Evaluated = nullptr;
        if (const auto& plan = updatePlans_[i]) {
            const TOperandValue& v = plan->Run(row);
            if (v.IsNull ||
                (PlansValuesOf(v.Type) && v.Size > 0 && size_t(v.Size) <= value.Bytes.size() &&
                 v.Bytes.size() >= size_t(v.Size))) {
                // A lone value put as planned from bytes of the program's own goes in
                // straight: no other value reads the record after it.
                const auto at = reinterpret_cast<uintptr_t>(v.Bytes.data());
                const auto from = reinterpret_cast<uintptr_t>(row);
                if (count == 1 && planned(i, v.IsNull, v.Type, v.Size) &&
                    (at >= from + record.size() || at + v.Bytes.size() <= from)) {
                    PutPlannedValue(updatePuts_[i], record.data(),
                                    v.IsNull ? nullptr : v.Bytes.data());
                    return;
                }
                value.IsNull = v.IsNull;
                value.Type = v.Type;
                value.Size = v.IsNull ? 0 : v.Size;
                if (!v.IsNull) std::memcpy(value.Bytes.data(), v.Bytes.data(), size_t(v.Size));
                continue;
            }
        }
        value.Evaluated = &valueEvaluators_[i]->Evaluate(*UpdateValues[i]->Expression, nullptr);
    }
    for (size_t i = 0; i < count; ++i) {
        const TUpdateRowValue& value = values[i];
        if (value.Evaluated) {
            PutTargetValue(i, *value.Evaluated, true);
            continue;
        }
        if (planned(i, value.IsNull, value.Type, value.Size)) {
            PutPlannedValue(updatePuts_[i], UpdateFields[i]->SourceTable->RecordBuffer.data(),
                            value.IsNull ? nullptr : value.Bytes.data());
            continue;
        }
        PutTargetScalar(i, value.IsNull, value.Type, value.Size, value.Bytes.data(), true);
    }
}

void TDataQuery::ExecuteUpdate() {
    FirstSourceTable()->Cursor->SetSuppressAutoInc(NoAutoInc);
    StartValueEvaluators(this);
    StartUpdatePlans();
    // A record's BLOB values are opened and saved by its own post.
    const std::function<void()> putValues = [this] { PutUpdateValuesOfRow(); };
    ChangeTargetRows([this](TDataCursor& cursor, std::span<uint8_t> record) {
        try {
            TRecordBlobs blobs(cursor, record);
            // The walk read the record into the buffer just now.
            cursor.CheckError(cursor.LockReadRecord(record), {});
            PutUpdateValuesOfRow();
            // ModifyRecord(record, true, false), in the walk's run when one is open.
            cursor.ModifyInRun(record);
        } catch (...) {
            try {
                cursor.CancelRecord();
            } catch (...) {
                // The edit's own failure is the one to report.
            }
            throw;
        }
    }, HasBlobColumns ? nullptr : &putValues);
}

void TDataQuery::ExecuteDelete() {
    ChangeTargetRows(
        [](TDataCursor& cursor, std::span<uint8_t> record) { cursor.DeleteRecord(record, false); });
}

}  // namespace ostrim
