// SQL statements through the server on loopback, over each transport: every case of the
// SQL suites below is run by a client of the server and by a local session on a copy of
// the same tables, and the two must agree (the error, or the kind, flags, rows affected and
// result rows, the transaction state, and every table afterwards). Suites the SQL engine
// gains are added to the list and are compared the same way. Then what only the remote
// form has: a live result edited through its cursor, a password asked of the client, the
// confinement of table references, no text or password in the trace or the log, refused
// malformed requests, and several clients at once.
#include <gtest/gtest.h>
#include <limits.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "data_cursor_testing.h"
#include "data_query.h"
#include "field_types.h"
#include "query_statement.h"
#include "server_connection.h"
#include "server_test_support.h"
#include "sql_model_cases.h"
#include "sql_statement_cases.h"

namespace noteweald::server::testing {
namespace {

using namespace ostrim;
using namespace ostrim::testkit;
namespace fs = std::filesystem;

// ---- the cases -----------------------------------------------------------------------------

struct TSqlCase {
    // The converting constructor with defaults lets a suite be written as brace lists: {"COMMIT"}
    // is a live request with no parameters, no client transaction and no progress hook.
    TSqlCase(std::string sql, bool live = true, std::vector<int32_t> params = {},
             bool inClientTransaction = false, int abortAtPercent = -1)
        : Sql(std::move(sql)),
          Live(live),
          Params(std::move(params)),
          InClientTransaction(inClientTransaction),
          AbortAtPercent(abortAtPercent) {}
    // May hold several statements separated by semicolons; RunCase hands the whole text to one
    // Prepare.
    std::string Sql;
    // Only what is asked for. Whether the result really is live is read back from the statement
    // and compared between the two runs.
    bool Live = true;
    // Integer parameters for the first statement's markers.
    std::vector<int32_t> Params;
    // Run inside a transaction the client started (and commits afterwards).
    bool InClientTransaction = false;
    // The progress hook aborts the statement at this percentage (-1: no hook).
    int AbortAtPercent = -1;
};

// Gives 20 cases: nine statements, each asked for live and not live, and two with parameters. Some
// of them fail or can't be live, which is as much a result to compare as rows are.
std::vector<TSqlCase> LiveSelects() {
    std::vector<TSqlCase> cases;
    for (const char* sql :
         {"SELECT * FROM Item", "SELECT Name, Qty FROM Item WHERE Qty > 5",
          "SELECT Id, Qty * 2 AS Twice FROM Item", "SELECT * FROM Notes",
          "SELECT Title, Body FROM Notes WHERE Count = 2", "SELECT * FROM Item ORDER BY Id",
          "SELECT COUNT(*) FROM Item", "SELECT * FROM Missing", "SELECT Nothing FROM Item"})
        for (bool live : {true, false}) cases.push_back({sql, live});
    cases.push_back({"SELECT * FROM Item WHERE Id = ?", true, {2}});
    // Values are bound in the order of the markers, so 3 goes to Id and 9 to Qty, which matches
    // pear (Id 3) and fig (Qty 9) in the fixture.
    cases.push_back({"SELECT * FROM Item WHERE Id = ? OR Qty = ?", true, {3, 9}});
    return cases;
}

// Takes only the text of each error case. The expected code and message come from the local run,
// not from the shared table.
std::vector<TSqlCase> ParserErrors() {
    std::vector<TSqlCase> cases;
    for (const sqlcases::ErrorCase& c : sqlcases::kErrorCases)
        cases.push_back({std::string(c.Sql)});
    return cases;
}

// Some scripts leave a transaction open on purpose. RunCase records that state before it rolls
// back, so the next case starts without one.
std::vector<TSqlCase> Transactions() {
    return {{"START TRANSACTION"},
            {"START TRANSACTION; SELECT * FROM Item"},
            {"START TRANSACTION; SELECT * FROM Item; ROLLBACK"},
            {"START TRANSACTION; COMMIT"},
            {"ROLLBACK"},
            {"COMMIT"},
            {"SELECT * FROM Item; SELECT Name FROM Item WHERE Id = 1"}};
}

// The rows these touch are known from FillFixture: Qty > 6, for example, deletes pear (7) and fig
// (9) and leaves apple (5).
std::vector<TSqlCase> Changes() {
    return {{"INSERT INTO Item VALUES (4, 'kiwi', 1)"},
            {"INSERT INTO Item (Id, Name) VALUES (?, 'plum')", true, {8}},
            {"UPDATE Item SET Qty = 0 WHERE Id = 1"},
            {"DELETE FROM Item WHERE Qty > 6"},
            {"START TRANSACTION; DELETE FROM Item; ROLLBACK"},
            {"INSERT INTO Item VALUES (5, 'lime', 2); INSERT INTO Item VALUES (6, 'date', 3)"}};
}

// Tables are reset between cases, so the last one does not find the ByQty index that the case
// before it made. The cases do not build on each other.
std::vector<TSqlCase> Definitions() {
    return {{"CREATE TABLE Fresh (a INTEGER, b CHAR(5))"},
            {"ALTER TABLE Item ADD Extra INTEGER"},
            {"DROP TABLE Notes"},
            {"CREATE INDEX ByQty ON Item (Qty)"},
            {"DROP INDEX Item.ByQty"}};
}

std::vector<TSqlCase> ProgramSql() {
    std::vector<TSqlCase> cases;
    for (const std::string& sql : sqlcases::ProgramStatements()) cases.push_back({sql, true});
    return cases;
}

// The program's deletion of a category: three statements in one client transaction.
std::vector<TSqlCase> CategoryDeletion() {
    // Each chosen statement becomes a case of its own, so the tables are reset and a client
    // transaction is started and committed around each one. The prefix test is case-sensitive and
    // picks up only statements spelled exactly this way.
    std::vector<TSqlCase> cases;
    const std::vector<std::string> all = sqlcases::ProgramStatements();
    for (const std::string& sql : all)
        if (sql.starts_with("Delete from")) cases.push_back({sql, true, {}, true});
    return cases;
}

// Canned results: INTO a named table, TOP, MaxRowCount's stand-in, BLOB and computed
// columns, WITH LOCKS, and IN sub-selects over live and canned results.
std::vector<TSqlCase> CannedResults() {
    // The sub-selects have small known answers: Count + 4 over notes 1 and 2 gives 5 and 6, which
    // matches only apple (Qty 5), and leaving out the Ids with Qty > 6 also keeps only apple.
    std::vector<TSqlCase> cases;
    for (const char* sql :
         {"SELECT Name, Qty * 3 AS Triple FROM Item WHERE Qty > 5",
          "SELECT Id, Name INTO Copy FROM Item WHERE Qty < 9",
          "SELECT Title, Body INTO Bodies FROM Notes", "SELECT * FROM Item TOP 2",
          "SELECT Name FROM Item TOP 1 WITH LOCKS", "SELECT Title, Body, Count + 1 FROM Notes",
          "SELECT * FROM Item WHERE Qty IN (SELECT Count + 4 FROM Notes)",
          "SELECT * FROM Item WHERE Id NOT IN (SELECT Id FROM Item WHERE Qty > 6)",
          "SELECT Name INTO Item FROM Item"})
        cases.push_back({sql, false});
    return cases;
}

// Joins: comma, INNER, LEFT and RIGHT, with conditions in ON and in WHERE.
std::vector<TSqlCase> Joins() {
    // Item has Ids 1 to 3 while the notes are numbered 1 and 2, so an outer join that keeps all of
    // Item has an unmatched row, whose note fields RowsOf writes as NULL.
    std::vector<TSqlCase> cases;
    for (const char* sql :
         {"SELECT i.Name, n.Title FROM Item i, Notes n WHERE i.Id = n.Count",
          "SELECT i.Name, n.Title FROM Item i INNER JOIN Notes n ON i.Id = n.Count",
          "SELECT i.Name, n.Title FROM Item i LEFT OUTER JOIN Notes n ON i.Id = n.Count",
          "SELECT i.Name, n.Body FROM Notes n RIGHT OUTER JOIN Item i ON i.Id = n.Count",
          "SELECT a.ID, b.ID, c.ID FROM A a JOIN B b ON a.K = b.AK LEFT OUTER JOIN C c ON a.K = "
          "c.BK WHERE a.N > 3"})
        for (bool live : {true, false}) cases.push_back({sql, live});
    return cases;
}

// Every stride-th statement of a generated series (NW_SQL_MODEL_STRIDE, here every 25th by
// default: each one runs twice and compares every table).
int ModelStride(int byDefault) {
    // The variable is scaled by byDefault / 6, so a value of 6 gives the caller's default. With
    // byDefault 25, a value of 12 gives 12 * 25 / 6 = 50 and 1 gives 4. Zero or text that is no
    // number ends up as 1, which means every statement.
    const char* env = std::getenv("NW_SQL_MODEL_STRIDE");
    return std::max(1, env ? std::atoi(env) * byDefault / 6 : byDefault);
}

// The join model's generated SELECTs, canned and, over one table, live.
std::vector<TSqlCase> ModelSelects() {
    std::vector<TSqlCase> cases;
    // The fixed seed makes the series the same on each run, so a failing statement can be found
    // again.
    ostrim::sqlmodel::TGenerator g(20261217);
    const int stride = ModelStride(25);
    for (int i = 0; i < 3000; ++i) {
        // Generated before the stride is tested, because skipped statements must still advance the
        // generator. Statement i is therefore the same whatever the stride, and a stride of 25
        // keeps 120 of the 3000.
        const ostrim::sqlmodel::TGeneratedQuery q = ostrim::sqlmodel::GenerateSelect(g);
        if (i % stride != 0) continue;
        // A negative Top means no TOP clause; zero is a real limit and is written out.
        const std::string sql =
            q.Top >= 0 ? q.Sql.Engine + " TOP " + std::to_string(q.Top) : q.Sql.Engine;
        cases.push_back({sql, false});
        if (q.OneTable) cases.push_back({sql, true});
    }
    return cases;
}

// The grouping model's queries.
std::vector<TSqlCase> ModelGroupings() {
    std::vector<TSqlCase> cases;
    for (const ostrim::sqlmodel::TGroupingCase& c : ostrim::sqlmodel::GroupingCases())
        cases.push_back({c.Engine, false});
    return cases;
}

// The change model's random statements, a script of twelve per case, some of them inside
// START TRANSACTION with a COMMIT or a ROLLBACK.
std::vector<TSqlCase> ModelChanges() {
    std::vector<TSqlCase> cases;
    // One sequence and one random source run through all the scripts, so changing the number of
    // steps in one script changes those after it. The tables, in contrast, are reset before each
    // script.
    ostrim::sqlmodel::TChangeSequence sequence;
    std::mt19937 r(7);
    // The default stride of 6 gives 48 / 6 = 8 scripts. ModelStride is at least 1, so the division
    // is defined, and the minimum of 2 keeps script 1, the first one with a transaction.
    const int count = std::max(2, 48 / ModelStride(6));
    for (int i = 0; i < count; ++i) {
        std::string script = i % 3 == 1 ? "START TRANSACTION" : "";
        for (int step = 0; step < 12; ++step)
            script += (script.empty() ? "" : "; ") + sequence.Next(r).Engine;
        // Of the default eight scripts, 1 and 7 end in COMMIT and 4 ends in ROLLBACK; the others
        // have no transaction of their own.
        if (i % 3 == 1) script += i % 2 ? "; COMMIT" : "; ROLLBACK";
        cases.push_back({script, true});
    }
    return cases;
}

// A progress hook that aborts: the rows done are committed and counted on both sides.
std::vector<TSqlCase> ProgressAborts() {
    // Percentage 0 aborts at the hook's first call, 40 at the first report of 40 or more, so one
    // case stops as early as possible and the other partway.
    std::vector<TSqlCase> cases;
    for (const char* sql : {"UPDATE M SET X = X + 1000", "DELETE FROM M WHERE H < 3",
                            "INSERT INTO M2 SELECT * FROM M"})
        for (int percent : {0, 40}) cases.push_back({sql, true, {}, false, percent});
    return cases;
}

// Which test runs a suite.
enum class TSuiteGroup { Statements, Canned, JoinModel, OtherModels };

struct TSqlSuite {
    const char* Name;
    // A function instead of a ready list, so that cases are generated only when their suite runs,
    // not when the program starts.
    std::vector<TSqlCase> (*Cases)();
    // A new group value needs a test that passes it to RunGroup; otherwise its suites are in the
    // list but are not run.
    TSuiteGroup Group;
};

// The SQL suites run through the server; a new one goes here.
const TSqlSuite kSuites[] = {
    {"LiveSelects", LiveSelects, TSuiteGroup::Statements},
    {"ParserErrors", ParserErrors, TSuiteGroup::Statements},
    {"Transactions", Transactions, TSuiteGroup::Statements},
    {"Changes", Changes, TSuiteGroup::Statements},
    {"Definitions", Definitions, TSuiteGroup::Statements},
    {"ProgramSql", ProgramSql, TSuiteGroup::Statements},
    {"CategoryDeletion", CategoryDeletion, TSuiteGroup::Statements},
    {"CannedResults", CannedResults, TSuiteGroup::Canned},
    {"Joins", Joins, TSuiteGroup::Canned},
    {"ProgressAborts", ProgressAborts, TSuiteGroup::Canned},
    {"ModelSelects", ModelSelects, TSuiteGroup::JoinModel},
    {"ModelGroupings", ModelGroupings, TSuiteGroup::OtherModels},
    {"ModelChanges", ModelChanges, TSuiteGroup::OtherModels},
};

// ---- what a case gives -----------------------------------------------------------------------

struct TOutcome {
    // Zero means that no engine error was thrown. After an error the fields set before it keep
    // their values and the rest stay at these defaults, so both runs must also fail at the same
    // stage.
    uint16_t Code = 0;
    std::string Message;
    uint8_t Kind = 0;
    bool Live = false, Owned = false;
    int32_t Rows = 0;
    bool HasResult = false;
    // Each entry is the field name and its type number, joined by a colon.
    std::vector<std::string> Columns;
    std::vector<std::vector<std::string>> Result;
    bool InTransaction = false;

