// A table a statement reads or changes: its reference as written (database, table and
// correlation names), and once opened its database, its SQL-internal cursor and a record
// buffer. The join links between source tables come with join planning.
//
// Thread contract: externally synchronised, by the statement that owns the query.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrim {

class TDataCursor;
class TDataDirectory;
class TDataQuery;
class StatementPasswordOwner;

class TSourceTable {
  public:
    explicit TSourceTable(TDataQuery& query) noexcept : Query(&query) {}
    // Frees the record buffer, closes and frees the cursor, lets go of the database.
    ~TSourceTable();
    TSourceTable(const TSourceTable&) = delete;
    TSourceTable& operator=(const TSourceTable&) = delete;

    // From a reference as written: "t", "t.dat", "folder\t", "Memory" when InMemory.
    // Nothing while the cursor is open or when the reference names the table already.
    void SetTableName(std::string_view reference);
    // Nothing while the cursor is open.
    void SetCorrelationName(std::string_view name);
    // Opens the database and a read-only (unless live), shared, SQL-internal cursor on the
    // table. The password owner's hook is on the cursor only while it opens, and is taken
    // off again when the open fails.
    void Open(StatementPasswordOwner& passwords, bool live);

    void AllocRecordBuffer();
    void FreeRecordBuffer() noexcept;
    std::span<uint8_t> GetRecordBuffer() noexcept { return RecordBuffer; }

    // 1-based position of the field of that name (ASCII case ignored), 0 when none.
    int FindFieldPosition(std::string_view columnName) const;
    // Number and name of the field numbered 1.
    void GetFirstField(int16_t& number, std::string& name) const;

    TDataQuery* Query;
    TDataDirectory* Database = nullptr;
    std::unique_ptr<TDataCursor> Cursor;
    bool InMemory = false;
    int16_t JoinPosition = 0;
    int16_t SourceNumber = 0;
    // The folder of the table (no trailing separator), or "Memory".
    std::string DatabaseName;
    // The file name without folder and without ".DAT".
    std::string TableName;
    std::string CorrelationName;
    uint16_t RecordSize = 0;
    std::vector<uint8_t> RecordBuffer;
    bool AtEnd = false;
};

// Orders for sorting a query's source tables: as written, and in join order.
bool CompareSourceNumbers(const TSourceTable* a, const TSourceTable* b) noexcept;
bool CompareSourcePositions(const TSourceTable* a, const TSourceTable* b) noexcept;

}  // namespace ostrim
