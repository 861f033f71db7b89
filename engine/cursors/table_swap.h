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

#include <memory>
#include <string>
#include <string_view>

namespace ostrim {

class TDataCursor;
class TDataDirectory;
class TDataSession;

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

// Undoes a swap a crash cut short, when the table's marker is there and no live swapper
// holds it: the old files come back from the backup names, the staged and half-moved new
// files go. Nothing for an in-memory table. Failures are left for the open that follows.
void RecoverTableSwap(TDataDirectory& database, std::string_view tableName, bool inMemory) noexcept;

}  // namespace ostrim
