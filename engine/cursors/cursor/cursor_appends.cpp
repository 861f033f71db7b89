// Appending a block of records in one edit: a cursor that has its table to itself (a
// query's result table) takes no lock per record and counts its records once per block.
#include <cstring>

#include "all_steps.h"
#include "data_cursor.h"
#include "data_table.h"
#include "engine_error.h"

namespace ostrim {

void TDataCursor::AppendRecords(std::span<uint8_t> records, int32_t count) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (count <= 0) return;
    if (records.size() / recordSize_ < size_t(count)) RaiseFieldError({});
    const auto record = [&](int32_t i) {
        return records.subspan(size_t(i) * recordSize_, recordSize_);
    };
    // Another cursor could look at the table between two records, or a value would be
    // saved per record: one by one.
    if (IsRemote() || !exclusive_ || TakesRecordLocks() || table_->GetBlobFieldCount() > 0) {
        for (int32_t i = 0; i < count; ++i) AppendRecord(record(i), false);
        return;
    }
    CheckWritable();
    TEditEnd end(GetIndexNumber());
    TAllSteps steps;
    steps.Run([&] {
        end.Place = SavePlace();
        for (int32_t i = 0; i < count; ++i) {
            const std::span<uint8_t> one = record(i);
            CheckConstraints(one);
            const int32_t n = table_->GetFreeRecordNumber();
            InsertLocked(one, n);
            end.Record = n;
            end.Written = true;
        }
    });
    FinishEdit(steps, end, false, &TDataCursor::RecountAfterAppends);
}

void TDataCursor::RecountAfterAppends(int32_t) {
    RecountRange();
}

}  // namespace ostrim
