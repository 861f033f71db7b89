// The one in-process object for one physical table of one open database: it owns the
// table's data, index and BLOB file objects, counts the cursors that use it, holds this
// process's locks on the table (data_table_locks.cpp), notices what other processes changed
// and keeps a transaction's changes in its caches (data_table_transactions.cpp).
//
// Thread contract: externally synchronised. Only the thread that uses the engine session
// enters a table; the file objects and the file registry guard what they share.
//
// Lock protocol between processes (byte ranges far beyond the data, never waiting in the
// system; every refused try is retried through the session's retry count and the OS layer's
// clock):
//   data file   record n's byte (editing), the write byte (writer and transaction)
//   index file  the write range, and inside it one read byte per reader (random slot)
//   BLOB file   the same as the index file, when the table has BLOB fields
// A writer takes data, index, BLOB and releases in reverse; a reader takes index, BLOB.
// A table opened exclusively, or whose files carry the read-only attribute, takes none.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blob_file.h"
#include "data_file.h"
#include "engine_locale.h"
#include "field_descriptor.h"
#include "index_file.h"
#include "records_bitmap.h"
#include "table_file_hooks.h"

namespace ostrim {

class TDataDirectory;
class TDataSession;
class TMessageReader;

// What a read bracket, a lock or a reload found: nothing new, or another session's change
// that was loaded (the caller's cached positions are stale and its operation starts over).
enum class [[nodiscard]] TReadResult : uint8_t{Ok, Reloaded};

inline TReadResult operator|(TReadResult a, TReadResult b) noexcept {
    return a == TReadResult::Reloaded || b == TReadResult::Reloaded ? TReadResult::Reloaded
                                                                    : TReadResult::Ok;
}

// An operation that starts over after a reload runs at most this often; a table that keeps
// changing under it that long gives the lock error instead of spinning for ever.
inline constexpr int kMaxReadRestarts = 1000;

// The definitions a new table's three files are made from (the definition checks ran
// before): field descriptors with their offsets, index 0 the primary (no fields: the
// engine's internal primary), 1 .. SecondaryCount the secondary indexes, slot 32 the
// full-text index.
struct TTableDefinition {
    std::vector<FieldDescriptor> Fields;
    std::array<TIndexDefinition, kIndexSlotCount> Indexes{};
    uint8_t SecondaryCount = 0;
    EngineLocale Locale{};
    std::string Description;
    std::string Password;
    bool Encrypted = false;
    uint32_t BlobBlockSize = 512;
    uint16_t UserMajorVersion = 0;
    uint16_t UserMinorVersion = 0;
};

class TDataTable final : public TTableFileOwner, public TIndexFileOwner {
  public:
    static constexpr int32_t kInitialBitmapRecords = 8192;

    explicit TDataTable(TDataDirectory& directory);
    // Closes as for a deletion; errors of that close are swallowed (the owner that needs
    // them closes first).
    ~TDataTable() override;
    TDataTable(const TDataTable&) = delete;
    TDataTable& operator=(const TDataTable&) = delete;

    TDataDirectory& GetDirectory() const noexcept { return directory_; }
    TDataSession& GetSession() const noexcept;
    bool IsRemote() const noexcept;
    // The database's name (remote) or folder: the database of every error's context.
    const std::string& GetDirectoryText() const noexcept;

    // ---- names, flags and counts ---------------------------------------------------
    std::string GetTableName() const override { return tableName_; }
    void SetTableName(std::string_view name);
    bool IsOpen() const noexcept { return isOpen_; }
    bool IsExclusive() const override { return exclusive_; }
    void SetExclusive(bool on) noexcept { exclusive_ = on; }
    bool IsInMemory() const noexcept { return inMemory_; }
    void SetInMemory(bool on) noexcept { inMemory_ = on; }
    bool IsTemporary() const noexcept { return temporary_; }
    void SetTemporary(bool on) noexcept { temporary_ = on; }
    bool IsReadOnly() const noexcept { return readOnly_; }
    bool IsFilesReadOnly() const noexcept { return filesReadOnly_; }
    bool IsIndexRecreated() const noexcept { return indexRecreated_; }
    bool IsWritten() const override { return written_; }

