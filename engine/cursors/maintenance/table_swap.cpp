// The temporary table of a rebuild and the swap of its files into place; the design is at
// the top of table_swap.h.

#include "table_swap.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "data_cursor.h"
#include "data_directory.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "file_handler.h"
#include "file_list.h"
#include "index_page.h"
#include "little_endian.h"
#include "os_file_layer.h"
#include "path_utils.h"
#include "shared_file.h"

namespace ostrim {

namespace {

constexpr size_t kFileKinds = 3;  // data, index, BLOB
constexpr std::array<std::string_view, kFileKinds> kLiveExt = {".DAT", ".IDX", ".BLB"};
constexpr std::array<std::string_view, kFileKinds> kBackupExt = {".DBK", ".IBK", ".BBK"};
constexpr std::array<std::string_view, kFileKinds> kStagedExt = {".DNW", ".INW", ".BNW"};
constexpr std::string_view kMarkerExt = ".SWP";
// The marker's first byte: a bit per file kind the old table has (the files are at the
// backup names), or this one alone: the old headers follow in the marker, each as a
// 32-bit length and the bytes at the start of the data, then the index file.
constexpr uint8_t kHeaderImages = 0x08;

using TNames = std::array<std::string, kFileKinds>;

TNames NamesWith(const std::string& dataFile, const std::array<std::string_view, kFileKinds>& ext) {
    TNames names;
    for (size_t i = 0; i < kFileKinds; ++i)
        names[i] = CheckedPath(ChangeOrAddFileExt(dataFile, ".DAT", ext[i]));
    return names;
}

// Whether the file is there, where a wrong "no" would lose a file: a look that fails is
// raised, not taken for an absent file.
bool SurelyExists(const std::string& name, bool inMemory) {
    if (inMemory) return EngineFileExists(name, true);
    std::string path;
    const int r = ResolveDiskFileName(name, path);
    if (r < 0) RaiseEngineError(uint16_t(-r), {.TableName = name});
    return r == 1;
}

void MoveFile(const std::string& from, const std::string& to, bool inMemory) {
    TFileHandler file;
    file.SetFileName(from);
    file.SetInMemory(inMemory);
    file.Rename(to);
}

// The move, and whether the file went: also when the move raised after it went (a folder
// sync that failed), and when that cannot be told (the way back then fails and leaves the
// undoing to the next open).
void MoveCounted(const std::string& from, const std::string& to, bool inMemory, bool& moved) {
    try {
        MoveFile(from, to, inMemory);
        moved = true;
    } catch (...) {
        try {
            moved = !SurelyExists(from, inMemory) && SurelyExists(to, inMemory);
        } catch (...) {
            moved = true;
        }
        throw;
    }
}

void SyncFile(const std::string& name) {
    TFileHandler file;
    file.SetFileName(name);
    file.Open();
    file.Flush();
    file.Close();
}

void DeleteFile(const std::string& name, bool inMemory) {
    TFileHandler file;
    file.SetFileName(name);
    file.SetInMemory(inMemory);
    file.Delete();
}

void DeleteIfThere(const std::string& name, bool inMemory) {
    if (SurelyExists(name, inMemory)) DeleteFile(name, inMemory);
}

void DeleteQuietly(const std::string& name, bool inMemory) noexcept {
    try {
        DeleteIfThere(name, inMemory);
    } catch (...) {
    }
}

// The old files back from the backup names after a crash: a kind whose backup is there
// went there in the swap (older backups were gone before the marker was made), and what
// stands under its own name now is the new file. A kind the old table did not have is
// left as it is: a stray file of it harms no table that has no use for it.
void RestoreFromBackups(const TNames& live, const TNames& backup, uint8_t oldFiles) {
    for (size_t i = 0; i < kFileKinds; ++i) {
        if (!((oldFiles >> i) & 1) || !SurelyExists(backup[i], false)) continue;
        DeleteIfThere(live[i], false);
        MoveFile(backup[i], live[i], false);
    }
}

// The headers from a marker back into the table's files, when the marker holds them whole
// (one that does not was cut short before any header changed).
void RestoreHeaderImages(TFileHandler& marker, const TNames& live) {
    const int64_t size = marker.GetSize();
    if (size <= 1 || size > (int64_t(1) << 30)) return;
    std::vector<uint8_t> bytes(size_t(size), 0);
    if (marker.ReadAt(0, bytes.data(), int32_t(size), true) != int32_t(size)) return;
    size_t at = 1;
    std::array<std::pair<size_t, uint32_t>, 2> images{};
    for (auto& [from, length] : images) {
        if (at + 4 > bytes.size()) return;
        length = LoadLE<uint32_t>(bytes.data() + at);
        at += 4;
        if (length > bytes.size() - at) return;
        from = at;
        at += length;
    }
    for (size_t i = 0; i < images.size(); ++i) {
        TFileHandler file;
        file.SetFileName(live[i]);
        file.Open();
        file.WriteAt(0, bytes.data() + images[i].first, int32_t(images[i].second));
        file.Flush();
        file.Close();
    }
}

void CheckNotInUse(TDataDirectory& database, std::string_view tableName, bool inMemory) {
    if (database.FindSharedTable(tableName, inMemory))
        RaiseEngineError(OSTRIM_OSEACCES,
                         {.DatabaseName = database.GetDirectoryText(), .TableName = tableName});
}

}  // namespace

// ---- the temporary table ----------------------------------------------------------------

TTableRebuildTarget::TTableRebuildTarget(TDataCursor& source)
    : session_(source.GetSession()), inMemory_(source.IsInMemory()) {
    database_ = inMemory_ ? &session_.OpenDataDirectory("Memory", "")
                          : &session_.OpenDataDirectory("", session_.TempFilesDirectory());
    try {
        cursor_ = std::make_unique<TDataCursor>(*database_);
        tableName_ = database_->MakeTempTableName(inMemory_);
        cursor_->SetTableName(tableName_);
        cursor_->SetExclusive(true);
        cursor_->SetInMemory(inMemory_);
    } catch (...) {
        cursor_.reset();
        session_.CloseDataDirectory(database_);
        throw;
    }
}

TTableRebuildTarget::~TTableRebuildTarget() {
    try {
        if (cursor_->IsOpen()) cursor_->Close(true);
    } catch (...) {
    }
    if (!swapped_) {
        try {
            (void)database_->DeleteSharedTable(tableName_, inMemory_);
        } catch (...) {
        }
    }
    try {
        cursor_.reset();
    } catch (...) {
    }
    session_.CloseDataDirectory(database_);
}

void TTableRebuildTarget::SwapInto(TDataCursor& source, bool noBackup) {
    SwapTableFiles(source.GetDatabase(), source.GetTableName(), *database_, tableName_, inMemory_,
                   noBackup);
    swapped_ = true;
}

// ---- the swap ------------------------------------------------------------------------------

void SwapTableFiles(TDataDirectory& database, std::string_view tableName,
                    TDataDirectory& newDatabase, std::string_view newTableName, bool inMemory,
                    bool noBackup) {
    CheckNotInUse(database, tableName, inMemory);
    CheckNotInUse(newDatabase, newTableName, inMemory);
    const std::string dataFile = CheckedPath(database.DataFileName(tableName));
    const TNames live = NamesWith(dataFile, kLiveExt);
    const TNames backup = NamesWith(dataFile, kBackupExt);
    const TNames staged = NamesWith(dataFile, kStagedExt);
    const TNames source = NamesWith(CheckedPath(newDatabase.DataFileName(newTableName)), kLiveExt);
    const std::string marker = CheckedPath(ChangeOrAddFileExt(dataFile, ".DAT", kMarkerExt));

    if (!SurelyExists(live[0], inMemory))
        RaiseEngineError(OSTRIM_OSENOENT,
                         {.DatabaseName = database.GetDirectoryText(), .TableName = tableName});
    // The index file is always there (an open makes it again when it is missing).
    uint8_t oldFiles = 0b011;
    if (SurelyExists(live[2], inMemory)) oldFiles |= 0b100;
    std::array<bool, kFileKinds> newFiles{};

    // 1. Into the table's folder: from here on nothing but renames within it.
    try {
        for (const std::string& name : staged) DeleteIfThere(name, inMemory);
        for (size_t i = 0; i < kFileKinds; ++i) {
            newFiles[i] = SurelyExists(source[i], inMemory);
            if (!newFiles[i]) continue;
            // The new table's writes reach the disk before it can stand for the table.
            if (!inMemory) SyncFile(source[i]);
            MoveFile(source[i], staged[i], inMemory);
        }
        // 2. Older backups belong to no swap: they go before the marker says backups are
        // this swap's.
        for (const std::string& name : backup) DeleteIfThere(name, inMemory);
    } catch (...) {
        for (const std::string& name : staged) DeleteQuietly(name, inMemory);
        throw;
    }

    // 3.
    TFileHandler hold;
    if (!inMemory) {
        try {
            hold.SetFileName(marker);
            hold.CreateFile();  // exclusive: held until the swap is over
            hold.WriteAt(0, &oldFiles, 1);
            hold.Flush();
        } catch (...) {
            hold.Close();
            DeleteQuietly(marker, inMemory);
            for (const std::string& name : staged) DeleteQuietly(name, inMemory);
            throw;
        }
    }

    // 4. and the marker's end, which is the swap's last step that can fail. What moved is
    // counted as it moves, so that the way back undoes exactly that.
    std::array<bool, kFileKinds> toBackup{}, movedIn{};
    try {
        for (size_t i = 0; i < kFileKinds; ++i) {
            if (!((oldFiles >> i) & 1)) continue;
            MoveCounted(live[i], backup[i], inMemory, toBackup[i]);
        }
        for (size_t i = 0; i < kFileKinds; ++i) {
            if (!newFiles[i]) continue;
            MoveCounted(staged[i], live[i], inMemory, movedIn[i]);
        }
        if (!inMemory) {
            hold.Close();
            DeleteFile(marker, inMemory);
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        try {
            for (size_t i = kFileKinds; i-- > 0;)
                if (movedIn[i]) MoveFile(live[i], staged[i], inMemory);
            for (size_t i = kFileKinds; i-- > 0;)
                if (toBackup[i]) MoveFile(backup[i], live[i], inMemory);
            for (const std::string& name : staged) DeleteQuietly(name, inMemory);
            if (!inMemory) {
                hold.Close();
                DeleteIfThere(marker, inMemory);
            }
        } catch (...) {
            // What could not be put back the next open puts back: the marker stays.
            hold.Close();
        }
        std::rethrow_exception(failure);
    }

    // 5. The new table is in place: a backup that will not go is only a spare copy.
    if (noBackup)
        for (const std::string& name : backup) DeleteQuietly(name, inMemory);
}

// ---- a change in place -------------------------------------------------------------------

void SyncTableFiles(TDataTable& table) {
    table.GetDataFile().Flush();
    table.GetIndexFile().Flush();
    if (table.HasOpenBlobFile()) table.GetBlobFile().Flush();
}

TTableChangeMarker::~TTableChangeMarker() {
    if (armed_) hold_.Close();
}

void TTableChangeMarker::Make(const uint8_t* bytes, size_t count) {
    const std::string dataFile = table_.GetDataFile().FileName();
    hold_.SetFileName(CheckedPath(ChangeOrAddFileExt(dataFile, ".DAT", kMarkerExt)));
    hold_.CreateFile();  // exclusive: held until the change is over
    armed_ = true;
    // One write: a marker is whole or holds nothing but its name.
    hold_.WriteAt(0, bytes, int32_t(count));
    hold_.Flush();
}

void TTableChangeMarker::Drop() {
    hold_.Close();
    hold_.Delete();
    armed_ = false;
}

void TInPlaceChangeGuard::Arm() {
    const bool inMemory = table_.IsInMemory();
    // Only what is changed: the files are the old table until the copies are made.
    table_.WriteBuffers(false, false, false, false, true);
    const std::string dataFile = table_.GetDataFile().FileName();
    for (size_t i = 0; i < kFileKinds; ++i)
        backups_[i] = CheckedPath(ChangeOrAddFileExt(dataFile, ".DAT", kBackupExt[i]));
    TFileHandler* const files[kFileKinds] = {
        &table_.GetDataFile(), &table_.GetIndexFile(),
        table_.HasOpenBlobFile() ? &table_.GetBlobFile() : nullptr};
    uint8_t present = 0;
    for (size_t i = 0; i < kFileKinds; ++i) {
        // A table without BLOB file keeps no stale backup of one beside its new copies.
        DeleteIfThere(backups_[i], inMemory);
        if (!files[i]) continue;
        files[i]->CopyToFile(backups_[i]);
        // What only sits in the system's cache is no backup.
        if (!inMemory) SyncFile(backups_[i]);
        present |= uint8_t(1u << i);
    }
    if (inMemory)
        armed_ = true;
    else
        Make(&present, 1);  // the swap's own byte: the old files are at the backup names
}

void TInPlaceChangeGuard::Commit(uint8_t keptBackups) {
    table_.WriteBuffers(false, true, true, true, true);
    if (!armed_) return;
    if (!table_.IsInMemory()) SyncTableFiles(table_);
    Disarm(keptBackups);
}

void TInPlaceChangeGuard::PutBack() {
    if (!armed_) return;
    table_.GetDataFile().CopyFromFile(backups_[0]);
    table_.GetIndexFile().CopyFromFile(backups_[1]);
    if (table_.HasOpenBlobFile()) table_.GetBlobFile().CopyFromFile(backups_[2]);
    if (!table_.IsInMemory()) SyncTableFiles(table_);
    Disarm(0);
}

void TInPlaceChangeGuard::Disarm(uint8_t keptBackups) {
    const bool inMemory = table_.IsInMemory();
    if (inMemory)
        armed_ = false;
    else
        Drop();
    // The changed table stands: a copy that will not go is only a spare one.
    for (size_t i = 0; i < kFileKinds; ++i)
        if (!((keptBackups >> i) & 1)) DeleteQuietly(backups_[i], inMemory);
}

// ---- a change of headers --------------------------------------------------------------

void THeaderChangeGuard::Arm() {
    if (table_.IsInMemory()) return;
    table_.WriteBuffers(false, false, false, false, true);
    TFileHandler* const files[] = {&table_.GetDataFile(), &table_.GetIndexFile()};
    const int64_t lengths[] = {table_.GetDataFile().RecordOffset(1), int64_t(kIndexPageSize)};
    std::vector<uint8_t> marker(1, kHeaderImages);
    for (size_t i = 0; i < 2; ++i) {
        const size_t at = marker.size();
        marker.resize(at + 4 + size_t(lengths[i]), 0);
        const int32_t read = files[i]->ReadAt(0, marker.data() + at + 4, int32_t(lengths[i]), true);
        StoreLE<uint32_t>(marker.data() + at, uint32_t(read));
        marker.resize(at + 4 + size_t(read));
    }
    Make(marker.data(), marker.size());
}

void THeaderChangeGuard::Commit() {
    table_.WriteBuffers(false, false, false, false, true);
    if (!armed_) return;
    SyncTableFiles(table_);
    Drop();
}

void RecoverTableSwap(TDataDirectory& database, std::string_view tableName,
                      bool inMemory) noexcept {
    if (inMemory || database.IsRemote()) return;
    try {
        const std::string dataFile = CheckedPath(database.DataFileName(tableName));
        const std::string marker = ChangeOrAddFileExt(dataFile, ".DAT", kMarkerExt);
        // Cheap for the common case: the marker is made under exactly this name.
        struct stat st;
        if (OSFileLayer().Stat(marker.c_str(), st) != 0) return;
        TFileHandler hold;
        hold.SetFileName(marker);
        hold.SetExclusive(true);
        hold.Open();  // 11013 while the swapper lives: its swap is not ours to undo
        uint8_t oldFiles = 0;
        const int32_t read = hold.ReadAt(0, &oldFiles, 1, true);
        // A marker whose byte never reached the disk was made before any file moved.
        if (read == 1 && oldFiles == kHeaderImages)
            RestoreHeaderImages(hold, NamesWith(dataFile, kLiveExt));
        else if (read == 1 && (oldFiles & 1))
            RestoreFromBackups(NamesWith(dataFile, kLiveExt), NamesWith(dataFile, kBackupExt),
                               oldFiles);
        for (const std::string& name : NamesWith(dataFile, kStagedExt)) DeleteQuietly(name, false);
        hold.Close();
        hold.Delete();
    } catch (...) {
    }
}

}  // namespace ostrim
