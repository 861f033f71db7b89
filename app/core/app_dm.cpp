/*
 * Keeps the program's own list of knowledge bases and servers, and runs the product and attachment
 * actions of an open knowledge base. The constructor makes missing tables, hooks the dataset
 * events, opens the tables and then publishes `dm`. From there most work arrives through events: a
 * post or delete runs its Before handler, which may stop it with Abort, and then its After
 * handler. The two server handler pairs pass a secret reference between them in `replacedSecret_`
 * or `deletedSecret_`, so a kept password is dropped only once the table change has gone through.
 * The repository handlers use whatever datasets `KnowledgeBase` points at and return when one they
 * need is null.
 */
#include "app_dm.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QUuid>
#include <stdexcept>

#include "app_errors.h"
#include "app_routines.h"
#include "app_services.h"
#include "catalog_schema.h"
#include "file_system.h"
#include "kb_create.h"
#include "ostrim_query.h"
#include "secret_store.h"
#include "shared_dialogs.h"
#include "table_passwords.h"
#include "table_text.h"
#include "ui_port.h"

namespace noteweald {

// Set as the last step of the constructor, so a start-up that throws leaves it null.
Tdm* dm = nullptr;

namespace {

// A server password's reference: the prefix, then the key it is kept under.
constexpr const char* kSecretPrefix = "secret:";
// Part of the key itself, so it shows up both in the secret store and, after the prefix, in the
// table's reference.
constexpr const char* kServerSecretKeyStart = "DBManagerCS/";

// Cuts the prefix off by length without looking at it, so callers check with IsSecretReference
// first: "secret:DBManagerCS/{...}" gives the key "DBManagerCS/{...}".
QString SecretKey(const QString& reference) {
    return reference.mid(int(qstrlen(kSecretPrefix)));
}

// A null field and an empty one both come back as an empty string; use IsNull where the difference
// matters.
QString FieldText(const ostrim::TField& field) {
    return field.IsNull() ? QString() : FromTableText(field.AsString());
}

// Without a UI port the answer counts as No, so nothing that needs consent goes ahead unasked.
bool AskYes(const QString& question) {
    UiPort* ui = Services().Ui;
    return ui && ui->Message(question, mtConfirmation, mbYesNo, 0) == mrYes;
}

// Two folders are the same when the file system says so (one device and node) while both
// exist; otherwise their cleaned paths must match exactly, as names on this system do.
bool SameFolder(const QString& a, const QString& b) {
    struct stat sa {
    }, sb{};
    // stat follows symbolic links, so a link and its target compare equal. If either folder is
    // missing, only the text counts: "/a/./b/" and "/a/b" both clean to "/a/b".
    if (::stat(QFile::encodeName(a).constData(), &sa) == 0 &&
        ::stat(QFile::encodeName(b).constData(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    return QDir::cleanPath(a) == QDir::cleanPath(b);
}

// Only binds names and the data source. Session and database must already carry the same two names
// by the time the table is opened.
void SetUpTable(ostrim::TOSTRIMTable& table, ostrim::TDataSource& source, const char* name) {
    table.SetSessionName(kCatalogSessionName);
    table.SetDatabaseName(kCatalogDatabaseName);
    table.SetTableName(name);
    source.SetDataSet(&table);
}

void OpenWithLabels(ostrim::TOSTRIMTable& table) {
    table.Open();
    for (const TCatalogLabel& l : CatalogLabels()) {
        if (table.TableName() != l.Table) continue;
        // A label for a field the table does not have is skipped, not treated as an error.
        if (ostrim::TField* f = table.FindField(l.Field)) f->SetDisplayLabel(l.Label);
    }
}

}  // namespace

// Both the fixed start and a valid, non-null UUID are required, so a typed password that merely
// begins with "secret:" is still handled as a password.
bool IsSecretReference(const QString& text) {
    const QString start = QString(kSecretPrefix) + kServerSecretKeyStart;
    if (!text.startsWith(start)) return false;
    return !QUuid::fromString(text.mid(start.size())).isNull();
}

// The order matters: the folder has to exist before the database opens on it, the tables before
// they are opened, and the event handlers are in place before the first record can be changed.
// `dbDM` is made from `sDM`, which therefore has to stay declared ahead of it.
Tdm::Tdm()
    : dbDM(ostrim::TComponent::Make<ostrim::TOSTRIMDatabase>(sDM)), dialogs_(SharedDialogSetups()) {
    const TAppPaths& paths = Services().Paths;
    if (paths.UserData.isEmpty() || !paths.MakeUserFolders()) {
        throw std::runtime_error("Can't make the program's data folder " +
                                 paths.UserData.toStdString());
    }
    sDM.SetSessionName(kCatalogSessionName);
    // Must come before the tables are opened: they are created under this password and do not open
    // in a session that lacks it.
    sDM.AddPassword(FirstTablePassword());
    dbDM.SetDatabaseName(kCatalogDatabaseName);
    dbDM.SetSessionName(kCatalogSessionName);
    dbDM.SetDirectory(paths.UserData.toStdString());
    dbDM.Open();
    // The catalog is ours to make on first run, never to restructure.
    FileSystem* files = Services().Files;
    // Only the data file decides whether a table exists. One that is found is left as it is, even
    // if its layout differs from the schema.
    for (const TKbTable& table : CatalogTables()) {
        const QString dataFile = QString(table.Name) + ".DAT";
        const bool exists = files ? !files->FindFile(paths.UserData, dataFile).isEmpty()
                                  : QFileInfo::exists(paths.UserData + dataFile);
        if (!exists) CreateSchemaTable(dbDM, table, FirstTablePassword());
    }
    SetUpTable(tDBManagerCS, dsDBManagerCS, "DBManagerCS");
    SetUpTable(tDBManagerLocal, dsDBManagerLocal, "DBManagerLocal");
    SetUpTable(tSearchResults, dsSearchResults, "SearchResults");
    // The handlers capture `this`, which stays valid because the module can be neither copied nor
    // moved.
    tDBManagerCS.BeforePost = [this](ostrim::TDataSet& d) { tDBManagerCSBeforePost(d); };
    tDBManagerCS.AfterPost = [this](ostrim::TDataSet& d) { tDBManagerCSAfterPost(d); };
    tDBManagerCS.BeforeDelete = [this](ostrim::TDataSet& d) { tDBManagerCSBeforeDelete(d); };
    tDBManagerCS.AfterDelete = [this](ostrim::TDataSet& d) { tDBManagerCSAfterDelete(d); };
    tDBManagerLocal.BeforeDelete = [this](ostrim::TDataSet& d) { tDBManagerLocalBeforeDelete(d); };
    OpenWithLabels(tDBManagerCS);
    OpenWithLabels(tDBManagerLocal);
    OpenWithLabels(tSearchResults);
    dm = this;
}

Tdm::~Tdm() {
    if (dm == this) dm = nullptr;
    // An exception leaving a destructor would end the program, so a failed close is swallowed
    // here.
    try {
        dbDM.Close();
    } catch (...) {
        // Closing at the end of the run: nothing is left to tell.
    }
}

// Scans the whole list for the folder and appends a record only if none matches. The file name
// plays no part in the comparison, so a second .nwq file in a listed folder adds nothing.
void Tdm::AddKnowledgeBaseToList(const QString& fileName) {
    const QFileInfo file(fileName);
    const QString folder = QDir::cleanPath(file.absolutePath()) + "/";
    ostrim::TOSTRIMTable& t = tDBManagerLocal;
    t.CheckBrowseMode();
    t.DisableControls();
    // Turns the controls back on at every way out: the early return on a match, Abort, and a
    // rethrown engine error.
    struct TEnable {
        ostrim::TDataSet& d;
        ~TEnable() { d.EnableControls(); }
    } enable{t};
    for (t.First(); !t.Eof(); t.Next()) {
        if (SameFolder(FieldText(t.FieldByName("Path")), folder)) return;
    }
    std::string name, path;
    // Both texts are converted before Append, so one that the table can't hold stops the call with
    // no half-made record pending.
    if (!ToTableTextOrReport(file.fileName(), "File Name", name) ||
        !ToTableTextOrReport(folder, "Path", path)) {
        Abort();
    }
    t.Append();
    try {
        t.FieldByName("FileName").SetAsString(name);
        t.FieldByName("Path").SetAsString(path);
        t.Post();
    } catch (...) {
        t.Cancel();
        throw;
    }
}

// Gives nothing when there is no store, no current record, or the field holds something other than
// a reference; such text is not passed off as a password.
std::optional<QString> Tdm::ServerPassword() {
    SecretStore* secrets = Services().Secrets;
    if (!secrets || !tDBManagerCS.Active() || tDBManagerCS.IsEmpty()) return std::nullopt;
    const QString reference = FieldText(tDBManagerCS.FieldByName("Password"));
    if (!IsSecretReference(reference)) return std::nullopt;
    return secrets->Read(SecretKey(reference));
}

// Returns a reference into `dialogs_`, which is how a changed FilterIndex survives to the next
// call. An unknown name throws.
TFileDialogSetup& Tdm::Dialog(const QString& name) {
    for (TFileDialogSetup& d : dialogs_) {
        if (d.Name == name) return d;
    }
    throw std::invalid_argument("No shared dialog " + name.toStdString());
}

bool Tdm::rArticleProductPropertiesNewLookupDisplayText(const QString& typed) {
    ostrim::TOSTRIMTable* product = KnowledgeBase.Product;
    if (!product || !AskYes(QStringLiteral("Do you want to add new value \"%1\"?").arg(typed))) {
        return false;
    }
    std::string name;
    if (!ToTableTextOrReport(typed, "Product", name)) return false;
    product->Append();
    try {
        // Left null so that the engine assigns the number on Post.
        product->FieldByName("ProductID").Clear();
        product->FieldByName("Product").SetAsString(name);
        product->Post();
    } catch (...) {
        product->Cancel();
        throw;
    }
    return true;
}

void Tdm::ProductButtonClick(int buttonIndex) {
    const TKbDataSets& kb = KnowledgeBase;
    if (buttonIndex != 1 || !kb.Document || !kb.Product || !kb.Database) return;
    const ostrim::TField* id = kb.Document->FindField("ProductID");
    if (!id || !kb.Document->Active() || id->IsNull()) return;
    // Turns the document's ProductID into the product's name. The result is null when the product
    // has already been deleted, and then nothing is asked.
    const ostrim::TVariant name =
        kb.Product->Lookup("ProductID", {ostrim::TVariant::Integer(id->AsInteger())}, "Product");
    if (name.IsNull()) return;
    const QString shown = FromTableText(name.AsString());
    if (!AskYes(QStringLiteral("Do you want to delete the product name \"%1\" from the product "
                               "list?")
                    .arg(shown))) {
        return;
    }
    // The name goes to the statement as a value, never into its text.
    ostrim::TOSTRIMQuery remove(nullptr);
    // The query has to run in the session and database of the open knowledge base, not in the
    // catalog's.
    remove.SetSessionName(kb.Database->SessionName());
    remove.SetDatabaseName(kb.Database->DatabaseName());
    // Matches by name, not by ProductID, so duplicates of the name under other numbers go too.
    remove.SetSQLText("DELETE FROM product WHERE Product = :Product");
    remove.ParamByName("Product").SetAsString(name.AsString());
    remove.ExecSQL();
    // The rows were deleted by a separate query, so the open product table has to read them again.
    kb.Product->Refresh();
}

void Tdm::rAttachmentTypePropertiesChange() {
    ostrim::TDataSet* attachment = KnowledgeBase.Attachment;
    if (!attachment || !attachment->Active()) return;
    // Whatever happens, nothing but a completed switch is left: the grid's pending change
    // is undone by the final cancel.
    struct TCancel {
        ostrim::TDataSet& t;
        ~TCancel() {
            try {
                t.Cancel();
            } catch (...) {
            }
        }
    } cancel{*attachment};
    if (attachment->State() != ostrim::dsEdit) return;
    if (!AskYes("Do you want to change attachment type?")) return;
    ostrim::TField& type = attachment->FieldByName("AttachmentType");
    ostrim::TField& link = attachment->FieldByName("Link");
    auto& binary = dynamic_cast<ostrim::TBlobField&>(attachment->FieldByName("Binary"));
    // The grid has already put the new type in the field, so the direction is taken from the
    // stored one: 1 is a link to be read in, 0 or null an embedded file to be saved out.
    const ostrim::TVariant stored = type.OldValue();
    const QString linkText = FieldText(link);
    std::string linkBytes;
    try {
        if (!stored.IsNull() && stored.AsInteger() == 1) {
            const QString path = linkText;
            binary.LoadFromFile(QFile::encodeName(path).toStdString());
            // The link shrinks to the bare name: "/out/notes.txt" becomes "notes.txt", which a
            // later save offers as its file name.
            if (!ToTableTextOrReport(QFileInfo(path).fileName(), "Link", linkBytes)) return;
            type.SetAsInteger(0);
            link.SetAsString(linkBytes);
        } else {
            TFileDialogSetup& dialog = Dialog("sdSaveAttachment");
            dialog.FileName = linkText;
            UiPort* ui = Services().Ui;
            const std::optional<QString> chosen = ui ? ui->ChooseSaveFile(dialog) : std::nullopt;
            if (!chosen || chosen->isEmpty()) return;
            const QString path = QFileInfo(*chosen).absoluteFilePath();
            // Checked before the file is written, so a path the table can't hold leaves no stray
            // file behind.
            if (!ToTableTextOrReport(path, "Link", linkBytes)) return;
            // Has to succeed before Clear below, as the embedded copy is the only one until then.
            binary.SaveToFile(QFile::encodeName(path).toStdString());
            type.SetAsInteger(1);
            link.SetAsString(linkBytes);
            binary.Clear();
        }
    } catch (const std::exception& e) {
        ShowError(QString::fromLocal8Bit(e.what()));
        return;
    }
    // Outside the try: an engine error here passes to the caller, while the guard still cancels
    // the edit.
    attachment->Post();
}

// Refuses a record with a missing field, then swaps a newly typed password for a reference before
// the record is written.
void Tdm::tDBManagerCSBeforePost(ostrim::TDataSet& dataSet) {
    SecretStore* secrets = Services().Secrets;
    // Only the first missing field is told; a password is wanted only where it can be kept.
    for (int i = 0; i < dataSet.FieldCount(); ++i) {
        ostrim::TField& f = dataSet.Fields(i);
        const bool required = f.Required || (secrets && f.FieldName() == "Password");
        if (!required || !f.IsNull()) continue;
        ShowInfo(
            QStringLiteral("Field \"%1\" must be filled").arg(FromTableText(f.DisplayLabel())));
        f.FocusControl();
        Abort();
    }
    ostrim::TField& password = dataSet.FieldByName("Password");
    const ostrim::TVariant old = password.OldValue();
    const QString before = old.IsNull() ? QString() : FromTableText(old.AsString());
    const QString typed = FieldText(password);
    // A reference still in the field means the password was not retyped, so the kept secret stays
    // in use.
    if (typed.isEmpty() || IsSecretReference(typed)) return;
    QString reference;
    if (secrets) {
        // Each typed password gets a fresh key. The old secret is not overwritten and still serves
        // the stored record if this post fails.
        const QString key = kServerSecretKeyStart + QUuid::createUuid().toString(QUuid::WithBraces);
        if (secrets->Write(key, typed)) reference = kSecretPrefix + key;
    }
    if (reference.isEmpty()) {
        // The store could not keep the password, so the field is emptied rather than posted in
        // plain text.
        password.Clear();
    } else {
        password.SetAsString(reference.toStdString());
    }
    // Only noted here; tDBManagerCSAfterPost removes it once the new reference is in the table.
    if (IsSecretReference(before) && before != reference) replacedSecret_ = before;
}

void Tdm::tDBManagerCSAfterPost(ostrim::TDataSet&) {
    SecretStore* secrets = Services().Secrets;
    if (secrets && !replacedSecret_.isEmpty()) secrets->Remove(SecretKey(replacedSecret_));
    replacedSecret_.clear();
}

void Tdm::tDBManagerCSBeforeDelete(ostrim::TDataSet& dataSet) {
    if (!AskYes("Do you want to remove selected server from the list?")) Abort();
    // Read now because the record is gone by the time the After handler runs.
    const QString reference = FieldText(dataSet.FieldByName("Password"));
    deletedSecret_ = IsSecretReference(reference) ? reference : QString();
}

void Tdm::tDBManagerCSAfterDelete(ostrim::TDataSet&) {
    SecretStore* secrets = Services().Secrets;
    if (secrets && !deletedSecret_.isEmpty()) secrets->Remove(SecretKey(deletedSecret_));
    deletedSecret_.clear();
}

// A local entry has no kept secret, so asking is all there is to do and no After handler is
// needed.
void Tdm::tDBManagerLocalBeforeDelete(ostrim::TDataSet&) {
    if (!AskYes("Do you want to remove selected database from the list?")) Abort();
}

}  // namespace noteweald