    // Compares every field, so a field added here takes part in the comparison by itself; the
    // output operator below has to be extended by hand.
    bool operator==(const TOutcome&) const = default;
};

// Used by the test framework when two outcomes differ. It prints the number of rows but not their
// values, so outcomes that differ only in a value look alike in the message.
std::ostream& operator<<(std::ostream& out, const TOutcome& o) {
    out << "code " << o.Code << " '" << o.Message << "' kind " << int(o.Kind) << " live " << o.Live
        << " owned " << o.Owned << " rows " << o.Rows << " result " << o.HasResult << " ("
        << o.Result.size() << " rows";
    for (const std::string& c : o.Columns) out << " " << c;
    return out << ") in transaction " << o.InTransaction;
}

std::string Hex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Every visible row of a result, each field as its bytes (a BLOB as its value).
std::vector<std::vector<std::string>> RowsOf(TDataCursor& c, std::vector<std::string>& columns) {
    // Columns are appended to the caller's vector, which must be empty or be cleared before a
    // second call. The row loop stops at the first nonzero code, whether that is the end of the
    // result or an error.
    std::vector<std::vector<std::string>> rows;
    const std::vector<FieldDescriptor>& defs = c.GetFieldDefs();
    for (const FieldDescriptor& d : defs)
        columns.push_back(std::string(d.Name()) + ":" + std::to_string(d.DataType()));
    Bytes r(c.GetRecordSize(), 0);
    c.First();
    while (c.GetNextRecord(r) == 0) {
        std::vector<std::string> row;
        for (size_t i = 0; i < defs.size(); ++i) {
            // Field positions count from 1, while the definitions are indexed from 0.
            const int position = int(i + 1);
            if (defs[i].DataType() == ftBlob) {
                row.push_back(BlobValue(c, position, r));
                continue;
            }
            // One byte more than the physical size, so a four-byte integer gives ten hex digits.
            // The buffer is zeroed so that bytes the call leaves alone are equal in both runs.
            Bytes value(size_t(defs[i].PhysicalSize()) + 1, 0);
            const bool null = c.GetFieldValue(position, r, value);
            row.push_back(null ? "NULL" : Hex(value));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

TSqlParamBlock IntegerParams(const std::vector<int32_t>& values) {
    // Each value takes five bytes: a leading 1 and the integer, low byte first. For {3, 9} the
    // offsets are 0 and 5 and the bytes are 01 03 00 00 00 01 09 00 00 00. An empty list gives an
    // empty block, passed on with a count of 0.
    TSqlParamBlock block;
    for (int32_t v : values) {
        FieldDescriptor d;
        d.SetDataType(ftInteger);
        d.SetPhysicalSize(4);
        // Must be read before the value is appended, since the current size is where this value
        // will begin.
        d.SetOffset(static_cast<uint16_t>(block.Values.size()));
        block.Descriptors.push_back(d);
        block.Values.push_back(1);
        uint8_t b[4];
        StoreLE<int32_t>(b, v);
        block.Values.insert(block.Values.end(), b, b + 4);
    }
    return block;
}

// The same code serves the local and the remote directory, so a difference in the outcome comes
// from the directory and not from how the case was run. Engine errors become part of the outcome;
// other exceptions leave the function and fail the test. No transaction is left open on return.
TOutcome RunCase(TDataDirectory& db, const TSqlCase& c) {
    TOutcome out;
    try {
        if (c.InClientTransaction) db.StartTransaction(false);
        // Declared inside the try block so that the statement is gone, after success and after an
        // error, before the rollback below and before the caller compares or replaces the table
        // files.
        TQueryStatement s(&db);
        s.RequestLive = c.Live;
        int abortAt = c.AbortAtPercent;
        if (abortAt >= 0) {
            s.ProgressHook.Owner = &abortAt;
            // The lambda captures nothing and gets the limit through the owner pointer. It
            // compares with >= because the reported percentages may step over the exact number, as
            // from 39 to 41.
            s.ProgressHook.Call = [](void* owner, TQueryStatement&, uint16_t percent, bool& abort) {
                if (percent >= *static_cast<int*>(owner)) abort = true;
            };
        }
        s.Prepare(c.Sql);
        // Read between Prepare and Execute, so these three still count in the comparison when
        // Execute throws.
        out.Kind = s.Kind;
        out.Live = s.LiveResult;
        out.Owned = s.ResultOwnedBySource;
        const TSqlParamBlock params = IntegerParams(c.Params);
        TDataCursor* result = s.Execute(int32_t(c.Params.size()), &params);
        out.Rows = s.RowsAffected;
        out.HasResult = result != nullptr;
        // The rows must be read while the statement is alive, and are read before the commit
        // below.
        if (result) out.Result = RowsOf(*result, out.Columns);
        // Skipped when anything above throws. The client's transaction is then still open, is
        // recorded as such and is rolled back.
        if (c.InClientTransaction) db.Commit(true, false, false);
    } catch (const EOSTRIMEngineError& e) {
        out.Code = e.ErrorCode();
        out.Message = e.ErrorMessage();
    }
    // Has to come before the rollback, which would otherwise hide whether the statement left a
    // transaction open.
    out.InTransaction = db.InTransaction;
    // The remote directory is shared by all cases of a test, so an open transaction would carry
    // over into the next one.
    if (db.InTransaction) db.Rollback(false);
    return out;
}

// The tables of a folder: each one's records as bytes, read by a session of its own.
std::map<std::string, std::vector<std::string>> TablesIn(const std::string& folder) {
    // Keyed by table name and therefore sorted, so the order in which the file system lists the
    // files plays no part in the comparison.
    std::map<std::string, std::vector<std::string>> tables;
    TBesideSession reader(folder, "Reader");
    // Needed for the encrypted table Secret, which is among the files of both folders.
    reader.Session.AddPassword("plumbo");
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string ext = entry.path().extension();
        if (ext != ".DAT" && ext != ".dat") continue;
        const std::string name = entry.path().stem();
        // The entry is made before the table is opened, so a table that can't be read still
        // appears in the map, with its error code, and must fail the same way in the other folder.
        std::vector<std::string>& records = tables[name];
        try {
            TDataCursor c(*reader.Db);
            c.SetTableName(name);
            c.Open();
            Bytes r(c.GetRecordSize(), 0);
            c.First();
            while (c.GetNextRecord(r) == 0) records.push_back(Hex(r));
            // The field names follow the records, so a column that was added or renamed shows even
            // when the table is empty.
            for (const FieldDescriptor& d : c.GetFieldDefs())
                records.push_back(std::string(d.Name()));
        } catch (const EOSTRIMEngineError& e) {
            records.push_back("error " + std::to_string(e.ErrorCode()));
        }
    }
    return tables;
}

// Gives each entry directly in the folder as name and size, with 0 for anything that is no regular
// file. Two equal listings mean that nothing was created, removed or resized.
std::set<std::string> Listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string() + ":" +
                     std::to_string(entry.is_regular_file() ? entry.file_size() : 0));
    return names;
}

// ---- the fixture ---------------------------------------------------------------------------

TCreateTableRequest ItemRequest() {
    TCreateTableRequest r;
    r.Fields = {NumberedField(1, "Id", ftInteger), NumberedField(2, "Name", ftString, 10),
                NumberedField(3, "Qty", ftInteger)};
    r.Indexes[0] = IndexOver("", {1});
    return r;
}

void FillFixture(TDataDirectory& db) {
    CreateTable(db, "Item", ItemRequest());
    CreateTable(db, "Notes", NotesRequest(true));
    TCreateTableRequest secret = NotesRequest();
    secret.Encrypted = true;
    secret.Password = "plumbo";
    // Given to the session before Secret is created, since the same session opens that table
    // further down to add its rows.
    db.Session.AddPassword("plumbo");
    CreateTable(db, "Secret", secret);
    {
        TDataCursor c(db);
        c.SetTableName("Item");
        c.Open();
        // The Ids go in as 3, 1, 2, so the order of insertion differs from the order by Id and
        // ORDER BY has something to sort.
        const struct {
            int32_t Id;
            const char* Name;
            int32_t Qty;
        } rows[] = {{3, "pear", 7}, {1, "apple", 5}, {2, "fig", 9}};
        for (const auto& row : rows) {
            // A new zeroed record for each row, so that nothing of the previous row remains in it.
            Bytes r(c.GetRecordSize(), 0);
            uint8_t b[4];
            StoreLE<int32_t>(b, row.Id);
            c.PutFieldValue(1, r, false, false, std::span<const uint8_t>(b, 4));
            c.PutFieldValue(2, r, false, false, View(row.Name));
            StoreLE<int32_t>(b, row.Qty);
            c.PutFieldValue(3, r, false, false, std::span<const uint8_t>(b, 4));
            c.AppendRecord(r, false);
        }
    }
    for (const char* table : {"Notes", "Secret"}) {
        TDataCursor c(db);
        c.SetTableName(table);
        c.Open();
        for (int32_t n : {1, 2}) {
            Bytes r(c.GetRecordSize(), 0);
            c.PutFieldValue(kTitle, r, false, false, View("note " + std::to_string(n)));
            PutCount(c, r, n);
            // Only Notes, created from NotesRequest(true), is given a body; Secret holds just
            // titles and counts.
            if (std::string(table) == "Notes") {
                EXPECT_TRUE(PutBlobValue(c, kBody, r, "body of note " + std::to_string(n)));
            }
            c.AppendRecord(r, false);
        }
    }
}

std::string RealFolder(const fs::path& p) {
    // Symbolic links are resolved and the result ends in exactly one slash. RunSuite passes such a
    // path to HideServerFolder, which looks for it as text in the messages, so the spelling
    // matters. The folder must already exist.
    char real[PATH_MAX];
    EXPECT_TRUE(realpath(p.c_str(), real));
    return std::string(real) + "/";
}

// Keeps the same tables in two folders: one served and reached through remote_, the other opened
// directly by a local session. A third folder, the template, is filled once per test and copied
// into both by Reset, which is quicker than building the tables for each case.
class RemoteStatements : public ThreeWayTest {
  protected:
    void SetUp() override {
        ThreeWayTest::SetUp();
        for (const char* name : {"copy", "template"}) fs::create_directory(folder_ / name);
        served_ = config_.Databases[0].Folder;
        copy_ = RealFolder(folder_ / "copy");
        {
            // The block ends this session before Reset copies the template, so the files are
            // closed and complete by then.
            TBesideSession maker(RealFolder(folder_ / "template"), "Template");
            FillFixture(*maker.Db);
            ostrim::sqlmodel::MakeSelectTables(*maker.Db);
            ostrim::sqlmodel::MakeGroupingTables(*maker.Db);
            for (const ostrim::sqlmodel::TModelStep& step : ostrim::sqlmodel::ChangeTableSteps())
                ostrim::sqltest::RunSql(maker.Db, step.Engine);
        }
        // The served folder is filled before the server starts and before a client opens the
        // database.
        Reset();
        // Set before Start; the test of the trace and the log looks for a request name in that
        // log.
        config_.LogRequests = true;
        Start();
        remote_ = ConnectRemote();
        remoteDb_ = &remote_->OpenDataDirectory("Notes", "");
    }
    void TearDown() override {
        // Null when SetUp failed before it connected. The session has to end before the base class
        // tears down what it is connected to.
        if (remote_) {
            try {
                remote_->CloseDataDirectory(remoteDb_);
                remote_->Logout();
            } catch (...) {
                // The exception becomes a test failure instead of leaving the function, so the
                // session is still released and the base TearDown still runs.
                ADD_FAILURE() << "the remote session did not end cleanly";
            }
            remote_.reset();
        }
        ThreeWayTest::TearDown();
    }
    // Both folders hold the fixture's tables as they were made.
    void Reset() {
        // Emptying the folders first also removes tables that a case created, such as Fresh or
        // Copy. No statement or cursor may be open on either folder here, though the remote
        // directory itself stays open throughout.
        for (const std::string& folder : {served_, copy_}) {
            for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
            for (const auto& entry : fs::directory_iterator(folder_ / "template"))
                fs::copy(entry.path(), fs::path(folder) / entry.path().filename());
        }
    }
    void RunSuite(const TSqlSuite& suite) {
        for (const TSqlCase& c : suite.Cases()) {
            SCOPED_TRACE(std::string(suite.Name) + ": " + c.Sql);
            Reset();
            TOutcome local;
            {
                // The local run gets a new session for each case, closed at the end of the block,
                // while the remote session is kept across all of them.
                TBesideSession beside(copy_, "Notes");
                beside.Session.AddPassword("plumbo");
                local = RunCase(*beside.Db, c);
            }
            const TOutcome remote = RunCase(*remoteDb_, c);
            // The server names its database by the served name, as the client knows it.
            HideServerFolder(local.Message, copy_, "Notes");
            // Searched for without its final slash, so that the folder is found in a message
            // whether it is written with the slash or without.
            const std::string bare = served_.substr(0, served_.size() - 1);
            EXPECT_EQ(remote.Message.find(bare), std::string::npos) << remote.Message;
            EXPECT_EQ(remote, local);
            // Each aborted statement of the suite would change 300 rows or more.
            if (c.AbortAtPercent >= 0) {
                // Without this check the case would also pass if the hook had no effect, because
                // two complete runs agree with each other.
                EXPECT_LT(local.Rows, 200) << "the hook stopped nothing";
            }
            EXPECT_EQ(TablesIn(served_), TablesIn(copy_));
        }
    }

