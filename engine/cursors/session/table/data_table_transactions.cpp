// When a table's cached changes reach its files, and how the table takes part in its
// database's transaction. While the transaction lock is held the caches never write to
// make room (they grow), so the files keep their state from before the transaction until
// the commit writes the buffers, and a rollback only drops the caches.
//
// A write pass is not atomic across the three files: a crash inside it leaves what was
// written so far. So a pass that rewrites records, pages or blocks in place first writes
// the write-pass mark into the stored data header, and ends by writing that header last,
// as usual again: a table found with the mark has its indexes rebuilt from its records by
// the next open (the records themselves are written whole, each run in one write). In a
// synced pass the mark, and the data header with the pass's counters, reach the disk
// before any index page or BLOB block the pass writes (the kernel may write a page to the
// disk whenever it likes once it was written to the file). In a session that forces its
// flushes every pass is synced, and so is the mark before the pages and blocks the caches
// write to make room in the middle of an edit; the header that ends the pass
// is not synced on its own, so a power failure after it may leave the mark, and the
// rebuild, for the next open.

#include <exception>

#include "all_steps.h"
#include "blob_file.h"
#include "data_directory.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "index_file.h"
#include "lock_retry.h"

namespace ostrim {

void TDataTable::WriteBuffers(bool trim, bool forceData, bool forceIndex, bool forceBlob,
                              bool forceFlush) {
    if (readOnly_ || IsRemote()) return;
    if (inTransaction_) {
        MarkHeadersChanged(forceData, forceIndex, forceBlob);
        return;
    }
    const bool flush = forceFlush || GetSession().ForceBufferFlush();
    // Data, index, BLOB; within each file the entries before the header, so that a header
    // another process sees changed never describes entries still missing from the file;
    // the data header, which ends a marked pass, last of all.
    try {
        WriteDataBuffers(trim, forceData, flush);
        const bool indexSync = WriteIndexBuffers(trim, forceIndex, flush);
        const bool blobSync = WriteBlobBuffers(trim, forceBlob, flush);
        FinishIndexSync(indexSync);
        FinishBlobSync(blobSync);
        EndWritePass(forceData && !flush);
    } catch (...) {
        if (dataFile_->IsOpen()) dataFile_->SetWritePassCutShort();
        throw;
    }
}

bool TDataTable::MarksWritePasses() const noexcept {
    return !readOnly_ && !IsRemote() && !inMemory_ && !temporary_ && dataFile_->IsOpen();
}

void TDataTable::MarkWritePass(bool sync) {
    if (!MarksWritePasses()) return;
    if (!dataFile_->IsWritePassMarked()) {
        dataFile_->MarkWritePass();
        passMarkSynced_ = false;
    }
    if (sync) SyncWritePassMark();
}

namespace {

// Sets a flag for a scope, whatever leaves it.
class TFlagScope {
  public:
    TFlagScope(bool& flag, bool value) : flag_(flag) { flag_ = value; }
    ~TFlagScope() { flag_ = false; }
    TFlagScope(const TFlagScope&) = delete;
    TFlagScope& operator=(const TFlagScope&) = delete;

