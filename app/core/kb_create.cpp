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

QDateTime Now() {
    Clock* clock = Services().Time;
    return clock ? clock->Now() : QDateTime::currentDateTime();
}

ostrim::TDateTime ToDateTime(const QDateTime& t) {
    return double(QDate(1899, 12, 30).daysTo(t.date())) +
           t.time().msecsSinceStartOfDay() / 86400000.0;
}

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
        field.SetAsInteger(value.toInt());
    }
}

// Creates the table with all its properties and its rows; a failure after the table's
// files were made takes the table away again.
void CreateTable(ostrim::TOSTRIMDatabase& database, const TKbTable& table,
                 const std::string& password, const QDateTime& created) {
    const ostrim::TLanguageStringList stopWords = KbStopWordList();
    ostrim::TCreateTableRequest request = KbCreateRequest(table, password, stopWords);
    {
        ostrim::TSessionLockGuard lock(*database.Session());
        database.Session()->GetEngineSession();
        ostrim::TDataCursor creator(*database.Handle());
        creator.SetTableName(table.Name);
        creator.SetExclusive(true);
        creator.CreateTable(request);
    }
    try {
        if (KbCreateFaultHook()) KbCreateFaultHook()(table.Name);
        ostrim::TOSTRIMTable rows(nullptr);
        rows.SetSessionName(database.SessionName());
        rows.SetDatabaseName(database.DatabaseName());
        rows.SetTableName(table.Name);
        rows.SetExclusive(true);
        rows.Open();
        rows.SetSuppressAutoInc(true);
        for (const TKbSeedRow& seed : KbSeedRows()) {
            if (std::string_view(seed.Table) != table.Name) continue;
            rows.Append();
            for (const TKbSeedValue& v : seed.Values) {
                SetSeedValue(rows.FieldByName(v.Field), v, created);
            }
            rows.Post();
        }
        rows.Close();
    } catch (...) {
        ostrim::TSessionLockGuard lock(*database.Session());
        ostrim::TDataCursor remover(*database.Handle());
        remover.SetTableName(table.Name);
        try {
            remover.DeleteTable();
        } catch (...) {
        }
        throw;
    }
}

}  // namespace

std::function<void(const char* table)>& KbCreateFaultHook() {
    static std::function<void(const char* table)> hook;
    return hook;
}

QString KnowledgeBaseFileText(const QDateTime& created) {
    return created.toString("yyyy-MM-dd hh:mm:ss") + "\r\n";
}

std::string HashUserPassword(const QString& password) {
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
    session.AddPassword(password);
    auto& database = ostrim::TComponent::Make<ostrim::TOSTRIMDatabase>(session);
    database.SetDatabaseName("CreateDBFolder");
    database.SetDirectory(folder.toStdString());
    database.Open();
    for (const TKbTable& table : KbTables()) {
        const QString dataFile = QString(table.Name) + ".DAT";
        const bool exists = files ? !files->FindFile(folder, dataFile).isEmpty()
                                  : QFileInfo::exists(folder + "/" + dataFile);
        if (!exists) CreateTable(database, table, password, created);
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
    if (!chosen || chosen->isEmpty()) return false;
    fileName = *chosen;
    const QString folder = QFileInfo(fileName).absolutePath();
    FileSystem* files = Services().Files;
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
