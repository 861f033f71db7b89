// Rebuilding a table into new files and putting them in place of the old ones: the
// temporary table the rebuild writes (optimising, restructuring by copy), and the swap.
//
// The swap never leaves the only copy of a table in the temporary folder, which is this
// process's own and may sit on another file system (tmpfs):
//   1. the new files are synced and move into the table's folder under staging names
//      (".DNW", ".INW", ".BNW"); a move across file systems is a durable copy, then a
//      delete;
//   2. older backups (".DBK", ".IBK", ".BBK") are deleted;
//   3. a marker file (".SWP") is made durable and held open exclusively; it records which
//      of the old files exist;
//   4. the old files move to the backup names, the staged files to the table's names;
//   5. the marker goes; with no-backup the backups go after it.
// A failure in 4 puts back exactly what moved before the error passes on (a move that
// raised after the file went, on a failed folder sync, counts as moved). A crash while the
// marker is there is undone by the next open of the table (RecoverTableSwap): the old
// files come back from the backup names. The swapper's exclusive hold on the marker keeps
// another process from undoing a swap that is still running. In-memory tables have no
// crash to survive and no marker.
//
// Thread contract: externally synchronised, by the session of the cursors involved.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "file_handler.h"

namespace ostrim {

class TDataCursor;
class TDataDirectory;
class TDataSession;
class TDataTable;

// The temporary database and a closed cursor on it for the new table: the in-memory
// database "Memory" for an in-memory table, else the session's private folder. The cursor
// names a free temporary table, is exclusive and has the source's in-memory flag. On
// destruction the cursor is closed (its unwritten buffers dropped), the temporary table
// deleted unless SwapInto moved it away, the cursor freed and the database closed;
// nothing raised there leaves the destructor.
class TTableRebuildTarget {
  public:
    explicit TTableRebuildTarget(TDataCursor& source);
    ~TTableRebuildTarget();
    TTableRebuildTarget(const TTableRebuildTarget&) = delete;
    TTableRebuildTarget& operator=(const TTableRebuildTarget&) = delete;

    TDataDirectory& Database() const noexcept { return *database_; }
    TDataCursor& Cursor() const noexcept { return *cursor_; }
    const std::string& TableName() const noexcept { return tableName_; }

    // The new table's files in place of the source table's by the safe swap; both cursors
    // closed. Afterwards the temporary table is gone. On failure the source table is as it
    // was and the temporary table is removed by the destructor.
    void SwapInto(TDataCursor& source, bool noBackup);

  private:
    TDataSession& session_;
    TDataDirectory* database_ = nullptr;
    std::unique_ptr<TDataCursor> cursor_;
    std::string tableName_;
    bool inMemory_ = false;
    bool swapped_ = false;
};

// The swap itself (steps 1-5 above): the table `tableName` of `database` gets the files of
// `newTableName` of `newDatabase`. Neither table may be open (11013). 11010 when the old
// table does not exist.
void SwapTableFiles(TDataDirectory& database, std::string_view tableName,
                    TDataDirectory& newDatabase, std::string_view newTableName, bool inMemory,
                    bool noBackup);

// The open table's files synced: what the system's cache holds of them reaches the disk.
void SyncTableFiles(TDataTable& table);

// The swap's marker held over a change an open table's own files take (the two guards
// below): made durable with its bytes and held exclusively until Drop. Destroyed armed, it
// is let go of and left for the next open, which undoes the change.
class TTableChangeMarker {
  public:
    TTableChangeMarker(const TTableChangeMarker&) = delete;
    TTableChangeMarker& operator=(const TTableChangeMarker&) = delete;
    bool Armed() const noexcept { return armed_; }

  protected:
    explicit TTableChangeMarker(TDataTable& table) : table_(table) {}
    ~TTableChangeMarker();
    void Make(const uint8_t* bytes, size_t count);
    void Drop();

    TDataTable& table_;
    bool armed_ = false;

  private:
    TFileHandler hold_;
};

// A change an open table's own files take in place (a repair, an index rebuild), which a
// crash could leave half made. Arm copies the three files durably to the backup names
// (older backups go first) and makes the swap's marker, held, naming the files the table
// has: until Commit has the changed files synced and the marker removed, the next open
// puts the copies back (RecoverTableSwap), so a crash leaves the old table or the changed
// one. PutBack copies them into the open files again for a change given up; the caller
// then drops what its caches hold. An in-memory table, with no crash to survive, gets the
// copies alone. A guard destroyed armed lets go of the marker and leaves it for the next
// open.
class TInPlaceChangeGuard : public TTableChangeMarker {
  public:
    // The backups Commit keeps, by file.
    static constexpr uint8_t kKeepData = 1, kKeepIndex = 2, kKeepBlob = 4;
    static constexpr uint8_t kKeepAll = kKeepData | kKeepIndex | kKeepBlob;

    explicit TInPlaceChangeGuard(TDataTable& table) : TTableChangeMarker(table) {}

    void Arm();
    // The table's buffers written and its files synced; then the marker goes, and the
    // backups not kept after it.
    void Commit(uint8_t keptBackups);
    // The old files back from the copies, synced; the marker and the copies go.
    void PutBack();

  private:
    void Disarm(uint8_t keptBackups);

    std::array<std::string, 3> backups_;
};

// A change of an open table's headers alone (the data header and field descriptors, the
// index file's header page), which a crash could leave half written: Arm writes the
// headers as the files hold them into the swap's marker, synced, and holds it; until
// Commit has the changed headers synced and the marker removed, the next open writes the
// old ones back (RecoverTableSwap). Cheaper than copies of the files, for a change that
// touches no record, key or block. Nothing for an in-memory table.
class THeaderChangeGuard : public TTableChangeMarker {
  public:
    explicit THeaderChangeGuard(TDataTable& table) : TTableChangeMarker(table) {}

    void Arm();
    void Commit();
};

// Undoes a swap a crash cut short, when the table's marker is there and no live swapper
// holds it: the old files come back from the backup names (or the old headers from the
// marker), the staged and half-moved new files go. Nothing for an in-memory table. Failures are
// left for the open that follows.
void RecoverTableSwap(TDataDirectory& database, std::string_view tableName, bool inMemory) noexcept;

}  // namespace ostrim