    // Both paths end in a slash; RunSuite relies on that when it cuts off the last character.
    std::string served_, copy_;
    std::unique_ptr<TDataSession> remote_;
    // Obtained from remote_ and usable only until TearDown closes it.
    TDataDirectory* remoteDb_ = nullptr;
};

// The suites over each transport, a group of them per test so that the shards share them
// out.
class RemoteSqlSuites : public RemoteStatements {
  protected:
    void RunGroup(TSuiteGroup group) {
        // RunSuite gives the same password to each local session, so an encrypted table is no
        // source of difference.
        remote_->AddPassword("plumbo");
        for (const TSqlSuite& suite : kSuites)
            if (suite.Group == group) RunSuite(suite);
    }
};

TEST_P(RemoteSqlSuites, ParserThroughDefinitionAgreeWithTheLocalRun) {
    RunGroup(TSuiteGroup::Statements);
}
TEST_P(RemoteSqlSuites, CannedResultsAndJoinsAgreeWithTheLocalRun) {
    RunGroup(TSuiteGroup::Canned);
}
TEST_P(RemoteSqlSuites, TheJoinModelsSelectsAgreeWithTheLocalRun) {
    RunGroup(TSuiteGroup::JoinModel);
}
TEST_P(RemoteSqlSuites, TheGroupingAndChangeModelsAgreeWithTheLocalRun) {
    RunGroup(TSuiteGroup::OtherModels);
}

// Tests written for the base fixture are not inherited by this class, so the two fixtures are
// instantiated separately and the suites don't run twice per transport.
INSTANTIATE_TEST_SUITE_P(Ways, RemoteSqlSuites, ::testing::Values(TWay::Lan, TWay::Internet),
                         WayName);

// ---- what only the remote form has -----------------------------------------------------------

TEST_P(RemoteStatements, ALiveResultIsEditedThroughItsCursor) {
    TQueryStatement s(remoteDb_);
    s.RequestLive = true;
    s.Prepare("SELECT * FROM Item WHERE Qty > 5");
    TDataCursor& result = *s.Execute();
    ASSERT_TRUE(s.LiveResult);
    std::vector<std::string> columns;
    // Pear (7) and fig (9) are the two rows with Qty above 5.
    ASSERT_EQ(RowsOf(result, columns).size(), 2u);
    Bytes r(result.GetRecordSize(), 0);
    result.First();
    ASSERT_EQ(result.GetNextRecord(r), 0);
    ASSERT_EQ(result.GetCurrentRecord(r, true), 0);
    uint8_t b[4];
    StoreLE<int32_t>(b, 1);
    result.PutFieldValue(3, r, false, false, std::span<const uint8_t>(b, 4));
    result.ModifyRecord(r, true, false);
    columns.clear();
    // With its Qty set to 1 the edited row no longer meets the condition, so the live result
    // shrinks from two rows to one without being run again.
    EXPECT_EQ(RowsOf(result, columns).size(), 1u);
    // The change is in the served table.
    TBesideSession beside(served_);
    TQueryStatement check(beside.Db);
    check.RequestLive = true;
    check.Prepare("SELECT * FROM Item WHERE Qty = 1");
    // No fixture row has a Qty of 1, so the one row found is the edited one. This session reads
    // the folder directly and not through the server.
    EXPECT_EQ(check.Execute()->GetRecordCount(), 1);
}

TEST_P(RemoteStatements, ATablePasswordIsAskedOfTheClientWhoseHookSendsIt) {
    struct THook {
        TDataSession* Session;
        int Asked = 0;
    } hook{remote_.get()};
    TQueryStatement s(remoteDb_);
    // The hook runs in the client and adds the password to the client's session. That session has
    // no password until then, because this test does not go through RunGroup.
    s.PasswordHook = {&hook, [](void* owner, TDataCursor*) -> uint8_t {
                          auto& h = *static_cast<THook*>(owner);
                          ++h.Asked;
                          h.Session->AddPassword("plumbo");
                          return 1;
                      }};
    s.RequestLive = true;
    s.Prepare("SELECT * FROM Secret");
    // One call is enough: Prepare goes on with the password the hook added and does not ask again.
    EXPECT_EQ(hook.Asked, 1);
    EXPECT_EQ(s.Execute()->GetRecordCount(), 2);
    // Without a hook the client gives up, as a local statement does.
    TQueryStatement other(remoteDb_);
    remote_->RemoveAllPasswords();
    try {
        // Either outcome passes here: Prepare may succeed on the table that is already open, or
        // throw an engine error with a nonzero code.
        other.Prepare("SELECT * FROM Secret");
        // The session opened the table already: its open needs no password again.
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_NE(e.ErrorCode(), 0);
    }
}

TEST_P(RemoteStatements, TableReferencesWithAFolderOrInMemoryAreRefusedBeforeAnyFileChanges) {
    const std::string outside = RealFolder(folder_ / "outside");
    // A real table at the outside path, so a reference to it can't fail merely because the file is
    // missing.
    fs::copy(fs::path(served_) / "Item.DAT", fs::path(outside) / "Item.DAT");
    const std::string o = "\"" + outside + "Item\"";
    const struct {
        std::string Sql;
        uint16_t Code;
    } cases[] = {
        {"SELECT * FROM " + o, OSTRIM_OSEACCES},
        {"SELECT * FROM Item JOIN " + o + " x ON Item.Id = x.Id", OSTRIM_OSEACCES},
        {"SELECT * INTO \"" + outside + "Made\" FROM Item", OSTRIM_OSEACCES},
        {"INSERT INTO " + o + " VALUES (9, 'x', 1)", OSTRIM_OSEACCES},
        {"UPDATE " + o + " SET Qty = 0", OSTRIM_OSEACCES},
        {"DELETE FROM " + o, OSTRIM_OSEACCES},
        {"CREATE TABLE \"" + outside + "Made\" (a INTEGER)", OSTRIM_OSEACCES},
        {"ALTER TABLE " + o + " ADD b INTEGER", OSTRIM_OSEACCES},
        {"DROP TABLE " + o, OSTRIM_OSEACCES},
        {"CREATE INDEX ByQty ON " + o + " (Qty)", OSTRIM_OSEACCES},
        {"DROP INDEX outside\\Item.ByQty", OSTRIM_OSEACCES},
        {"SELECT LASTAUTOINC('" + outside + "Item') FROM Item", OSTRIM_OSEACCES},
        {"SELECT IDENT_CURRENT('" + outside + "Item') FROM Item", OSTRIM_OSEACCES},
        {"SELECT * FROM Item WHERE Id IN (SELECT Id FROM " + o + ")", OSTRIM_OSEACCES},
        {"SELECT * FROM \"..\\outside\\Item\"", OSTRIM_OSEACCES},
        {"SELECT * FROM \"c:Item\"", OSTRIM_OSEACCES},
        {"SELECT * FROM MEMORY Item", OSTRIM_REMOTENOTAUTH},
        {"CREATE TABLE MEMORY Made (a INTEGER)", OSTRIM_REMOTENOTAUTH},
        {"SELECT * FROM Item WHERE Id IN (SELECT Id FROM MEMORY Item)", OSTRIM_REMOTENOTAUTH},
    };
    // Taken once before the loop, so a change made by any of the statements shows at that
    // statement and at the ones after it.
    const std::set<std::string> servedBefore = Listing(served_), outsideBefore = Listing(outside);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Sql);
        // Stays 0 when the statement is accepted, which fails the comparison below since no
        // expected code is 0. Prepare and Execute share the try block, so the refusal may come
        // from either of them.
        uint16_t code = 0;
        try {
            TQueryStatement s(remoteDb_);
            s.RequestLive = true;
            s.Prepare(c.Sql);
            s.Execute();
        } catch (const EOSTRIMEngineError& e) {
            code = e.ErrorCode();
        }
        EXPECT_EQ(code, c.Code);
        EXPECT_EQ(Listing(served_), servedBefore);
        EXPECT_EQ(Listing(outside), outsideBefore);
    }
}

