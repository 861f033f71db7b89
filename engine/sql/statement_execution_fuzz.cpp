// Statements built from the input run against a tiny fixture database, rebuilt in a private
// folder for every input: any outcome is accepted but a crash, a hang or a sanitizer
// report, and after each input every fixture table must verify clean. An input whose first
// byte is even is taken as SQL text as it is (the seeds are the tests' statements); any other
// drives a generator over the dialect: data changes, definitions, transactions and SELECTs
// over the fixture's tables and columns.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "data_cursor.h"
#include "data_directory.h"
#include "data_query.h"
#include "data_session.h"
#include "engine_error.h"
#include "query_statement.h"
#include "sql_fuzz_seeds.h"
#include "sql_statement_cases.h"

namespace {

using namespace ostrim;

const char* const kFixture[] = {
    ("CREATE TABLE a (ID INTEGER, K INTEGER, Name CHAR(10), Note MEMO, PRIMARY KEY (ID) "
     "TEXT INDEX (Name, Note))"),
    "CREATE INDEX ByK ON a (K)",
    "CREATE TABLE b (ID INTEGER, AID INTEGER, Day DATE, Flag BOOLEAN)",
    "INSERT INTO a VALUES (1, 10, 'one', 'first words')",
    "INSERT INTO a VALUES (2, 20, 'two', NULL)",
    "INSERT INTO a VALUES (3, 10, 'three', 'third words')",
    "INSERT INTO b VALUES (1, 1, '2024-01-02', true)",
    "INSERT INTO b VALUES (2, 3, NULL, false)",
};
const char* const kTables[] = {"a", "b", "c"};
const char* const kColumns[] = {"ID", "K", "Name", "Note", "AID", "Day", "Flag", "x"};
const char* const kConstants[] = {
    "1", "0", "-5", "'one'", "'2024-02-30'", "NULL", "true", "\"Main\"", "2.5", "'words'", "?"};
const char* const kOperators[] = {" = ", " <> ", " < ",   " >= ", " + ",
                                  " * ", " || ", " AND ", " OR "};
const char* const kTypes[] = {"INTEGER", "SMALLINT", "CHAR(5)", "MEMO",        "BLOB",
                              "DATE",    "BOOLEAN",  "AUTOINC", "NUMERIC(8,2)"};

// Picks from the input, byte by byte; past its end every pick is the first choice.
class TPicker {
  public:
    TPicker(const uint8_t* data, size_t size) noexcept : data_(data), size_(size) {}
    size_t Pick(size_t count) noexcept { return pos_ < size_ ? data_[pos_++] % count : 0; }
    template <size_t N>
    const char* From(const char* const (&list)[N]) noexcept {
        return list[Pick(N)];
    }
    bool More() const noexcept { return pos_ < size_; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 1;
};

std::string Expression(TPicker& p, int depth) {
    switch (depth > 2 ? p.Pick(2) : p.Pick(5)) {
        case 0:
            return p.From(kColumns);
        case 1:
            return p.From(kConstants);
        case 2:
            return Expression(p, depth + 1) + p.From(kOperators) + Expression(p, depth + 1);
        case 3:
            return std::string(p.From(kColumns)) + " IN (SELECT " + p.From(kColumns) + " FROM " +
                   p.From(kTables) + " WHERE " + Expression(p, depth + 1) + ")";
        default:
            return std::string("TEXTSEARCH('words' IN ") + p.From(kColumns) + ")";
    }
}

std::string Where(TPicker& p) {
    return p.Pick(3) == 0 ? std::string() : " WHERE " + Expression(p, 0);
}

std::string Statement(TPicker& p) {
    const std::string table = p.From(kTables);
    switch (p.Pick(12)) {
        case 0:
            return "INSERT INTO " + table + " VALUES (" + Expression(p, 1) + ", " +
                   Expression(p, 1) + ", " + Expression(p, 1) + ", " + Expression(p, 1) + ")" +
                   (p.Pick(2) ? " NOAUTOINC" : "");
        case 1:
            return "INSERT INTO " + table + " (" + p.From(kColumns) + ") SELECT " +
                   p.From(kColumns) + " FROM " + p.From(kTables) + Where(p);
        case 2:
            return "UPDATE " + table + " SET " + p.From(kColumns) + " = " + Expression(p, 0) +
                   Where(p) + (p.Pick(2) ? " COMMIT INTERVAL " + std::to_string(p.Pick(4)) : "");
        case 3:
            return "UPDATE a SET K = b.ID FROM a LEFT JOIN b ON a.ID = b.AID" + Where(p);
        case 4:
            return "DELETE FROM " + table + Where(p);
        case 5:
            return "ALTER TABLE " + table + (p.Pick(2) ? " ADD " : " REDEFINE ") +
                   p.From(kColumns) + " " + p.From(kTypes) +
                   (p.Pick(2) ? " AT " + std::to_string(p.Pick(6)) : "") +
                   (p.Pick(2) ? ", DROP " + std::string(p.From(kColumns)) : "");
        case 6:
            return std::string(p.Pick(2) ? "DROP INDEX " : "DROP INDEX IF EXISTS ") + table +
                   (p.Pick(2) ? ".PRIMARY" : ".ByK");
        case 7:
            return "CREATE INDEX ByX ON " + table + " (" + p.From(kColumns) + ")";
        case 8:
            return "ALTER TABLE " + table + (p.Pick(2) ? " DROP PRIMARY KEY, " : " ") +
                   "ADD PRIMARY KEY (" + p.From(kColumns) + ")";
        case 9:
            return p.Pick(2) ? "START TRANSACTION" : p.Pick(2) ? "COMMIT" : "ROLLBACK";
        case 10:
            return "CREATE TABLE IF NOT EXISTS c (" + std::string(p.From(kColumns)) + " " +
                   p.From(kTypes) + ")";
        default:
            return "SELECT * FROM " + table + Where(p);
    }
}

// One folder for the process; its files are removed before every input.
const std::filesystem::path& Folder() {
    static const std::filesystem::path folder = [] {
        char name[] = "/tmp/nw-execfuzz-XXXXXX";
        const char* made = mkdtemp(name);
        if (!made) __builtin_trap();
        return std::filesystem::path(made);
    }();
    return folder;
}

void ClearFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        std::filesystem::remove_all(entry.path(), ec);
    std::filesystem::create_directories(folder / "private", ec);
}

void RunIgnoringErrors(TDataDirectory& db, std::string_view sql) {
    try {
        TQueryStatement statement(&db);
        statement.Prepare(sql);
        statement.Execute();
    } catch (const EOSTRIMEngineError& e) {
        if (e.ErrorCode() == 0) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // A first byte of 0: the bytes after it are run as they stand.
    std::vector<std::string> seeds = sqlcases::ProgramStatements();
    seeds.insert(seeds.end(), std::begin(kFixture), std::end(kFixture));
    sqlfuzz::SeedFirstCorpus(*argc, *argv, std::string_view("\0", 1), seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    // Table references with a folder would reach files outside the fixture's.
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (data[0] % 2 == 0 && bytes.find_first_of("\\/") != std::string_view::npos) return 0;
    const std::filesystem::path& folder = Folder();
    ClearFolder(folder);
    {
        TDataSession session(false);
        session.SetPrivateDirectory((folder / "private").string());
        session.SetLockRetryCount(1);
        TDataDirectory& db = session.OpenDataDirectory("Fuzz", folder.string());
        for (const char* sql : kFixture) {
            TQueryStatement statement(&db);
            statement.Prepare(sql);
            statement.Execute();
        }
        if (data[0] % 2 == 0) {
            RunIgnoringErrors(db,
                              std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
        } else {
            TPicker picker(data, size);
            for (int n = 0; n < 8 && picker.More(); ++n) RunIgnoringErrors(db, Statement(picker));
        }
        if (db.InTransaction) db.Rollback(false);
        // Every table there is verifies clean, whatever the statements did to it.
        std::vector<std::string> names;
        db.GetTableNames(names);
        for (const std::string& name : names) {
            TDataCursor cursor(db);
            cursor.SetTableName(name);
            cursor.SetExclusive(true);
            bool clean = false;
            try {
                clean = cursor.VerifyOrRepairTable(false, false, false);
            } catch (const EOSTRIMEngineError& e) {
                // A table the statements gave a password is for its owner to open.
                clean = e.ErrorCode() == OSTRIM_NOTSUFFTABLERIGHTS;
            }
            if (!clean) __builtin_trap();
        }
        session.CloseDataDirectory(&db);
    }
    return 0;
}
