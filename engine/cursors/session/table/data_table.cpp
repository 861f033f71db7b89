#include "data_table.h"

#include <exception>
#include <string>

#include "all_steps.h"
#include "data_directory.h"
#include "data_header_check.h"
#include "data_session.h"
#include "engine_error.h"
#include "field_types.h"
#include "file_list.h"
#include "little_endian.h"
#include "path_utils.h"
#include "shared_file.h"
#include "string_utils.h"

namespace ostrim {
namespace {

constexpr std::string_view kDataExt = ".DAT";
constexpr std::string_view kIndexExt = ".IDX";
constexpr std::string_view kBlobExt = ".BLB";

}  // namespace

TDataTable::TDataTable(TDataDirectory& directory)
    : directory_(directory),
      lockedRecords_(AllocRecordsBitmap()),
      editedRecords_(AllocRecordsBitmap()),
      deferredUnlocks_(AllocRecordsBitmap()),
      dataFile_(std::make_unique<TDataFile>(*this)),
      indexFile_(std::make_unique<TIndexFile>(*this)),
      blobFile_(std::make_unique<TBlobFile>(*this)) {
    for (TRecordsBitmap* b : {lockedRecords_.get(), editedRecords_.get(), deferredUnlocks_.get()}) {
        b->SetSize(kInitialBitmapRecords);
        b->ClearAll();
    }
}

TDataTable::~TDataTable() {
    // Locks belong to the shared file objects, which other handles of the process may keep
    // open: give them back before the files close.
    for (auto end : {&TDataTable::EndWrite, &TDataTable::EndTransactionLock}) {
        try {
            (this->*end)();
        } catch (...) {
        }
    }
    try {
        // Whatever transaction held it is over for this object.
        inTransaction_ = false;
        openCount_ = std::min<uint16_t>(openCount_, 1);
        Close(true);
    } catch (...) {
    }
    CloseFiles();
}

TDataSession& TDataTable::GetSession() const noexcept {
    return directory_.Session;
}

bool TDataTable::IsRemote() const noexcept {
    return directory_.IsRemote();
}

const std::string& TDataTable::GetDirectoryText() const noexcept {
    return directory_.GetDirectoryText();
}

void TDataTable::RaiseTableError(uint16_t code) const {
    RaiseEngineError(code, {.DatabaseName = GetDirectoryText(), .TableName = tableName_});
}

void TDataTable::SetTableName(std::string_view name) {
    if (name != tableName_) tableName_.assign(name);
}

void TDataTable::AddOpenRef() noexcept {
    if (openCount_ < UINT16_MAX) ++openCount_;
}
void TDataTable::ReleaseOpenRef() noexcept {
    if (openCount_ > 0) --openCount_;
}
void TDataTable::AddSharedUseRef() noexcept {
    if (sharedUseCount_ < UINT16_MAX) ++sharedUseCount_;
}
void TDataTable::ReleaseSharedUseRef() noexcept {
    if (sharedUseCount_ > 0) --sharedUseCount_;
}

bool TDataTable::HasOpenBlobFile() const noexcept {
    return dataFile_->IsOpen() && dataFile_->GetBlobFieldCount() > 0 && blobFile_->IsOpen();
}

// ---- what the file objects ask ---------------------------------------------------------

const TTableFileSettings& TDataTable::FileSettings() const {
    // Read afresh each time: a setting changed while the table is open applies at once.
    settings_ = GetSession().TableFileSettings();
    settings_.IndexBufferSize = static_cast<uint32_t>(std::max(GetSession().PageCacheBytes(), 0));
    return settings_;
}

bool TDataTable::HasInternalPrimaryIndex() const {
    return indexFile_->IsOpen() && indexFile_->HasInternalPrimary();
}

int32_t TDataTable::IndexBufferSize() const {
    return GetSession().PageCacheBytes();
}

int64_t TDataTable::IndexCacheBudgetBytes() const {
    const int64_t share = GetSession().PageCacheBytes();
    if (share <= 0 || !indexFile_->IsOpen()) return 0;
    // The session's page cache size for each index the table keeps ("Sys Deleted" always,
    // "Sys Text" when it has fields), held together: pages go to the indexes that use them.
    const uint8_t* text = indexFile_->Descriptor(kTextIndexSlot);
    const int64_t indexes = 1 + indexFile_->GetIndexCount() +
                            (indexFile_->HasInternalPrimary() ? 0 : 1) +
                            (text && LoadLE<uint16_t>(text + kDescFieldNumbers) != 0 ? 1 : 0);
    return share * indexes;
}

bool TDataTable::StrictChangeDetection() const {
    return GetSession().StrictChangeDetection();
}

bool TDataTable::ForceBufferFlush() const {
    return GetSession().ForceBufferFlush();
}

std::string TDataTable::TempFilesDirectory() const {
    return GetSession().TempFilesDirectory();
}

TLockRetry TDataTable::FileLockRetry() const {
    return GetSession().FileLockRetry();
}

bool TDataTable::FindField(uint16_t number, TIndexFieldInfo& field) const {
    FieldDescriptor d;
    if (!dataFile_->FindFieldDescriptor(number, d)) return false;
    field.Name.assign(d.Name());
    field.DataType = d.DataType();
    field.SubType = d.SubType();
    field.KeySize = FieldKeySize(d.DataType(), d.PhysicalSize());
    return true;
}

bool TDataTable::BeginTableRead(TIndexPathCursor& cursor) {
    // The cursor owns the read bracket that a reload restarts; a caller that is no table
    // cursor (a check, a rebuild under the write lock) reads without one.
    if (TTableFileCursor* tableCursor = cursor.TableFileCursor())
        return tableCursor->BeginTableRead();
    return false;
}

// ---- names, open and close ---------------------------------------------------------------

void TDataTable::SetFileNames() {
    const std::string_view name = TrimBlanks(tableName_);
    // A name that is a path stands for itself; a bare name lives in the database folder.
    const std::string base =
        HoldsPathSeparator(name) ? std::string(name) : directory_.Directory + std::string(name);
    const auto apply = [&](TFileHandler& file, std::string_view ext) {
        file.SetFileName(CheckedPath(ChangeOrAddFileExt(base, kDataExt, ext)));
        file.SetExclusive(exclusive_);
        file.SetInMemory(inMemory_);
        file.SetTemporary(temporary_);
    };
    apply(*dataFile_, kDataExt);
    apply(*indexFile_, kIndexExt);
    apply(*blobFile_, kBlobExt);
}

void TDataTable::CloseFiles() noexcept {
    for (TFileHandler* file :
         {static_cast<TFileHandler*>(indexFile_.get()), static_cast<TFileHandler*>(blobFile_.get()),
          static_cast<TFileHandler*>(dataFile_.get())}) {
        try {
            file->Close();
        } catch (...) {
        }
    }
}

void TDataTable::Open(bool checkHeaders, bool keepReadLock) {
    AddOpenRef();
    if (isOpen_) return;
    if (IsRemote()) {
        // The server opens the files; a remote table only keeps what it reports.
        isOpen_ = true;
        return;
    }
    isOpen_ = true;
    indexRecreated_ = false;
    try {
        SetFileNames();
        // An open without header checks is a repair's, whose own check judges the headers
        // (or a new table's, whose headers were just written).
        dataFile_->SetOpenForRepair(!checkHeaders);
        dataFile_->Open();
        try {
            indexFile_->Open();
        } catch (const EOSTRIMEngineError& e) {
            if (e.ErrorCode() != OSTRIM_OSENOENT) throw;
            // Only an index file that is surely not there is made again: a look that
            // failed (an I/O error) must not cost the table its indexes.
            std::string path;
            if (!inMemory_ && ResolveDiskFileName(indexFile_->FileName(), path) != 0) throw;
            indexRecreated_ = true;
            indexFile_->CreateFile();
            indexFile_->WriteHeader(true);
            indexFile_->Close();
            indexFile_->Open();
        }
        if (dataFile_->GetBlobFieldCount() > 0) {
            blobFile_->SetBlockSize(dataFile_->GetBlobBlockSize());
            blobFile_->SetEncrypted(dataFile_->IsEncrypted());
            blobFile_->Open();
        }
        const bool blobOpen = blobFile_->IsOpen();
        readOnly_ =
            dataFile_->ReadOnly() || indexFile_->ReadOnly() || (blobOpen && blobFile_->ReadOnly());
        filesReadOnly_ = dataFile_->ReadOnlyAttribute() || indexFile_->ReadOnlyAttribute() ||
                         (blobOpen && blobFile_->ReadOnlyAttribute());
        readOnly_ = readOnly_ || filesReadOnly_;
        read_ = {};
        queryRead_ = {};
        if (checkHeaders && openCount_ == 1 && !(inTransaction_ && written_)) {
            const TReadResult ignored = BeginRead();
            (void)ignored;  // nothing is cached yet that a reload would make stale
            TAllSteps steps;
            bool checked = false;
            steps.Run([&] {
                CheckHeaders();
                checked = true;
            });
            // A table whose index file was made again tells its log hook first: no lock is
            // held while a hook runs.
            if (!(keepReadLock && checked && !indexRecreated_)) steps.Run([&] { EndRead(); });
            steps.Finish();
        }
    } catch (...) {
        read_ = {};
        CloseFiles();
        if (indexRecreated_) {
            // An index file made again by an open that failed would be found by the next
            // open, which would then not build it: it goes with the failed open.
            try {
                if (indexFile_->FileExists()) indexFile_->Delete();
            } catch (...) {
            }
        }
        isOpen_ = false;
        indexRecreated_ = false;
        ReleaseOpenRef();
        throw;
    }
    if (indexRecreated_) {
        // The table keeps working on its records, but its own index definitions are gone:
        // unique checks and full-text search stop until they are defined again. Say so.
        GetSession().CallLogHook(
            "The index file of the table '" + tableName_ + "' in '" + GetDirectoryText() +
            "' was missing and has been created again: the table's primary, secondary and "
            "full-text index definitions are lost");
    }
}

void TDataTable::Close(bool forDeletion) {
    if (!isOpen_) return;
    ReleaseOpenRef();
    if (inTransaction_ || openCount_ > 0) return;
    TAllSteps steps;
    if (!IsRemote()) {
        if (exclusive_ && !readOnly_) {
            if (forDeletion && temporary_)
                steps.Run([&] { DiscardBuffers(true, false); });
            else
                steps.Run([&] { WriteBuffers(true, false, false, false, false); });
        }
    }
    steps.Run([&] { UnlockRecords(false); });
    editedRecords_->ClearAll();
    if (!IsRemote()) {
        steps.Run([&] { EndRead(); });
        steps.Run([&] { EndQueryRead(); });
        steps.Run([&] { EndWrite(); });
        read_ = {};
        queryRead_ = {};
        steps.Run([&] { indexFile_->Close(); });
        steps.Run([&] { blobFile_->Close(); });
        steps.Run([&] { dataFile_->Close(); });
        indexRecreated_ = false;
        written_ = false;
    }
    isOpen_ = false;
    steps.Finish();
}

void TDataTable::CheckHeaders() {
    CheckHeader(*dataFile_);
    if (!indexRecreated_) indexFile_->CheckHeader();
    if (HasOpenBlobFile()) blobFile_->CheckHeader();
}

// ---- files ------------------------------------------------------------------------------

void TDataTable::CreateFiles(const TTableDefinition& def) {
    AddOpenRef();
    isOpen_ = true;
    if (IsRemote()) return;
    exclusive_ = true;
    readOnly_ = false;
    filesReadOnly_ = false;
    indexRecreated_ = false;
    read_ = {};
    queryRead_ = {};
    bool created = false;
    try {
        SetFileNames();
        dataFile_->InitHeader(def.Locale, def.UserMajorVersion, def.UserMinorVersion, def.Encrypted,
                              def.Password, def.Description, def.BlobBlockSize, def.Fields);
        created = true;
        indexFile_->CreateFile();
        indexFile_->DefinePrimaryIndex(def.Indexes[0]);
        for (int i = 1; i <= def.SecondaryCount && i <= kMaxSecondaryIndexes; ++i)
            indexFile_->AddSecondaryIndex(def.Indexes[i]);
        // Without fields the slot keeps the default full-text descriptor.
        if (def.Indexes[kIndexSlotCount - 1].FieldCount > 0)
            indexFile_->SetIndexDescriptor(kIndexSlotCount - 1, def.Indexes[kIndexSlotCount - 1]);
        if (dataFile_->GetBlobFieldCount() > 0) {
            blobFile_->SetBlockSize(dataFile_->GetBlobBlockSize());
            blobFile_->SetEncrypted(def.Encrypted);
            blobFile_->CreateFile();
        }
        // A new table is complete on disk at once: a crash before its first close leaves a
        // table that opens.
        WriteBuffers(false, true, true, HasOpenBlobFile(), false);
    } catch (...) {
        CloseFiles();
        if (created) {
            // Half a table is no table: take away what this call made.
            for (TFileHandler* f : {static_cast<TFileHandler*>(dataFile_.get()),
                                    static_cast<TFileHandler*>(indexFile_.get()),
                                    static_cast<TFileHandler*>(blobFile_.get())}) {
                try {
                    if (f->FileExists()) f->Delete();
                } catch (...) {
                }
            }
        }
        isOpen_ = false;
        ReleaseOpenRef();
        throw;
    }
}

void TDataTable::DeleteFiles() {
    if (IsRemote()) return;
    SetFileNames();
    dataFile_->Delete();
    indexFile_->Delete();
    if (blobFile_->FileExists()) blobFile_->Delete();
}

void TDataTable::RenameFiles(std::string_view newName, bool toBackup) {
    if (IsRemote()) return;
    SetFileNames();
    const std::string_view target = TrimBlanks(newName);
    const std::string base = HoldsPathSeparator(target) || target.empty() || inMemory_
                                 ? std::string(target)
                                 : directory_.Directory + std::string(target);
    struct TStep {
        TFileHandler* File;
        std::string_view Ext, BackupExt;
    };
    const TStep steps[] = {{dataFile_.get(), kDataExt, ".DBK"},
                           {indexFile_.get(), kIndexExt, ".IBK"},
                           {blobFile_.get(), kBlobExt, ".BBK"}};
    for (const TStep& step : steps) {
        if (!step.File->FileExists()) continue;
        const std::string to =
            CheckedPath(ChangeOrAddFileExt(base, kDataExt, toBackup ? step.BackupExt : step.Ext));
        if (toBackup && EngineFileExists(to, inMemory_)) {
            const int r = EngineFileList().DeleteFile(to, inMemory_);
            if (r < 0)
                RaiseEngineError(uint16_t(-r),
                                 {.DatabaseName = GetDirectoryText(), .TableName = to});
        }
        step.File->Rename(to);
    }
}

void TDataTable::EmptyFiles() {
    if (dataFile_->IsOpen()) dataFile_->Empty();
    if (indexFile_->IsOpen()) indexFile_->Empty();
    if (HasOpenBlobFile()) blobFile_->Empty();
    DiscardBuffers(true, false);
}

void TDataTable::ResetIndexFile() {
    if (indexFile_->IsOpen()) indexFile_->Empty();
}

void TDataTable::DropRecreatedIndexFile() {
    if (!indexRecreated_ || !indexFile_->IsOpen()) return;
    indexRecreated_ = false;
    // Closing drops the cached pages unwritten.
    indexFile_->Close();
    indexFile_->Delete();
}

std::string TDataTable::BackupIndexName() const {
    return ChangeOrAddFileExt(indexFile_->FileName(), kIndexExt, ".IBK");
}

void TDataTable::BackupIndexFile() {
    WriteBuffers(false, false, false, false, false);
    indexFile_->CopyToFile(CheckedPath(BackupIndexName()));
}

void TDataTable::RestoreIndexFile(bool skipCopy, bool deleteBackup) {
    const std::string backup = CheckedPath(BackupIndexName());
    if (!skipCopy) {
        indexFile_->CopyFromFile(backup);
        // What is cached describes the index that was just replaced.
        indexFile_->ClearPageCache(false);
        indexFile_->ReadHeader();
    }
    if (deleteBackup && EngineFileExists(backup, inMemory_)) {
        const int r = EngineFileList().DeleteFile(backup, inMemory_);
        if (r < 0)
            RaiseEngineError(uint16_t(-r),
                             {.DatabaseName = GetDirectoryText(), .TableName = backup});
    }
}

}  // namespace ostrim
