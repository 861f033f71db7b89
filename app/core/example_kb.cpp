/*
 * Builds a small ready-made knowledge base from two constant tables, one of categories and one of
 * documents. The folder and the knowledge-base file come first, then the program's creation
 * routine makes the tables, and only then does the writer open its own session on the folder and
 * fill them. Texts pass through Bytes on their way into a field, so one that the code page can't
 * hold ends the run with an exception. The documents refer to the categories by ID, so the two
 * tables have to be changed together.
 */
#include "example_kb.h"

#include <QDir>
#include <QFile>
#include <stdexcept>
#include <string>

#include "fields.h"
#include "kb_create.h"
#include "ostrim_database.h"
#include "ostrim_session.h"
#include "ostrim_table.h"
#include "table_passwords.h"
#include "table_text.h"

namespace noteweald {
namespace {

// Written into UserID of each example document; the test expects this same number.
constexpr int kAdministratorId = 10072;
constexpr int kNormalPriority = 1;

// One row of the category table. Parent is the Id of another category, or 0 for the root: 10104
// names 10103 and so hangs below Sharing.
struct TExampleCategory {
    int Id;
    int Parent;
    const char* Name;
    const char* Comment;
};

// Below the root category "Book" (0) that every new knowledge base has.
const TExampleCategory kCategories[] = {
    {10101, 0, "Getting started", "What a knowledge base is and how to find your way"},
    {10102, 0, "Writing documents", "Editing, keywords, priorities and approval"},
    {10103, 0, "Sharing", "Several people on one knowledge base"},
    {10104, 10103, "Servers", "Knowledge bases reached through a database server"},
};

// One row of the article table. Categories holds the stored form, two backslashes before each
// category ID, which the source has to spell as four.
struct TExampleDocument {
    int Id;
    const char* Categories;
    const char* Title;
    const char* Keywords;
    const char* Text;
};

// The category IDs used here must exist in kCategories. 1000103 carries the entries of 10102 and
// 10101 and is found under both.
const TExampleDocument kDocuments[] = {
    {1000101, "\\\\10101", "Welcome to Noteweald", "welcome, overview",
     "This is an example knowledge base. It holds a few documents in a small tree of "
     "categories, so that you can try browsing, searching and editing before you make a "
     "knowledge base of your own.\r\n\r\nThe tree on the left holds the categories; the "
     "list shows the documents of the chosen one; the editor shows the chosen document."},
    {1000102, "\\\\10101", "Finding a document", "search, full text",
     "Every word of a document's title, keywords and text is in the knowledge base's "
     "full-text index. Type a few words into the search and the documents that hold them "
     "are listed at once, whatever category they are filed in."},
    {1000103, "\\\\10102\\\\10101", "One document in several categories", "categories, filing",
     "A document can be filed in as many categories as fit it. This one is in both "
     "\"Getting started\" and \"Writing documents\": change it in one place and the other "
     "shows the change too."},
    {1000104, "\\\\10102", "Keywords, priority and approval", "keywords, priority, approval",
     "Give a document keywords to find it by, a priority (Normal, Low or High) to sort by, "
     "and approve it when it is ready: a user who may only see approved documents sees it "
     "from then on."},
    {1000105, "\\\\10103", "Users and their rights", "users, permissions, login",
     "Each knowledge base keeps its own users. An administrator decides who may add, edit "
     "or delete categories, documents and attachments, and who may print and export."},
    {1000106, "\\\\10104", "Opening a knowledge base from a server", "server, remote, network",
     "A knowledge base in a folder is opened directly. One that a database server serves "
     "is opened by its host and port; the server listens on the local machine unless told "
     "otherwise. On a network you do not trust, reach it through a tunnel."},
};

// Reads the literal as UTF-8 and converts it to table text. A text that doesn't convert throws, so
// it can't be stored in part.
std::string Bytes(const char* text) {
    std::string bytes;
    if (!ToTableText(QString::fromUtf8(text), bytes)) {
        throw std::runtime_error("An example text has no code-page form.");
    }
    return bytes;
}

// Days since 30 December 1899, with the time of day as the fraction: 1 January 1900 at noon is 2 +
// 43200000 / 86400000.0 = 2.5. The divisor is a double, so the fraction isn't lost to whole-number
// division.
ostrim::TDateTime EngineDateTime(const QDateTime& t) {
    return double(QDate(1899, 12, 30).daysTo(t.date())) +
           t.time().msecsSinceStartOfDay() / 86400000.0;
}

// Keeps the folder's database open while rows are written: the constructor opens it, AppendRows
// works on one table at a time, and the destructor closes it, also when a fill throws.
class TExampleWriter {
  public:
    explicit TExampleWriter(const QString& folder) : session_(nullptr) {
        session_.SetSessionName("ExampleKB");
        session_.AddPassword(FirstTablePassword());
        database_ = &ostrim::TComponent::Make<ostrim::TOSTRIMDatabase>(session_);
        database_->SetDatabaseName("ExampleKBFolder");
        database_->SetDirectory(folder.toStdString());
        database_->Open();
    }
    // The body runs before the members are destroyed, so the session still exists when its
    // database closes.
    ~TExampleWriter() { database_->Close(); }
    TExampleWriter(const TExampleWriter&) = delete;
    TExampleWriter& operator=(const TExampleWriter&) = delete;

