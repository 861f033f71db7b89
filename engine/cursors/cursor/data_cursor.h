// The table cursor: one open view of one table, with its own current index, position,
// record buffers and full-text rules. Every table operation of the engine is a cursor
// method; the cursors of one table and database share one TDataTable, which owns the files
// and the locks, while each cursor keeps its own place.
//
// Lifecycle: closed after construction (options and hooks set) -> Open -> open -> Close
// -> closed again (options kept, hooks cleared). A failed Open leaves the cursor closed.
// Table maintenance (table_maintenance.cpp) runs on a closed cursor made for the
// purpose: create, delete, rename, back up; emptying and sorting on an open exclusive one.
//
// Hooks are an owner and a handler, the handler called with the owner first and the
// cursor second. A hook may throw: the engine calls each one where nothing it changed is
// half done, and an exception out of the password hook closes the cursor again.
//
// For the B-tree routines of the index layer the cursor is the descent path, the key
// comparison and the current index slot of its current index.
//
// Thread contract: externally synchronised, by its session (one thread at a time).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blob_buffer.h"
#include "cursor_filters.h"
#include "data_header.h"
#include "database_member.h"
#include "exp_token.h"
#include "expression_services.h"
#include "expression_tree.h"
#include "field_descriptor.h"
#include "index_file.h"
#include "index_key_maintenance.h"
#include "index_keys.h"
#include "index_page.h"
#include "language_string_list.h"
#include "record_layout.h"
#include "result_sort.h"
#include "sql_services.h"
#include "table_definition_items.h"
#include "table_file_hooks.h"
#include "text_index_params.h"
#include "text_key_batch.h"