    uint16_t GetOpenCount() const noexcept { return openCount_; }
    // Work the one cursor of an exclusive table holds in memory for its files (the words
    // of the records it appended), done before a transaction starts from the written
    // state, so that a rollback cannot take it back with the transaction's own changes.
    void SetPendingWrites(std::function<void()> write) { pendingWrites_ = std::move(write); }
    uint16_t GetSharedUseCount() const noexcept { return sharedUseCount_; }
    void AddOpenRef() noexcept;
    void ReleaseOpenRef() noexcept;
    void AddSharedUseRef() noexcept;
    void ReleaseSharedUseRef() noexcept;

    // The three file names from the database folder and the table name.
    void SetFileNames();
    // Opens the files on the first call, counts every call. With checkHeaders the first
    // open of the process checks the three headers under the header read lock (the opens of
    // verification, repair and restructuring pass false). A failed open is not counted and
    // leaves nothing open. With keepReadLock the header read lock of a successful check is
    // kept for the opener's first read, which then finds the headers just checked and reads
    // them no second time; the opener gives it back (EndRead) when that read is done.
    void Open(bool checkHeaders = true, bool keepReadLock = false);
    // Counts down; the last close (outside a transaction) writes an exclusive table's
    // buffers (a temporary one's are dropped when it is about to be deleted), gives back
    // every lock and closes the files. Every step runs; the first failure passes on.
    void Close(bool forDeletion);

    // ---- files ---------------------------------------------------------------------
    // Creates the three files, leaving the table open, exclusive and counted once.
    void CreateFiles(const TTableDefinition& definition);
    void DeleteFiles();
    void RenameFiles(std::string_view newName, bool toBackup);
    void EmptyFiles();
    void ResetIndexFile();
    // Closes and deletes the index file this open made again, unwritten: for a rebuild of it
    // that failed. Nothing for an index file that was there.
    void DropRecreatedIndexFile();
    void BackupIndexFile();
    void RestoreIndexFile(bool skipCopy, bool deleteBackup);
    // The header checks of a first open (data, index unless recreated, BLOB).
    void CheckHeaders();

    TDataFile& GetDataFile() noexcept { return *dataFile_; }
    TIndexFile& GetIndexFile() noexcept { return *indexFile_; }
    TBlobFile& GetBlobFile() noexcept { return *blobFile_; }
    // The table has BLOB fields and its BLOB file is open.
    bool HasOpenBlobFile() const noexcept;