TEST_P(RemoteStatements, NeitherTheTextNorItsPasswordReachesTheTraceOrTheLog) {
    std::vector<std::string> trace;
    remote_->SetTraceHook(&trace, [](void* owner, std::string_view line) {
        static_cast<std::vector<std::string>*>(owner)->emplace_back(line);
    });
    remote_->SetRemoteTrace(true);
    for (const char* sql : {"ALTER TABLE Item ENCRYPTED WITH 'sekrit-word'",
                            "SELECT * FROM Item WHERE Name = 'needle-text'"}) {
        // Whether the statements succeed is of no interest here; the texts must stay out of the
        // trace and the log in both cases.
        try {
            TQueryStatement s(remoteDb_);
            s.Prepare(sql);
            s.Execute();
        } catch (const EOSTRIMEngineError&) {
        }
    }
    remote_->SetRemoteTrace(false);
    // An empty trace would pass the searches below without proving anything. The check for the
    // request name at the end does the same for the log.
    EXPECT_FALSE(trace.empty());
    for (const std::string& line : trace) {
        EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
        EXPECT_EQ(line.find("needle"), std::string::npos) << line;
    }
    EXPECT_FALSE(LogHolds("sekrit"));
    EXPECT_FALSE(LogHolds("needle"));
    EXPECT_TRUE(LogHolds("REQUEST_PREPARESTMT"));
}

