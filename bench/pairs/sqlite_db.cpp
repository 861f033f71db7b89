/*
 * Opening, executing, preparing and stepping all hand SQLite's result code to Check, which prints
 * the error and aborts.
 */
#include "sqlite_db.h"

#include <cstdio>
#include <cstdlib>

namespace nwbench {

TSqliteDb::TSqliteDb(const std::string& path) {
    Check(sqlite3_open(path.c_str(), &db_));
}

TSqliteDb::~TSqliteDb() {
    // Statements must be finalized first: with one outstanding, sqlite3_close returns SQLITE_BUSY
    // and the connection stays open.
    sqlite3_close(db_);
}

void TSqliteDb::Exec(const std::string& sql) {
    Check(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr));
}

void TSqliteDb::Check(int rc) const {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    // A failed open still leaves a handle to ask, unless memory for it ran out.
    std::fprintf(stderr, "sqlite: %s\n", db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    std::abort();
}

TSqliteStatement::TSqliteStatement(TSqliteDb& db, std::string_view sql) : db_(db) {
    db_.Check(sqlite3_prepare_v2(db.Get(), sql.data(), int(sql.size()), &stmt_, nullptr));
}

TSqliteStatement::~TSqliteStatement() {
    sqlite3_finalize(stmt_);
}

bool TSqliteStatement::Step() {
    const int rc = sqlite3_step(stmt_);
    db_.Check(rc);
    return rc == SQLITE_ROW;
}

int64_t TSqliteStatement::QueryInt64() {
    if (!Step()) std::abort();
    // Read before Reset, which ends the current row.
    const int64_t v = sqlite3_column_int64(stmt_, 0);
    Reset();
    return v;
}

}  // namespace nwbench