namespace ostrim {

class TAllSteps;
class TDataFile;
class TDataTable;
class TMessageReader;
class TMessageWriter;
class TRecord;
class TDataDirectory;
class TDataSession;
class TInPlaceChangeGuard;
namespace testkit {
struct TCursorTestAccess;
}

// What a restructuring reports when it would lose data (the components' enumeration).
enum TDataLossCause : uint8_t {
    dlUnknown = 0,
    dlKeyViolation = 1,
    dlValidityCheckFail = 2,
    dlFieldDeletion = 3,
    dlFieldConversion = 4,
};

// An owner and its handler; a hook without handler is off.
template <typename Signature>
struct TCursorHook {
    void* Owner = nullptr;
    std::function<Signature> Handler;
    explicit operator bool() const noexcept { return static_cast<bool>(Handler); }
};

// Nonzero: a password may have been added to the session, look again; 0: give up.
using TCursorPasswordHook = TCursorHook<uint8_t(void* owner, TDataCursor& cursor)>;
using TSteppedProgressHook =
    TCursorHook<void(void* owner, TDataCursor& cursor, std::string_view step, uint16_t percent)>;
using TCursorLogHook = TCursorHook<void(void* owner, TDataCursor& cursor, std::string_view text)>;
using TProgressHook = TCursorHook<void(void* owner, TDataCursor& cursor, uint16_t percent)>;
// Gets the two flags to change: continue the restructuring, stop asking.
using TDataLostHook =
    TCursorHook<void(void* owner, TDataCursor& cursor, TDataLossCause cause,
                     std::string_view context, uint8_t& continueRestructure, uint8_t& stopAsking)>;

class TDataCursor final : public TIndexPathCursor,
                          public TTableFileCursor,
                          public ExpressionCursor,
                          public TDatabaseMember {
  public:
    // A closed cursor of the database. A cursor of a remote session asks the server for
    // its twin unless noRemoteCreate (the caller then fills the handle).
    explicit TDataCursor(TDataDirectory& database, bool noRemoteCreate = false);
    // Closes as for a discard; nothing it raises leaves here.
    ~TDataCursor() override;
    TDataCursor(const TDataCursor&) = delete;
    TDataCursor& operator=(const TDataCursor&) = delete;
    // Its database goes first (object lists on): closed as for a discard, the cursor lets
    // go of it; an open or a table operation on it afterwards is 9221.
    void DatabaseClosing() noexcept override;

    // ---- owner and identity ------------------------------------------------------------
    TDataDirectory& GetDatabase() const noexcept { return database_; }
    TDataSession& GetSession() const noexcept;
    // The shared table while open, else null.
    TDataTable* GetTable() const noexcept { return table_; }
    // The table's data and index change counters as one value: what a reader keeps of the
    // table's records between its reads holds while the stamp stays the same. 0 while closed.
    uint64_t TableChangeStamp() const noexcept;
    const std::string& GetTableName() const noexcept { return tableName_; }
    uint32_t GetRemoteHandle() const noexcept { return remoteHandle_; }
    void SetRemoteHandle(uint32_t handle) noexcept { remoteHandle_ = handle; }

    // ---- lifecycle ---------------------------------------------------------------------
    void Open(bool reuseRemoteReply = false);
    // Every step runs even after one failed, so the shared table is always given back;
    // the first failure passes on.
    void Close(bool discardTemporary = false);
    // A new open cursor on the same table, index and options.
    std::unique_ptr<TDataCursor> Clone();
    // Takes in what others changed since the cursor last looked.
    void Refresh();
    bool IsOpen() const noexcept { return open_; }

    // ---- options: 10031 while open unless said otherwise --------------------------------
    // A trailing ".DAT" (any letter case) is dropped; another extension stays.
    void SetTableName(std::string_view name);
    void SetExclusive(bool on);
    bool IsExclusive() const noexcept { return exclusive_; }
    void SetExclusiveClone(bool on);
    bool IsExclusiveClone() const noexcept { return exclusiveClone_; }
    void SetReadOnly(bool on);
    // The option, or the table's files allow no writing.
    bool IsReadOnly() const noexcept { return readOnly_ || readOnlyByTable_; }
    bool IsFilesReadOnly() const noexcept { return filesReadOnly_; }
    void SetInMemory(bool on);
    bool IsInMemory() const noexcept { return inMemory_; }
    // These two check only when the value changes.
    void SetSQLInternal(bool on);
    bool IsSQLInternal() const noexcept { return sqlInternal_; }
    void SetTemporary(bool on);
    bool IsTemporary() const noexcept { return temporary_; }
    // Allowed at any time.
    void SetQueryResult(bool on) noexcept { queryResult_ = on; }
    bool IsQueryResult() const noexcept { return queryResult_; }
    // A live SQL result marked so after its open: the table counts it among the users that
    // the close gives back when both marks are equal, as an open with them would have.
    void AddSharedUseRef() noexcept;
    // Table verification and repair open without header check, index or position.
    void SetVerifyOrRepairOpen(bool on);
    // The new table of a restructuring: its first open checks no headers.
    void SetRestructureTarget(bool on);
    // Only on an open cursor whose table has an auto-increment field; else no effect.
    void SetSuppressAutoInc(bool on);
    bool IsSuppressAutoInc() const noexcept { return suppressAutoInc_; }

    // ---- hooks: settable at any time, all cleared by Close -------------------------------
    void SetPasswordHook(TCursorPasswordHook hook) { passwordHook_ = std::move(hook); }
    // The SQL statement's (or a session component's) handler pair.
    void SetPasswordHook(const TPasswordHook& hook);
    void SetSteppedProgressHook(TSteppedProgressHook hook) { steppedHook_ = std::move(hook); }
    void SetLogHook(TCursorLogHook hook) { logHook_ = std::move(hook); }
    void SetProgressHook(TProgressHook hook) { progressHook_ = std::move(hook); }
    void SetRestructureProgressHook(TProgressHook hook) { restructureHook_ = std::move(hook); }
    void SetDataLostHook(TDataLostHook hook) { dataLostHook_ = std::move(hook); }
    bool HasAnyHook() const noexcept;
    // 0 without a hook.
    uint8_t RequestPassword();
    void ReportSteppedProgress(std::string_view step, uint16_t percent);
    void ReportLog(std::string_view text);
    void ReportProgress(uint16_t percent);
    void ReportRestructureProgress(uint16_t percent);
    // The flags change only when the hook returns: one that throws leaves them as given.
    void ReportDataLost(TDataLossCause cause, std::string_view context,
                        uint8_t& continueRestructure, uint8_t& stopAsking);

    // ---- queries -------------------------------------------------------------------------
    bool IsRemote() const noexcept;
    double GetServerVersion() const noexcept;
    uint16_t GetProgressPercentStep() const noexcept;
    // The database's name or folder: the database of every error the cursor raises.
    const std::string& GetDirectoryText() const noexcept;
    // No usable index: none current, or index 0 while it is the internal primary.
    bool IsRecordOrder() const noexcept { return keyState_.IsRecordOrder(); }
    // Highest record number in use, deleted records included.
    int32_t GetPhysicalRecordCount() const;
    // Live records, from the index header.
    int32_t GetLiveRecordCount() const;
    // From the open table, else from the data header read without opening the table.
    std::string GetDescription();
    bool IsEncrypted();
    // The table's password is never stored, only a verifier of it: what a caller may learn
    // is whether the table has one, and whether a password is it.
    bool HasStoredPassword();
    bool StoredPasswordMatches(std::string_view password);
    // Of the open table, else of its closed data header.
    int32_t GetLastAutoIncValue() override;
    // The same: the BLOB block size (512 where the header holds none), the locale's
    // language and sort id, and the user's version numbers.
    uint32_t GetBlobBlockSize();
    uint16_t GetLocaleLanguage();
    uint16_t GetLocaleSortId();
    uint16_t GetUserMajorVersion();
    uint16_t GetUserMinorVersion();

    // Character order of the table's locale (open cursors).
    uint8_t GetCollationPosition(char c) const noexcept;
    bool IsFirstCollationChar(char c) const noexcept;
    bool IsLastCollationChar(char c) const noexcept;
    char GetPriorCollationChar(char c) const noexcept;
    char GetNextCollationChar(char c) const noexcept;
    EngineLocale GetLocale() const noexcept { return locale_; }

    // ---- fields and record buffers ---------------------------------------------------------
    uint16_t GetFieldCount() const noexcept { return fieldCount_; }
    uint16_t GetRecordSize() const noexcept { return recordSize_; }
    const std::vector<FieldDescriptor>& GetFieldDefs() const noexcept { return fieldDefs_; }
    bool HasConstraints() const noexcept { return hasConstraints_; }
    bool HasDefaults() const noexcept { return hasDefaults_; }
    bool HasAutoIncrement() const noexcept { return hasAutoInc_; }

    // ---- position --------------------------------------------------------------------------
    bool IsBOF() const noexcept { return bof_; }
    bool IsEOF() const noexcept { return eof_; }
    // Both set: no current record.
    bool HasCurrentRecord() const noexcept { return !(bof_ && eof_); }
    int32_t GetPosition() const noexcept { return position_; }
    int32_t GetRangeFirst() const noexcept { return rangeFirst_; }
    int32_t GetRangeLast() const noexcept { return rangeLast_; }
    bool IsRangeActive() const noexcept { return rangeActive_; }
    bool IsBitmapNavigation() const noexcept { return bitmapNavigation_; }
    // The key of the current entry of the current page copy; empty while the copy holds no
    // entry there (an opened cursor stands on no key until navigation moves it).
    std::span<const uint8_t> CurrentKey() const noexcept;

    // ---- indexes ------------------------------------------------------------------------
    const TIndexKeyState& KeyState() const noexcept { return keyState_; }
    uint8_t GetIndexNumber() const noexcept { return keyState_.GetIndexNumber(); }
    // Case-insensitive; on an open cursor.
    bool IndexExists(std::string_view name) const;
    // Forward to the table; the current index's state is loaded again when it is n.
    void SetIndexDescriptor(uint8_t n, const TIndexDefinition& definition);
    void SetIndexNameAndFields(uint8_t n, const TIndexDefinition& definition);

    // ---- change detection ------------------------------------------------------------------
    // The read bracket over the statement read lock, held by the SQL engine for a whole
    // statement: whether the cursor took in a change, and the bracket's end.
    bool CheckTableChanged();
    void EndTableRead();
    // Takes the table's change counters as seen (after a commit of the cursor's own changes).
    void LoadTableCounters() noexcept;

    // ---- navigation (cursor_navigation.cpp) --------------------------------------------------
    // Positions are ordinals in the current index (place in the range for record numbers),
    // or places among the visible records in record order.
    void First();
    void Last();
    // Whether the record number reached is n.
    bool SetRecordNumber(int32_t n);
    // keyOrRecord is a whole key of the current index (isKey) or a record buffer to build
    // it from; fieldCount 0 means all fields; partialLength the leading characters of the
    // next (string) field. Whether a match was found; the current record is copied into
    // recordOut when one is given.
    bool FindKey(bool isKey, const uint8_t* keyOrRecord, int fieldCount, bool nearest,
                 uint8_t partialLength, std::span<uint8_t> recordOut = {});
    // Whether the next key of the current index is above the whole key bound, told from
    // the current index page alone without a read: a step forward would then leave every
    // key up to the bound behind. False where the page cannot tell (the next key on
    // another page, no current key, record order, a remote cursor).
    bool NextKeyIsAbove(const uint8_t* bound) const;
    // Where the next key of the current index lies against the whole keys low and high,
    // told from the current index page alone as NextKeyIsAbove tells it: below low (-1),
    // from low to high (0), above high (1), or kNextKeyUnknown.
    static constexpr int kNextKeyUnknown = 2;
    int NextKeyAgainst(const uint8_t* low, const uint8_t* high) const;
    // As many forward steps as there are keys after the current one on its index page up
    // to the whole key bound (limit at the most; a null bound: the index's end), each
    // step's record copied into buffers one record size apart and, where keys is given,
    // the current key and then each step's key into keys one key size apart; the cursor
    // left on the last: the reads of a key range in one go. From the last key of a page the
    // run goes on from the next page's first (-1 where that key lies past the bound: the
    // cursor stays), and a run ending at its page's end goes on so, up to kKeyRunPicks keys.
    // The records come from the table's cache, or from one short read of the file where they
    // lie close together. 0 where the steps must go one by one (no key after the current
    // one, its record neither cached nor near the others, a filter, computed fields, record
    // order, remote).
    // With low, the keys below it on the run's page are passed over unread (keys then starts
    // with the last of them); kKeyRunBelow where every key after the cursor's on that page
    // lies below low (the cursor stays).
    static constexpr int32_t kKeyRunBelow = -2;
    int32_t ReadKeyRun(const uint8_t* bound, int32_t limit, std::span<uint8_t> buffers,
                       std::span<uint8_t> keys = {}, const uint8_t* low = nullptr);
    // As ReadKeyRun, the run starting on the first key not below low, found from the root:
    // a find and the reads after it in one go (keys starts with that first key too). -1
    // where that key lies past the bound, the cursor on it as FindKey leaves it; 0 where
    // the run cannot be read (the cursor's place is then undefined until a find).
    int32_t ReadKeyRunFrom(const uint8_t* low, const uint8_t* bound, int32_t limit,
                           std::span<uint8_t> buffers, std::span<uint8_t> keys);
    // Null bounds are open ends. Both bounds are included.
    void SetRange(bool isKey, const uint8_t* startKeyOrRecord, int startFieldCount,
                  const uint8_t* endKeyOrRecord, int endFieldCount);
    void ResetRange();
    int32_t GetRecordNumber() const;
    int32_t GetRecordCount() const;
    int32_t GetCurrentRecordNumber() const;
    // Raise a nonzero code with the table, the database and the text as context (field
    // name for the second).
    void CheckError(uint16_t code, std::string_view text) const;
    void CheckErrorWithField(uint16_t code, std::string_view fieldName) const;

    // ---- bookmarks (cursor_navigation.cpp) -------------------------------------------------
    // The current index's key size, 4 in record order.
    uint16_t GetBookmarkSize() const noexcept;
    void GetBookmark(std::span<uint8_t> bookmark) const;
    bool GotoBookmark(const uint8_t* bookmark, bool reposition, bool skipRead);
    int CompareBookmarks(const uint8_t* a, const uint8_t* b) const;

    // ---- index selection (cursor_navigation.cpp) --------------------------------------------
    // The empty name is the primary index; 10022 for a name of no index.
    void SetIndexName(std::string_view name);
    void SelectIndexNumber(uint8_t indexNumber);

    // ---- reading records (cursor_records.cpp) ----------------------------------------------
    // Results, never raised: 0, 8705 at the beginning, 8706 at the end, 8709 no current
    // record, 8710 record not found. An empty buffer means none; a buffer is the record
    // size long at least (9985 otherwise).
    uint16_t GetCurrentRecord(std::span<uint8_t> buffer, bool lockForEdit = false);
    // GetCurrentRecord(buffer, true) for a buffer read from the current record: the record
    // is locked and compared with the buffer as there, and, the same, not copied again.
    uint16_t LockReadRecord(std::span<uint8_t> buffer);
    uint16_t GetNextRecord(std::span<uint8_t> buffer);
    uint16_t GetPriorRecord(std::span<uint8_t> buffer);
    // Up to count records forward into consecutive record buffers; count becomes the
    // number read when the result is not 0. With landed, a read that raises an error leaves
    // there how many records it had put into the buffers before it.
    uint16_t ReadRecordBlock(int32_t& count, std::span<uint8_t> buffers,
                             int32_t* landed = nullptr);
    // The current record into a buffer that owns copies of its BLOB values.
    uint16_t CloneCurrentRecord(std::span<uint8_t> buffer);
    std::span<const uint8_t> GetCurrentRecordData() const noexcept;
    // Onto the current record of another cursor of the same table.
    uint16_t SetToCursor(TDataCursor& other);
    // How many records, the current one included, the cursor reads in a row that way
    // (direction 1 forward, else backward): 1 .. limit.
    int32_t CountReadAheadRecords(int32_t limit, int direction);

    // ---- adding and deleting indexes (cursor_indexes.cpp) ------------------------------------
    // Adds a secondary index in the next slot and builds its keys from the records; key
    // size and field count are worked out here (10023 for a field number of no field, 10026
    // for no fields or a key above kMaxKeySize). A temporary index may be added through any
    // open cursor, another only through an exclusive (10253) writable (11013) one. A build
    // that fails (9729 for a key a unique index already holds, or an I/O error) gives the
    // new pages back and takes the descriptor out again before the error passes on. The
    // current index stays; the cursor stands before the first record. The flag means
    // something only to a server.
    void AddIndex(const TIndexDefinition& definition, uint8_t flag = 0);
    // The first index whose name, trimmed, is the given one trimmed, in any letter case
    // (10022 for none); exclusive and writable as above. Its pages go to its free chain;
    // remove takes a secondary descriptor out of its slot (the later ones move down). The
    // cursor then stands before the first record of the primary index, or in record order
    // when that was the one deleted.
    void DeleteIndex(std::string_view name, bool remove);
    // The same by number, for restructuring: no selection change, no positioning.
    void DeleteIndexByNumber(uint8_t n, bool remove);
    // Gives the page and every page below it to the current index's free chain. A damaged
    // tree deeper than 64 levels, or one that reaches a page twice, is 8965.
    void FreeIndexPages(int32_t pageNumber);
    // The highest secondary index number.
    uint8_t GetSecondaryIndexCount() const;

    // ---- record and table locks (cursor_locks.cpp) --------------------------------------------
    // Nothing for an exclusive cursor or read-only files. Record number 0 is the current
    // record. 10258 when a cursor of this process holds the record for editing already, or
    // the file lock is not had within the session's retries; when the wait saw the table
    // changed, the cursor goes back to its bookmark.
    void LockCurrentRecord(int32_t recordNumber = 0);
    // For a walk in record order that changes every record it meets, inside the table's
    // transaction lock: the locks of the current record and the visible records after it
    // within limit record numbers taken in one step. How many record numbers from the
    // current one that step covers; 0 when it took none.
    int32_t LockVisibleRunAhead(int32_t limit);
    // A record-order walk over the visible set steps over the visible records after the
    // current one below record end, at most `most` of them, without reading them: their
    // numbers go to the end of into and the cursor stands on the last one, whose record a
    // step on from it has no need of. How many were passed; 0 for any other walk.
    int32_t PassVisibleRecords(int32_t end, int32_t most, std::vector<int32_t>& into);
    void ReleaseUnusedRecordLocks(int32_t first, int32_t count);
    // 0: the record this cursor holds locked, else its current record.
    void UnlockRecord(int32_t recordNumber = 0, bool noRequest = false);
    // Around every local write of the cursor; 10249 when the lock is not had.
    void LockTableForWrite();
    void UnlockTableForWrite();
    // The record this cursor holds an edit lock on, 0 for none.
    int32_t GetLockedRecordNumber() const noexcept { return lockedRecord_; }

    // ---- editing records (cursor_editing.cpp) ------------------------------------------------
    // Record buffers are the cursor's record size long at least. An insert, modify or delete
    // is all or nothing: when any step of it fails (a write, a full table, a key found taken
    // late), what it changed in the indexes, the record, the free-record chain and the
    // counters is taken back before the error passes on. BLOB values it saved stay saved.
    //
    // Zero-fills the buffer and stores each field's default (CURRENT_DATE, CURRENT_TIME and
    // CURRENT_TIMESTAMP in any letter case read the clock).
    void InitRecord(std::span<uint8_t> record);
    // Required (9732), minimum (9730) and maximum (9731) checks in field order, a null value
    // compared as its type's zero; the first failure is raised with the field's name.
    void CheckConstraints(std::span<const uint8_t> record);
    // Unless SuppressAutoInc is set the record gets the next unique id, which the caller's
    // buffer receives too. Its BLOB fields keep their handles: the values stay open (saved)
    // for the caller to free.
    void AppendRecord(std::span<uint8_t> record, bool reposition);
    // The count records laid one after another in records (each GetRecordSize() bytes),
    // each stored as AppendRecord(record, false) stores it. A local cursor that has its
    // table to itself takes them as one edit, its counts brought up to date once after the
    // last; a failure leaves the records before the failing one appended.
    void AppendRecords(std::span<uint8_t> records, int32_t count);
    // The count records laid one after another in records (each GetRecordSize() bytes),
    // each stored as AppendRecord(record, false) stores it, as one edit under one table
    // write lock: the keys of the indexes that refuse a taken key go in record by record,
    // the others' keys sorted and added as runs along each tree before the lock is given
    // back, and no record lock is taken for a record no other cursor can reach before the
    // edit ends. `appended` counts the records stored; a record's own failure (a
    // constraint, a taken key) is raised after those before it are stored, any other leaves
    // none of them. A remote table, BLOB values, words to index, supplied unique ids or a
    // free-record chain in use: record by record.
    void AppendRecordRun(std::span<uint8_t> records, int32_t count, int32_t& appended);
    // Whether AppendRecordRun takes its records as one edit now, not record by record.
    bool AppendsRecordRuns() const;
    // That many records are about to be appended in runs: under the transaction lock, which
    // keeps them all in memory until the commit, room for them is made at once rather than
    // grown again and again on the way.
    void ExpectAppendedRecords(int32_t records);
    // The current record becomes the buffer's (its unique id stays unless SuppressAutoInc).
    // With unlock under the pessimistic protocol the record lock is released after the
    // write: 10242 then when none was held, the write done all the same. Under the
    // optimistic protocol a record another changed since it was read is 8708, and stays so
    // for every later post until CancelRecord.
    void ModifyRecord(std::span<uint8_t> record, bool unlock, bool reposition);
    void CancelRecord();
    // A run of modifies by a walk of a local cursor in record order (an UPDATE's), posted
    // as ModifyRecord(record, true, false) posts each, with what every post of the run
    // shares done once: the table write lock is taken by BeginModifyRun and held until
    // EndModifyRun, which also brings the counts up to date for the records written. Each
    // record's lock is still taken and checked as LockReadRecord takes it (another cursor's
    // or process's lock is 10258), and released after its post. A record whose key bytes
    // the post leaves alone (no BLOB or text-indexed fields, no SuppressAutoInc) is written
    // over in the record cache. False from BeginModifyRun when the cursor takes no run (no
    // local cursor in record order), the posts then going one by one.
    bool BeginModifyRun();
    bool InModifyRun() const noexcept { return modifyRun_.Open; }
    void ModifyInRun(std::span<uint8_t> record);
    void EndModifyRun();
    // Whether ModifyRunRecords may post the visible records from the current one on: an
    // open run writing in place, inside the table's transaction lock or on an exclusive
    // table (a post then writes nothing to the files), with no computed fields.
    bool ModifiesRunRecords() const noexcept;
    // Posts up to limit visible records in record order from the current one on, as a walk
    // that reads each, locks it as LockReadRecord does, puts its values and posts it with
    // ModifyInRun would, without the walk's steps in between: for each record, stop() is
    // asked first (true: the walk ends before it), then the stored record is put into the
    // buffer as a read hands it out, and put() puts its new values there. The cursor stands
    // on the last record posted (on a failure, on the one before the record that failed, or
    // on that record when its key change failed). posted counts the records posted, also
    // when it raises.
    // sortKeyMoves: put() reads no table, so the moves of keys that nothing refuses
    // (those of non-unique indexes) may wait and go in sorted runs at the end of the call,
    // the posts failing then, should those runs fail, as one after another would.
    void ModifyRunRecords(int32_t limit, std::span<uint8_t> record,
                          const std::function<bool()>& stop, const std::function<void()>& put,
                          bool sortKeyMoves, int32_t& posted);
    // The buffer is the record as the caller saw it: 8708 when the table holds another.
    void DeleteRecord(std::span<const uint8_t> record, bool reposition);
    // Deletes of records a walk in record order has passed (a DELETE's), taken together:
    // whether this cursor can (a local table without BLOB or text-indexed fields, in a
    // transaction, every record's lock taken ahead by this process), and the run itself,
    // records ascending. The records the run can take go as one edit under the table write
    // lock, each index's keys removed sorted along its tree; a record it cannot take, and
    // every one after it, goes as DeleteRecord would take it, with its error (10258, 8708).
    // Should the run's edit fail, it is taken back whole and its records go one by one.
    // `deleted` counts the records deleted, from the first, also when an error passes. The
    // cursor stays where it stands; the counts take the deletes in.
    bool DeletesInRuns() const;
    void DeleteRecordRun(std::span<const int32_t> records, size_t& deleted);
    // Writes the table's buffers after a change (an exclusive cursor without evenIfExclusive
    // only marks the headers changed) and takes its own change in as seen.
    void FlushBuffers(bool evenIfExclusive, bool trim, bool dataHeaderChanged,
                      bool indexHeaderChanged, bool blobHeaderChanged);
    // Records appended through a cursor that has its table to itself (exclusive, no other
    // cursor on it, no transaction) leave their "Sys Text" keys in memory, up to this many
    // bytes of keys (72 a key), and the keys go in as sorted runs: when the budget is
    // reached, and before anything reads or changes the index or the records (selecting
    // "Sys Text", a modify or delete, a flush that writes, a clone, a transaction's start,
    // index and table maintenance, the close). 0 adds each record's words with it.
    void SetWordBatchBytes(size_t bytes) noexcept { wordBatchBytes_ = bytes; }
    size_t GetWordBatchBytes() const noexcept { return wordBatchBytes_; }
    size_t GetPendingWordKeys() const noexcept { return wordBatch_.Size(); }
    // The "Sys Deleted" keys of records an exclusive query result appended, not yet in the
    // index: they go in as one sorted run before anything reads or writes that index, or
    // the table's files, otherwise (see WriteWordBatch).
    size_t GetPendingLiveKeys() const noexcept { return liveKeyRecords_.size(); }
    // Puts the gathered keys into "Sys Text". A failure keeps the keys that went in in the
    // index and the others gathered, for the next write to put in: every later read of the
    // index tries again first, and fails as long as the write does, so that no answer
    // misses a record's words. A close whose write fails leaves the records without those
    // words, which verification reports and repair adds.
    // The gathered "Sys Deleted" keys go in first, with the same rule for a failure.
    void WriteWordBatch();
    // Optimistic protocol: a post found the record changed by another.
    bool IsChangedByOthers() const noexcept { return changedByOthers_; }
    // ---- end of editing records --------------------------------------------------------------

    // ---- full-text rules -----------------------------------------------------------------
    // Read from the table once per open cursor.
    void LoadTextIndexParams();
    // New rules, written into the table's "Sys Text" pages when the cursor closes.
    void SetTextIndexParams(TTextIndexParams params);
    const TTextIndexParams& GetTextIndexParams() const noexcept { return textParams_; }

    // ---- full-text index upkeep (cursor_fulltext.cpp) -------------------------------------
    // "Sys Text" holds one key per distinct word of each indexed string or memo field of
    // each record: [1][field number][word upper-cased, zero-padded][unique id], with the
    // record's number as the entry's record. Stop words are never keyed. Only string
    // fields and memos (subtype 22) give words; other fields in the index's list give none.
    //
    // The record-level calls make "Sys Text" current for their work and put the caller's
    // index back, also when they fail. A memo's text comes from the cursor's open values of
    // the field that are modified (new text: the value, old text: the value as loaded);
    // a memo not opened or not changed costs nothing. Under editing the caller holds the
    // table's write lock; otherwise each key edit takes it for itself.
    void AddRecordWords(std::span<const uint8_t> record);
    // Only the words that differ are touched (all of them when the unique id changed).
    // Whether any key changed. A key that should be there and is not is 8965.
    bool UpdateRecordWords(std::span<const uint8_t> newRecord, std::span<const uint8_t> oldRecord);
    // 8965 for a word whose key is missing.
    void RemoveRecordWords(std::span<const uint8_t> oldRecord);
    // As AddRecordWords, with each memo's stored value read from the BLOB file (repair and
    // restructuring); the caller's record stays as it is.
    void AddStoredRecordWords(std::span<const uint8_t> record);
    // Both: memo words from the open modified values or from the stored ones.
    void AddWordsOfRecord(std::span<const uint8_t> record, bool storedMemos);
    // Whether every word of the record's stored values has its key (false at the first
    // one missing).
    bool VerifyRecordWords(std::span<const uint8_t> record);
    // Whether the field number is in "Sys Text"'s list (up to the first 0, at most 16).
    bool IsTextIndexedField(uint16_t fieldNumber) const;
    // The text's words by the table's rules into `words`: sorted under the table's locale,
    // one item per word in any letter case, its count as the item's object. With
    // wildcards a "*" stays in the word (a trailing one makes it a prefix).
    void SplitTextWords(std::string_view text, bool wildcards, TLanguageStringList& words);
    // Field level: on the current index, which the caller has made "Sys Text". Words whose
    // keys the index cannot tell apart count as one word.
    void AddFieldWords(uint16_t fieldNumber, std::string_view text, int32_t recordNumber,
                       int32_t uniqueId);
    void RemoveFieldWords(uint16_t fieldNumber, std::string_view text, int32_t uniqueId);
    bool CheckFieldWords(uint16_t fieldNumber, std::string_view text, int32_t recordNumber,
                         int32_t uniqueId);
    bool UpdateFieldWords(uint16_t fieldNumber, std::string_view newText, std::string_view oldText,
                          int32_t newUniqueId, int32_t oldUniqueId, int32_t recordNumber);
    // TEXTSEARCH over one value: every search word is in the text (a stop word is not
    // searched for; "word*" is any text word starting so); true for no search words.
    // The field number is the column's, and changes nothing.
    bool TextContainsAll(uint16_t fieldNumber, std::string_view searchText,
                         std::string_view text) override;
    // TEXTOCCURS: the occurrences in the text of each search word (of each text word a
    // prefix matches), each word's count stopping at 65535.
    int32_t CountTextOccurrences(uint16_t fieldNumber, std::string_view searchText,
                                 std::string_view text) override;

    // ---- maintenance (table_maintenance.cpp) -----------------------------------------
    void CheckClosed() const;
    void CheckExclusive() const;
    void CheckWritable() const;
    // On a closed exclusive cursor; leaves it closed. A creation that fails after it made
    // files takes them away again.
    void CreateTable(TCreateTableRequest& request);
    // On a closed cursor; the table must exist and its password be known.
    void DeleteTable();
    void RenameTable(std::string_view newName);
    // The files become ".DBK", ".IBK", ".BBK" (older backups go first); nothing remotely.
    void RenameTableToBackup();
    // On an open exclusive writable cursor; the full-text rules stay.
    void EmptyTable();
    // The open table's header, else the one on disk (the password must be known then).
    DataHeader GetDataHeader();
    // Sorts the records of an open exclusive table without secondary indexes whose index 0
    // is the internal primary; false (nothing done) for any other table.
    bool SortResultRecords(const TSortRecordsRequest& request,
                           TSortRecordsResult* result = nullptr);
    // An open exclusive query result keeps up to that many bytes of its records cached
    // (0: the session's budget): its rows are then sorted where they are, without run
    // files, and none is written while the table fills: they are kept packed (TDataFile).
    // Nothing for any other table.
    void SetResultCacheBytes(size_t bytes);
    // The rows such a result is about to be filled with, when they are known: its cache
    // makes room for them at once instead of growing through them. Nothing for any other
    // table.
    void ReserveResultRows(size_t rows);

    // ---- optimising a table (cursor_optimize_table.cpp) ----------------------------------
    // On a closed exclusive writable cursor, which it opens and leaves closed: the records
    // copied in the order of the index (the empty name: the primary index) into a new
    // table of the same structure, rules and parameters, which then takes the old one's
    // place by the safe swap (table_swap.h); the old files stay as ".DBK", ".IBK", ".BBK"
    // unless noBackup. Records keep their unique ids and their values (a null stays null),
    // the last auto-increment value stays; deleted records are left behind. The progress
    // hook gets the percent by the session's step and 100 once at the end. A failure
    // before the swap leaves the table as it was and takes the temporary table away. The
    // flag means something only to a server.
    void OptimizeTable(std::string_view indexName, bool noBackup, bool progressAssigned = true);
    // ---- end of optimising a table --------------------------------------------------------

    // ---- verifying and repairing a table (cursor_repair.cpp) -------------------------------
    // On a closed exclusive writable cursor, which it opens and leaves closed: examines the
    // headers, every record, every BLOB chain and every index, fixes what it finds, reports
    // each finding to the log hook and each phase to the stepped-progress hook, and builds
    // the indexes again when they do not match the records (or when forced). Before it
    // changes anything the table's files are copied to ".DBK", ".IBK" and ".BBK", so that
    // what the repair drops (records that break a unique index) can still be found there.
    // True when nothing was wrong. The flags mean something only to a server.
    bool VerifyOrRepairTable(bool forceIndexRebuild, bool steppedAssigned, bool logAssigned);
    // Empties the open table's index file.
    void ResetIndexFile();
    // The three files' header checks; BLOB ok for a table without BLOB fields.
    void VerifyHeaders(bool repair, bool& dataOk, bool& indexOk, bool& blobOk);
    // One BLOB value's block chain; a repair that drops the chain sets firstBlock to 0.
    // True when it was sound.
    bool VerifyBlobChain(bool repair, int32_t& firstBlock, int32_t recordNumber, int32_t blobId);
    // Forwards to the open table.
    void CheckHeaders();
    void SetHeaderInfo(std::string_view password, std::string_view description,
                       int32_t lastUniqueId, uint16_t userMajor, uint16_t userMinor);
    // ---- end of verifying and repairing a table ---------------------------------------------

    // ---- restructuring a table (cursor_restructure.cpp) ------------------------------------
    // Gives the table a new definition in the cheapest of three ways: descriptors and data
    // header rewritten in place; changed indexes emptied and rebuilt in place, the index
    // file backed up first; or every record copied into a new table that replaces the old
    // one. On a closed exclusive writable cursor; leaves it closed. The definitions are
    // rewritten by the checks as for a creation.
    void RestructureTable(TRestructureRequest& request);
    // Whether a stored value or its rules differ: number, type, subtype, physical size and
    // scale, required flag, case option, or the default, minimum or maximum text (compared
    // without regard to case).
    static bool FieldDefChanged(const FieldDescriptor& oldDef, const FieldDescriptor& newDef);
    // Whether the index's keys would differ under the new definitions: its own flags and
    // sizes, its field numbers, or a change of one of its fields. A field number of none of
    // the new definitions is 9985. On an open cursor (the table's fields are compared).
    bool IndexDefChanged(const TIndexDefinition& tableDef, const TIndexDefinition& newDef,
                         std::span<const FieldDescriptor> newFields) const;
    // Every index names its fields by position, then every field's number is its position.
    void RenumberFields();
    // Deletes live record n, which cannot go into the unique index `violated`: its keys
    // leave every other index except those in `rebuilding` (which got none yet), "Sys
    // Deleted" keys it as deleted, its BLOB chains and words go, and it joins the free-record
    // chain.
    void DropRecordForDuplicate(int32_t recordNumber, uint8_t violated,
                                std::span<const uint8_t> rebuilding);
    // The index file copied to "<table>.IBK" (buffers written first), and back.
    void BackupIndexFile();
    void RestoreIndexFile(bool skipCopy, bool deleteBackup);
    // ---- end of restructuring a table -------------------------------------------------------

    // ---- field access and descriptors (cursor_fields.cpp) ---------------------------------
    // Positions and numbers are 1-based; one that names no field is 9985 with the number
    // as the field's text. Record buffers are the cursor's record size long at least and
    // value destinations are checked before anything is copied into them: a buffer too
    // small is 9985 too, and nothing is written.
    uint16_t GetBlobFieldCount() const noexcept;
    // The cursor's definition at a position; on a restructure target the argument is a
    // field number of the cursor's own definitions.
    FieldDescriptor GetFieldDef(int position) const;
    // The table's definition: by position, or on a restructure target by field number.
    FieldDescriptor GetFieldDefByNumber(int number) const;
    // The cursor's definition at a position, whatever the cursor.
    FieldDescriptor GetCursorFieldDef(int position) const;
    // 9985 when the cursor has no field of that name (case-insensitive). False for a
    // computed column (no origin field); else true with the table's definition of it.
    bool FindFieldDef(std::string_view name, FieldDescriptor& out) const;
    // Returns whether the field is null (never for the auto-increment field). With a
    // destination the stored bytes are copied, zeros for a null field: the unique id for
    // the auto-increment field, the first-block number or handle (4 bytes) for a BLOB,
    // the physical size for the rest. The destination is zero-filled to that size first.
    bool GetFieldValue(int position, std::span<const uint8_t> record,
                       std::optional<std::span<uint8_t>> value = std::nullopt) const;
    bool GetFieldValueByNumber(int number, std::span<const uint8_t> record,
                               std::optional<std::span<uint8_t>> value = std::nullopt) const;
    // A value is stored by its type's rules (strings trimmed, cased and stored as null when
    // empty; booleans 0 or 1); none makes the field null. The null flag counts only for a
    // BLOB whose value is an open handle. A computed field changes only when forced.
    void PutFieldValue(int position, std::span<uint8_t> record, bool isNull, bool force,
                       std::optional<std::span<const uint8_t>> value);
    void PutFieldValueByNumber(int number, std::span<uint8_t> record, bool isNull,
                               std::optional<std::span<const uint8_t>> value);
    // A put planned once for the many records of a walk: how PutFieldValueByNumber stores
    // a value of the field's own width or a null (PutPlannedValue), for a stored field of
    // fixed width that is no string, BLOB, boolean or auto-increment field, on a cursor
    // without computed fields, into record buffers of recordSize bytes. False for any
    // other field (or such buffers), whose puts go through PutFieldValueByNumber.
    bool PlanFieldPut(int number, size_t recordSize, TPlannedFieldPut& plan) const;
    // Zero-fills the record size.
    void ClearRecordBuffer(std::span<uint8_t> record) const;
    bool HasComputedFields() const noexcept { return hasComputed_; }
    // Installs a result structure on an open cursor: the definitions are checked (computed
    // columns allowed, offsets kept) and each computed column gets room at the end of the
    // record buffer, which grows by its physical size + 1. expressions has one entry per
    // definition, the tree of each computed column (null for the others); the trees are
    // borrowed and must outlive the installed definitions. After every put of a stored
    // field the computed columns are evaluated again over the buffer.
    void SetFieldDefs(std::span<const FieldDescriptor> definitions,
                      std::span<const TExpToken* const> expressions);
    // Lays the computed columns of the installed definitions out again at the end of the
    // record buffer and stamps every definition with where it comes from: "table.field",
    // its own position as origin field, and the database's name (object lists kept) or
    // folder. A remote live SELECT * is given no definitions: the table's own are taken
    // and named so. Fails on nothing.
    void RefreshFieldDefs() noexcept;

    // The data file's definitions, for the SQL engine and maintenance. A name of no field
    // is 9985 for the definition and position 0 for the position.
    FieldDescriptor GetTableFieldDefByName(std::string_view name) const;
    int GetTableFieldPosition(std::string_view name) const;
    // Only names, numbers, subtype, description and checks change (restructuring).
    void UpdateTableFieldDef(int position, const FieldDescriptor& definition);

    // The 120-byte descriptor of an index slot (0..32), all zero for kNoIndex.
    std::array<uint8_t, kIdxDescriptorSize> GetIndexDef(uint8_t n) const;
    std::array<uint16_t, kMaxIndexFields> GetIndexFieldNumbers(uint8_t n) const;
    // Slot 0 holds the engine's internal primary index.
    bool GetIndexState() const;
    // Maintenance only: index-file header values and the file caches.
    void SetSecondaryIndexCount(uint8_t n);
    void SetInternalPrimary(bool on);
    void DiscardTableBuffers(bool trim, bool reReadHeaders);
    // ---- end of field access and descriptors ----------------------------------------------

    // ---- BLOB access (cursor_blobs.cpp) ---------------------------------------------------
    // A BLOB field of a record buffer (a position, or a field number with byNumber) opens
    // into a whole value in memory that the cursor owns; while it is open the field holds a
    // negative handle of it instead of the first-block number, and the last free puts the
    // number back. Handles are valid only in the cursor that opened them.
    //
    // Results are returned for the caller to raise with the field's name: 0; 10753 not a
    // BLOB field; 10030 no open value of this cursor behind the field, or an offset, count
    // or length below 0 or past 32 bits; 10029 a value that would grow past kMaxBlobSize;
    // 9494 kMaxOpenBlobs open already; 9998 an open of a handle this cursor does not know;
    // 8711 a read past the end of the value (the bytes there are copied). Damage found in
    // the BLOB file is raised (8708 a block of another value, 8963 a broken chain, 8711 a
    // short one); a failed open leaves nothing open and the record buffer as it was.
    static constexpr size_t kMaxOpenBlobs = 128;
    // The longest value a write or truncation may make: a caller's offset, a server's
    // client's included, never makes the engine allocate more. Longer values already
    // stored still open and read.
    static constexpr int32_t kMaxBlobSize = 1000000000;

    // Loads the value (under the cursor's read step) unless the field's value is already
    // open here, which counts the open up. An engine-internal open marks the engine's own
    // buffers (record copies, deleting, computed columns), which FreeAllBlobs(false) frees.
    uint16_t OpenBlob(int field, std::span<uint8_t> record, TBlobOpenMode mode, bool byNumber,
                      bool engineInternal, int32_t& size, bool fromReply = false);
    // Counts the open down; the last free drops the value (unsaved changes with it) and puts
    // its first-block number and BLOB id back. The flag means something only to a server.
    uint16_t FreeBlob(int field, std::span<uint8_t> record, bool byNumber = false,
                      bool flag = false);
    // count bytes from offset into destination, which holds count bytes at least.
    uint16_t GetBlob(int field, std::span<const uint8_t> record, int32_t offset,
                     std::span<uint8_t> destination, int32_t count, int32_t& bytesRead,
                     bool byNumber = false);
    // count bytes of source at offset; the value grows (zero-filled) to reach offset + count.
    uint16_t PutBlob(int field, std::span<uint8_t> record, int32_t offset,
                     std::span<const uint8_t> source, int32_t count, bool byNumber = false);
    uint16_t TruncateBlob(int field, std::span<uint8_t> record, int32_t length,
                          bool byNumber = false);
    uint16_t GetBlobSize(int field, std::span<const uint8_t> record, int32_t& size,
                         bool byNumber = false) const;
    // From the last opened to the first: every value, or only the engine-internal ones.
    // Record buffers that hold their handles are not touched.
    void FreeAllBlobs(bool all, bool noRequest = false);
    // Frees each BLOB field of the record buffer that holds a handle; raises a failure.
    void FreeRecordBlobs(std::span<uint8_t> record);
    bool IsOpenBlob(const TBlobBuffer* buffer) const noexcept;
    size_t GetOpenBlobCount() const noexcept { return openBlobs_.size(); }
    // The open value behind the field's handle, or null.
    const TBlobBuffer* FindOpenBlob(int field, std::span<const uint8_t> record,
                                    bool byNumber = false) const;
    // Blocks in the table's BLOB file: no chain may point past them.
    int32_t GetBlobFileValue() const;

    // Posting: under the table's write lock, over the record about to be written, whose
    // BLOB fields name their open values by handle. Each modified value the record names
    // gets a new BLOB id, in the record too.
    void AssignNewBlobIds(std::span<uint8_t> record, bool byNumber = false);
    // Saves each modified value into the BLOB file (an empty one frees its chain instead);
    // the values must belong to one record (8963 otherwise). Whether any was modified.
    bool SaveModifiedBlobs();
    // Each handle in the record becomes its value's first-block number and BLOB id, so that
    // the stored record never holds a handle.
    void SetBlobHandles(std::span<uint8_t> record, bool byNumber = false);
    // Deleting: every BLOB field of the record opened (engine-internal) and emptied, so that
    // the save that follows frees the chains.
    void TruncateRecordBlobs(std::span<uint8_t> record);
    // Blocks a value of that length takes.
    int32_t GetBlobBlockCount(int64_t length) const;
    // ---- end of BLOB access ---------------------------------------------------------------

    // ---- remote cursors (remote_cursor.cpp) ---------------------------------------------
    // The order of every remote operation: check the connection, begin the request (the
    // cursor's handle is its first item), add the operation's items, send and receive
    // (serving the server's callbacks), check the reply, read its items and, for most,
    // the cursor state. A reply item of another size than what it fills is 15002.
    void CheckConnection();
    void BeginRequest(uint16_t code);
    void AddRequestItem(const void* data, size_t length);
    template <class T>
    void AddRequestInteger(T value);
    // The current key (its reported length), BOF and EOF: where the twin is to stand.
    void AddPositionItems();
    void FinishRequest();
    // Remembers the request's header unless the request neither moves nor reads the cursor.
    void SendRequest();
    uint16_t ReceiveReply();
    // Resent once after a lost connection only where the request cannot run twice (see
    // TDataSession::SendAndReceive).
    void SendAndReceive();
    void CheckReplyError();
    size_t ReadReplyItem(void* buffer, size_t capacity);
    // The cursor state at the end of a reply, into the cursor and its table.
    void ReadRemoteState();
    // A result cursor the server made: handle, table name and its five flags.
    void ReadRemoteOpenParams();
    // A result structure: the field count, the descriptors and, from version 30800 on, the
    // stream of each computed column's expression; installed with SetFieldDefs.
    void ReadRemoteFieldDefs();

    // The kept copy of the last record-reading reply, served item by item.
    void KeepReply();
    size_t ReadBufferedReplyItem(void* buffer, size_t capacity);
    void SkipBufferedReplyItem();
    size_t GetBufferedReplyRemaining() const noexcept;
    void ReadBufferedState();
    uint16_t GetLastRequestCode() const noexcept { return lastRequestCode_; }
    // Nothing is left of the kept reply, or the last request was another one.
    bool NeedsRecordRequest(uint16_t code) const noexcept;
    int32_t GetRecordsPerRequest() const noexcept { return recordsPerRequest_; }
    void SetRecordsPerRequest(int32_t n) noexcept { recordsPerRequest_ = n < 1 ? 1 : n; }

    // What the twin last reported.
    int32_t GetRemoteRecordCount() const noexcept { return remoteRecordCount_; }
    std::span<const uint8_t> GetRemoteKey() const noexcept {
        return {remoteKey_.data(), remoteKeyLength_};
    }
    // The index the twin stands on; also when the server gave no index descriptors.
    uint8_t GetRemoteIndexNumber() const noexcept { return remoteIndexNumber_; }
    // A remote cursor whose server gave no index descriptors has no key operations: those
    // raise 11299 naming the request that was refused.
    bool HasKeyOperations() const noexcept;
    void CheckKeyOperations() const;
    // Asks the server for the table's index descriptors (after an open that carried the
    // structure, and after an index was added or deleted). False when it refused.
    bool RequestRemoteIndexes();

    // ---- filters (cursor_filters.cpp) -----------------------------------------------------
    // A filter is in the list from AddFilter to DropFilter or Close; it starts inactive.
    // Failures: 9482 for a filter past kMaxFilters, 10051 for a text or tree that is no
    // filter (nothing is created), 10050 for a filter that is not in the list.
    static constexpr size_t kMaxFilters = 64;
    // Exactly one of text, tree and callback is used, in that order. A tree is taken as
    // prepared by the caller; with ownsTree the cursor owns it from the call on, also when
    // the call fails.
    TFilter* AddFilter(void* owner, std::optional<std::string_view> text, TExpToken* tree,
                       bool ownsTree, TFilterCallback callback, const TFilterOptions& options);
    TFilter* AddFilter(std::string_view text, const TFilterOptions& options = {}) {
        return AddFilter(nullptr, text, nullptr, false, nullptr, options);
    }
    TFilter* AddFilter(void* owner, TFilterCallback callback, const TFilterOptions& options = {}) {
        return AddFilter(owner, std::nullopt, nullptr, false, std::move(callback), options);
    }
    // Null: every filter.
    void DropFilter(TFilter* filter);
    void ActivateFilter(TFilter* filter);
    void DeactivateFilter(TFilter* filter);
    // An active filter takes the prepared tree (the cursor owns it from the call on) and
    // its bitmap is built again; a null tree does nothing.
    void SetFilterOptimizer(TExpToken* tree, TFilter* filter);
    size_t GetFilterCount() const noexcept { return filters_.size(); }
    // Adds each filter again to another cursor of the table, active where it is active.
    void CopyFiltersTo(TDataCursor& clone) const;
    TFilter* GetFilter(size_t i) const noexcept {
        return i < filters_.size() ? filters_[i].get() : nullptr;
    }
    int32_t GetFilteredCount() const noexcept { return filteredCount_; }

    // The steps filters are made of.
    ExpressionTree ParseFilter(std::string_view text);
    void CheckFilter(TExpToken& tree);
    // At the top comparison only (through NOT and signs): a column compared with a value
    // that is no column moves to the left.
    static void NormalizeFilterComparison(TExpToken& node);
    void UpdateNavigationFlag();
    void RebuildFilterBitmap(TFilter& filter);
    // After the cursor wrote record n (record: its bytes) or deleted it; the caller
    // combines the visible set again.
    void UpdateVisibleForRecord(int32_t n, const uint8_t* record);
    void ExcludeRecordFromVisible(int32_t n);
    // Mode 10 (AND): the set records are the candidates and each one the node rejects is
    // cleared. Any other mode (under OR and NOT): every live record is evaluated afresh.
    // Node null: the filter's callback.
    void ScanFilterRecords(TFilter& filter, TRecordsBitmap& bitmap, const TExpToken* node,
                           uint8_t mode);
    bool EvaluateFilterRecord(TFilter& filter, const TExpToken* node, const uint8_t* record,
                              int32_t recordNumber);
    // The column's value of the record (the record's bytes as the table holds them) into
    // result; a BLOB column is read whole through the cursor's BLOB access.
    void GetFilterColumnValue(const uint8_t* record, const TExpToken& column, TExpToken& result);
    ColumnValueReader& FilterColumnReader();

    // ---- filter optimiser (cursor_optimizer.cpp) -------------------------------------------
    // Annotates the subtree with optimise levels (0 none, 1 partial, 2 complete), estimates
    // and costs; returns the node's level. The current index is restored.
    uint8_t OptimizeExpression(TExpToken& node, bool estimateCounts, bool costCheck);
    // Moves the most useful conjunct of each AND chain to the front.
    void ReorderAndChain(TExpToken& node);
    // Narrows the bitmap (the candidates) to the records that satisfy the node, through
    // indexes where they give exactly the answer a record-by-record evaluation would.
    void OptimizeFilter(TFilter& filter, TRecordsBitmap& bitmap, TExpToken& node,
                        uint8_t parentCode);
    // Makes current the first index (primary first) whose first field is the field, with
    // the case flag asked unless anyCase or the field is not a string.
    bool SelectIndexForField(uint16_t fieldNumber, bool caseInsensitive, bool anyCase);
    int32_t EstimateCount(uint8_t code, const TExpToken& column, int32_t prefix,
                          const TExpToken* constant);
    int32_t CountKeysInRange(const uint8_t* low, const uint8_t* high);
    void BuildComparisonRange(uint8_t code, uint8_t fieldType, uint8_t* high, uint8_t* low,
                              bool descending, int32_t prefix, uint16_t fieldKeySize) const;
    // Whether an index answers a node over the candidate records: by its level, and where
    // the node has a cost, when reading the candidates would cost at least as much.
    bool UseIndexForNode(const TFilter& filter, uint8_t level, int32_t cost,
                         const TRecordsBitmap& candidates) const;

  private:
    friend struct testkit::TCursorTestAccess;
    friend class TFilterColumnReader;

    // ---- the steps the cursor's operations are made of ------------------------------------
    // Only the cursor's own units reach these; the server reaches the server's side through
    // TCursorServerSide (cursor_server_side.h), tests through their access struct.
    friend class TCursorServerSide;

    // Navigation's step: a private copy of the leaf becomes the current page, standing on
    // entry `entry`. Later edits of the index do not change the copy.
    void TakeCurrentPage(const TPage& leaf, int32_t entry);

    // Makes the index current without positioning (the caller positions).
    void SetIndexNumberRaw(uint8_t indexNumber);

    // ---- keys of the current index -----------------------------------------------------
    // Keys are whole keys of the current index (KeyState builds them). The look-ups read
    // under the cursor's read step; the edits run under the table's write lock, taken for
    // the length of the call when the caller does not hold it. An edit that fails on I/O
    // leaves the index as it was.
    bool KeyExists(const uint8_t* key);
    bool KeyExistsForRecord(const uint8_t* key, int32_t recordNumber);
    // Only unique indexes and "Sys Deleted" and "Sys Text" can have a key taken.
    bool IsKeyTaken(const uint8_t* key);
    // 9729 with the current index's name and the table's.
    [[noreturn]] void RaiseKeyViolation() const;
    // The caller has checked IsKeyTaken.
    void InsertKey(const uint8_t* key, int32_t recordNumber);
    // The check and the insert in one descent: false, and nothing changed, when the index
    // holds the key already.
    bool InsertKeyIfAbsent(const uint8_t* key, int32_t recordNumber);
    // Keys in the index's order, key i with recordNumbers[i], along the tree (see
    // TIndexKeyMaintenance::InsertSortedKeys); `inserted` counts those in, from the first,
    // also when an error passes.
    void InsertSortedKeys(std::span<const uint8_t> keys, std::span<const int32_t> recordNumbers,
                          size_t& inserted);
    // The same, stopping before the first key the index holds already: false then.
    bool InsertSortedKeysIfAbsent(std::span<const uint8_t> keys,
                                  std::span<const int32_t> recordNumbers, size_t& inserted);
    // 8965 when the key is not there.
    void RemoveKey(const uint8_t* key);
    // The same for a key the last descent by key may have gone to (a record found by its
    // key, then edited): that descent's entries spare the searches that would find them.
    void RemoveLookedUpKey(const uint8_t* key);
    void ReplaceLookedUpKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber);
    // Keys in the index's order (see TIndexKeyMaintenance::RemoveSortedKeys); `removed`
    // counts those out, from the first, also when an error passes.
    void RemoveSortedKeys(std::span<const uint8_t> keys, size_t count, size_t& removed);
    void ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber);

    bool CountersChanged() const noexcept;
    // The read step before a disk read, and of Refresh: true when the cursor took in a
    // change (the caller's operation starts over).
    bool BeginTableRead() override;
    void FinishTableRead();
    // The bracket of every local read and positioning: takes in what others changed and
    // goes back to the bookmarked place first. True when it repositioned.
    bool BeginCursorRead();
    bool RefreshIfCountersChanged();

    int32_t EstimateReadCount(TReadDirection direction) override;
    size_t ListReadAheadRecords(TReadDirection direction, std::span<int32_t> out) override;
    int32_t CountWalkRecords(TReadDirection direction, int32_t limit) override;

    // The steps the other cursor operations are made of.
    void ClearPosition() noexcept;
    void SeekFirst();
    void SeekLast();
    void MoveBy(int32_t n);
    void GotoPosition(int32_t n);
    // Record order: the visible record nearest to record number n.
    void GotoRecordInOrder(int32_t n);
    // Whether an equal key was found.
    bool SeekKey(const uint8_t* key, bool nearest, bool keepCrack);
    void Reposition();
    void SnapToVisibleRecord();
    void LoadCurrentRecord(TReadDirection direction);
    void RecountRange();
    void RecountAfterWrite(int32_t recordNumber);
    // The same for several records written one after another.
    void RecountAfterWrites(std::span<const int32_t> records);
    void UpdateVisibleAfterWrite(int32_t recordNumber);
    void RecountAfterAppends(int32_t lastRecordNumber);
    void RecountAfterDelete(int32_t recordNumber);
    void RecountAfterDeletes(std::span<const int32_t> records);
    // Both: the records' bits set by `update` each, then combined into the visible set.
    void RecountRecords(std::span<const int32_t> records,
                        const std::function<void(int32_t)>& update);
    void SetRangeStartKey(const uint8_t* key);
    void SetRangeEndKey(const uint8_t* key);
    void ActivateRange();
    void ClearRange();
    void ComputeRangeBounds();
    void BuildLiveSet();
    void BuildRangeSet();
    void RebuildVisibleSet();
    void CombineVisibleSet();
    // CombineVisibleSet after the sets changed for record n alone.
    void CombineVisibleRecord(int32_t n);
    // Includes into the bitmap the record numbers of every key of the current index from
    // low to high, both included.
    void ScanKeyRange(const uint8_t* low, const uint8_t* high, TRecordsBitmap& into);

    // The live record count of the index header.
    void SetLiveRecordCount(int32_t n);
    void IncLiveRecordCount();
    void DecLiveRecordCount();

    // ---- the index layer's view ------------------------------------------------------------
    int CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t length) const override {
        return keyState_.CompareKeys(key1, key2, length);
    }
    TKeyOrder KeyOrder() const override { return keyState_.KeyOrder(); }
    TIndexPath& Path() override { return path_; }
    uint8_t CurrentIndexSlot() const override { return keyState_.GetIndexNumber(); }
    TTableFileCursor* TableFileCursor() noexcept override { return this; }

    // The server's side: the state items a twin reports, in their order, and the
    // structure of an open reply when the rule above says it is sent.
    // Returns the key it reported.
    std::vector<uint8_t> AddStateItems(TMessageWriter& reply) const;
    // Brings a twin to where its client stands: both flags, no position; BOF, before the
    // first record; EOF, after the last; else the record of the key, repositioning.
    void PlaceAsClientSees(std::span<const uint8_t> key, bool bof, bool eof);
    bool OpenReplyCarriesStructure(int64_t serverVersion) const noexcept;
    void AddOpenStructureItems(TMessageWriter& reply) const;
    // A posted record from a client: reads the BLOB block that follows it (the values the
    // client changed, named by this cursor's handles) and puts into each BLOB field of the
    // record this cursor's own value for that field, or the stored one: never a block
    // number the client sent.
    void AdoptClientBlobs(TMessageReader& items, std::span<uint8_t> record, bool append);
    // The same for a client that leaves its values with this cursor (servers before 31100):
    // the record's own handles name them.
    void AdoptRecordBlobs(std::span<uint8_t> record, bool append);
    // The length and bytes of every non-null BLOB value of a record this cursor copied,
    // in field order.
    void AddRecordBlobItems(TMessageWriter& reply, std::span<const uint8_t> record) const;
    // The edit lock this cursor holds goes (its client is gone).
    void ReleaseEditLock() noexcept;

    // The shared table's files, for the units that see only the cursor.
    TDataFile& TableDataFile() const noexcept;
    TIndexFile& TableIndexFile() const noexcept;
    // The stored record's size (without computed columns).
    uint16_t TableRecordSize() const noexcept;
    // Whether "Sys Text" lists any field: most tables index no text.
    bool TableIndexesText() const;
    // Record n from the table's record cache, released by the hold: false when the table
    // changed under the read (the caller resyncs).
    class TTableRecordHold {
      public:
        TTableRecordHold(TDataTable& table, TRecord* record) noexcept
            : table_(&table), record_(record) {}
        TTableRecordHold(TTableRecordHold&& other) noexcept
            : table_(other.table_), record_(std::exchange(other.record_, nullptr)) {}
        TTableRecordHold(const TTableRecordHold&) = delete;
        TTableRecordHold& operator=(const TTableRecordHold&) = delete;
        ~TTableRecordHold();
        TRecord* operator->() const noexcept { return record_; }
        explicit operator bool() const noexcept { return record_ != nullptr; }

      private:
        TDataTable* table_;
        TRecord* record_;
    };
    // With readAhead the records after it come in with it (see TDataFile::GetRecord).
    TTableRecordHold ReadTableRecord(int32_t n, bool readAhead = true);

    // A place in the current index while navigation walks it: the cached page (held),
    // the entry on it and the entry's ordinal in the whole index.
    struct TWalk {
        TPageHold Page;
        int Entry = 0;
        int32_t Position = 0;
    };
    // Where the cursor stood, to go back to after a reload.
    struct TPlace {
        // Only the first Size bytes are set: every read saves its place, and few go back.
        std::array<uint8_t, kMaxKeySize> Bookmark;
        uint16_t Size = 0;
        bool Bof = true;
        bool Eof = true;
        int32_t RecordNumber = 0;
    };

    // ---- navigation internals (cursor_navigation.cpp) -------------------------------------
    // Runs a positioning step; the outermost one starts it over, back on the saved place,
    // after a page or record read reported a reload (10249 after kMaxReadRestarts).
    // A step that works its place out afresh itself (a change of index, range or filters)
    // starts over without going back first.
    template <typename F>
    void Navigate(F&& step, bool goBack = true);
    // The read bracket around a public read, run as one step under Navigate: what the
    // operation returns.
    template <typename F>
    auto InReadBracket(F&& operation);
    // The same two for the operations outside navigation's own files.
    void NavigateStep(const std::function<void()>& step, bool goBack = true);
    // The sets take in one record's change through update (a whole recount when they
    // cannot).
    void RecountOneRecord(int32_t recordNumber, const std::function<void()>& update);
    void InFilterReadBracket(const std::function<void()>& operation);
    TPlace SavePlace() const;
    // Counters, index state, range and visible set taken in afresh, then back to the place.
    void Resync(const TPlace& place);
    void GoBack(const TPlace& place);
    void ResyncAndLoad(const TPlace& place);
    void GoBackAndLoad(const TPlace& place);
    TPageHold FetchIndexPage(int32_t pageNumber, uint16_t keySize, int level);
    // False for an empty index.
    bool FetchRoot(TPageHold& root);
    TPageHold Duplicate(const TPageHold& hold) const noexcept;
    template <typename Choose>
    bool Descend(TWalk& walk, Choose&& choose);
    bool DescendFirst(TWalk& walk);
    bool DescendLast(TWalk& walk);
    // The leaf entry equal to the key, else the first above it (firstNotBelow) or the last
    // below it; the leaf's last or first entry when none is. Starts from the lowest page of
    // the last such descent whose part of the index holds the key, where nothing changed.
    bool DescendToKey(const uint8_t* key, bool firstNotBelow, TWalk& walk, bool& equal);
    // The level of the last descent by key to start from (0: the root), with its page.
    int ResumeKeyDescent(const uint8_t* key, TPageHold& page, int32_t& ordinal);
    bool DescendToOrdinal(int32_t ordinal, TWalk& walk);
    // One entry forward (direction > 0) or back; false, and the walk unchanged, at the end.
    // hops counts the pages left on the way: a walk over more pages than the index has
    // goes round a loop of damaged links (8965).
    bool StepRaw(TWalk& walk, int direction, int32_t& hops);
    void CountHop(int32_t& hops);
    int32_t WalkRecord(const TWalk& walk) const noexcept;
    const uint8_t* WalkKey(const TWalk& walk) const noexcept;
    bool BelowRangeStart(const uint8_t* key) const;
    bool AboveRangeEnd(const uint8_t* key) const;
    bool IsVisibleRecord(int32_t recordNumber) const noexcept;
    bool Acceptable(const TWalk& walk) const;
    // Stands on the first acceptable entry from the walk on in that direction (the walk's
    // own entry included unless skipStart), else on the nearest acceptable one the other
    // way with at-end (at-beginning) set; no place at all when none is.
    void Settle(TWalk walk, int direction, bool skipStart);
    void Commit(TWalk& walk);
    // Stands on the walk's entry keeping its key, its record and its leaf's number, count
    // and version, without a copy of the leaf: a step among listed keys lands on a leaf of
    // its own each time, and a copy of the whole leaf would be taken for one row.
    void CommitStood(const TWalk& walk);
    // The leaf the cursor stands on: its copy, or for a stand without one the cached leaf
    // while a step is under way and the leaf is still as it was; null when neither is.
    const TPage* StoodPage() const noexcept;
    int StoodKeyCount() const noexcept;
    int32_t StoodPageNumber() const noexcept;
    // The cursor's place as a walk over the cached page; false when it has none.
    bool CurrentWalk(TWalk& walk);
    // SeekFirst (direction 1) and SeekLast (-1).
    void SeekEnd(int direction);
    // LoadCurrentRecord after a step of a record read: the step may read a run of the
    // records ahead with its own, and the second step in a row the same way lets the data
    // file read the records of the coming entries with this one.
    void LoadSteppedRecord(TReadDirection direction, int32_t before);
    // GetNextRecord (direction 1) and GetPriorRecord (-1) of a local cursor.
    uint16_t StepAndRead(int direction, std::span<uint8_t> buffer);
    // GetNextRecord's way for a cursor alone on its table (an exclusive one that no clone
    // shares, a query's result as a rule): in record order onto a row the data file holds
    // packed, copied into the buffer as a block read's run copies it, with no read bracket,
    // since no other cursor can change the table and no read can meet a reload. False,
    // nothing changed, where the step needs its own path (the end, a row in a record
    // object or the file, computed fields).
    bool StepOntoPackedRow(std::span<uint8_t> buffer);
    // For such a cursor, the bytes of record n where the data file holds it packed, as a
    // fetch would bring them; null where it must be fetched.
    const uint8_t* PackedRowOfOwnTable(int32_t n);
    // Whether the cursor is such a one, its current record the size of the table's rows.
    bool AloneOnOwnTable() const noexcept;
    void MoveByInIndex(int32_t n);
    void MoveByInRecordOrder(int32_t n);

    // ---- small answers in index order (cursor_listed_keys.cpp) ---------------------------
    // A filter that leaves few records visible would have index order step over every hidden
    // entry: all the index for the last few. Instead the keys of the visible records, built
    // from the records themselves, are sorted once, and a step goes from one listed key to
    // the next and descends onto it for its page and ordinal (positions still count the
    // hidden keys, as stepping would). The list is dropped whenever the visible set or the
    // current index changes and built again on first need.
    //
    // Whether the list stands in for stepping now (building it when it is due).
    bool UsesListedKeys();
    void DropListedKeys() noexcept;
    // The visible set is small enough for the list to pay.
    static bool IsSmallAnswer(int32_t visible, int32_t physical) noexcept;
    // The first listed key above the key (after) or not below it.
    int32_t ListedBound(const uint8_t* key, bool after) const;
    const uint8_t* ListedKey(int32_t i) const noexcept;
    // Onto listed key i, flags left to the caller; false (nothing changed) when the index
    // does not hold the key, which switches the list off until the visible set changes.
    bool StandOnListed(int32_t i);
    // While the table's read lock is held, the leaves of the listed keys after i (before
    // it for direction -1), up to a page of rows, into the page cache.
    void ReadListedLeavesAhead(int32_t i, int direction);
    // Settle and MoveByInIndex over the list; false when the caller must step instead.
    bool SettleByList(const uint8_t* key, int direction, bool skipStart);
    bool MoveByListed(int32_t n);
    // The keys from low to high into the bitmap; a null bound is open.
    void ScanKeys(const uint8_t* low, bool lowExclusive, const uint8_t* high, bool highExclusive,
                  TRecordsBitmap& into);
    void UpdateBitmapNavigation() noexcept;
    int32_t KeysInRange() const noexcept;
    // The length of the first `fields` fields of the current index's key.
    uint16_t FieldsPrefixLength(int fields) const noexcept;
    void BuildBound(bool isKey, const uint8_t* keyOrRecord, int fieldCount, bool low,
                    uint8_t* key) const;
    void SelectIndex(uint8_t indexNumber);

    [[noreturn]] void RaiseCursorError(uint16_t code) const;
    // An operation whose remote request is not built yet fails as a lost connection does,
    // never as a success.
    [[noreturn]] void RaiseRemoteUnavailable() const;
    void CheckNotOpen() const;
    // 9221 once the database has gone (object lists on).
    void CheckDatabaseThere() const;
    void CheckOpenFor(uint16_t code) const {
        if (!open_ || !table_) [[unlikely]]
            RaiseCursorError(code);
    }

    void OpenLocal();
    // The first user of a table whose last write pass a crash cut short (its data header
    // holds the pass's mark) lets the table go and has it repaired, its indexes rebuilt
    // from its records, before opening it again: true then. Nothing when the table cannot
    // be had exclusively, is read-only or in a transaction; it then opens as it is.
    bool RecoverWritePass(TDataTable& table);
    // Until one of the session's passwords is the table's: asks the hook, again only while
    // the hook adds passwords to the session. 10498 when it gives up or adds none.
    void CheckTablePassword(const std::function<bool(std::string_view)>& isTablePassword);
    void BuildFieldDefs();
    void ClearHooks() noexcept;
    void ReleaseCursorState() noexcept;
    // Closes as for a discard and frees the server's twin; nothing it raises leaves here.
    void LetGoOfDatabase() noexcept;
    // Makes slot 0 the internal primary and builds "Sys Deleted" from the records when the
    // table's index file was made again at open.
    void RebuildDeletedIndex();
    TIndexKeyMaintenance KeyMaintenance();
    template <typename F>
    auto ReadKeys(F&& lookup);
    template <typename F>
    void EditKeys(F&& edit);
    void SaveTextIndexParams();
    DataHeader ReadClosedDataHeader();
    // Deletes the files of the table this cursor names, as a failed creation must.
    void RemoveCreatedFiles() noexcept;

    // Index helpers (cursor_indexes.cpp).
    TIndexDefinition CompleteIndexDefinition(const TIndexDefinition& requested) const;
    void BuildIndexKeys(uint8_t n);
    // Frees the pages of index n, if it has any, and leaves it without a root.
    void FreeIndexOf(uint8_t n);
    uint8_t FindIndexByTrimmedName(std::string_view name) const;

    // Filter helpers (cursor_filters.cpp, cursor_optimizer.cpp).
    TFilter* FindFilter(const TFilter* filter) const noexcept;
    // Puts a new filter on the list, locally and through a server alike; the filter.
    TFilter* InsertFilter(std::unique_ptr<TFilter> filter);
    // Sizes the visible, range and live sets and starts the filter's bitmap from them (and
    // the earlier active filters' when it builds on them), then evaluates it.
    void BuildOneFilter(size_t index);
    [[noreturn]] void RaiseFilterError(std::string_view context) const;
    struct TKeyBounds;
    struct TIndexPlan;
    // Whether the comparison of the current index's first field (the field) with the
    // constant has key bounds that give the evaluator's answer.
    bool BuildConstantBounds(uint8_t code, const FieldDescriptor& field, int32_t prefix,
                             const TExpToken* constant, TKeyBounds& bounds);
    // Whether an index answers the node exactly; it is made current then.
    bool PlanIndexNode(const TExpToken& node, TIndexPlan& plan);
    int32_t CountKeysBetween(const uint8_t* low, bool lowExclusive, const uint8_t* high,
                             bool highExclusive);
    void ScanPlan(const TFilter& filter, const TIndexPlan& plan, TRecordsBitmap& into,
                  int32_t size);
    // Narrows the bitmap through an index when one answers the node; false when none does.
    bool IndexAnswer(TFilter& filter, TRecordsBitmap& bitmap, TExpToken& node);
    void AnnotateUsable(TExpToken& node, bool estimate, bool costCheck);
    // A TEXTSEARCH node as "Sys Text" ranges, one per word every record must hold; false
    // when the index cannot answer it exactly.
    bool PlanTextSearch(const TExpToken& node, std::vector<TKeyBounds>& ranges);
    void TextSearchViaIndex(const std::vector<TKeyBounds>& ranges, TRecordsBitmap& bitmap);
    void IncludeTextRange(const TKeyBounds& range, TRecordsBitmap& into);

    // Lock helpers (cursor_locks.cpp).
    bool TakesRecordLocks() const noexcept;
    // After a wait that saw the table changed: the counters, the counts and the place anew.
    void CatchUpAfterWait(const TPlace& place, bool reloaded);

    // Editing helpers (cursor_editing.cpp).
    class TEditLog;
    // The index slots a record has keys in: index 0 unless it is the internal primary, then
    // every secondary index.
    std::vector<uint8_t> KeyedIndexSlots() const;
    void KeyedIndexSlots(std::vector<uint8_t>& into) const;
    bool ChecksUniqueness() const noexcept;
    bool HasTextIndexFields() const;
    void InsertLocked(std::span<uint8_t> record, int32_t n);
    // Whether this cursor's appends keep no key but the live key in its batch (a query's
    // result table without indexes): AppendBareRecord then stores record n, the next past
    // the end, as InsertLocked would, and stands on it; the caller writes the headers after.
    bool AppendsBareRecords() const;
    void AppendBareRecord(std::span<uint8_t> record, int32_t n);
    // Those count records appended as AppendBareRecord appends each, in one pass when the
    // table takes them all among its packed rows; false, nothing appended, when not.
    bool AppendBareRun(std::span<uint8_t> records, int32_t count);
    // AppendRecordRun's edit under the table write lock.
    void InsertRecordRun(std::span<uint8_t> records, int32_t count, int32_t& appended);
    // The stored record n from the table, for the caller to release; a record the table
    // cannot give is damage (8961).
    TRecord* FetchStoredRecord(int32_t n);
    // The end of an edit's write: the headers and buffers written (the index header when
    // keys changed) and the edit's open BLOB values freed.
    void FlushEditWrite(bool indexHeaderChanged, bool blobsWritten);
    // The stored record n under the write lock, 8708 when it was deleted meanwhile.
    void ReadLiveRecordForEdit(int32_t n, std::vector<uint8_t>& into);
    void ModifyLocked(std::span<uint8_t> record, int32_t n);
    void DeleteLocked(int32_t n);
    // DeleteRecordRun's parts: how many records from the first the run's edit can take,
    // the edit of those, and the delete of one record as DeleteRecord takes it, counted
    // over the index the cursor stood in.
    size_t DeletableRunRecords(std::span<const int32_t> records);
    // How many of the records, from the first, it deleted: a record deleted meanwhile
    // ends the run before it.
    size_t DeleteRunLocked(std::span<const int32_t> records);
    // A run's keys of the selected index (key i, of its key size, the key of records[i])
    // into `sorted` in the index's order, equal keys in the run's order, the record of each
    // sorted key into `numbers` and its place in the run into `order`.
    void SortRunKeys(std::span<const uint8_t> keys, std::span<const int32_t> records,
                     std::vector<uint8_t>& sorted, std::vector<int32_t>& numbers,
                     std::vector<uint32_t>& order);
    // The sorted keys into the selected index (inserting) or out of it, along its tree,
    // each logged as it went, a failure's too.
    void EditSortedRunKeys(TEditLog& log, uint8_t slot, std::span<const uint8_t> sorted,
                           std::span<const int32_t> numbers, bool inserting);
    // The moves of the keys of a modify run's waiting posts (TModifyRun::Waiting), each
    // index's in sorted runs along its tree, as one edit: taken back whole when it fails,
    // the posts' records with them.
    void MoveRunKeys();
    void DeleteRunRecord(int32_t n, uint8_t index);
    // How an edit ended, for the steps that end every edit.
    struct TEditEnd {
        explicit TEditEnd(uint8_t index) noexcept : Index(index) {}
        uint8_t Index = 0;            // current when the edit began
        std::optional<TPlace> Place;  // where the cursor stood once the table was locked
        bool Written = false;
        int32_t Record = 0;         // the record the edit wrote
        int32_t LockToRelease = 0;  // the record lock to give back, 0 for none
    };
    // The index of the edit's start selected again; written, the counts recounted for the
    // record and, asked, the cursor put on it; failed, the cursor back where it stood; then
    // the record lock and the table write lock given back. The first failure is raised.
    void FinishEdit(TAllSteps& steps, const TEditEnd& end, bool reposition,
                    void (TDataCursor::*recount)(int32_t));
    // Saves the modified values the record names, logged to be taken back, and puts their
    // first blocks into the record; whether any was written.
    bool SaveRecordBlobs(TEditLog& log, std::span<uint8_t> record, bool byNumber);
    // A "Sys Text" key the words' upkeep inserted or removed, for the running edit's log.
    void TextKeyChanged(const uint8_t* key, bool inserted);
    // After a failed edit's log was taken back: its state written out again.
    void WriteRestoredState() noexcept;
    // A failed insert or modify taken back: its log undone, the state written out again and
    // the caller's record buffer as it was before the call.
    void UndoFailedWrite(TEditLog& log, std::span<uint8_t> record,
                         std::span<const uint8_t> callerBefore) noexcept;
    void StandOnRecord(int32_t n, const uint8_t* data);
    // Modify runs (cursor_modify_run.cpp).
    struct TModifyRun {
        bool Open = false;
        bool TookTableLock = false;
        // The record the walk stands on when the run starts was read before the table lock.
        bool CompareNext = true;
        bool InPlace = false;
        uint8_t Index = 0;
        // The field bytes some index's key is built from: (offset, length).
        std::vector<std::pair<uint16_t, uint16_t>> KeySources;
        // The records written, to be counted again when the run ends.
        std::vector<int32_t> Written;
        // The field bytes the keys of the unique indexes are built from: a post that
        // changes them goes through ModifyLocked, its new keys checked there.
        std::vector<std::pair<uint16_t, uint16_t>> UniqueSources;
        // The indexes whose keys end in the unique id, never refused: within a run of
        // ModifyRunRecords the moves of their keys wait, to go in sorted runs.
        std::vector<uint8_t> MovedSlots;
        // The posts since the first whose keys wait, in the walk's order: each record's
        // stored bytes before and after it (the table's record size each, in Before and
        // After), whether its keys move, and the walk's counter on it.
        struct TWaitingPost {
            int32_t Record = 0;
            int32_t Counter = 0;
            bool MovesKeys = false;
        };
        std::vector<TWaitingPost> Waiting;
        std::vector<uint8_t> Before, After;
    };
    TModifyRun modifyRun_;
    // The record lock of a post in a run, as LockCurrentRecord takes it under the table
    // write lock (no wait there can find the table changed).
    void LockRunRecord(int32_t n);
    uint16_t LockReadRunRecord(std::span<uint8_t> buffer);
    // The post itself; false when the record's keys change, for ModifyLocked to write.
    bool WriteRunRecordInPlace(std::span<uint8_t> record, int32_t n);
    // The stored record's bytes taken into the post: its unique id into the buffer, then
    // false, nothing changed, when the buffer moves one of the run's key bytes; else its
    // fields written over the stored record's bytes (a cached object's, which the caller
    // then marks modified, or a row waiting for the commit).
    bool PutRunRecordFields(uint8_t* stored, std::span<uint8_t> record) const;

    // Record read helpers (cursor_records.cpp).
    void CheckRecordBuffers(std::span<const uint8_t> buffer, int32_t count) const;
    void CopyCurrentRecord(std::span<uint8_t> buffer);
    void ZeroRecord(std::span<uint8_t> buffer) const noexcept;
    bool SameAsStored(std::span<const uint8_t> buffer);
    // The edit lock and change check of an edit start; 8708 when the record is not what
    // the caller saw.
    void LockForEdit(std::span<const uint8_t> buffer);
    // The source's value into a new value of its own in the copy.
    void CloneBlobField(int position, std::span<uint8_t> source, std::span<uint8_t> buffer);

    // Field access helpers (cursor_fields.cpp).
    [[noreturn]] void RaiseFieldError(std::string_view field) const;
    const FieldDescriptor& CursorFieldAt(int position) const;
    const FieldDescriptor& CursorFieldByNumber(int number) const;
    void CheckRecordBuffer(size_t size) const;
    void CheckIndexSlot(uint8_t n) const;
    void PutFieldValueOf(const FieldDescriptor& field, std::span<uint8_t> record, bool isNull,
                         bool force, std::optional<std::span<const uint8_t>> value);
    bool GetFieldValueOf(const FieldDescriptor& field, std::span<const uint8_t> record,
                         std::optional<std::span<uint8_t>> value) const;
    void RecomputeFields(std::span<uint8_t> record);

    // BLOB access helpers (cursor_blobs.cpp).
    struct TOpenBlob {
        int32_t Handle = 0;  // negative
        bool EngineInternal = false;
        int32_t RemoteHandle = 0;
        // The id AssignNewBlobIds gave the value for its next save.
        std::optional<int32_t> NewBlobId;
        std::unique_ptr<TBlobBuffer> Buffer;
    };
    FieldDescriptor BlobFieldDef(int field, bool byNumber) const;
    size_t BlobFieldPlace(const FieldDescriptor& field, size_t recordSize) const;
    // The handle's place in openBlobs_, or its size for a handle this cursor does not hold.
    size_t BlobIndexOf(int32_t handle) const noexcept;
    // The same for the handle a BLOB field of a record holds, when it was opened from that
    // field.
    size_t BlobIndexIn(const FieldDescriptor& field, std::span<const uint8_t> record,
                       size_t place) const noexcept;
    // 0 with the field's place in the record and the open value's index, or the result.
    uint16_t LookUpOpenBlob(int field, std::span<const uint8_t> record, bool byNumber,
                            size_t& place, size_t& index) const;
    // Opens a value the cursor holds open already once more (0, or 9494 when its open count
    // would wrap); size is its size.
    uint16_t ReopenHeldBlob(TOpenBlob& open, TBlobOpenMode mode, bool engineInternal,
                            int32_t& size);
    uint16_t OpenLocalBlob(int field, std::span<uint8_t> record, TBlobOpenMode mode, bool byNumber,
                           bool engineInternal, int32_t& size);
    int32_t NewBlobHandle() const noexcept;
    bool IsTextIndexedBlobField(uint16_t fieldNumber) const;
    void DropBlobBuffers(bool all) noexcept;
    template <typename F>
    void ForEachBlobField(bool byNumber, F&& visit) const;

    // Full-text helpers (cursor_fulltext.cpp).
    using TTextKey = std::array<uint8_t, kTextKeySize>;
    // A field of "Sys Text"'s list that gives words, and the number its keys carry.
    struct TTextField {
        FieldDescriptor Def;
        uint16_t KeyNumber = 0;
        bool Memo = false;
    };
    // Runs the work with "Sys Text" current and the caller's index current again after it.
    template <typename F>
    bool WithTextIndex(F&& work);
    std::vector<TTextField> TextFields() const;
    // 9985 for a record shorter than the table's.
    void CheckStoredRecord(size_t size) const;
    // The distinct keys of the text's words that are not stop words, in the index's order,
    // into keys (cleared first).
    void TextKeysOf(uint16_t keyNumber, std::string_view text, int32_t uniqueId,
                    std::vector<TTextKey>& keys);
    // The text of a string field in the record, or none when the field is null.
    std::optional<std::string_view> StringFieldText(const TTextField& field,
                                                    std::span<const uint8_t> record) const;
    // The memo's stored value, opened from a copy of the record and freed again.
    template <typename F>
    void WithStoredMemo(const TTextField& field, std::span<const uint8_t> record, F&& use);
    template <typename F>
    void ForModifiedMemos(const TTextField& field, F&& use) const;
    // The search text's words, kept while the same text is searched record after record.
    struct TTextSearchWords {
        std::string SearchText;
        bool Valid = false;
        TCharSet SpaceChars, IncludeChars;
        TLanguageStringList Words;
    };
    const TLanguageStringList& SearchWordsOf(std::string_view searchText);

    // Valid until the database goes, which databaseGone_ then records.
    TDataDirectory& database_;
    bool databaseGone_ = false;
    TDataTable* table_ = nullptr;
    uint32_t remoteHandle_ = 0;
    std::string tableName_;
    int32_t dataCounter_ = 0, indexCounter_ = 0, blobCounter_ = 0;

    bool open_ = false;
    bool exclusive_ = false;
    bool exclusiveClone_ = false;
    bool readOnly_ = false;
    bool filesReadOnly_ = false;
    // Taken from the table while open, so that the option itself stays as it was set.
    bool readOnlyByTable_ = false;
    bool inMemory_ = false;
    bool queryResult_ = false;
    bool temporary_ = false;
    bool verifyOrRepairOpen_ = false;
    // The cursor of that repair.
    bool writePassRecovery_ = false;
    bool restructureTarget_ = false;
    bool suppressAutoInc_ = false;
    // The record this cursor holds for editing, and whether it took the table write lock.
    int32_t lockedRecord_ = 0;
    // Optimistic protocol: a post found the record changed; posts fail until a cancel.
    bool changedByOthers_ = false;
    bool tableWriteLocked_ = false;
    bool sqlInternal_ = false;
    // Set while the cursor builds an index itself under the write lock: its own page reads
    // must not take another read step.
    bool maintaining_ = false;

    std::unique_ptr<TRecord> currentRecord_;
    // A private copy of the leaf that holds the current key, and its entry number.
    std::unique_ptr<TPage> currentPage_;
    // A stand taken without the copy (CommitStood): what the cursor needs of the leaf.
    struct TStoodLeaf {
        bool Active = false;
        int32_t PageNumber = 0;
        int KeyCount = 0;
        uint32_t Version = 0;
        // The cached object the stand was taken from: compared, never followed.
        const TPage* Source = nullptr;
        int32_t Record = 0;
        uint16_t KeySize = 0;
        std::array<uint8_t, kMaxKeySize> Key{};
    } stood_;
    int32_t entry_ = 0;
    int32_t position_ = 0;
    int32_t recordNumber_ = 0;
    TIndexPath path_;
    TIndexKeyState keyState_;
    bool bof_ = false;
    bool eof_ = false;
    int32_t rangeFirst_ = 0;
    int32_t rangeLast_ = 0;
    bool rangeActive_ = false;
    std::unique_ptr<std::array<uint8_t, kMaxKeySize>> rangeStartKey_, rangeEndKey_;
    int32_t filteredCount_ = 0;
    // A missing bound holds no key: it is no bound at all (the buffers keep all 0 and all
    // 255 bytes, which need not be the ends of a locale's or a descending index's order).
    bool rangeStartOpen_ = true;
    bool rangeEndOpen_ = true;
    bool bitmapNavigation_ = false;
    TRecordsBitmapRef rangeBitmap_, liveBitmap_, visibleBitmap_;
    // The visible records' keys of the current index, ascending (see UsesListedKeys).
    struct TListedKeys {
        bool Built = false;
        // A listed key the index did not hold: stepping until the visible set changes.
        bool Refused = false;
        uint8_t IndexNumber = 0;
        uint16_t KeySize = 0;
        int32_t Count = 0;
        // The listed key the cursor last stood on, -1 when none.
        int32_t Stood = -1;
        std::vector<uint8_t> Keys;  // Count keys of KeySize bytes
    };
    TListedKeys listedKeys_;
    // The filters in evaluation order; the bitmaps of the active ones are and-ed into the
    // visible set.
    std::vector<std::unique_ptr<TFilter>> filters_;
    // Keep a filter rebuild and a range recount from starting each other again.
    bool rebuildingFilters_ = false;
    std::unique_ptr<ColumnValueReader> filterReader_;
    // A copy of the record being evaluated, for BLOB columns: opening one writes a handle
    // into the record, which must not be the table's cached one.
    std::vector<uint8_t> filterRecordCopy_;
    // Record number whose data the current record object holds (0: none).
    int32_t loadedRecord_ = 0;
    // The record the last step of a record read loaded and that step's direction (1, -1);
    // while the load runs, whether it may name the records coming next.
    int32_t stepRecord_ = 0;
    int stepDirection_ = 0;
    bool listReadAhead_ = false;
    // Positioning steps under way, and a reload one of them has to start over for.
    int navDepth_ = 0;
    bool resyncPending_ = false;
    // The cached page object the current page was copied from and its version then, and
    // the copy's own version just after it was taken: while all three hold, the copy need
    // not be taken again.
    const TPage* sourcePage_ = nullptr;
    uint32_t sourceVersion_ = 0;
    uint32_t copyVersion_ = 0;
    // The path of the last descent by key, a level per page from the root down: the page,
    // the entry taken on it, the ordinal before its first key, and the keys that bound its
    // part of the index (from
    // Low on, below High; open at the index's ends). It holds while the index file's page
    // clock, change counter and layout, the index and its root are those it was taken
    // with: lookups of keys that come in order then start near the last one's leaf.
    struct TKeyPathLevel {
        int32_t Page = 0;
        int32_t Entry = 0;
        int32_t Ordinal = 0;
        bool LowOpen = true;
        bool HighOpen = true;
        std::array<uint8_t, kMaxKeySize> Low{};
        std::array<uint8_t, kMaxKeySize> High{};
    };
    struct TKeyPath {
        std::vector<TKeyPathLevel> Levels;
        int Depth = 0;
        uint64_t Clock = 0;
        uint64_t Layout = 0;
        int32_t ChangeCount = 0;
        int32_t Root = 0;
        uint8_t Index = 0;
    };
    TKeyPath keyPath_;
    // The path as a guess for an edit of a key of the current index; of no levels when the
    // path is another index's.
    struct TPathGuess {
        std::array<int32_t, kMaxPathLevels> Pages;
        std::array<int32_t, kMaxPathLevels> Entries;
        int Depth = 0;
        TDescentGuess Get() const noexcept { return {Pages.data(), Entries.data(), Depth}; }
    };
    TPathGuess KeyPathGuess() const noexcept;
    // Fetches still to report a reload, set only through the test access.
    int32_t forcedPageReloads_ = 0;
    int32_t forcedRecordReloads_ = 0;

    std::vector<FieldDescriptor> fieldDefs_;
    uint16_t fieldCount_ = 0;
    uint16_t recordSize_ = 0;
    bool hasConstraints_ = false;
    bool hasDefaults_ = false;
    bool hasAutoInc_ = false;
    // Installed definitions hold computed columns (none in a table's own).
    bool hasComputed_ = false;
    // The computed columns' trees, by definition position (null for stored fields), and
    // the guard that keeps an evaluation from starting another one over the same buffer.
    std::vector<const TExpToken*> computedTrees_;
    bool recomputing_ = false;

    // The open BLOB values, in the order they were opened.
    std::vector<TOpenBlob> openBlobs_;
    // The log of the edit under way, which "Sys Text" upkeep adds its keys to; else null.
    TEditLog* editLog_ = nullptr;

    EngineLocale locale_;

    TTextIndexParams textParams_;
    // Reused by the search functions, which run once per record of a filter.
    TTextSearchWords searchWords_;
    TLanguageStringList textWords_;
    // Reused by the upkeep of "Sys Text", which works out the keys of every text it is given.
    std::vector<TTextKey> textKeys_, oldTextKeys_;
    std::vector<int32_t> textKeyRecords_;
    // The upper-cased words of one text one after another, each as its first eight bytes
    // (big-endian, zero-filled: they order as the word's start), an offset and a length, and
    // the upper-cased stop words: sorted and thinned before any key is made.
    struct TWordSpan {
        uint64_t Head;
        uint32_t Offset, Length;
    };
    std::string textWordBytes_;
    std::vector<TWordSpan> textWordSpans_;
    // The open-addressing table that keeps each word of a text once (span number + 1).
    std::vector<uint32_t> textWordSlots_;
    std::vector<std::string> upperStopWords_;
    // The words of appended records, gathered (see SetWordBatchBytes): the keys in the order
    // the records came, with their record numbers.
    TTextKeyBatch wordBatch_;
    size_t wordBatchBytes_ = size_t(24) << 20;
    // The append under way gathers its words; a batch write is under way.
    bool gatheringWords_ = false;
    bool writingWordBatch_ = false;
    // Raises one of the two flags for a scope.
    struct TFlagScope {
        bool& Flag;
        TFlagScope(bool& flag, bool on) noexcept : Flag(flag) { Flag = on; }
        ~TFlagScope() { Flag = false; }
        TFlagScope(const TFlagScope&) = delete;
        TFlagScope& operator=(const TFlagScope&) = delete;
    };
    // The "Sys Deleted" keys of appended records, gathered by an exclusive query result in
    // record order (which is their order), and whether their write is under way.
    std::vector<uint8_t> liveKeyBatch_;
    std::vector<int32_t> liveKeyRecords_;
    bool writingLiveKeys_ = false;
    bool GathersLiveKeys() const;
    void WriteLiveKeyBatch();
    // The "Sys Deleted" key of every record, by record number, and their removal from the
    // index: a result sort renumbering records whose keys are in the index already.
    std::vector<uint8_t> RecordsLiveKeys();
    void RemoveLiveKeys(std::span<const uint8_t> keys);
    // The words only, as an append that keeps gathering live keys writes them.
    void WriteGatheredWords();
    // Whether an append starting now may gather its words.
    bool GathersWords() const;
    void GatherTextKeys(const std::vector<TTextKey>& keys, int32_t recordNumber);
    // Drops the gathered keys from `count` on (an append's undo), or all of them.
    void DropGatheredWords(size_t count) noexcept;
    // Inserts the keys, all of one record, in the order TextKeysOf gives, logging each one
    // that went in for the edit's undo, also when the insert fails.
    void InsertTextKeys(const std::vector<TTextKey>& keys, int32_t recordNumber);

    // ---- optimising a table: internals (cursor_optimize_table.cpp) ----
    // The new table's definition: this open table's fields, indexes, rules and parameters.
    TCreateTableRequest OptimizeTableRequest();
    // The current record into the target's record buffer, BLOB values whole, then appended.
    void CopyRecordInto(TDataCursor& target, std::span<uint8_t> source, std::span<uint8_t> record);
    // ---- end of optimising a table: internals ----

    // ---- verifying and repairing a table: internals (cursor_repair.cpp) ----
    struct TRepairState;
    // Cut to what a log line may hold.
    void LogRepairLine(std::string_view text);
    TRecord* FetchRepairRecord(int32_t n);
    void RepairRecordPass(TRepairState& state);
    void RepairLiveRecord(TRepairState& state, TRecord& record);
    // Whether every keyed index holds the record's key (keyed) or none does (not keyed).
    bool KeyedIndexesHoldRecord(const uint8_t* data, int32_t n, bool keyed);
    bool DeletedIndexHoldsRecord(const uint8_t* data, int32_t n);
    void RebuildIndexesForRepair(TRepairState& state, bool forced);
    void RebuildRecordKeys(TRepairState& state, TRecord& record);
    // Whether every index's tree has a sound shape: a crash can leave a node entry out of
    // step with its child while every key is still found.
    bool IndexTreesSound();
    // An id above every id of the table, for a record whose own cannot stay.
    int32_t FreshUniqueId(TRepairState& state);
    // ---- end of verifying and repairing a table: internals ----

    // ---- restructuring a table: internals (cursor_restructure.cpp) ----
    struct TRestructurePlan;
    class TRestructureProgress;
    void PrepareRestructure(const TRestructureRequest& request, TRestructurePlan& plan);
    void ChooseRestructureWay(const TRestructureRequest& request, TRestructurePlan& plan);
    bool TextIndexChanged(const TRestructureRequest& request, const TRestructurePlan& plan) const;
    // Field descriptors, index names and numbers and the data header from the request.
    void UpdateStructureInPlace(const TRestructureRequest& request, const TRestructurePlan& plan);
    void RebuildChangedIndexes(const TRestructureRequest& request, TRestructurePlan& plan);
    // The old files back after a change in place given up, and the caches dropped.
    void UndoInPlaceChange(TInPlaceChangeGuard& guard);
    void RebuildIndexPass(TRestructurePlan& plan);
    void CopyIntoNewStructure(TRestructureRequest& request, TRestructurePlan& plan);
    // One record of the copy into the target's buffer; false when it is to be left out.
    bool CopyRecordInto(TDataCursor& target, const TRestructureRequest& request,
                        std::span<uint8_t> old, std::span<uint8_t> fresh, TRestructurePlan& plan);
    void AskDataLost(TDataLossCause cause, std::string_view context, TRestructurePlan& plan);
    // ---- end of restructuring a table: internals ----

    // ---- remote editing, BLOBs and filters: internals (remote_cursor_edits.cpp) ----
    // Values stay with the client from server version 31100 on; older servers keep them
    // and are asked for every read and write.
    bool ServerKeepsBlobs() const noexcept;
    uint16_t OpenServerBlob(int field, std::span<uint8_t> record, TBlobOpenMode mode, bool byNumber,
                            bool engineInternal, int32_t& size);
    uint16_t FreeServerBlob(int field, std::span<uint8_t> record, bool byNumber, bool flag);
    uint16_t GetServerBlob(int field, std::span<const uint8_t> record, int32_t offset,
                           std::span<uint8_t> destination, int32_t count, int32_t& bytesRead,
                           bool byNumber);
    uint16_t PutServerBlob(int field, std::span<uint8_t> record, int32_t offset,
                           std::span<const uint8_t> source, int32_t count, bool byNumber);
    uint16_t TruncateServerBlob(int field, std::span<uint8_t> record, int32_t length,
                                bool byNumber);
    uint16_t GetServerBlobSize(int field, std::span<const uint8_t> record, int32_t& size,
                               bool byNumber);
    // The field's place in the record when it is a BLOB field whose value the server holds
    // open (a negative handle); else the result the server would give, without asking it.
    uint16_t ServerBlobPlace(int field, std::span<const uint8_t> record, bool byNumber,
                             size_t& place) const;
    // A request that begins with the field and the record; the reply of one that answers
    // with its result and the record.
    void BeginServerBlobRequest(uint16_t code, int field, std::span<const uint8_t> record);
    uint16_t ExchangeEchoingBlobRequest(std::span<uint8_t> record);
    void ReadServerBlobRecord(std::span<uint8_t> record);
    // Each BLOB field of a posted record gets the named value of its field, else (when
    // waiting) a changed one waiting to be saved for the record, else the stored value.
    void PlaceRecordBlobs(std::span<uint8_t> record, bool append,
                          const std::vector<TBlobBuffer*>& named, bool waiting);
    uint16_t OpenBlobRemote(int field, std::span<uint8_t> record, TBlobOpenMode mode, bool byNumber,
                            bool engineInternal, int32_t& size, bool fromReply);
    uint16_t FreeBlobRemote(int field, std::span<uint8_t> record, bool byNumber, bool flag);
    void FreeAllBlobsRemote(bool all, bool noRequest);
    // The values changed since the last post: count, then handle, flag, size, bytes.
    void AddBlobBlock();
    // After a post the server holds what was changed: engine values go, the rest is clean.
    void AfterRemotePost();
    uint16_t CloneCurrentRecordRemote(std::span<uint8_t> buffer);
    void AppendRecordRemote(std::span<uint8_t> record, bool reposition);
    void ModifyRecordRemote(std::span<uint8_t> record, bool unlock, bool reposition);
    void DeleteRecordRemote(std::span<const uint8_t> record, bool reposition);
    void CancelRecordRemote();
    void LockCurrentRecordRemote(int32_t recordNumber);
    void UnlockRecordRemote(int32_t recordNumber, bool noRequest);
    // The bookkeeping of the edit lock only: the server's twin holds the lock itself.
    void ForgetRemoteLock(int32_t recordNumber) noexcept;
    void FlushBuffersRemote(bool evenIfExclusive, bool trim, bool dataHeaderChanged,
                            bool indexHeaderChanged, bool blobHeaderChanged);
    TFilter* AddFilterRemote(void* owner, std::optional<std::string_view> text, TExpToken* tree,
                             bool ownsTree, TFilterCallback callback,
                             const TFilterOptions& options);
    // Drop (71), activate (72) or deactivate (73) one filter or all of them.
    void ChangeFilterRemote(uint16_t code, TFilter* filter);
    // ---- end of remote editing, BLOBs and filters: internals ----

    // ---- remote maintenance: internals (remote_cursor_maintenance.cpp) ----
    // The server runs them on its twin, which it opens and closes itself; its questions and
    // reports come back to this cursor's hooks while the request waits.
    void OptimizeTableRemote(std::string_view indexName, bool noBackup, bool progressAssigned);
    bool VerifyOrRepairTableRemote(bool forceIndexRebuild, bool steppedAssigned, bool logAssigned);
    // The request as the definition checks left it.
    void RestructureTableRemote(const TRestructureRequest& request);
    // ---- end of remote maintenance: internals ----

    // ---- editing speed: internals ----
    // While a step of a record read loads its record: only a step starts a run of the
    // records around it; a find or a jump reads the one record it lands on.
    bool steppedLoad_ = false;
    // Room kept from one edit to the next, so that an edit allocates nothing once one has
    // run: the steps its log takes back on a failure and the insert's images and keys
    // (cursor_editing.cpp).
    struct TEditRoom {
        struct TKeyStep {
            uint8_t Slot = 0;
            bool Inserted = false;
            int32_t Record = 0;
            size_t At = 0;  // in KeyBytes
        };
        struct TRecordStep {
            int32_t Number = 0;
            bool Appended = false;
            size_t At = 0;  // in RecordBytes, Size bytes
            size_t Size = 0;
        };
        std::vector<TKeyStep> KeySteps;
        std::vector<uint8_t> KeyBytes;
        std::vector<TRecordStep> RecordSteps;
        std::vector<uint8_t> RecordBytes;
        // A modify's change of one index's key; whether the new key must not be taken.
        struct TKeyChange {
            uint8_t Slot = 0;
            bool Checked = false;
            std::array<uint8_t, kMaxKeySize> OldKey, NewKey;
        };
        std::vector<uint8_t> CallerBefore, Old, Image, Slots;
        std::vector<std::array<uint8_t, kMaxKeySize>> Keys;
        std::vector<TKeyChange> Changes;
    };
    // The room of one edit: the cursor's, or one of its own for an edit that starts while
    // another holds the cursor's.
    class TEditRoomHold {
      public:
        explicit TEditRoomHold(TDataCursor& cursor) noexcept
            : taken_(cursor.editRoomTaken_),
              shared_(!cursor.editRoomTaken_),
              room_(shared_ ? cursor.editRoom_ : spare_) {
            taken_ = true;
        }
        ~TEditRoomHold() {
            if (shared_) taken_ = false;
        }
        TEditRoomHold(const TEditRoomHold&) = delete;
        TEditRoomHold& operator=(const TEditRoomHold&) = delete;
        TEditRoom& Room() noexcept { return room_; }

      private:
        bool& taken_;
        bool shared_;
        TEditRoom spare_;
        TEditRoom& room_;
    };
    TEditRoom editRoom_;
    bool editRoomTaken_ = false;
    // The slots edits loaded through the files, by bit: while neither file's layout stamp
    // moves, their kept state serves again unchecked, across edits too.
    uint64_t editSlotsLoaded_ = 0;
    uint64_t editIndexStamp_ = 0;
    uint64_t editFieldStamp_ = 0;
    bool EditLayoutUnchanged() const noexcept;
    // Makes the slot current for an edit's key work.
    void SelectEditIndex(uint8_t slot);
    // ---- end of editing speed: internals ----

    // ---- BLOB speed: internals ----
    // The buffer of the last value freed, its room kept, for the next one opened: reading
    // or writing values one after another then allocates (and zeroes) nothing.
    std::unique_ptr<TBlobBuffer> spareBlob_;
    // ---- end of BLOB speed: internals ----

    // ---- remote suites: internals ----
    // The full-text rules as the server's twin reads them (remote_cursor_maintenance.cpp).
    void LoadTextIndexParamsRemote();
    // What the server's twin is: a cursor made by a create request is neither a query
    // result nor SQL-internal there, whatever the caller marked it here. The open reply's
    // structure rule and whether the twin is closed and freed go by these.
    bool twinQueryResult_ = false;
    bool twinSQLInternal_ = false;
    // The bytes of a caller's record that a BLOB request sends: the table's record, without
    // the room of computed columns past it.
    size_t StoredPartOf(std::span<const uint8_t> record) const noexcept;
    // The size of the records the twin sends, and a caller's buffer filled from one, its
    // computed columns with it.
    size_t StoredRecordSize() const noexcept;
    void FillFromStored(std::span<const uint8_t> stored, std::span<uint8_t> buffer,
                        bool recompute = true);
    // ---- end of remote suites: internals ----

    // A creation's or a restructure's definitions and settings checked as one table's
    // (table_maintenance.cpp); the request's password is left trimmed as it will be stored.
    template <class TRequest>
    void CheckRequestedDefinition(TRequest& request, std::optional<int32_t> lastAutoIncValue) const;
    // What a clone takes from its source, locally and through a server alike: the options
    // it opens with, and the definitions once it is open.
    void CopyOpenOptionsTo(TDataCursor& clone) const;
    void CopyFieldDefsTo(TDataCursor& clone) const;
    // ---- remote cursor state (remote_cursor.cpp) ----
    void CreateRemote();
    void OpenRemote(bool reuseRemoteReply);
    void SelectRemoteIndex(uint8_t indexNumber);
    void CloseRemote() noexcept;
    void FreeRemote() noexcept;
    std::unique_ptr<TDataCursor> CloneRemote();
    void RefreshRemote();
    void SuppressAutoIncRemote(bool on);
    // Table maintenance's requests: the handle, the table name and the in-memory flag
    // (and a new name); an error reply raises it.
    void SendTableRequest(uint16_t code, std::optional<std::string_view> newName);
    void CreateTableRemote(const TCreateTableRequest& request);
    // The definition items a creation and a restructure send alike: from the locale to the
    // primary-key choice. Instantiated for both requests in table_maintenance.cpp.
    template <class TRequest>
    void AddDefinitionItems(const TRequest& request);
    void ReadStateFrom(TMessageReader& reply);
    TMessageReader& RemoteReply() noexcept;

    // ---- remote navigation and record reads (remote_cursor_reads.cpp) ----
    // A request whose items start with the position the cursor has (key, BOF, EOF).
    void BeginPositionedRequest(uint16_t code);
    // Finishes, sends and receives; an error reply raises its error.
    void ExchangeRequest();
    // A record item of the reply: exactly one record, into the buffer when one is given.
    void ReadRecordItem(TMessageReader& reply, std::span<uint8_t> buffer);
    void FirstRemote();
    void LastRemote();
    bool SetRecordNumberRemote(int32_t n);
    bool FindKeyRemote(bool isKey, const uint8_t* keyOrRecord, int fieldCount, bool nearest,
                       uint8_t partialLength, std::span<uint8_t> recordOut);
    void SetRangeRemote(bool isKey, const uint8_t* startKeyOrRecord, int startFieldCount,
                        const uint8_t* endKeyOrRecord, int endFieldCount);
    void ResetRangeRemote();
    bool GotoBookmarkRemote(const uint8_t* bookmark, bool reposition, bool skipRead);
    void GetRemoteBookmark(std::span<uint8_t> bookmark) const;
    uint16_t GetCurrentRecordRemote(std::span<uint8_t> buffer, bool lockForEdit);
    uint16_t ReadNextOrPriorRemote(uint16_t code, std::span<uint8_t> buffer);
    uint16_t ReadRecordBlockRemote(int32_t& count, std::span<uint8_t> buffers);
    // A block read's fast way in record order: from the current record on, the visible run
    // of at most limit records copied into buffers, the cursor left on its last; 0 where
    // the records must be loaded one by one.
    int32_t CopyVisibleRun(int32_t limit, std::span<uint8_t> buffers);
    // Its way for visible records more than gapMost apart: the current one, next (at
    // visible position nextCounter) and those after it while they stay as far apart.
    int32_t CopySparseRun(int32_t limit, int32_t next, int32_t nextCounter, int32_t gapMost,
                          std::span<uint8_t> buffers);
    // The current record made the run's last one, copied from data, as a forward step onto
    // it loads it.
    void LoadLastOfRun(int32_t record, const uint8_t* data);
    // A record-order run's end: the cursor on its last record (visible position counter),
    // the taken-th of those in buffers; taken.
    int32_t StandOnLastOfRun(int32_t last, int32_t counter, int32_t taken,
                             std::span<const uint8_t> buffers);
    // Under a read bracket: a key run's forward steps from the current key in index order,
    // up to the bound where there is one (the range's end always), over records the cache
    // holds, or with fromFile over records close enough together to come from one read of
    // the file, the current key and each step's copied into keys where given (fromCurrent:
    // the run starts on the current key, its record not loaded yet, and keys starts with the
    // caller's key before it); 0 where the steps must go one by one. With passBelow, as
    // ReadKeyRun's low.
    int32_t CopyKeyRun(const uint8_t* bound, int32_t limit, std::span<uint8_t> buffers,
                       bool fromFile = false, uint8_t* keys = nullptr, bool fromCurrent = false,
                       const uint8_t* passBelow = nullptr);
    // The most keys one page's run takes.
    static constexpr int32_t kKeyRunPicks = 256;
    // From the last key of its page, the run from the next page's first key (as ReadKeyRun
    // has it there); keys starts with the key the cursor stood on.
    int32_t CopyNextPageRun(const uint8_t* bound, int32_t limit, std::span<uint8_t> buffers,
                            uint8_t* keys, const uint8_t* low);
    // A run of taken keys (records in buffers, keys after keys' first) that ends at its
    // page's end, gone on with the next pages' keys; the keys it holds then.
    int32_t ContinueKeyRun(int32_t taken, const uint8_t* bound, int32_t limit,
                           std::span<uint8_t> buffers, uint8_t* keys);
    // Whether a key run may stand for the steps from the current key.
    bool KeyRunAllowed() const noexcept;
    // The most records a key run may read into buffers (and keys, where given).
    int32_t KeyRunRoom(int32_t limit, std::span<uint8_t> buffers,
                       std::span<uint8_t> keys) const noexcept;
    // The visible records directly after record n, at most limit.
    int32_t CountVisibleRun(int32_t n, int32_t limit) const;
    // The key after the current one on its leaf page; null where the page does not hold it.
    const uint8_t* NextKeyOnPage() const;
    uint16_t SetToCursorRemote(TDataCursor& other);
    void SetIndexNameRemote(std::string_view name);
    void SelectIndexNumberRemote(uint8_t indexNumber);
    void AddIndexRemote(const TIndexDefinition& requested, uint8_t flag);
    void DeleteIndexRemote(std::string_view name, bool remove);

    std::array<uint8_t, kMaxKeySize + 1> remoteKey_{};
    size_t remoteKeyLength_ = 0;
    int32_t remoteRecordCount_ = 0;
    uint8_t remoteIndexNumber_ = kNoIndex;
    uint16_t lastRequestCode_ = 0;
    std::unique_ptr<TMessageReader> keptReply_;
    int32_t recordsPerRequest_ = 1;
    // The trees of a result structure read from the server, owned for the definitions.
    std::vector<ExpressionTree> remoteTrees_;

    TCursorPasswordHook passwordHook_;
    TSteppedProgressHook steppedHook_;
    TCursorLogHook logHook_;
    TProgressHook progressHook_;
    TProgressHook restructureHook_;
    TDataLostHook dataLostHook_;
};

template <class T>
void TDataCursor::AddRequestInteger(T value) {
    uint8_t bytes[sizeof(T)];
    StoreLE(bytes, value);
    AddRequestItem(bytes, sizeof bytes);
}

}  // namespace ostrim