  private:
    bool& flag_;
};

}  // namespace

void TDataTable::SyncWritePassMark() {
    if (passMarkSynced_ || !dataFile_->IsOpen() || !dataFile_->IsWritePassMarked()) return;
    dataFile_->Flush();
    passMarkSynced_ = true;
}

bool TDataTable::IsWritePassCutShort() const noexcept {
    return dataFile_->IsOpen() && dataFile_->IsWritePassCutShort();
}

void TDataTable::WriteDataBuffers(bool trim, bool force, bool flush) {
    if (!dataFile_->IsOpen()) return;
    bool wrote = dataFile_->FlushRecords();
    // A marked pass that is not synced writes its header once, at its end.
    if (!dataFile_->IsWritePassMarked() || flush) wrote = dataFile_->WriteHeader(force) || wrote;
    wrote = dataFile_->WriteFieldDescriptors() || wrote;
    if (flush && wrote) {
        dataFile_->Flush();
        passMarkSynced_ = true;
    }
    if (trim) dataFile_->TrimRecordCache();
}

// A synced pass waits for the disk once per file. The index pages a post changes lie all
// over the file, and their writes take most of the pass: the BLOB file's writes are started
// beside them, so that its sync, after the index file's, finds them done.
bool TDataTable::WriteIndexBuffers(bool trim, bool force, bool flush) {
    if (!indexFile_->IsOpen()) return false;
    bool wrote;
    {
        const TFlagScope markFirst(syncMarkBeforeEntries_, flush);
        wrote = indexFile_->FlushPages(false, flush);
    }
    wrote = indexFile_->WriteHeader(force) || wrote;
    const bool sync = wrote && flush;
    if (sync) {
        SyncWritePassMark();
        indexFile_->StartFlush();
    }
    if (trim) indexFile_->TrimPageCache();
    return sync;
}

bool TDataTable::WriteBlobBuffers(bool trim, bool force, bool flush) {
    if (!HasOpenBlobFile()) return false;
    bool wrote;
    {
        const TFlagScope markFirst(syncMarkBeforeEntries_, flush);
        wrote = blobFile_->FlushBlocks();
    }
    wrote = blobFile_->WriteHeader(force) || wrote;
    const bool sync = wrote && flush;
    if (sync) {
        SyncWritePassMark();
        blobFile_->StartFlush();
    }
    if (trim) blobFile_->TrimBlockCache();
    return sync;
}

void TDataTable::FinishIndexSync(bool started) {
    if (started && indexFile_->IsOpen()) indexFile_->Flush();
}

void TDataTable::FinishBlobSync(bool started) {
    if (started && HasOpenBlobFile()) blobFile_->Flush();
}

void TDataTable::EndWritePass(bool force) {
    // Where the pass was synced, its mark on the disk stands for this header until the
    // system writes it.
    if (dataFile_->IsOpen()) dataFile_->EndWritePass(force);
}

void TDataTable::WriteRestoredBuffers() {
    if (readOnly_ || IsRemote() || inTransaction_) return;
    const bool flush = GetSession().ForceBufferFlush();
    TAllSteps steps;
    steps.Run([&] { WriteDataBuffers(false, true, flush); });
    bool indexSync = false, blobSync = false;
    steps.Run([&] { indexSync = WriteIndexBuffers(false, true, flush); });
    steps.Run([&] { blobSync = WriteBlobBuffers(false, true, flush); });
    steps.Run([&] { FinishIndexSync(indexSync); });
    steps.Run([&] { FinishBlobSync(blobSync); });
    steps.Run([&] { EndWritePass(!flush); });
    // The header written even where its sync failed is the one the next open reads.
    steps.Run([&] { CutFilesToHeaders(); });
    steps.Finish();
}

void TDataTable::MarkHeadersChanged(bool data, bool index, bool blob) {
    if (data && dataFile_->IsOpen()) dataFile_->MarkHeaderChanged();
    if (index && indexFile_->IsOpen()) indexFile_->MarkHeaderChanged();
    if (blob && HasOpenBlobFile()) blobFile_->MarkHeaderChanged();
}

void TDataTable::DiscardBuffers(bool trim, bool reload) {
    if (IsRemote()) return;
    if (dataFile_->IsOpen()) {
        dataFile_->ClearRecordCache();
        if (trim) dataFile_->TrimRecordCache();
        if (reload) dataFile_->ReadHeader();
    }
    if (indexFile_->IsOpen()) {
        indexFile_->ClearPageCache(false);
        if (trim) indexFile_->TrimPageCache();
        if (reload) indexFile_->ReadHeader();
    }
    if (HasOpenBlobFile()) {
        blobFile_->ClearBlockCache();
        if (trim) blobFile_->TrimBlockCache();
        if (reload) blobFile_->ReadHeader();
    }
}

void TDataTable::CutFilesToHeaders() {
    if (IsRemote() || readOnly_) return;
    const auto cut = [](TFileHandler& file, int64_t end) {
        if (file.IsOpen() && file.GetSize() > end) {
            TFileLockGuard lock(file);
            file.WriteAt(end, nullptr, 0);
        }
    };
    cut(*dataFile_, dataFile_->RecordOffset(dataFile_->GetRecordCount() + 1));
    cut(*indexFile_, int64_t(indexFile_->GetPageCount() + 1) * kIndexPageSize);
    if (HasOpenBlobFile()) cut(*blobFile_, blobFile_->BlockOffset(blobFile_->GetBlockCount() + 1));
}

void TDataTable::StartTransaction() {
    if (readOnly_ || inTransaction_) return;
    if (pendingWrites_) pendingWrites_();
    if (!IsRemote()) {
        // The transaction starts from a written state: its rollback goes back to it.
        if (exclusive_) WriteBuffers(false, false, false, false, false);
        indexFile_->FlushPages(true);
    }
    inTransaction_ = true;
    transactionLocked_ = false;
    try {
        BeginTransactionLock();
    } catch (...) {
        inTransaction_ = false;
        throw;
    }
}

void TDataTable::Rollback() {
    if (readOnly_ || !inTransaction_) return;
    inTransaction_ = false;
    std::exception_ptr first;
    if (!IsRemote()) {
        try {
            DiscardBuffers(true, true);
            indexFile_->ClearPageCache(true);
        } catch (...) {
            first = std::current_exception();
        }
    }
    // The locks go whatever the reload found.
    try {
        EndTransactionLock();
    } catch (...) {
        if (!first) first = std::current_exception();
    }
    if (first) std::rethrow_exception(first);
}

void TDataTable::BeginCommit() {
    if (IsRemote() || !inTransaction_ || readOnly_) return;
    // The data write byte is held already; this adds the index and BLOB ranges.
    const TReadResult ignored = BeginWrite();
    (void)ignored;  // the transaction lock kept other writers out: nothing to reload
    if (!TakesLocks()) return;
    // The transaction's posts took the ranges in this process's list alone; the commit
    // writes the files, so every other process must see them now.
    const auto publish = [&](TFileHandler& file, int64_t offset, int64_t length) {
        return RetryFileLock(FileLockRetry(), [&] { return file.PublishLock(offset, length); });
    };
    if (!publish(*indexFile_, kIdxWriteLockOffset, kIdxWriteLockLength) ||
        (HasOpenBlobFile() && !publish(*blobFile_, kBlobWriteLockOffset, kBlobWriteLockLength))) {
        try {
            EndWrite();
        } catch (...) {
            // The lock failure is the one to report.
        }
        RaiseTableError(OSTRIM_LOCKTIMEOUT);
    }
}

void TDataTable::WriteCommit(bool ending, bool forceFlush) {
    if (IsRemote() || !inTransaction_) return;
    inTransaction_ = false;  // so that WriteBuffers writes
    try {
        WriteBuffers(ending, false, false, false, forceFlush);
        indexFile_->FlushPages(true);
    } catch (...) {
        inTransaction_ = true;
        throw;
    }
    inTransaction_ = true;
}

void TDataTable::EndCommit(bool ending) {
    std::exception_ptr first;
    const auto step = [&](auto&& f) {
        try {
            f();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    };
    if (ending) {
        if (!IsRemote()) step([&] { EndWrite(); });
        step([&] { EndTransactionLock(); });
        inTransaction_ = false;
    } else {
        // The transaction goes on with its lock; what was written so far is final, so the
        // records released so far may go.
        inTransaction_ = false;
        transactionLocked_ = false;
        step([&] { UnlockRecords(true); });
        // What was appended is on disk for everyone now: the locks still held on it
        // must be seen by other processes from here on.
        step([&] { PublishUnseenRecordLocks(); });
        sharedRecordCount_ = GetPhysicalRecordCount();
        inTransaction_ = true;
        transactionLocked_ = true;
        if (!IsRemote()) step([&] { EndWrite(); });
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace ostrim