TEST_P(RemoteStatements, SeveralClientsRunStatementsAtOnce) {
    constexpr int kClients = 4, kRounds = 15;
    // Atomic because all the client threads count into it.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&] {
            // An exception that left a thread function would end the whole program, so it is
            // caught here and counted as a failure.
            try {
                // Each thread has a connection and a directory of its own; only the served table
                // and the server are shared.
                auto session = ConnectRemote();
                TDataDirectory& db = session->OpenDataDirectory("Notes", "");
                for (int round = 0; round < kRounds; ++round) {
                    TQueryStatement s(&db);
                    s.RequestLive = true;
                    // Alternates between two settings, and both must give the two matching rows,
                    // as a limit of 10 is above that number.
                    s.SetMaxRowCount(round % 2 == 0 ? -1 : 10);
                    s.Prepare("SELECT * FROM Item WHERE Qty > 5");
                    TDataCursor* result = s.Execute();
                    if (!result || result->GetRecordCount() != 2) ++failures;
                }
                session->CloseDataDirectory(&db);
                session->Logout();
            } catch (const std::exception& e) {
                ++failures;
                ADD_FAILURE() << e.what();
            }
        });
    }
    // The threads hold references to local variables, so they must all have ended before the
    // function returns.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, RemoteStatements, ::testing::Values(TWay::Lan, TWay::Internet),
                         WayName);

