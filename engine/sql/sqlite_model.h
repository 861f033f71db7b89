// The in-memory SQLite database the model-based SQL tests hold the engine's answers against:
// statements run, and rows read back as texts with their columns joined by "|".
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ostrim::sqltest {

class TSqliteModel {
  public:
    // nullText stands for a NULL column; floats are written with floatPlaces decimals (-1:
    // as SQLite writes them).
    explicit TSqliteModel(std::string nullText = "-", int floatPlaces = -1)
        : nullText_(std::move(nullText)), floatPlaces_(floatPlaces) {
        EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    }
    ~TSqliteModel() { sqlite3_close(db_); }
    TSqliteModel(const TSqliteModel&) = delete;
    TSqliteModel& operator=(const TSqliteModel&) = delete;

    void Exec(const std::string& sql) {
        char* error = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << "\n" << sql;
        sqlite3_free(error);
    }
    std::vector<std::string> Query(const std::string& sql) {
        std::vector<std::string> rows;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_) << "\n" << sql;
            return rows;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i) row += '|';
                const int type = sqlite3_column_type(stmt, i);
                if (type == SQLITE_NULL) {
                    row += nullText_;
                } else if (type == SQLITE_FLOAT && floatPlaces_ >= 0) {
                    char text[48];
                    std::snprintf(text, sizeof text, "%.*f", floatPlaces_,
                                  sqlite3_column_double(stmt, i));
                    row += text;
                } else {
                    row += reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                }
            }
            rows.push_back(row);
        }
        sqlite3_finalize(stmt);
        return rows;
    }

  private:
    sqlite3* db_ = nullptr;
    std::string nullText_;
    int floatPlaces_;
};

}  // namespace ostrim::sqltest