    // ---- forwarding to the file objects ----------------------------------------------
    int32_t GetRecordCount() const noexcept { return indexFile_->GetRecordCount(); }
    void SetRecordCount(int32_t n) { indexFile_->SetRecordCount(n); }
    void IncRecordCount() { indexFile_->IncRecordCount(); }
    void DecRecordCount() { indexFile_->DecRecordCount(); }
    int32_t GetPhysicalRecordCount() const noexcept { return dataFile_->GetRecordCount(); }
    uint16_t GetFieldCount() const noexcept { return dataFile_->GetFieldCount(); }
    uint16_t GetBlobFieldCount() const noexcept { return dataFile_->GetBlobFieldCount(); }
    uint16_t GetRecordSize() const noexcept { return dataFile_->GetRecordSize(); }
    uint32_t GetBlobBlockSize() const noexcept { return dataFile_->GetBlobBlockSize(); }
    uint16_t GetLocaleLanguage() const noexcept { return dataFile_->GetLocaleLanguage(); }
    uint16_t GetLocaleSortId() const noexcept { return dataFile_->GetLocaleSortId(); }
    uint16_t GetUserMajorVersion() const noexcept { return dataFile_->GetUserMajorVersion(); }
    uint16_t GetUserMinorVersion() const noexcept { return dataFile_->GetUserMinorVersion(); }
    std::string GetDescription() const { return dataFile_->GetDescription(); }
    bool IsEncrypted() const override { return dataFile_->IsEncrypted(); }
    DataHeader GetDataHeader() const noexcept { return dataFile_->GetHeader(); }
    void SetHeaderInfo(std::string_view password, std::string_view description,
                       int32_t lastUniqueId, uint16_t userMajor, uint16_t userMinor) {
        dataFile_->SetHeaderInfo(password, description, lastUniqueId, userMajor, userMinor);
    }
    int32_t GetLastUniqueId() const noexcept { return dataFile_->GetLastUniqueId(); }
    int32_t NextUniqueId() noexcept { return dataFile_->NextUniqueId(); }
    void SetLastUniqueId(int32_t id) noexcept { dataFile_->SetLastUniqueId(id); }
    int32_t NextBlobId() noexcept { return dataFile_->NextBlobId(); }
    const FieldDescriptor& GetFieldDescriptor(int position) const {
        return dataFile_->GetFieldDescriptor(position);
    }
    bool FindFieldDescriptor(uint16_t number, FieldDescriptor& out) const {
        return dataFile_->FindFieldDescriptor(number, out);
    }
    bool FindFieldDescriptorByName(std::string_view name, FieldDescriptor& out) const {
        return dataFile_->FindFieldDescriptorByName(name, out);
    }
    int FindFieldPosition(std::string_view name) const noexcept {
        return dataFile_->FindFieldPosition(name);
    }
    void UpdateFieldDescriptor(int position, const FieldDescriptor& definition) {
        dataFile_->UpdateFieldDescriptor(position, definition);
    }
    uint8_t GetIndexCount() const noexcept { return indexFile_->GetIndexCount(); }
    void SetIndexCount(uint8_t n) { indexFile_->SetIndexCount(n); }
    void GetIndexDescriptor(uint8_t slot, uint8_t* out) const {
        indexFile_->GetIndexDescriptor(slot, out);
    }
    void SetIndexDescriptor(uint8_t slot, const TIndexDefinition& d) {
        indexFile_->SetIndexDescriptor(slot, d);
    }
    void SetIndexNameAndFields(uint8_t slot, const TIndexDefinition& d) {
        indexFile_->SetIndexNameAndFields(slot, d);
    }
    void GetIndexFieldNumbers(uint8_t slot, uint16_t* out) const {
        indexFile_->GetIndexFieldNumbers(slot, out);
    }
    bool IndexNameExists(std::string_view name) const { return indexFile_->IndexNameExists(name); }
    void AddSecondaryIndex(const TIndexDefinition& d) { indexFile_->AddSecondaryIndex(d); }
    void DeleteIndex(uint8_t slot, bool remove) { indexFile_->DeleteIndex(slot, remove); }
    bool HasInternalPrimary() const noexcept { return indexFile_->HasInternalPrimary(); }
    void SetInternalPrimary(bool on) { indexFile_->SetInternalPrimary(on); }
    int32_t GetDataChangeCount() const noexcept { return dataFile_->GetChangeCount(); }
    int32_t GetIndexChangeCount() const noexcept { return indexFile_->GetChangeCount(); }
    // The data and index change counters as one value (TDataCursor::TableChangeStamp).
    uint64_t ChangeStamp() const noexcept {
        return uint64_t(uint32_t(GetDataChangeCount())) << 32 | uint32_t(GetIndexChangeCount());
    }
    int32_t GetBlobChangeCount() const noexcept {
        return HasOpenBlobFile() ? blobFile_->GetChangeCount() : 0;
    }
    std::unique_ptr<TRecord> NewRecordObject() { return dataFile_->NewRecordObject(); }
    void FreeRecordObject(std::unique_ptr<TRecord>& r) { dataFile_->FreeRecordObject(r); }
    int32_t GetFreeRecordNumber() const noexcept { return dataFile_->GetFreeRecordNumber(); }
    bool AllocateRecord(TTableFileCursor* cursor, TRecord*& record) {
        return dataFile_->AllocateRecord(cursor, record);
    }
    void FreeRecord(TRecord* record) { dataFile_->FreeRecord(record); }
    bool GetRecord(TTableFileCursor* cursor, int32_t n, bool readAhead, TReadDirection direction,
                   bool useEstimate, TRecord*& record) {
        return dataFile_->GetRecord(cursor, n, readAhead, direction, useEstimate, record);
    }
    void ReleaseRecord(TRecord* record) noexcept { dataFile_->ReleaseRecord(record); }
    bool CopyRecordRun(TTableFileCursor* cursor, int32_t first, int32_t count,
                       std::span<const int32_t> picks, uint8_t* out, size_t stride) {
        return dataFile_->CopyRecordRun(cursor, first, count, picks, out, stride);
    }
    bool CopyRecordList(TTableFileCursor* cursor, std::span<const int32_t> numbers, uint8_t* out,
                        size_t stride) {
        return dataFile_->CopyRecordList(cursor, numbers, out, stride);
    }
    void AllocatePage(TIndexPathCursor& cursor, TPage*& page) {
        indexFile_->AllocatePage(cursor, page);
    }
    void FreePage(TIndexPathCursor& cursor, TPage& page) { indexFile_->FreePage(cursor, page); }
    bool GetRootPage(TIndexPathCursor& cursor, TPage*& page, bool& reloaded) {
        return indexFile_->GetRootPage(cursor, page, reloaded);
    }
    bool GetDataRootPage(TIndexPathCursor& cursor, TPage*& page, bool& reloaded) {
        return indexFile_->GetDataRootPage(cursor, page, reloaded);
    }
    void SetRootPage(uint8_t slot, int32_t page) { indexFile_->SetRootPage(slot, page); }
    void SetDataRootPage(uint8_t slot, int32_t page) { indexFile_->SetDataRootPage(slot, page); }
    bool GetPage(TIndexPathCursor& cursor, int32_t n, TPage*& page, bool isNew) {
        return indexFile_->GetPage(cursor, n, page, isNew);
    }
    void ReleasePage(TPage* page) noexcept { indexFile_->ReleasePage(page); }
    bool AllocateBlock(TTableFileCursor* cursor, TBlock*& block) {
        return blobFile_->AllocateBlock(cursor, block);
    }
    bool GetBlock(TTableFileCursor* cursor, int32_t n, bool readAhead, int32_t wanted,
                  TBlock*& block) {
        return blobFile_->GetBlock(cursor, n, readAhead, wanted, block);
    }
    void ReleaseBlock(TBlock* block) noexcept { blobFile_->ReleaseBlock(block); }
    int32_t GetBlockCount() const noexcept {
        return HasOpenBlobFile() ? blobFile_->GetBlockCount() : 0;
    }
    // Success without doing anything when the table keeps no BLOB file open.
    bool FreeBlobChain(TTableFileCursor* cursor, int32_t& firstBlock, bool adopt, int32_t blobId) {
        return !HasOpenBlobFile() || blobFile_->FreeBlobChain(cursor, firstBlock, adopt, blobId);
    }
    bool FreeBlockChain(TTableFileCursor* cursor, TBlock* block, bool adopt, int32_t blobId,
                        int32_t expected) {
        return !HasOpenBlobFile() ||
               blobFile_->FreeBlockChain(cursor, block, adopt, blobId, expected);
    }