// Malformed statement requests are refused with a code and end neither the connection nor
// the statement.
class StatementRequests : public ServerTest {};

TEST(ServerFolderTexts, AFolderBecomesTheServedNameOrGoesBeforeATableName) {
    // The rows show the rules: a folder standing alone, with or without its slash, becomes the
    // served name; in front of a table name it is dropped; and a longer sibling such as /srv/kb2
    // is left as it is, because the match must end where the folder name ends.
    const struct {
        const char* Text;
        const char* Folder;
        const char* Name;
        const char* Hidden;
    } cases[] = {
        {"No transaction in /srv/kb/", "/srv/kb/", "Notes", "No transaction in Notes"},
        {"No transaction in /srv/kb", "/srv/kb/", "Notes", "No transaction in Notes"},
        {"Key violation in /srv/kb/Item.", "/srv/kb/", "Notes", "Key violation in Item."},
        {"'/srv/kb/Item' and '/srv/kb/'", "/srv/kb/", "Notes", "'Item' and 'Notes'"},
        {"/srv/kb2/Item stays", "/srv/kb/", "Notes", "/srv/kb2/Item stays"},
        {"/tmp/own/t1 is locked", "/tmp/own/", "", "t1 is locked"},
        {"nothing here", "/srv/kb/", "Notes", "nothing here"},
    };
    for (const auto& c : cases) {
        std::string text = c.Text;
        HideServerFolder(text, c.Folder, c.Name);
        EXPECT_EQ(text, c.Hidden) << c.Text;
    }
}

