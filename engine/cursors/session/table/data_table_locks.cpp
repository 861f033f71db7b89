// The table's locks between processes and its change detection against the files.
//
// Every Begin operation leaves nothing held when it fails. Every End operation clears its
// flag before it reports a failed release: a flag left set after a failed release would
// make the next Begin return at once and the caller would go on unprotected.

#include <algorithm>
#include <climits>
#include <cstdint>

#include "blob_file.h"
#include "data_directory.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "index_file.h"
#include "lock_retry.h"
#include "os_file_layer.h"

namespace ostrim {

// ---- record bookkeeping -----------------------------------------------------------------

void TDataTable::SizeBitmaps() {
    const int32_t want = std::max(GetPhysicalRecordCount() + 1, kInitialBitmapRecords);
    // The three always have the same size: one look tells for all (a post asks each time).
    if (lockedRecords_->Size() >= want) return;
    // Grown a quarter ahead: a table that grows record by record then resizes these now and
    // then, not on every append. The bits past the records stay clear.
    const auto ahead = int32_t(std::min<int64_t>(int64_t(want) + want / 4, INT32_MAX));
    for (TRecordsBitmap* b : {lockedRecords_.get(), editedRecords_.get(), deferredUnlocks_.get()})
        if (b->Size() < want) b->SetSize(ahead);
}

void TDataTable::MarkRecordLocked(int32_t n) {
    SizeBitmaps();
    lockedRecords_->Include(n);
    deferredUnlocks_->Exclude(n);
}

void TDataTable::ClearRecordLocked(int32_t n) {
    SizeBitmaps();
    lockedRecords_->Exclude(n);
    deferredUnlocks_->Exclude(n);
}

bool TDataTable::IsRecordLocked(int32_t n) {
    SizeBitmaps();
    return lockedRecords_->IsSet(n);
}

void TDataTable::MarkRecordEdited(int32_t n) {
    SizeBitmaps();
    editedRecords_->Include(n);
}

void TDataTable::ClearRecordEdited(int32_t n) {
    SizeBitmaps();
    editedRecords_->Exclude(n);
}

bool TDataTable::IsRecordEdited(int32_t n) {
    SizeBitmaps();
    return editedRecords_->IsSet(n);
}

// ---- record locks -------------------------------------------------------------------------

TReadResult TDataTable::LockRecord(int32_t n) {
    if (exclusive_ || filesReadOnly_) return TReadResult::Ok;
    if (n <= 0) RaiseTableError(OSTRIM_RECLOCKFAILED);
    SizeBitmaps();
    if (transactionLocked_ && lockedRecords_->IsSet(n)) return TReadResult::Ok;
    if (IsRemote()) {
        // The server takes the byte; the process only keeps its bookkeeping.
        MarkRecordLocked(n);
        return TReadResult::Ok;
    }
    const TDataSession& session = GetSession();
    // With strict change detection the caller already holds the header read lock.
    TReadResult changed = session.StrictChangeDetection() ? TReadResult::Ok : BeginRead();
    const bool unseen = transactionLocked_ && n > sharedRecordCount_;
    for (int tries = 0;;) {
        if (unseen ? dataFile_->LockNewRecord(n) : dataFile_->LockRecord(n)) {
            MarkRecordLocked(n);
            return changed;
        }
        // Other readers and writers go on while this one waits.
        EndRead();
        if (++tries > session.LockRetryCount()) RaiseTableError(OSTRIM_RECLOCKFAILED);
        if (!WaitBeforeRetry(session.LockWaitTime(), session.LockWaitStop()))
            RaiseTableError(OSTRIM_RECLOCKFAILED);
        changed = changed | BeginRead();
    }
}

void TDataTable::UnlockRecord(int32_t n) {
    if (exclusive_ || filesReadOnly_) return;
    if (n <= 0) RaiseTableError(OSTRIM_UNLOCKFAILED);
    SizeBitmaps();
    if (transactionLocked_) {
        // Others must not see the record free before the transaction's changes are.
        deferredUnlocks_->Include(n);
        return;
    }
    if (!lockedRecords_->IsSet(n)) RaiseTableError(OSTRIM_UNLOCKFAILED);
    if (!IsRemote() && !dataFile_->UnlockRecord(n)) RaiseTableError(OSTRIM_UNLOCKFAILED);
    ClearRecordLocked(n);
}

void TDataTable::UnlockRecords(bool deferredOnly) {
    // Only records the bitmaps cover can be locked: they are looked at as they are, not
    // sized to the table first (a table closed after reads only locks nothing).
    std::exception_ptr first;
    const auto unlockOne = [&](int32_t n) {
        try {
            UnlockRecord(n);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    };
    // A local table gives back its runs of consecutive records together, in as few steps
    // as the file allows; the runs that will not go so go record by record, so a failure
    // on one record does not keep the others locked.
    const bool runs = TakesLocks() && !transactionLocked_;
    std::vector<TRecordRun> found;
    int32_t position = 0;
    int32_t counter = 0;
    // Ascending.
    while (lockedRecords_->SkipForward(position, 1, counter)) {
        if (deferredOnly && !deferredUnlocks_->IsSet(position)) continue;
        if (!runs) {
            unlockOne(position);
            continue;
        }
        if (!found.empty() && position == found.back().First + found.back().Count)
            ++found.back().Count;
        else
            found.push_back({position, 1});
    }
    const size_t released = found.empty() ? 0 : dataFile_->UnlockRecordRuns(found);
    const size_t kept = found.size() - std::min(released, found.size());
    for (size_t i = 0; i < found.size(); ++i)
        for (int32_t n = found[i].First; n < found[i].First + found[i].Count; ++n) {
            if (i < kept)
                unlockOne(n);
            else
                ClearRecordLocked(n);
        }
    if (first) std::rethrow_exception(first);
}

int32_t TDataTable::LockRecordRunAhead(int32_t first, int32_t count) {
    std::vector<TRecordRun> runs{{first, count}};
    return LockRecordRunsAhead(runs);
}

int32_t TDataTable::LockRecordRunsAhead(std::vector<TRecordRun>& runs) {
    if (!TakesLocks() || !transactionLocked_ || runs.empty() || runs.front().First <= 0) return 0;
    // Records appended in the transaction lock apart (LockRecord).
    while (!runs.empty() && runs.back().First > sharedRecordCount_) runs.pop_back();
    if (runs.empty()) return 0;
    TRecordRun& last = runs.back();
    last.Count =
        int32_t(std::min<int64_t>(last.Count, int64_t(sharedRecordCount_) - last.First + 1));
    int32_t total = 0;
    for (const TRecordRun& run : runs) total += run.Count;
    if (total <= 1) return 0;
    SizeBitmaps();
    for (const TRecordRun& run : runs)
        for (int32_t n = run.First; n < run.First + run.Count; ++n)
            if (lockedRecords_->IsSet(n)) return 0;
    if (!dataFile_->LockRecordRuns(runs)) return 0;
    for (const TRecordRun& run : runs)
        for (int32_t n = run.First; n < run.First + run.Count; ++n) MarkRecordLocked(n);
    return total;
}

void TDataTable::ReleaseUnusedRecordLocks(int32_t first, int32_t count) {
    if (!TakesLocks() || !transactionLocked_ || first <= 0) return;
    SizeBitmaps();
    bool ok = true;
    for (int32_t n = first; n < first + count; ++n) {
        if (!lockedRecords_->IsSet(n) || deferredUnlocks_->IsSet(n) || editedRecords_->IsSet(n))
            continue;
        if (dataFile_->UnlockRecord(n))
            ClearRecordLocked(n);
        else
            ok = false;
    }
    if (!ok) RaiseTableError(OSTRIM_UNLOCKFAILED);
}

void TDataTable::PublishUnseenRecordLocks() {
    if (!TakesLocks()) return;
    SizeBitmaps();
    int32_t position = sharedRecordCount_;
    int32_t counter = 0;
    while (lockedRecords_->SkipForward(position, 1, counter))
        if (!dataFile_->PublishRecordLock(position)) RaiseTableError(OSTRIM_RECLOCKFAILED);
}

// ---- header read locks ----------------------------------------------------------------------

bool TDataTable::TakeReadBytes(TReadLock& lock) {
    uint16_t slot = 0;
    if (!indexFile_->LockRead(slot)) return false;
    if (HasOpenBlobFile()) {
        uint16_t blobSlot = 0;
        if (!blobFile_->LockRead(blobSlot)) {
            indexFile_->UnlockRead(slot);
            return false;
        }
        lock.BlobSlot = blobSlot;
    }
    lock.Slot = slot;
    return true;
}

bool TDataTable::ReleaseReadBytes(TReadLock& lock) {
    bool ok = true;
    if (lock.BlobSlot != 0 && HasOpenBlobFile()) ok = blobFile_->UnlockRead(lock.BlobSlot);
    if (lock.Slot != 0) ok = indexFile_->UnlockRead(lock.Slot) && ok;
    lock.Slot = 0;
    lock.BlobSlot = 0;
    return ok;
}

TReadResult TDataTable::BeginReadLock(TReadLock& lock, const TReadLock& other) {
    if (other.Locked || transactionLocked_ || writeLocked_ || lock.Locked || !TakesLocks())
        return TReadResult::Ok;
    if (!TakeReadBytes(lock)) RaiseTableError(OSTRIM_LOCKTIMEOUT);
    lock.Locked = true;
    return ReloadIfChanged();
}

void TDataTable::EndReadLock(TReadLock& lock) {
    if (!lock.Locked) return;
    lock.Locked = false;
    if (!ReleaseReadBytes(lock)) RaiseTableError(OSTRIM_UNLOCKFAILED);
}

TReadResult TDataTable::BeginRead() {
    return BeginReadLock(read_, queryRead_);
}

void TDataTable::EndRead() {
    EndReadLock(read_);
}

TReadResult TDataTable::BeginQueryRead() {
    return BeginReadLock(queryRead_, read_);
}

void TDataTable::EndQueryRead() {
    EndReadLock(queryRead_);
}

// ---- write and transaction locks ----------------------------------------------------------

TReadResult TDataTable::BeginWrite() {
    if (writeLocked_ || !TakesLocks()) return TReadResult::Ok;
    // This process's own read byte lies inside the write range and the range lock refuses
    // any overlap, its own included. The write lock shuts out every other reader and
    // writer, so the read byte is set aside while it is held and taken again after.
    TReadLock* held = read_.Locked ? &read_ : queryRead_.Locked ? &queryRead_ : nullptr;
    if (held && !ReleaseReadBytes(*held)) {
        held->Locked = false;
        RaiseTableError(OSTRIM_LOCKTIMEOUT);
    }
    const bool takeData = !transactionLocked_;
    // A post inside a transaction changes only the caches: the files keep what every other
    // process reads until the commit, which shows its write ranges to them all
    // (BeginCommit). Until then the ranges keep out this process's other sessions only.
    const bool ownOnly = transactionLocked_ && inTransaction_;
    const auto takeRange = [&](TFileHandler& file, int64_t offset, int64_t length) {
        return RetryFileLock(FileLockRetry(),
                             [&] { return file.LockBytesInProcess(offset, length); });
    };
    bool ok = !takeData || dataFile_->LockWrite();
    if (ok && !(ownOnly ? takeRange(*indexFile_, kIdxWriteLockOffset, kIdxWriteLockLength)
                        : indexFile_->LockWrite())) {
        if (takeData) dataFile_->UnlockWrite();
        ok = false;
    }
    if (ok && HasOpenBlobFile() &&
        !(ownOnly ? takeRange(*blobFile_, kBlobWriteLockOffset, kBlobWriteLockLength)
                  : blobFile_->LockWrite())) {
        indexFile_->UnlockWrite();
        if (takeData) dataFile_->UnlockWrite();
        ok = false;
    }
    if (!ok) {
        if (held && !TakeReadBytes(*held)) held->Locked = false;
        RaiseTableError(OSTRIM_LOCKTIMEOUT);
    }
    writeLocked_ = true;
    // The transaction lock has kept every other writer out since it reloaded.
    return transactionLocked_ ? TReadResult::Ok : ReloadIfChanged();
}

void TDataTable::EndWrite() {
    if (!writeLocked_) return;
    writeLocked_ = false;
    bool ok = true;
    if (HasOpenBlobFile()) ok = blobFile_->UnlockWrite();
    ok = indexFile_->UnlockWrite() && ok;
    if (!transactionLocked_) ok = dataFile_->UnlockWrite() && ok;
    // Give the set-aside read byte back to the bracket that still holds its flag.
    for (TReadLock* lock : {&read_, &queryRead_}) {
        if (lock->Locked && lock->Slot == 0 && !TakeReadBytes(*lock)) {
            lock->Locked = false;
            ok = false;
        }
    }
    if (!ok) RaiseTableError(OSTRIM_LOCKTIMEOUT);
}

void TDataTable::BeginTransactionLock() {
    if (transactionLocked_ || filesReadOnly_) return;
    const bool local = !IsRemote() && !exclusive_;
    if (local && !dataFile_->LockWrite()) RaiseTableError(OSTRIM_LOCKTIMEOUT);
    transactionLocked_ = true;
    if (local) {
        const TReadResult ignored = ReloadIfChanged();
        (void)ignored;  // cursors see the reload through the change counters
    }
    sharedRecordCount_ = GetPhysicalRecordCount();
}

void TDataTable::EndTransactionLock() {
    if (!transactionLocked_) return;
    transactionLocked_ = false;
    bool ok = true;
    if (!IsRemote() && !exclusive_) ok = dataFile_->UnlockWrite();
    if (!exclusive_) UnlockRecords(true);
    if (!ok) RaiseTableError(OSTRIM_LOCKTIMEOUT);
}

// ---- change detection -----------------------------------------------------------------------

TReadResult TDataTable::ReloadIfChanged() {
    if (IsRemote() || !isOpen_) return TReadResult::Ok;
    TReadResult result = TReadResult::Ok;
    if (indexFile_->HeaderChanged()) {
        indexFile_->ClearPageCache(false);
        dataFile_->HeaderChanged();
        dataFile_->ClearRecordCache();
        result = TReadResult::Reloaded;
    } else if (dataFile_->HeaderChanged()) {
        dataFile_->ClearRecordCache();
        result = TReadResult::Reloaded;
    }
    if (HasOpenBlobFile() && blobFile_->HeaderChanged()) {
        blobFile_->ClearBlockCache();
        result = TReadResult::Reloaded;
    }
    return result;
}

}  // namespace ostrim
