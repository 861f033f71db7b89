/*
 * Runs the same filters and joins through the engine's SQL and through SQLite, and returns for
 * each query a time, a row count and a digest. Both loaders fill four tables from the same
 * formulas, so the sides can be held against each other. Every run feeds its rows to a digest that
 * does not depend on their order, because each side may deliver them in its own. Results come back
 * in the order of MakeJoinCases, which is what pairs one side's entry with the other's. Loading is
 * not timed; preparing, executing and reading a query are.
 */
#include "join_pair.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>

#include "data_cursor.h"
#include "data_directory.h"
#include "data_session.h"
#include "field_types.h"
#include "little_endian.h"
#include "pair_report.h"
#include "query_statement.h"
#include "row_digest.h"
#include "sqlite_db.h"
#include "table_definition_items.h"

namespace nwbench {

using namespace ostrim;

namespace {

struct TJoinData {
    int Docs;
    int Users;
    int Products;
};

TJoinData SizesOf(int docs) {
    // 5000 documents give 50 users and 5 products. The lower bound of 1 matters because the
    // loaders take remainders by both counts.
    return {docs, std::max(1, docs / 100), std::max(1, docs / 1000)};
}

std::string TitleOf(int doc) {
    return "Document " + std::to_string(doc);
}

std::string NameOf(const char* lead, int n) {
    return std::string(lead) + std::to_string(n);
}

// An order-free digest: each row's FNV over its columns' texts, summed.
class TRowDigest {
  public:
    void Column(std::string_view text) {
        // FNV-1a over the bytes, then 0x1f as an end mark, so that "ab" and "c" do not hash the
        // same bytes as "a" and "bc".
        for (unsigned char c : text) row_ = (row_ ^ c) * 1099511628211ull;
        row_ = (row_ ^ 0x1f) * 1099511628211ull;
    }
    void EndRow() {
        // Adding wraps modulo 2^64 and gives the same sum in whatever order the rows come; two
        // equal rows both count, where XOR would cancel them.
        Sum += row_;
        ++Rows;
        row_ = 1469598103934665603ull;
    }
    uint64_t Sum = 0;
    int64_t Rows = 0;