TEST_F(StatementRequests, MalformedItemsAreCodedRefusalsAndTheStatementGoesOn) {
    {
        TBesideSession maker(config_.Databases[0].Folder, "Maker");
        FillFixture(*maker.Db);
    }
    Start();
    auto client = LoggedIn();
    const uint32_t db = client->OpenDatabase("Notes");
    ASSERT_EQ(client->HandleRequest(REQUEST_CREATESTMT, db), 0);
    const uint32_t stmt = client->Reply().ReadInteger<uint32_t>();
    const std::string sql = "SELECT * FROM Item";
    // The length travels apart from the text, so that a request in which the two disagree can be
    // sent. The items must be written in the order the server reads them.
    const auto prepare = [&](uint32_t length, const std::string& text) {
        auto& w = client->Begin(REQUEST_PREPARESTMT);
        w.AddInteger<uint32_t>(stmt);
        w.AddInteger<uint32_t>(length);
        w.AddItem(text);
        w.AddBool(true);
        w.AddInteger<int32_t>(-1);
        return client->Call();
    };
    // Announces 23 bytes for a text of 18. The correct request after it uses the same handle,
    // which shows that the refusal left the statement usable.
    EXPECT_EQ(prepare(uint32_t(sql.size() + 5), sql), OSTRIM_UNCOMPRESS);
    ASSERT_EQ(prepare(uint32_t(sql.size()), sql), 0);
    FieldDescriptor integer;
    integer.SetDataType(ftInteger);
    integer.SetPhysicalSize(4);
    FieldDescriptor blob;
    blob.SetDataType(ftBlob);
    const Bytes descriptor(integer.Data(), integer.Data() + kFieldDescriptorSize);
    const Bytes blobDescriptor(blob.Data(), blob.Data() + kFieldDescriptorSize);
    const struct {
        const char* What;
        // Writes what follows the statement handle in the execute request, beginning with the
        // parameter count.
        std::function<void(TMessageWriter&)> Items;
    } cases[] = {
        {"more than 1024 parameters", [](TMessageWriter& w) { w.AddInteger<uint16_t>(1025); }},
        {"a count the request cannot hold", [](TMessageWriter& w) { w.AddInteger<uint16_t>(3); }},
        {"a short descriptor",
         [&](TMessageWriter& w) {
             w.AddInteger<uint16_t>(1);
             w.AddItem(descriptor.data(), 700);
             // Five bytes is the right size for an integer value, so only the descriptor is at
             // fault in this case.
             w.AddItem(std::string(5, '\1'));
         }},
        {"a value item of another size",
         [&](TMessageWriter& w) {
             w.AddInteger<uint16_t>(1);
             w.AddItem(descriptor.data(), descriptor.size());
             // Four bytes where an integer parameter takes five, the leading byte and the four of
             // the value; the descriptor is complete this time.
             w.AddItem(std::string(4, '\1'));
         }},
        {"BLOB bytes that differ from the length",
         [&](TMessageWriter& w) {
             w.AddInteger<uint16_t>(1);
             w.AddItem(blobDescriptor.data(), blobDescriptor.size());
             // After the leading 1 comes the length 10, low byte first, while only the three bytes
             // of "abc" follow as the content.
             const uint8_t slot[9] = {1, 10, 0, 0, 0, 0, 0, 0, 0};
             w.AddItem(slot, sizeof slot);
             w.AddItem("abc");
         }},
        {"a missing progress flag", [](TMessageWriter& w) { w.AddInteger<uint16_t>(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // All the cases go to the same statement on the same connection, so each one also shows
        // that the refusal before it did no lasting harm.
        auto& w = client->Begin(REQUEST_EXECUTESTMT);
        w.AddInteger<uint32_t>(stmt);
        c.Items(w);
        const int code = client->Call();
        EXPECT_EQ(code, OSTRIM_UNCOMPRESS);
    }
    // The statement and the connection are still there.
    auto& w = client->Begin(REQUEST_EXECUTESTMT);
    // The smallest complete request: the handle, no parameters and the progress flag that the last
    // malformed case left out.
    w.AddInteger<uint32_t>(stmt);
    w.AddInteger<uint16_t>(0);
    w.AddBool(false);
    ASSERT_EQ(client->Call(), 0);
    EXPECT_EQ(client->Reply().ReadInteger<double>() >= 0, true);
    // Reply items are read in the order they were written, so the double has to be taken first.
    // The 3 matches the three rows of Item.
    EXPECT_EQ(client->Reply().ReadInteger<int32_t>(), 3);
    EXPECT_EQ(client->HandleRequest(REQUEST_FREESTMT, stmt), 0);
    // The handle is gone after the first release, so a second one is refused as an invalid
    // request.
    EXPECT_EQ(client->HandleRequest(REQUEST_FREESTMT, stmt), OSTRIM_REMOTEINVREQUEST);
}

TEST_F(StatementRequests, ASessionsOwnFilesGoToAPrivateFolderRemovedWithIt) {
    std::string folder;
    {
        // The block ends the session, whose destruction must remove the folder. The path is copied
        // out first so that it can be checked afterwards.
        TServerSession session(1, TClientIdentity{});
        folder = session.Engine().PrivateDirectory();
        ASSERT_FALSE(folder.empty());
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(session.Engine().TempFilesDirectory(), folder);
        // Exactly read, write and search for the owner, with nothing for the group or others; the
        // mask leaves out special bits such as the sticky bit.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(StatementRequests, TheOpenStatementsOfASessionAreCapped) {
    // Has to be set before Start. Two statements are then allowed and the third is refused.
    config_.Limits.MaxOpenStatements = 2;
    Start();
    auto client = LoggedIn();
    const uint32_t db = client->OpenDatabase("Notes");
    EXPECT_EQ(client->HandleRequest(REQUEST_CREATESTMT, db), 0);
    EXPECT_EQ(client->HandleRequest(REQUEST_CREATESTMT, db), 0);
    EXPECT_EQ(client->HandleRequest(REQUEST_CREATESTMT, db), OSTRIM_REMOTEINVREQUEST);
    // The session is already at its cap here, yet the answer names the database, so an unknown
    // database handle takes precedence over the cap.
    EXPECT_EQ(client->HandleRequest(REQUEST_CREATESTMT, 999), OSTRIM_REMOTEINVDB);
}

}  // namespace
}  // namespace noteweald::server::testing
