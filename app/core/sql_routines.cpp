/*
 * Runs one SQL text against a database and boils its outcome down to a status and a text, and
 * probes for changed records and folders in use. RunSQL turns the text into table bytes and
 * catches failures; RunStatement does the work under the session's lock and reads a SELECT through
 * a TStatementResult laid over the prepared statement. IsRecordChanged and IsDatabaseInUse work
 * through table objects of their own, which live only for the call.
 */
#include "sql_routines.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app_routines.h"
#include "dataset.h"
#include "db_messages.h"
#include "fields.h"
#include "ostrim_database.h"
#include "ostrim_db_dataset.h"
#include "ostrim_session.h"
#include "ostrim_table.h"
#include "query_statement.h"
#include "table_passwords.h"
#include "table_text.h"

namespace noteweald {

// The LEFT JOINs keep an article whose user, product or priority has no match; the joined name is
// then null.
const std::array<const char*, 2> BaseSQL = {
    "SELECT * FROM Article",
    "SELECT\r"
    "Article.ArticleID,\r"
    "Article.CategoriesID,\r"
    "Article.UID,\r"
    "Article.Title,\r"
    "Article.Reference,\r"
    "Product.Product as \"ProductID\",\r"
    "Article.InsertDate,\r"
    "Article.EditDate,\r"
    "Article.Keywords,\r"
    "Article.ArticleText,\r"
    "Article.NotesText,\r"
    "Priority.Priority as \"PriorityID\",\r"
    "User.Name as \"UserID\"\r"
    "FROM Article\r"
    "LEFT JOIN User ON Article.UserID=User.UserID\r"
    "LEFT JOIN Product on Article.ProductID=Product.ProductID\r"
    "LEFT JOIN Priority on Article.PriorityID=Priority.PriorityID",
};

const std::array<const char*, 20> TableFileNames = {
    "article.BLB",    "article.DAT",  "article.IDX",  "attachment.BLB", "attachment.DAT",
    "attachment.IDX", "bookmark.DAT", "bookmark.IDX", "category.BLB",   "category.DAT",
    "category.IDX",   "info.BLB",     "info.DAT",     "info.IDX",       "user.DAT",
    "user.IDX",       "product.DAT",  "product.IDX",  "priority.DAT",   "priority.IDX",
};

namespace {

// The result of a prepared SELECT as a dataset: the statement's result cursor, which stays
// the statement's (the dataset lets go of a query's result without freeing it).
class TStatementResult final : public ostrim::TOSTRIMDBDataSet {
  public:
    TStatementResult(ostrim::TOSTRIMDatabase& database, ostrim::TQueryStatement& statement)
        : TOSTRIMDBDataSet(nullptr), statement_(statement) {
        SetSessionName(database.SessionName());
        SetDatabaseName(database.DatabaseName());
    }
    // Closed here, while this class's overrides are still in force: virtual calls made from the
    // base destructor no longer reach them.
    ~TStatementResult() override { Close(); }

  protected:
    // A SELECT is executed here, when the dataset opens and asks for its cursor, and not in
    // RunStatement.
    std::unique_ptr<ostrim::TDataCursor> CreateCursor() override {
        ostrim::TDataCursor* result = statement_.Execute();
        if (result == nullptr) ostrim::DatabaseError("The statement gave no result.");
        return std::unique_ptr<ostrim::TDataCursor>(result);
    }