    // ---- locks and change detection (data_table_locks.cpp) ---------------------------
    // Each returns Reloaded when it loaded another process's change.
    TReadResult LockRecord(int32_t recordNumber);
    void UnlockRecord(int32_t recordNumber);
    void UnlockRecords(bool deferredOnly);
    // Inside the transaction lock: takes the locks of records first .. first + count - 1
    // (those that existed when it began), which the transaction is about to change, in one
    // step, so that each later LockRecord of them finds its lock held. The number taken: 0
    // when the run cannot be taken at once; each record's own LockRecord then waits for it
    // as always.
    int32_t LockRecordRunAhead(int32_t first, int32_t count);
    // The same for runs of records in ascending order, apart from each other: all of them
    // in one step, or 0. Runs past the records the transaction began with are cut off.
    int32_t LockRecordRunsAhead(std::vector<TRecordRun>& runs);
    // Gives back at once the locks of that run the transaction took ahead and never used
    // for a change: those neither released to the commit nor held for an edit.
    void ReleaseUnusedRecordLocks(int32_t first, int32_t count);
    // At a commit that keeps the transaction: the locks still held on records appended
    // since it began (or since the last such commit) become ones other processes see.
    void PublishUnseenRecordLocks();
    void MarkRecordLocked(int32_t n);
    void ClearRecordLocked(int32_t n);
    bool IsRecordLocked(int32_t n);
    void MarkRecordEdited(int32_t n);
    void ClearRecordEdited(int32_t n);
    bool IsRecordEdited(int32_t n);
    TReadResult BeginRead();
    void EndRead();
    TReadResult BeginQueryRead();
    void EndQueryRead();
    TReadResult BeginWrite();
    void EndWrite();
    void BeginTransactionLock();
    void EndTransactionLock();
    TReadResult ReloadIfChanged();

