// A database of a session: a folder, the in-memory database "Memory", or a database on a
// server. Its session owns it, in the session's list of open databases. It keeps the
// registry of its shared tables (one TDataTable per table, however many cursors open it),
// decides exclusive-use conflicts there, and runs transactions over all its tables.
//
// Thread contract: externally synchronised, through its session (one thread at a time).
// Conflicts with other processes are decided by the tables' file locks, not here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database_member.h"
#include "engine_error.h"

namespace ostrim {

class TDataSession;
class TDataTable;
struct TTableDefinition;

// What the registry returns for a table in use by others (or used exclusively) and for a
// release of a table it does not hold; callers raise the positive code.
inline constexpr int kSharedTableInUse = -int(OSTRIM_OSEACCES);
inline constexpr int kSharedTableMissing = -int(OSTRIM_OSENOENT);

// How a cursor opens a shared table.
struct TSharedTableRequest {
    bool SQLInternal = false;
    bool QueryResult = false;
    bool Temporary = false;
    bool InMemory = false;
    // The cursor is a clone of an open cursor: it shares even an exclusive table.
    bool ExclusiveClone = false;
    bool Exclusive = false;
    // The first open of the process checks the table's headers; verification, repair and
    // restructuring open without.
    bool CheckHeaders = true;
    // The header check's read lock stays held for the opener's first read (TDataTable::Open);
    // never inside a transaction, whose start reloads under its own lock.
    bool KeepReadLock = false;
};

// A SQL statement opened on a database. In a session with object lists on, the database
// frees the statements still registered with it when it goes.
class TDatabaseStatement {
  public:
    virtual ~TDatabaseStatement() = default;
};

class TDataDirectory {
  public:
    TDataDirectory(TDataSession& session, std::string_view name, std::string_view directory);
    // A local database rolls back first; with object lists on it frees the statements and
    // then tells the cursors still registered that it goes (their owners free them); then
    // every shared table is freed.
    ~TDataDirectory();
    TDataDirectory(const TDataDirectory&) = delete;
    TDataDirectory& operator=(const TDataDirectory&) = delete;

    TDataSession& Session;
    // The server's handle of the database, sent first in every database request.
    uint32_t RemoteHandle = 0;
    std::string Name;
    // With a trailing separator; empty for a remote database and for "Memory" opened
    // without a folder.
    std::string Directory;
    // Holders: components, statements, source tables.
    uint16_t RefCount = 0;
    bool InTransaction = false;

    bool IsRemote() const noexcept;
    // Named "Memory" (any letter case): its tables live in the in-memory file store.
    bool IsInMemory() const noexcept;
    // The name for a remote database or with object lists on, else the folder.
    const std::string& GetDirectoryText() const noexcept;

    // The names of the database's tables, without extension: the files matching "*.DAT"
    // (any letter case) in the folder, or in the in-memory store for "Memory".
    void GetTableNames(std::vector<std::string>& list);
    bool TableExists(std::string_view tableName, bool inMemory);
    // A table name no table has yet: in the session's private folder (only this process
    // uses it), the thread's prefix and the first free number 0 .. 65535; past 65535 the
    // system's "file exists" error (11047) instead of wrapping round.
    std::string MakeTempTableName(bool inMemory);

    // ---- object lists: only in a session made with object lists on ---------------------
    // The cursors opened on the database, observed only: when the database goes it tells
    // those still listed, which close and let go of it. The statements are owned once
    // listed: the database frees those still listed. With object lists off these do nothing.
    void AddCursor(TDatabaseMember& cursor);
    void RemoveCursor(TDatabaseMember& cursor) noexcept;
    void AddStatement(TDatabaseStatement& statement);
    void RemoveStatement(TDatabaseStatement& statement) noexcept;
    size_t ListedCursorCount() const noexcept { return cursors_.size(); }

    // ---- the registry: 0 or a negative code, never raising for a conflict --------------
    int OpenSharedTable(std::string_view tableName, TDataTable*& table,
                        const TSharedTableRequest& request);
    int ReleaseSharedTable(TDataTable* table, bool closeMode, bool sqlInternal, bool queryResult);
    int CreateSharedTable(std::string_view tableName, TDataTable*& table, bool temporary,
                          bool inMemory, const TTableDefinition& definition);
    int RenameSharedTable(std::string_view tableName, std::string_view newName, bool toBackup,
                          bool inMemory);
    int DeleteSharedTable(std::string_view tableName, bool inMemory);
    // The listed table that a request for the name means, or none.
    TDataTable* FindSharedTable(std::string_view tableName, bool inMemory);
    const std::vector<std::unique_ptr<TDataTable>>& Tables() const noexcept { return tables_; }
    // The name's data file, as the database's tables name their files.
    std::string DataFileName(std::string_view tableName) const;

    // ---- transactions ----------------------------------------------------------------
    void StartTransaction(bool localOnly);
    // A failure while taking the commit locks leaves the transaction open. Once the write
    // pass has begun every table ends its commit (locks released, out of the transaction)
    // whatever fails; a table whose changes did not all reach its files drops them and
    // reloads its headers, so nothing reported failed reaches the files later. A remote
    // commit that fails (or whose reply is lost) ends the transaction on both sides: the
    // server's may be over already, and what was not committed is rolled back.
    void Commit(bool endTransaction, bool forceFlush, bool localOnly);
    void Rollback(bool localOnly);
    // Told of every commit before it runs (tests count them); null for none.
    void (*CommitObserver)(void* owner, bool endTransaction) = nullptr;
    void* CommitObserverOwner = nullptr;

  private:
    // Frees listed tables no cursor holds and no transaction keeps; the first failure of
    // their closes passes on after all were freed.
    void ReleaseIdleTables();
    // Database requests carry the server's handle first; the reply is checked for the
    // server's error.
    void BeginDatabaseRequest(uint16_t code);
    void SendDatabaseRequest();

    std::vector<std::unique_ptr<TDataTable>> tables_;
    std::vector<TDatabaseMember*> cursors_;
    std::vector<TDatabaseStatement*> statements_;
};

}  // namespace ostrim
