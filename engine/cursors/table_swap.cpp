// The temporary table of a rebuild and the swap of its files into place; the design is at
// the top of table_swap.h.

#include "table_swap.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <exception>

#include "data_cursor.h"
#include "data_directory.h"
#include "data_session.h"
#include "engine_error.h"
#include "file_handler.h"
#include "file_list.h"
#include "os_file_layer.h"
#include "path_utils.h"

namespace ostrim {

namespace {

constexpr size_t kFileKinds = 3;  // data, index, BLOB
constexpr std::array<std::string_view, kFileKinds> kLiveExt = {".DAT", ".IDX", ".BLB"};
constexpr std::array<std::string_view, kFileKinds> kBackupExt = {".DBK", ".IBK", ".BBK"};
constexpr std::array<std::string_view, kFileKinds> kStagedExt = {".DNW", ".INW", ".BNW"};
constexpr std::string_view kMarkerExt = ".SWP";

using TNames = std::array<std::string, kFileKinds>;

TNames NamesWith(const std::string& dataFile, const std::array<std::string_view, kFileKinds>& ext) {
    TNames names;
    for (size_t i = 0; i < kFileKinds; ++i)
        names[i] = CheckedPath(ChangeOrAddFileExt(dataFile, ".DAT", ext[i]));
    return names;
}

bool Exists(const std::string& name, bool inMemory) {
    return EngineFileExists(name, inMemory);
}

void MoveFile(const std::string& from, const std::string& to, bool inMemory) {
    TFileHandler file;
    file.SetFileName(from);
    file.SetInMemory(inMemory);
    file.Rename(to);
}

void DeleteFileIfThere(const std::string& name, bool inMemory) {
    if (!Exists(name, inMemory)) return;
    TFileHandler file;
    file.SetFileName(name);
    file.SetInMemory(inMemory);
    file.Delete();
}

void DeleteQuietly(const std::string& name, bool inMemory) noexcept {
    try {
        DeleteFileIfThere(name, inMemory);
    } catch (...) {
    }
}

// The old files back under the table's names: each that existed comes back from its
// backup name when it went there (a new file standing in its place goes first); a file the
// old table did not have and the new one brought in goes.
void RestoreOldFiles(const TNames& live, const TNames& backup, uint8_t oldFiles, bool inMemory) {
    for (size_t i = 0; i < kFileKinds; ++i) {
        const bool had = (oldFiles >> i) & 1;
        if (!had) {
            DeleteFileIfThere(live[i], inMemory);
            continue;
        }
        if (!Exists(backup[i], inMemory)) continue;  // never moved
        DeleteFileIfThere(live[i], inMemory);
        MoveFile(backup[i], live[i], inMemory);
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
                          : &session_.OpenDataDirectory("", session_.GetPrivateDirectory());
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

    if (!Exists(live[0], inMemory))
        RaiseEngineError(OSTRIM_OSENOENT,
                         {.DatabaseName = database.GetDirectoryText(), .TableName = tableName});
    uint8_t oldFiles = 0;
    for (size_t i = 0; i < kFileKinds; ++i)
        if (Exists(live[i], inMemory)) oldFiles |= uint8_t(1u << i);

    // 1. Into the table's folder: from here on nothing but renames within it.
    try {
        for (const std::string& name : staged) DeleteFileIfThere(name, inMemory);
        for (size_t i = 0; i < kFileKinds; ++i)
            if (Exists(source[i], inMemory)) MoveFile(source[i], staged[i], inMemory);
        // 2. Older backups belong to no swap: they go before the marker says backups are
        // this swap's.
        for (const std::string& name : backup) DeleteFileIfThere(name, inMemory);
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

    // 4. and the marker's end, which is the swap's last step that can fail.
    try {
        for (size_t i = 0; i < kFileKinds; ++i)
            if ((oldFiles >> i) & 1) MoveFile(live[i], backup[i], inMemory);
        for (size_t i = 0; i < kFileKinds; ++i)
            if (Exists(staged[i], inMemory)) MoveFile(staged[i], live[i], inMemory);
        if (!inMemory) {
            hold.Close();
            hold.Delete();
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        try {
            RestoreOldFiles(live, backup, oldFiles, inMemory);
            for (const std::string& name : staged) DeleteQuietly(name, inMemory);
            if (!inMemory) {
                hold.Close();
                DeleteFileIfThere(marker, inMemory);
            }
        } catch (...) {
            // What could not be put back the next open puts back (the marker stays).
        }
        std::rethrow_exception(failure);
    }

    // 5. The new table is in place: a backup that will not go is only a spare copy.
    if (noBackup)
        for (const std::string& name : backup) DeleteQuietly(name, inMemory);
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
        if (read == 1 && (oldFiles & 1))
            RestoreOldFiles(NamesWith(dataFile, kLiveExt), NamesWith(dataFile, kBackupExt),
                            oldFiles, false);
        for (const std::string& name : NamesWith(dataFile, kStagedExt)) DeleteQuietly(name, false);
        hold.Close();
        hold.Delete();
    } catch (...) {
    }
}

}  // namespace ostrim