    bool IsReadLocked() const noexcept { return read_.Locked; }
    bool IsQueryReadLocked() const noexcept { return queryRead_.Locked; }
    bool IsWriteLocked() const noexcept { return writeLocked_; }
    bool IsTransactionLocked() const override { return transactionLocked_; }
    const TRecordsBitmap& GetLockedRecords() const noexcept { return *lockedRecords_; }
    const TRecordsBitmap& GetDeferredUnlocks() const noexcept { return *deferredUnlocks_; }

    // ---- transactions and buffered writes (data_table_transactions.cpp) --------------
    void WriteBuffers(bool trim, bool forceData, bool forceIndex, bool forceBlob, bool forceFlush);
    void MarkHeadersChanged(bool data, bool index, bool blob);
    void DiscardBuffers(bool trim, bool reload);
    void StartTransaction();
    void Rollback();
    void BeginCommit();
    void WriteCommit(bool ending, bool forceFlush);
    void EndCommit(bool ending);
    bool InTransaction() const noexcept { return inTransaction_; }
    // The data header read at the open held the write-pass mark (or a pass of this process
    // failed): a crash cut a write pass short, and the indexes may not match the records.
    bool IsWritePassCutShort() const noexcept;
    // After a failed commit, with the headers re-read: cuts what the write pass appended
    // past the end each header describes, so that every file again matches its header
    // (records and blocks rewritten in place before the failure stay as they are).
    void CutFilesToHeaders();
    // After a failed edit whose changes were taken back in the caches: writes every
    // header and what the caches hold (flushed as WriteBuffers would), each file on its
    // own, then cuts each file to its header; the first failure is raised after all of
    // that was tried. A descriptor whose sync failed fails every later sync, so one file
    // may not keep the others, or the cut, from the disk: the table then opens as it was.
    void WriteRestoredBuffers();

    // ---- what the file objects ask of their table --------------------------------------
    const TTableFileSettings& FileSettings() const override;
    void MarkWritten() override { written_ = true; }
    // Mark the write pass in the data header before its first record, page or block. In a
    // synced pass, and in any pass of a session that forces its flushes, the mark is on the
    // disk before the first page or block, whether the pass writes it or a cache making room.
    void BeforeEntriesWrite() override { MarkWritePass(syncMarkBeforeEntries_); }
    void BeforePagesWrite() override { MarkWritePass(SyncsMarkBeforePages()); }
    void BeforeBlocksWrite() override { BeforePagesWrite(); }
    void SetWritten() override { written_ = true; }
    bool HasInternalPrimaryIndex() const override;
    std::string_view DatabaseName() const override { return GetDirectoryText(); }
    std::string GetDatabaseName() const override { return GetDirectoryText(); }
    int32_t IndexBufferSize() const override;
    int64_t IndexCacheBudgetBytes() const override;
    bool StrictChangeDetection() const override;
    bool ForceBufferFlush() const override;
    std::string TempFilesDirectory() const override;
    TLockRetry FileLockRetry() const override;
    bool FindField(uint16_t number, TIndexFieldInfo& field) const override;
    // A page read from disk asks the cursor behind it (when it is a table cursor) to catch
    // other processes' changes first.
    bool BeginTableRead(TIndexPathCursor& cursor) override;

    // ---- remote tables (remote_cursor.cpp) ---------------------------------------------
    // The structure that follows an open reply when the server sends it: the read-only
    // flags (the first only from version 30800 on), the data header, one field descriptor
    // per field, the index and BLOB change counters. Every item must be its exact size.
    void ReadRemoteOpenReply(TMessageReader& reply, int64_t serverVersion);
    // The data file's counters and the live record count of a cursor state.
    void SetRemoteCounters(int32_t physicalRecordCount, int32_t lastUniqueId, double lastUpdateTime,
                           int32_t liveRecordCount);
    // The index header as the server reported it; false until a server answered.
    void SetRemoteIndexes(uint8_t secondaryCount, bool internalPrimary,
                          std::span<const uint8_t> descriptors);
    bool HasRemoteIndexes() const noexcept { return remoteIndexesKnown_; }
    void ForgetRemoteIndexes() noexcept { remoteIndexesKnown_ = false; }

    // Raises an engine error naming this table and its database.
    [[noreturn]] void RaiseTableError(uint16_t code) const;