    // The table open exclusively, each row appended and posted by fill, then closed.
    template <class Fill>
    void AppendRows(const char* table, Fill fill) {
        ostrim::TOSTRIMTable rows(nullptr);
        // The table is tied to the session and database by name, so both names are taken from the
        // objects opened above.
        rows.SetSessionName(session_.SessionName());
        rows.SetDatabaseName(database_->DatabaseName());
        rows.SetTableName(table);
        rows.SetExclusive(true);
        rows.Open();
        fill(rows);
        rows.Close();
    }

  private:
    ostrim::TOSTRIMSession session_;
    ostrim::TOSTRIMDatabase* database_ = nullptr;
};

}  // namespace

void MakeExampleKnowledgeBase(const QString& folder, const QDateTime& created) {
    // mkpath also succeeds when the folder is already there.
    if (!QDir().mkpath(folder)) {
        throw std::runtime_error("Can't make the folder " + folder.toStdString());
    }
    {
        // The inner block closes the file before the tables are made.
        QFile file(QDir(folder).filePath(kExampleFileName));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(KnowledgeBaseFileText(created).toUtf8()) < 0) {
            throw std::runtime_error("Can't write the knowledge-base file in " +
                                     folder.toStdString());
        }
    }
    // Has to come before the writer: AppendRows opens tables but doesn't create them.
    CreateKnowledgeBaseTables(folder, created);

    TExampleWriter writer(folder);
    writer.AppendRows("category", [](ostrim::TOSTRIMTable& t) {
        for (const TExampleCategory& c : kCategories) {
            t.Append();
            t.FieldByName("CategoryID").SetAsInteger(c.Id);
            t.FieldByName("Parent").SetAsInteger(c.Parent);
            t.FieldByName("Name").SetAsString(Bytes(c.Name));
            t.FieldByName("Comment").SetAsString(Bytes(c.Comment));
            t.FieldByName("ImageID").SetAsInteger(0);
            t.Post();
        }
    });
    const ostrim::TDateTime when = EngineDateTime(created);
    writer.AppendRows("article", [when](ostrim::TOSTRIMTable& t) {
        for (const TExampleDocument& d : kDocuments) {
            t.Append();
            t.FieldByName("ArticleID").SetAsInteger(d.Id);
            t.FieldByName("CategoriesID").SetAsString(Bytes(d.Categories));
            t.FieldByName("Approve").SetAsBoolean(true);
            t.FieldByName("Title").SetAsString(Bytes(d.Title));
            t.FieldByName("InsertDate").SetAsDateTime(when);
            t.FieldByName("EditDate").SetAsDateTime(when);
            t.FieldByName("Keywords").SetAsString(Bytes(d.Keywords));
            t.FieldByName("ArticlePlainText").SetAsString(Bytes(d.Text));
            t.FieldByName("PriorityID").SetAsInteger(kNormalPriority);
            t.FieldByName("UserID").SetAsInteger(kAdministratorId);
            t.Post();
        }
    });
    writer.AppendRows("info", [](ostrim::TOSTRIMTable& t) {
        // The row that creation put into the info table is edited in place; an Append would add a
        // second one.
        t.First();
        t.Edit();
        t.FieldByName("Author").SetAsString(Bytes("The Noteweald team"));
        t.FieldByName("Comment").SetAsString(
            Bytes("The example knowledge base that comes with the program."));
        t.Post();
    });
}

}  // namespace noteweald
