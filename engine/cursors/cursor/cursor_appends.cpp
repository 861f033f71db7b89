// Appending a block of records in one edit: a cursor that has its table to itself (a
// query's result table) takes no lock per record and counts its records once per block.
#include <algorithm>
#include <array>
#include <cstring>

#include "all_steps.h"
#include "data_cursor.h"
#include "data_table.h"
#include "engine_error.h"
#include "record_layout.h"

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
        const bool bare = AppendsBareRecords();
        if (bare) WriteGatheredWords();
        // Bare records leave their headers' write to the end of the block, a failing record's
        // end too.
        bool bareTaken = false;
        try {
            for (int32_t i = 0; i < count; ++i) {
                const std::span<uint8_t> one = record(i);
                CheckConstraints(one);
                const int32_t n = table_->GetFreeRecordNumber();
                if (bare && n == table_->GetPhysicalRecordCount() + 1) {
                    AppendBareRecord(one, n);
                    bareTaken = true;
                } else {
                    InsertLocked(one, n);
                }
                end.Record = n;
                end.Written = true;
            }
        } catch (...) {
            if (bareTaken) {
                try {
                    FlushEditWrite(true, false);
                } catch (...) {
                    // The record's own failure is the one to report.
                }
            }
            throw;
        }
        if (bareTaken) FlushEditWrite(true, false);
    });
    FinishEdit(steps, end, false, &TDataCursor::RecountAfterAppends);
}

void TDataCursor::ExpectAppendedRecords(int32_t records) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (records > 0 && !IsRemote()) table_->GetDataFile().ReserveForAppends(size_t(records));
}

bool TDataCursor::AppendsBareRecords() const {
    return GathersLiveKeys() && table_->GetIndexCount() == 0 && !HasTextIndexFields();
}

void TDataCursor::AppendBareRecord(std::span<uint8_t> record, int32_t n) {
    // A record with no key but its live key, which waits in the batch: the general insert
    // less its index steps and its undo. Every step that can fail comes before the record
    // is taken, so a failure leaves the table as it was.
    // Filled by the key build: no need to clear it for each record first.
    std::array<uint8_t, kMaxKeySize> liveKey;
    const auto makeRoom = [](auto& list, size_t more) {
        if (list.capacity() - list.size() < more)
            list.reserve(std::max(2 * list.capacity(), list.size() + more));
    };
    makeRoom(liveKeyBatch_, kDeletedKeySize);
    makeRoom(liveKeyRecords_, 1);
    if (liveKeyRecords_.empty() && wordBatchKeys_.empty())
        table_->SetPendingWrites([this] { WriteWordBatch(); });
    if (table_->GetPhysicalRecordCount() + 1 != n) table_->RaiseTableError(OSTRIM_FILECORRUPT);
    const uint8_t* image = table_->GetDataFile().AppendRecordImage(record.data());
    std::memcpy(record.data() + kUniqueIdAt, image + kUniqueIdAt, sizeof(int32_t));
    keyState_.BuildDeletedKey(image, liveKey.data());
    liveKeyBatch_.insert(liveKeyBatch_.end(), liveKey.begin(), liveKey.begin() + kDeletedKeySize);
    liveKeyRecords_.push_back(n);
    IncLiveRecordCount();
    StandOnRecord(n, image);
}

void TDataCursor::RecountAfterAppends(int32_t) {
    RecountRange();
}

}  // namespace ostrim