  private:
    // One file's part of WriteBuffers: entries, then header, then the flush. The index and
    // BLOB parts only start theirs and say whether they did: FinishSyncs waits for both, so
    // that the writes of the two files go to the disk together.
    void WriteDataBuffers(bool trim, bool force, bool flush);
    bool WriteIndexBuffers(bool trim, bool force, bool flush);
    bool WriteBlobBuffers(bool trim, bool force, bool flush);
    void FinishIndexSync(bool started);
    void FinishBlobSync(bool started);
    // The data header written as usual again, last: it ends a marked pass.
    void EndWritePass(bool force);
    // Tables on disk that change their files mark their write passes.
    bool MarksWritePasses() const noexcept;
    // The mark on the disk before an index page or BLOB block of a synced pass is written.
    void SyncWritePassMark();
    void MarkWritePass(bool sync);
    bool SyncsMarkBeforePages() const {
        return syncMarkBeforeEntries_ || ForceBufferFlush();
    }
    // A header read lock: the flag and the slots of its bytes in the index and BLOB file.
    // A slot of 0 means the byte is not held (set aside while this process writes).
    struct TReadLock {
        bool Locked = false;
        uint16_t Slot = 0;
        uint16_t BlobSlot = 0;
    };
    TReadResult BeginReadLock(TReadLock& lock, const TReadLock& other);
    void EndReadLock(TReadLock& lock);
    bool TakeReadBytes(TReadLock& lock);
    // False when a byte would not unlock; the slots are cleared either way.
    bool ReleaseReadBytes(TReadLock& lock);
    void SizeBitmaps();
    void CloseFiles() noexcept;
    bool TakesLocks() const noexcept { return !exclusive_ && !filesReadOnly_ && !IsRemote(); }
    std::string BackupIndexName() const;

    TDataDirectory& directory_;
    uint16_t openCount_ = 0;
    std::function<void()> pendingWrites_;
    uint16_t sharedUseCount_ = 0;
    std::string tableName_;
    bool isOpen_ = false;
    bool exclusive_ = false;
    bool readOnly_ = false;
    bool filesReadOnly_ = false;
    bool inMemory_ = false;
    bool temporary_ = false;
    bool indexRecreated_ = false;
    bool writeLocked_ = false;
    bool transactionLocked_ = false;
    // While the transaction lock is held: the records other processes can know of (those
    // on disk when it was taken or at the last commit). A record beyond them was appended
    // by this process, and no other can ask for its lock before the commit that shows it
    // gives the lock back: it is locked in this process's list only.
    int32_t sharedRecordCount_ = 0;
    bool inTransaction_ = false;
    bool written_ = false;
    bool remoteIndexesKnown_ = false;
    bool passMarkSynced_ = false;
    // Set while a synced pass writes the index or BLOB entries: their first write waits
    // for the mark to be on the disk.
    bool syncMarkBeforeEntries_ = false;
    TReadLock read_;
    TReadLock queryRead_;
    TRecordsBitmapRef lockedRecords_;
    TRecordsBitmapRef editedRecords_;
    TRecordsBitmapRef deferredUnlocks_;
    mutable TTableFileSettings settings_;
    // Before the file objects, which keep a reference to the table as their owner.
    std::unique_ptr<TDataFile> dataFile_;
    std::unique_ptr<TIndexFile> indexFile_;
    std::unique_ptr<TBlobFile> blobFile_;
};

// A record fetched from the table, given back when the holder goes or at Now.
class TRecordRelease {
public:
    TRecordRelease(TDataTable& table, TRecord* record) noexcept : table_(table), record_(record) {}
    TRecordRelease(const TRecordRelease&) = delete;
    TRecordRelease& operator=(const TRecordRelease&) = delete;
    ~TRecordRelease() { Now(); }
    void Now() noexcept {
        if (record_) table_.ReleaseRecord(record_);
        record_ = nullptr;
    }

private:
    TDataTable& table_;
    TRecord* record_;
};

// Runs op until it returns Ok, starting it over after each reload, at most
// kMaxReadRestarts times; then the table's lock error (10249).
template <typename Op>
void RunWithRestarts(const TDataTable& table, Op&& op) {
    for (int run = 0; run < kMaxReadRestarts; ++run)
        if (op() == TReadResult::Ok) return;
    table.RaiseTableError(OSTRIM_LOCKTIMEOUT);
}

}  // namespace ostrim