  private:
    uint64_t row_ = 1469598103934665603ull;
};

// ---- the engine's side -----------------------------------------------------------------

FieldDescriptor Field(uint16_t number, const char* name, uint8_t type, uint8_t size = 0) {
    FieldDescriptor f = MakeFieldDescriptor(name, type, size);
    f.SetFieldNumber(number);
    return f;
}

void CreateTable(TDataDirectory& db, const char* name, std::vector<FieldDescriptor> fields,
                 std::initializer_list<uint16_t> secondary) {
    TCreateTableRequest request;
    request.Fields = std::move(fields);
    request.Indexes[0].Unique = true;
    request.Indexes[0].FieldNumbers[0] = 1;
    int n = 0;
    for (uint16_t field : secondary) {
        ++n;
        // The name is looked up at field - 1, so fields must be listed in the order of their
        // numbers, starting at 1. For Doc, 2 and 3 give ByUserID in slot 1 and ByProductID in slot
        // 2.
        request.Indexes[size_t(n)].Name = "By" + std::string(request.Fields[field - 1].Name());
        request.Indexes[size_t(n)].FieldNumbers[0] = field;
    }
    request.SecondaryCount = n;
    TDataCursor creator(db);
    creator.SetTableName(name);
    creator.SetExclusive(true);
    creator.CreateTable(request);
}

// Writes rows through one exclusive cursor that stays open for the object's lifetime. Int and Text
// fill the current record and return the writer for chaining; Append stores the record and ends
// the chain.
class TTableWriter {
  public:
    TTableWriter(TDataDirectory& db, const char* name) : cursor_(db) {
        cursor_.SetTableName(name);
        cursor_.SetExclusive(true);
        cursor_.Open();
        record_.resize(cursor_.GetRecordSize());
    }
    ~TTableWriter() { cursor_.Close(); }
    TTableWriter& Int(int position, int32_t value) {
        uint8_t bytes[4];
        StoreLE<int32_t>(bytes, value);
        cursor_.PutFieldValue(position, record_, false, false, std::span<const uint8_t>(bytes, 4));
        return *this;
    }
    TTableWriter& Text(int position, const std::string& value) {
        cursor_.PutFieldValue(
            position, record_, false, false,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
        return *this;
    }
    void Append() {
        cursor_.AppendRecord(record_, false);
        // Zeroed so that the next row cannot inherit bytes of a longer text from this one.
        std::fill(record_.begin(), record_.end(), uint8_t{0});
    }

  private:
    TDataCursor cursor_;
    std::vector<uint8_t> record_;
};

void LoadEngine(TDataDirectory& db, const TJoinData& n) {
    CreateTable(db, "Doc",
                {Field(1, "DocID", ftInteger), Field(2, "UserID", ftInteger),
                 Field(3, "ProductID", ftInteger), Field(4, "Title", ftString, 30),
                 Field(5, "Size", ftInteger)},
                {2, 3});
    CreateTable(db, "Usr", {Field(1, "UserID", ftInteger), Field(2, "Name", ftString, 20)}, {});
    CreateTable(db, "Prod", {Field(1, "ProductID", ftInteger), Field(2, "Name", ftString, 20)}, {});
    CreateTable(db, "Att",
                {Field(1, "AttID", ftInteger), Field(2, "DocID", ftInteger),
                 Field(3, "Name", ftString, 20), Field(4, "Bytes", ftInteger)},
                {2});
    {
        // Each writer has its own block, which closes the table before the next one is opened.
        TTableWriter w(db, "Doc");
        // With 50 users, document 49 belongs to user 50 and document 50 to user 1, so every
        // reference has its row. Sizes run from 0 to 999, and Size < 100 keeps about a tenth.
        for (int d = 1; d <= n.Docs; ++d)
            w.Int(1, d)
                .Int(2, 1 + d % n.Users)
                .Int(3, 1 + d % n.Products)
                .Text(4, TitleOf(d))
                .Int(5, d % 1000)
                .Append();
    }
    {
        TTableWriter w(db, "Usr");
        for (int u = 1; u <= n.Users; ++u) w.Int(1, u).Text(2, NameOf("user", u)).Append();
    }
    {
        TTableWriter w(db, "Prod");
        for (int p = 1; p <= n.Products; ++p) w.Int(1, p).Text(2, NameOf("product", p)).Append();
    }
    {
        TTableWriter w(db, "Att");
        // a = 0, 1 and 2 go to document 1 and the next three to document 2, which gives each
        // document three attachments in a row.
        for (int a = 0; a < 3 * n.Docs; ++a)
            w.Int(1, a + 1).Int(2, 1 + a / 3).Text(3, NameOf("att", a)).Int(4, a * 7).Append();
    }
}

void DigestEngineRow(TDataCursor& cursor, std::span<const TDigestColumn> columns,
                     std::span<const uint8_t> record, TRowDigest& digest) {
    uint8_t value[256];
    for (const TDigestColumn& c : columns) {
        // A true result is taken as null and hashed as a single byte 1, the same mark the SQLite
        // side uses.
        if (cursor.GetFieldValue(c.Position, record, std::span<uint8_t>(value, sizeof value))) {
            digest.Column("\x01");
            continue;
        }
        // Integers are hashed as decimal text, the form sqlite3_column_text gives, and text stops
        // at its first zero byte, or at the column's size when it fills the field.
        if (c.Type == ftInteger)
            digest.Column(std::to_string(LoadLE<int32_t>(value)));
        else
            digest.Column(std::string_view(reinterpret_cast<const char*>(value),
                                           strnlen(reinterpret_cast<const char*>(value), c.Size)));
    }
    digest.EndRow();
}

// ---- SQLite's side -----------------------------------------------------------------------

void LoadSqlite(TSqliteDb& db, const TJoinData& n) {
    // An INTEGER PRIMARY KEY is the row's own key in SQLite, so these tables need no separate
    // index for it; the three made at the end match the engine's secondary ones.
    db.Exec(
        "CREATE TABLE doc (docid INTEGER PRIMARY KEY, userid INTEGER, productid INTEGER, "
        "title TEXT, size INTEGER)");
    db.Exec("CREATE TABLE usr (userid INTEGER PRIMARY KEY, name TEXT)");
    db.Exec("CREATE TABLE prod (productid INTEGER PRIMARY KEY, name TEXT)");
    db.Exec(
        "CREATE TABLE att (attid INTEGER PRIMARY KEY, docid INTEGER, name TEXT, "
        "bytes INTEGER)");
    db.Exec("BEGIN");
    {
        TSqliteStatement insert(db, "INSERT INTO doc VALUES (?, ?, ?, ?, ?)");
        // The formulas here and in the attachment loop must stay equal to those of LoadEngine, or
        // the digests part.
        for (int d = 1; d <= n.Docs; ++d) {
            const std::string title = TitleOf(d);
            sqlite3_bind_int(insert.Get(), 1, d);
            sqlite3_bind_int(insert.Get(), 2, 1 + d % n.Users);
            sqlite3_bind_int(insert.Get(), 3, 1 + d % n.Products);
            sqlite3_bind_text(insert.Get(), 4, title.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert.Get(), 5, d % 1000);
            insert.Step();
            insert.Reset();
        }
    }
    const auto names = [&](const char* table, const char* lead, int count) {
        TSqliteStatement insert(db, std::string("INSERT INTO ") + table + " VALUES (?, ?)");
        for (int i = 1; i <= count; ++i) {
            const std::string name = NameOf(lead, i);
            sqlite3_bind_int(insert.Get(), 1, i);
            sqlite3_bind_text(insert.Get(), 2, name.c_str(), -1, SQLITE_TRANSIENT);
            insert.Step();
            insert.Reset();
        }
    };
    names("usr", "user", n.Users);
    names("prod", "product", n.Products);
    {
        TSqliteStatement insert(db, "INSERT INTO att VALUES (?, ?, ?, ?)");
        for (int a = 0; a < 3 * n.Docs; ++a) {
            const std::string name = NameOf("att", a);
            sqlite3_bind_int(insert.Get(), 1, a + 1);
            sqlite3_bind_int(insert.Get(), 2, 1 + a / 3);
            sqlite3_bind_text(insert.Get(), 3, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert.Get(), 4, a * 7);
            insert.Step();
            insert.Reset();
        }
    }
    db.Exec("COMMIT");
    db.Exec("CREATE INDEX doc_user ON doc (userid)");
    db.Exec("CREATE INDEX doc_product ON doc (productid)");
    db.Exec("CREATE INDEX att_doc ON att (docid)");
    // Gathers the statistics SQLite's planner uses to order joins, once the rows and indexes they
    // describe exist.
    db.Exec("ANALYZE");
}

void DigestSqliteRow(sqlite3_stmt* row, TRowDigest& digest) {
    for (int i = 0; i < sqlite3_column_count(row); ++i) {
        // Null is tested first, as sqlite3_column_text returns a null pointer for it, which a
        // string view cannot be built from.
        if (sqlite3_column_type(row, i) == SQLITE_NULL) {
            digest.Column("\x01");
            continue;
        }
        digest.Column(reinterpret_cast<const char*>(sqlite3_column_text(row, i)));
    }
    digest.EndRow();
}

// One untimed run, then `repeats` timed ones. The best repeat stands for each of them, the
// same on both sides: a hiccup of a loaded machine in one repeat counts against neither.
template <typename FRun>
TSqlResult Timed(int repeats, FRun&& run) {
    TSqlResult result;
    double best = 0;
    // Round -1 is the untimed one: it never enters `best`, and round 0 sets it without a
    // comparison.
    for (int r = -1; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        // Starts empty for each run, so the result holds the rows of the last run, not a total
        // over all.
        TRowDigest digest;
        run(digest);
        const double seconds = SecondsSince(start);
        if (r == 0 || (r > 0 && seconds < best)) best = seconds;
        result.Rows = digest.Rows;
        result.Digest = digest.Sum;
    }
    // Times of 5, 4 and 6 with three repeats give 4 * 3 = 12. With no repeats the time is 0, yet
    // rows and digest are set by the untimed run.
    result.Seconds = best * std::max(repeats, 0);
    return result;
}

}  // namespace

std::vector<TJoinCase> MakeJoinCases(int docs) {
    const TJoinData n = SizesOf(docs);
    // A tenth of the documents on each side of the filters.
    const std::string users = std::to_string(std::max(1, n.Users / 10));
    const std::string threeTables =
        " FROM Doc d LEFT JOIN Usr u ON d.UserID = u.UserID "
        "LEFT JOIN Prod p ON d.ProductID = p.ProductID";
    std::string inner = threeTables;
    // Each pass turns one LEFT JOIN into JOIN, so the search finds fewer each time and ends after
    // two.
    for (size_t at = inner.find("LEFT JOIN"); at != std::string::npos; at = inner.find("LEFT JOIN"))
        inner.replace(at, 9, "JOIN");
    // The columns have to match SQLite's select list in order and number, since the digest follows
    // them. As every document has its user and product, the LEFT and INNER forms return the same
    // rows.
    const std::string threeColumns = "SELECT d.DocID, d.Title, u.Name, p.Name";
    return {
        {"SQL canned filter with a computed column",
         "SELECT DocID, Title, Size * 2 + 1 AS X FROM Doc WHERE Size < 100",
         "SELECT docid, title, size * 2 + 1 FROM doc WHERE size < 100",
         "SELECT ... Size * 2 + 1 ... WHERE Size < 100 canned: the result table written, then "
         "read back in full",
         "the same SELECT over a table scan, stepped to the end"},
        {"SQL join documents x attachments",
         "SELECT d.DocID, a.Name, a.Bytes FROM Doc d JOIN Att a ON d.DocID = a.DocID WHERE "
         "d.UserID <= " +
             users,
         "SELECT d.docid, a.name, a.bytes FROM doc d JOIN att a ON d.docid = a.docid WHERE "
         "d.userid <= " +
             users,
         "nested loops: documents through the ByUserID range, each one's attachments through "
         "a key range of ByDocID; result table written and read back",
         "the same join over the indexes, stepped to the end"},
        {"SQL three tables by LEFT JOIN", threeColumns + threeTables,
         "SELECT d.docid, d.title, u.name, p.name FROM doc d LEFT JOIN usr u ON d.userid = "
         "u.userid LEFT JOIN prod p ON d.productid = p.productid",
         "every document with its user and product through key ranges of their primary "
         "indexes; result table written and read back",
         "the same LEFT JOINs over the primary keys, stepped to the end"},
        {"SQL three tables by INNER JOIN", threeColumns + inner,
         "SELECT d.docid, d.title, u.name, p.name FROM doc d JOIN usr u ON d.userid = u.userid "
         "JOIN prod p ON d.productid = p.productid",
         "the same as INNER joins: the smallest table (products) drives, its documents through "
         "the link filter (each range holds a hundredth of them), their users through key "
         "ranges; result table written and read back",
         "the same INNER JOINs as SQLite's planner orders them, stepped to the end"},
    };
}

TSqlRun RunEngineJoins(const std::filesystem::path& folder, int docs, int repeats) {
    std::filesystem::create_directories(folder / "private");
    TDataSession session(false);
    session.SetPrivateDirectory((folder / "private").string());
    TDataDirectory& db = session.OpenDataDirectory("Bench", folder.string());
    LoadEngine(db, SizesOf(docs));
    TSqlRun run;
    for (const TJoinCase& c : MakeJoinCases(docs)) {
        run.push_back(Timed(repeats, [&](TRowDigest& digest) {
            // The statement is new in each run, so preparing it and producing its result are timed
            // along with the reading.
            TQueryStatement statement(&db);
            statement.Prepare(c.EngineSql);
            TDataCursor& cursor = *statement.Execute();
            std::vector<uint8_t> record(cursor.GetRecordSize());
            const std::vector<TDigestColumn> columns = DigestColumnsOf(cursor);
            cursor.First();
            while (cursor.GetNextRecord(record) == 0)
                DigestEngineRow(cursor, columns, record, digest);
        }));
    }
    session.CloseDataDirectory(&db);
    return run;
}

TSqlRun RunSqliteJoins(const std::filesystem::path& folder, int docs, int repeats) {
    TSqliteDb db((folder / "joins.db").string());
    LoadSqlite(db, SizesOf(docs));
    TSqlRun run;
    for (const TJoinCase& c : MakeJoinCases(docs)) {
        run.push_back(Timed(repeats, [&](TRowDigest& digest) {
            // Prepared inside the timed run, as on the engine's side.
            TSqliteStatement select(db, c.SqliteSql);
            while (select.Step()) DigestSqliteRow(select.Get(), digest);
        }));
    }
    return run;
}

}  // namespace nwbench
