// The SQLite side of every pair: a connection and a statement that close themselves, and
// failures that stop the run at once, since a pair whose peer failed measures nothing.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace nwbench {

class TSqliteDb {
  public:
    // Opens (or creates) the database at path; ":memory:" for one in memory.
    explicit TSqliteDb(const std::string& path);
    ~TSqliteDb();
    TSqliteDb(const TSqliteDb&) = delete;
    TSqliteDb& operator=(const TSqliteDb&) = delete;

    sqlite3* Get() const noexcept { return db_; }
    void Exec(const std::string& sql);
    // Stops the run unless rc is one of SQLite's success codes.
    void Check(int rc) const;

  private:
    sqlite3* db_ = nullptr;
};

class TSqliteStatement {
  public:
    TSqliteStatement(TSqliteDb& db, std::string_view sql);
    ~TSqliteStatement();
    TSqliteStatement(const TSqliteStatement&) = delete;
    TSqliteStatement& operator=(const TSqliteStatement&) = delete;

    sqlite3_stmt* Get() const noexcept { return stmt_; }
    // One step; true while it gives a row.
    bool Step();
    void Reset() { sqlite3_reset(stmt_); }
    // Steps once and gives the first column as an integer: a count(*) query.
    int64_t QueryInt64();

  private:
    TSqliteDb& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace nwbench
