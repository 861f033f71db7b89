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

namespace {

// Room for more entries past a list's end, growing it by doubling.
template <typename TList>
void MakeRoom(TList& list, size_t more) {
    if (list.capacity() - list.size() < more)
        list.reserve(std::max(2 * list.capacity(), list.size() + more));
}

}  // namespace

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
        // Records without constraints to check cannot fail on their own: a block of them
        // goes in at once.
        const int32_t first = bare && !hasConstraints_ && AppendBareRun(records, count) ? count : 0;
        if (first > 0) {
            bareTaken = true;
            end.Record = table_->GetPhysicalRecordCount();
            end.Written = true;
        }
        try {
            for (int32_t i = first; i < count; ++i) {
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
    MakeRoom(liveKeyBatch_, kDeletedKeySize);
    MakeRoom(liveKeyRecords_, 1);
    if (liveKeyRecords_.empty() && wordBatch_.Empty())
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

bool TDataCursor::AppendBareRun(std::span<uint8_t> records, int32_t count) {
    const int32_t first = table_->GetPhysicalRecordCount() + 1;
    if (table_->GetFreeRecordNumber() != first || first > INT32_MAX - count) return false;
    // The room for the keys first, so nothing fails once the records are in.
    const size_t keyBytes = size_t(count) * kDeletedKeySize;
    MakeRoom(liveKeyBatch_, keyBytes);
    MakeRoom(liveKeyRecords_, size_t(count));
    const uint8_t* image =
        table_->GetDataFile().AppendPackedImages(records.data(), recordSize_, count);
    if (!image) return false;
    if (liveKeyRecords_.empty() && wordBatch_.Empty())
        table_->SetPendingWrites([this] { WriteWordBatch(); });
    const size_t stored = table_->GetRecordSize();
    const size_t keysAt = liveKeyBatch_.size();
    liveKeyBatch_.resize(keysAt + keyBytes);
    uint8_t* key = liveKeyBatch_.data() + keysAt;
    uint8_t* record = records.data();
    // Each key straight into the batch: its bytes are all the batch keeps of it.
    for (int32_t i = 0; i < count; ++i) {
        std::memcpy(record + kUniqueIdAt, image + kUniqueIdAt, sizeof(int32_t));
        TIndexKeyState::WriteDeletedKey(image, key);
        liveKeyRecords_.push_back(first + i);
        table_->IncRecordCount();
        key += kDeletedKeySize;
        record += recordSize_;
        image += stored;
    }
    StandOnRecord(first + count - 1, image - stored);
    return true;
}

void TDataCursor::RecountAfterAppends(int32_t) {
    RecountRange();
}

}  // namespace ostrim
