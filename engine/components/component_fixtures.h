// Test fixtures of the dataset layer: a private folder with notes tables made through the
// engine, and session components made and freed per test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "file_test_support.h"
#include "ostrim_database.h"
#include "ostrim_session.h"

namespace ostrim::testkit {

// The notes table of the cursor fixtures, with rows Title "T<i>" and Count i * 10 for
// i = 0 .. rows - 1 (stored in reverse Count order when asked, so that the index order and
// the record order differ).
inline void MakeNotesTable(TDataDirectory& db, const std::string& name, int rows,
                           bool reversed = false,
                           const TCreateTableRequest& request = IndexedNotesRequest(false, true)) {
    {
        TDataCursor creator(db);
        creator.SetTableName(name);
        creator.SetExclusive(true);
        TCreateTableRequest r = request;
        creator.CreateTable(r);
    }
    TDataCursor c(db);
    c.SetTableName(name);
    c.Open();
    for (int k = 0; k < rows; ++k) {
        const int i = reversed ? rows - 1 - k : k;
        std::vector<uint8_t> record = NotesRecord(c, "T" + std::to_string(i), i * 10);
        c.AppendRecord(record, false);
    }
    c.Close();
}

// The Count of a notes record (-2 for null).
inline int NotesCount(TDataCursor& c, std::span<const uint8_t> record) {
    uint8_t v[4] = {};
    if (c.GetFieldValue(2, record, std::span<uint8_t>(v, 4))) return -2;
    return LoadLE<int32_t>(v);
}

// What the step raised (its message), or "" when it raised nothing.
inline std::string ErrorText(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The bytes as lower-case hex, two digits each: golden byte layouts compare as text.
inline std::string HexBytes(const uint8_t* p, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 15]);
    }
    return s;
}

// A named session component over a private folder, freed with the fixture.
class TComponentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        session_ = std::make_unique<TOSTRIMSession>(nullptr);
        session_->SetSessionName(SessionName());
        session_->SetPrivateDir(private_.Path());
    }
    void TearDown() override { session_.reset(); }
    std::string SessionName() const {
        return std::string("S_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    // A database component named name over the data folder.
    TOSTRIMDatabase& Database(const std::string& name = "Data") {
        auto& db = TComponent::Make<TOSTRIMDatabase>(*session_);
        db.SetDatabaseName(name);
        db.SetDirectory(data_.Path());
        return db;
    }

    TTestFolder private_;
    TTestFolder data_;
    std::unique_ptr<TOSTRIMSession> session_;
};

}  // namespace ostrim::testkit