  private:
    // Only a reference, so the statement must outlive this dataset.
    ostrim::TQueryStatement& statement_;
};

// Failures leave as exceptions, which RunSQL catches. A closed database is opened and stays open
// afterwards.
TSqlResult RunStatement(ostrim::TOSTRIMDatabase& database, const std::string& text) {
    if (!database.Connected()) database.Open();
    ostrim::TOSTRIMSession& session = *database.Session();
    // Declared before the statement and the rows: locals go in reverse order, so both are gone
    // before the lock is released.
    ostrim::TSessionLockGuard lock(session);
    session.GetEngineSession();
    ostrim::TQueryStatement statement(database.Handle());
    statement.PasswordHook = session.CursorPasswordHook();
    // The document list and the program's lookups read live results.
    statement.RequestLive = true;
    statement.Prepare(text);
    TSqlResult result;
    // The kind is known only after Prepare. A SELECT is not executed in this branch, as opening
    // the rows does that.
    if (statement.Kind != ostrim::qkSelect) {
        statement.Execute();
        result.Status = TSqlResult::srDone;
        result.Text = "Ok";
        return result;
    }
    TStatementResult rows(database, statement);
    rows.Open();
    result.Status = TSqlResult::srNull;
    // The order matters: the row and field checks come before Fields(0) is touched. No rows, no
    // fields and a null value all keep srNull with an empty Text, so callers must tell null from
    // an empty string by Status.
    if (!rows.IsEmpty() && rows.FieldCount() > 0 && !rows.Fields(0).IsNull()) {
        result.Status = TSqlResult::srValue;
        result.Text = FromTableText(rows.Fields(0).AsString());
    }
    return result;
}

}  // namespace

TSqlResult RunSQL(ostrim::TOSTRIMDatabase& database, const QString& sql) {
    std::string text;
    // The user has already been told of the characters that failed, and the default result stands
    // for srFailed; the database is not touched.
    if (!ToTableTextOrReport(sql, "statement", text)) return {};
    try {
        return RunStatement(database, text);
    } catch (const std::exception& e) {
        ShowError(FromTableText(e.what()));
    }
    return {};
}

bool IsEditing(const ostrim::TDataSet& dataSet) {
    return dataSet.State() == ostrim::dsEdit || dataSet.State() == ostrim::dsInsert;
}

// Opens the same table a second time, moves it to the same record and compares first the raw
// record bytes, then the field values.
bool IsRecordChanged(ostrim::TOSTRIMTable& table) {
    ostrim::TOSTRIMTable stored(nullptr);
    stored.SetSessionName(table.SessionName());
    stored.SetDatabaseName(table.DatabaseName());
    stored.SetTableName(table.TableName());
    stored.Open();
    stored.GotoCurrent(table);
    stored.Refresh();
    // A memo or BLOB value is read from its file when asked, so both tables read the
    // stored one; the record itself still holds the reference it was read with. Compared
    // first: reading a BLOB value reads the record again.
    const std::span<const uint8_t> mine = table.RecordSpan(table.GetActiveRecordBuffer());
    const std::span<const uint8_t> theirs = stored.RecordSpan(stored.GetActiveRecordBuffer());
    // The form of std::equal with both ends also finds records of different length unequal.
    if (!std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end())) return true;
    for (int i = 0; i < table.FieldCount(); ++i) {
        const ostrim::TField& field = table.Fields(i);
        // Matched by name, not by position; a field the stored table lacks counts as a change.
        const ostrim::TField* other = stored.FindField(field.FieldName());
        if (other == nullptr || field.Value() != other->Value()) return true;
    }
    return false;
}

bool IsDatabaseInUse(const QString& folder) {
    ostrim::TOSTRIMSession& session = *ostrim::Sessions().DefaultSession();
    ostrim::TOSTRIMDatabase database(nullptr);
    database.SetDatabaseName("DBInUse");
    database.SetDirectory(folder.toStdString());
    ostrim::TOSTRIMTable table(nullptr);
    table.SetDatabaseName("DBInUse");
    // Set before the first Open, since the exclusive open is the whole test.
    table.SetExclusive(true);
    // Given before any table opens, because an open that fails for want of a password would count
    // as in use too.
    session.AddPassword(FirstTablePassword());
    session.AddPassword(SecondTablePassword());
    std::vector<std::string> names;
    // Outside the try: a failure to list the tables goes to the caller. A folder without tables
    // gives false.
    session.GetTableNames("DBInUse", names);
    for (const std::string& name : names) {
        // Lets go of the previous table before the next is tried, so only one is held at a time.
        table.Close();
        table.SetTableName(name);
        try {
            table.Open();
        } catch (const std::exception&) {
            ShowInfo("Can't access database, database in use.");
            // On this early return the table, declared after the database, is destroyed before it.
            return true;
        }
    }
    table.Close();
    database.Close();
    return false;
}

}  // namespace noteweald
