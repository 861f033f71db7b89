// The cursor's record edit locks and the table write lock around its own writes.
#include "all_steps.h"
#include "data_cursor.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"

namespace ostrim {

bool TDataCursor::TakesRecordLocks() const noexcept {
    // An exclusive cursor has the table to itself, and read-only files take no locks.
    return !exclusive_ && !filesReadOnly_;
}

void TDataCursor::CatchUpAfterWait(const TPlace& place, bool reloaded) {
    if (!reloaded && !CountersChanged()) return;
    LoadTableCounters();
    ResyncAndLoad(place);
}

void TDataCursor::LockCurrentRecord(int32_t recordNumber) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) return LockCurrentRecordRemote(recordNumber);
    if (!TakesRecordLocks()) return;
    const TPlace place = SavePlace();
    const int32_t n = recordNumber != 0 ? recordNumber : GetCurrentRecordNumber();
    // Held by this or another cursor of the process: the file lock would not tell, as the
    // process holds it either way.
    if (n > 0 && table_->IsRecordEdited(n)) RaiseCursorError(OSTRIM_RECLOCKFAILED);
    // The table's record lock leaves the header read lock it took for its caller's
    // operation to end. A lock asked for on its own is no such operation: the read lock
    // would stay behind and stop every other process's write.
    const bool readHeld = table_->IsReadLocked();
    const bool reloaded = table_->LockRecord(n) == TReadResult::Reloaded;
    table_->MarkRecordEdited(n);
    lockedRecord_ = n;
    try {
        CatchUpAfterWait(place, reloaded);
        if (!readHeld) table_->EndRead();
    } catch (...) {
        if (!readHeld) {
            try {
                table_->EndRead();
            } catch (...) {
                // The first failure is the one to report.
            }
        }
        // The caller learns of no lock: it must not stay behind.
        try {
            UnlockRecord(n);
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
}

void TDataCursor::UnlockRecord(int32_t recordNumber, bool noRequest) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) return UnlockRecordRemote(recordNumber, noRequest);
    if (!TakesRecordLocks()) return;
    // The record this cursor locked, even when it has moved since; the current one when
    // it holds none.
    int32_t n = recordNumber;
    if (n == 0) n = lockedRecord_ != 0 ? lockedRecord_ : GetCurrentRecordNumber();
    if (n <= 0) return;
    table_->ClearRecordEdited(n);
    if (lockedRecord_ == n) lockedRecord_ = 0;
    table_->UnlockRecord(n);
}

void TDataCursor::LockTableForWrite() {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) RaiseRemoteUnavailable();
    if (!TakesRecordLocks() || tableWriteLocked_) return;
    const TPlace place = SavePlace();
    const bool taking = !table_->IsWriteLocked();
    const bool reloaded = table_->BeginWrite() == TReadResult::Reloaded;
    tableWriteLocked_ = taking;
    try {
        CatchUpAfterWait(place, reloaded);
    } catch (...) {
        try {
            UnlockTableForWrite();
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
}

void TDataCursor::UnlockTableForWrite() {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (!tableWriteLocked_) return;
    tableWriteLocked_ = false;
    table_->EndWrite();
}

}  // namespace ostrim
