/*
 * Makes the knowledge-base file and the tables that go with it. CreateKnowledgeBase asks for a
 * file name and refuses a folder that is in use; CreateKnowledgeBaseTables then goes through the
 * schema's tables, creating those that are absent and completing those that an interrupted run
 * left half made. For a new table the structure comes first and the seed rows second. One creation
 * time is passed down through all of it, so the file and the rows agree. User passwords are stored
 * as libsodium hashes.
 */
#include "kb_create.h"

#include <sodium.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

#include "app_routines.h"
#include "app_services.h"
#include "clock.h"
#include "data_cursor.h"
#include "fields.h"
#include "file_system.h"
#include "kb_schema.h"
#include "language_string_list.h"
#include "ostrim_database.h"
#include "ostrim_session.h"
#include "ostrim_table.h"
#include "settings_store.h"
#include "table_passwords.h"
#include "table_text.h"
#include "ui_port.h"

namespace noteweald {
namespace {

// Falls back on the system clock when no clock service is set.
QDateTime Now() {
    Clock* clock = Services().Time;
    return clock ? clock->Now() : QDateTime::currentDateTime();
}

// Whole days since 30 December 1899 plus the part of the day gone by: 31 December 1899 at 06:00 is
// 1 + 21600000 / 86400000.0 = 1.25.
ostrim::TDateTime ToDateTime(const QDateTime& t) {
    return double(QDate(1899, 12, 30).daysTo(t.date())) +
           t.time().msecsSinceStartOfDay() / 86400000.0;
}

// A missing settings store and an empty setting both lead to the built-in password.
QString AdminPassword() {
    SettingsStore* settings = Services().Settings;
    const QString configured = settings ? settings->Text(kAdminPasswordKey) : QString();
    return configured.isEmpty() ? QString(kDefaultAdminPassword) : configured;
}

std::string TableText(const QString& text) {
    std::string bytes;
    if (!ToTableText(text, bytes)) throw std::runtime_error("A seed text has no code-page form.");
    return bytes;
}

// Null is settled first, then the three markers that begin with #, and only then does the field's
// type decide. A marker therefore works whatever the type is, and a seed can't store the marker's
// own text.
void SetSeedValue(ostrim::TField& field, const TKbSeedValue& seed, const QDateTime& created) {
    const QString value = seed.Value;
    if (seed.IsNull) {
        field.Clear();
    } else if (value == "#now") {
        field.SetAsDateTime(ToDateTime(created));
    } else if (value == "#password") {
        field.SetAsString(HashUserPassword(AdminPassword()));
    } else if (value == "#comment") {
        // The comment names the password only while it is the built-in one.
        const QString password = AdminPassword();
        QString comment = "This is default account for new db";
        if (password == kDefaultAdminPassword) comment += ", password is \"" + password + "\"";
        field.SetAsString(TableText(comment));
    } else if (field.DataType() == ostrim::TFieldType::ftString) {
        field.SetAsString(TableText(value));
    } else if (field.DataType() == ostrim::TFieldType::ftMemo) {
        field.SetAsString(TableText(value));
    } else {
        // Fields that are neither string nor memo are set as whole numbers; toInt gives 0 for a
        // text that isn't one.
        field.SetAsInteger(value.toInt());
    }
}

void AppendSeedRows(ostrim::TOSTRIMDatabase& database, const TKbTable& table,
                    const QDateTime& created) {
    ostrim::TOSTRIMTable rows(nullptr);
    rows.SetSessionName(database.SessionName());
    rows.SetDatabaseName(database.DatabaseName());
    rows.SetTableName(table.Name);
    rows.SetExclusive(true);
    rows.Open();
    // Lets the IDs given in the seeds stand where the field would otherwise number itself.
    rows.SetSuppressAutoInc(true);
    for (const TKbSeedRow& seed : KbSeedRows()) {
        // The seeds of all tables share one list. string_view compares the characters, where two
        // plain pointers would compare addresses.
        if (std::string_view(seed.Table) != table.Name) continue;
        rows.Append();
        for (const TKbSeedValue& v : seed.Values) {
            SetSeedValue(rows.FieldByName(v.Field), v, created);
        }
        rows.Post();
    }
    rows.Close();
}

// Creates the table with all its properties and its rows; a failure after the table's
// files were made takes the table away again.
void CreateTable(ostrim::TOSTRIMDatabase& database, const TKbTable& table,
                 const std::string& password, const QDateTime& created) {
    // Stands before the try, so the removal below touches only a table that this call has made.
    CreateSchemaTable(database, table, password);
    try {
        // An empty hook is skipped; a set one can throw here, between structure and rows, to set
        // off the removal.
        if (KbCreateFaultHook()) KbCreateFaultHook()(table.Name);
        AppendSeedRows(database, table, created);
    } catch (...) {
        ostrim::TSessionLockGuard lock(*database.Session());
        ostrim::TDataCursor remover(*database.Handle());
        remover.SetTableName(table.Name);
        // A failed removal is swallowed so that the throw below still passes on the first error.
        try {
            remover.DeleteTable();
        } catch (...) {
        }
        throw;
    }
}

// A table made but never given its properties (user version 1.0: a run that stopped
// between the two steps) would pass later for an old knowledge base: it is given them
// now, and its rows when it has none.
void CompleteTable(ostrim::TOSTRIMDatabase& database, const TKbTable& table,
                   const std::string& password, const QDateTime& created) {
    // Set inside the block and used after it: the end of the block releases the lock and the
    // cursors before AppendSeedRows opens the table exclusively.
    bool empty = false;
    {
        ostrim::TSessionLockGuard lock(*database.Session());
        database.Session()->GetEngineSession();
        ostrim::TDataCursor reader(*database.Handle());
        reader.SetTableName(table.Name);
        reader.SetPasswordHook(database.Session()->CursorPasswordHook());
        try {
            reader.Open();
        } catch (const std::exception&) {
            // Not ours to open (another password, damage): left as it is.
            return;
        }
        const ostrim::DataHeader header = reader.GetDataHeader();
        // A table with any other version already has its properties and isn't touched, even when
        // it has no rows.
        if (header.UserMajorVersion() != 1 || header.UserMinorVersion() != 0) return;
        empty = reader.GetRecordCount() == 0;
        // Closed before the restructure below, which opens the table exclusively.
        reader.Close();
        const ostrim::TLanguageStringList stopWords = KbStopWordList();
        // Starts from the same request as a new table, so both ways lead to the same structure.
        const ostrim::TCreateTableRequest made = KbCreateRequest(table, password, stopWords);
        ostrim::TRestructureRequest r;
        r.Locale = made.Locale;
        r.UserMajorVersion = made.UserMajorVersion;
        r.UserMinorVersion = made.UserMinorVersion;
        r.Encrypted = made.Encrypted;
        r.Password = made.Password;
        r.Description = made.Description;
        r.BlobBlockSize = made.BlobBlockSize;
        r.Fields = made.Fields;
        r.SecondaryCount = made.SecondaryCount;
        r.Indexes = made.Indexes;
        r.StopWords = made.StopWords;
        r.SpaceChars = made.SpaceChars;
        r.IncludeChars = made.IncludeChars;
        r.AllowNoPrimary = made.AllowNoPrimary;
        r.LastAutoIncValue = -1;
        r.NoBackup = true;
        ostrim::TDataCursor changer(*database.Handle());
        changer.SetTableName(table.Name);
        changer.SetExclusive(true);
        changer.SetPasswordHook(database.Session()->CursorPasswordHook());
        changer.RestructureTable(r);
    }
    // Rows that are already there are kept, and no seeds are added beside them.
    if (empty) AppendSeedRows(database, table, created);
}

}  // namespace

// Makes the table without rows; seeding is left to the caller. The session stays locked until the
// cursor is done.
void CreateSchemaTable(ostrim::TOSTRIMDatabase& database, const TKbTable& table,
                       const std::string& password) {
    const ostrim::TLanguageStringList stopWords = KbStopWordList();
    ostrim::TCreateTableRequest request = KbCreateRequest(table, password, stopWords);
    ostrim::TSessionLockGuard lock(*database.Session());
    database.Session()->GetEngineSession();
    ostrim::TDataCursor creator(*database.Handle());
    creator.SetTableName(table.Name);
    creator.SetExclusive(true);
    creator.CreateTable(request);
}

// The static lives inside the function, so each caller gets the same hook, empty until one is
// assigned.
std::function<void(const char* table)>& KbCreateFaultHook() {
    static std::function<void(const char* table)> hook;
    return hook;
}

// The format has no AM/PM mark, so hh runs from 00 to 23: five past two in the afternoon is
// written 14:05:00. The line ends in CR LF.
QString KnowledgeBaseFileText(const QDateTime& created) {
    return created.toString("yyyy-MM-dd hh:mm:ss") + "\r\n";
}

// The result carries its own salt and cost settings, so hashing one password twice gives two
// different strings. Compare with CheckUserPassword, not with ==.
std::string HashUserPassword(const QString& password) {
    // Starting the library again returns 1, so only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("The password hashing cannot start.");
    const QByteArray bytes = password.toUtf8();
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, bytes.constData(), size_t(bytes.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        throw std::runtime_error("The password hashing ran out of memory.");
    }
    return hash;
}

// Checks the same UTF-8 bytes that HashUserPassword hashes. A wrong password, a malformed hash and
// a library that can't start all give false.
bool CheckUserPassword(const std::string& hash, const QString& password) {
    if (sodium_init() < 0) return false;
    const QByteArray bytes = password.toUtf8();
    return crypto_pwhash_str_verify(hash.c_str(), bytes.constData(), size_t(bytes.size())) == 0;
}

void CreateKnowledgeBaseTables(const QString& folder, const QDateTime& created) {
    FileSystem* files = Services().Files;
    const std::string password = FirstTablePassword();
    ostrim::TOSTRIMSession session(nullptr);
    session.SetSessionName("CreateDB");
    // Needed before the loop, since CompleteTable may have to open tables that are already
    // protected.
    session.AddPassword(password);
    auto& database = ostrim::TComponent::Make<ostrim::TOSTRIMDatabase>(session);
    database.SetDatabaseName("CreateDBFolder");
    database.SetDirectory(folder.toStdString());
    database.Open();
    for (const TKbTable& table : KbTables()) {
        const QString dataFile = QString(table.Name) + ".DAT";
        // FindFile accepts article.dat for article.DAT; the check without the service goes by the
        // name as written.
        const bool exists = files ? !files->FindFile(folder, dataFile).isEmpty()
                                  : QFileInfo::exists(folder + "/" + dataFile);
        if (exists) {
            CompleteTable(database, table, password, created);
        } else {
            CreateTable(database, table, password, created);
        }
    }
    database.Close();
}

bool CreateKnowledgeBase(QString& fileName) {
    UiPort* ui = Services().Ui;
    if (!ui) return false;
    ui->Message(
        "You have selected to create new database. We strongly recommend you to select "
        "new/empty folder as database consist of few files.",
        mtInformation, mbOKOnly, 132);
    TFileDialogSetup setup;
    setup.Name = "sdNewDB";
    setup.Filter = "Noteweald|*.nwq";
    setup.DefaultExt = "nwq";
    const std::optional<QString> chosen = ui->ChooseSaveFile(setup);
    // A cancelled dialog leaves fileName as it was. Past this point it holds the choice, even if
    // the folder is then refused.
    if (!chosen || chosen->isEmpty()) return false;
    fileName = *chosen;
    const QString folder = QFileInfo(fileName).absolutePath();
    FileSystem* files = Services().Files;
    // The article table stands for a whole knowledge base. The check comes before the write, so a
    // refused folder is left unchanged.
    const bool held = files ? !files->FindFile(folder, "article.dat").isEmpty()
                            : QFileInfo::exists(folder + "/article.dat");
    if (held) {
        ShowInfo(QStringLiteral("Database already exist in \"%1\" folder, choose another folder "
                                "to create new database.")
                     .arg(folder + "/"));
        return false;
    }
    const QDateTime created = Now();
    {
        QFile file(fileName);
        // Truncate empties an older file of the same name, so none of its text stays behind the
        // new line.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(KnowledgeBaseFileText(created).toUtf8()) < 0) {
            throw std::runtime_error("Can't write the knowledge-base file " +
                                     fileName.toStdString());
        }
    }
    CreateKnowledgeBaseTables(folder, created);
    return true;
}

}  // namespace noteweald
