// The knowledge-base module's operations: random identifiers, BLOB copies, a new
// document, a new attachment and the documents of a batch.
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <memory>
#include <string>

#include "app_errors.h"
#include "app_routines.h"
#include "app_services.h"
#include "clock.h"
#include "db_messages.h"
#include "dm_engine.h"
#include "engine_error.h"
#include "fields.h"
#include "ostrim_database.h"
#include "ostrim_query.h"
#include "ostrim_session.h"
#include "ostrim_table.h"
#include "sql_routines.h"
#include "table_text.h"
#include "ui_port.h"

namespace noteweald {

namespace {

// A collection file is a few lines of SQL; anything much larger is not one.
constexpr qint64 kCollectionFileLimit = 1 << 20;

// Uses the random source from the services when there is one, which lets a caller control the
// numbers. The fallback is created once and kept, so successive calls continue one sequence.
int32_t Draw(int32_t low, int32_t high) {
    if (Random* r = Services().Rand) return r->Between(low, high);
    static Random fallback;
    return fallback.Between(low, high);
}

// Without a user interface the answer is mrCancel, so nothing is ever confirmed. AddAttachment
// then takes the path of a linked file.
int Ask(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons) {
    UiPort* ui = Services().Ui;
    return ui ? ui->Message(text, type, buttons, 0) : int(mrCancel);
}

// Whether the text is one SELECT whose first FROM names the Article table: quoted texts
// and comments cannot hide a FROM. A text that is not plainly so is refused.
bool IsSelectOverArticle(const QString& sql) {
    static const QRegularExpression hidden(
        QStringLiteral(R"('[^']*'|"[^"]*"|/\*.*?\*/|--[^\r\n]*)"),
        QRegularExpression::DotMatchesEverythingOption);
    QString bare = sql;
    bare.replace(hidden, QStringLiteral(" Q "));
    static const QRegularExpression select(QStringLiteral(R"(^\s*SELECT\b)"),
                                           QRegularExpression::CaseInsensitiveOption);
    // The SELECT must come first. Even a leading comment leads to a refusal, since it has been
    // replaced by the filler word.
    if (!select.match(bare).hasMatch()) return false;
    static const QRegularExpression from(QStringLiteral(R"(\bFROM\s+(\S+))"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = from.match(bare);
    if (!m.hasMatch()) return false;
    QString table = m.captured(1);
    // The table may be followed directly by a separator.
    static const QRegularExpression tail(QStringLiteral(R"([,;()].*$)"));
    // The pattern takes everything up to the next blank, so "Article;DROP" is cut back to
    // "Article". For "(SELECT" nothing is left, and the comparison below fails.
    table.remove(tail);
    return table.compare(QStringLiteral("Article"), Qt::CaseInsensitive) == 0;
}

// Abort leaves by exception, so callers need no return after it, and the user sees just the one
// message.
[[noreturn]] void RefuseCollection() {
    ShowError(kCollectionInvalidText);
    Abort();
}

}  // namespace

// One hook is shared by all modules in the process. AddNewArticle calls it by step name before the
// insert, the post and the commit, so a hook that throws can make any of these steps fail. An
// empty hook is skipped.
std::function<void(const char* step)>& TdmEngine::FaultHook() {
    static std::function<void(const char*)> hook;
    return hook;
}

int TdmEngine::RandomArticleID() {
    return Draw(1000000, 9999998);
}

int TdmEngine::RandomSmallID() {
    return Draw(10000, 32622);
}

// A NULL source leaves the target as it is rather than clearing it. The check that the target is a
// BLOB field comes after that, so a wrong target goes unnoticed while the source is NULL.
void TdmEngine::CopyBlobField(ostrim::TField& source, ostrim::TField& target) {
    if (source.IsNull()) return;
    auto* blob = dynamic_cast<ostrim::TBlobField*>(&target);
    if (!blob) ostrim::DatabaseError("Field '" + target.FieldName() + "' is not a BLOB field");
    std::unique_ptr<ostrim::TStream> stream =
        source.DataSet()->CreateBlobStream(source, ostrim::bmRead);
    stream->Seek(0, ostrim::soBeginning);
    blob->LoadFromStream(*stream);
}

// Text that can't be converted is reported under the field's label and ends in a silent abort
// before the field is touched. Callers with an open edit or transaction must therefore be ready
// for an exception.
void TdmEngine::SetText(ostrim::TField& field, const QString& text) {
    std::string bytes;
    if (!ToTableTextOrReport(text, FromTableText(field.DisplayLabel()).trimmed(), bytes)) Abort();
    field.SetAsString(bytes);
}

// Returns true once the document is committed and shown, and false when the category had changed
// in the meantime. Everything else that goes wrong undoes the insert and reaches the caller as an
// exception.
bool TdmEngine::AddNewArticle(const QString& title, const QString& reference,
                              const QString& webPage) {
    // An edit still open on the current document is settled first, outside the transaction that a
    // failure would roll back.
    AskSaveWhenEditing();
    const bool hasCategory = tCategory->Active() && !tCategory->IsEmpty();
    // The template is copied from the category, so a copy that is out of date is refreshed and the
    // user has to ask again.
    if (hasCategory && IsRecordChanged(*tCategory)) {
        ShowInfo(QString::fromLatin1(kCategoryChangedText) +
                 QString::fromLatin1(kCategoryChangedHint));
        tCategory->Refresh();
        return false;
    }
    Workspace& ws = GetWorkspace();
    const auto hook = [](const char* step) {
        if (FaultHook()) FaultHook()(step);
    };
    ws.SetSuppressDocumentLoad(true);
    DBMain->StartTransaction();
    try {
        hook("insert");
        // Stands inside the try because the insert itself can be refused by qArticleBeforeInsert,
        // and the transaction has to be rolled back then too.
        qArticle->Insert();
        qArticle->FieldByName("ArticleID").SetAsInteger(RandomArticleID());
        qArticle->FieldByName("UserID").SetAsInteger(ws.CurrentUser().UserID);
        SetText(qArticle->FieldByName("Title"), title);
        if (!webPage.isEmpty()) SetText(qArticle->FieldByName("WebPage"), webPage);
        if (!reference.isEmpty()) SetText(qArticle->FieldByName("Reference"), reference);
        if (hasCategory) {
            CopyBlobField(tCategory->FieldByName("Template"), qArticle->FieldByName("ArticleText"));
            ostrim::TField& categoryID = tCategory->FieldByName("CategoryID");
            // The category is entered while the record is still being inserted, so it is stored by
            // the same post as the document.
            if (!categoryID.IsNull()) Window().AddToCategory(*this, categoryID.AsInteger());
        }
        hook("post");
        qArticle->Post();
        // Read after the post and not remembered from before: if the number drawn above was taken,
        // the post error handler has put another one in its place.
        const int articleID = qArticle->FieldByName("ArticleID").AsInteger();
        hook("commit");
        DBMain->Commit(true);
        ws.SetFocusEditorOnShow(true);
        Window().GoToDocument(*this, articleID);
        return true;
    } catch (...) {
        // The insert goes with the transaction: no half-made document stays behind.
        try {
            // Cancelling has a try of its own, so an error in it is reported but can't keep the
            // rollback below from running.
            if (IsEditing(*qArticle)) qArticle->Cancel();
        } catch (...) {
            ostrim::HandleApplicationException();
        }
        // The commit may already have ended the transaction when the failure comes from showing
        // the document. The stored document then stays.
        if (DBMain->InTransaction()) DBMain->Rollback();
        ws.SetSuppressDocumentLoad(false);
        throw;
    }
}

void TdmEngine::AddAttachment(const QString& fileName) {
    // Comes before the question, so a user without the right is turned away at once. It is outside
    // the try because a refused insert leaves nothing to cancel.
    tAttachment->Insert();
    try {
        const QFileInfo file(fileName);
        const QString question = QStringLiteral(
                                     "Do you want to add the attachment \"%1\" as embedded or "
                                     "linked to file?\rClick Yes for embedded, otherwise click No.")
                                     .arg(fileName);
        if (Ask(question, mtConfirmation, mbYesNo) == mrYes) {
            try {
                static_cast<ostrim::TBlobField&>(tAttachment->FieldByName("Binary"))
                    .LoadFromFile(QFile::encodeName(fileName).toStdString());
            } catch (const std::exception&) {
                Ask(QStringLiteral(
                        "Can't open file, possible reason that file is in use by another program."),
                    mtInformation, mbOKOnly);
                // A file that can't be read ends the operation quietly: the user has seen the
                // message, the new record is dropped and the caller gets no exception.
                tAttachment->Cancel();
                return;
            }
            tAttachment->FieldByName("AttachmentType").SetAsInteger(0);
            SetText(tAttachment->FieldByName("Link"), file.fileName());
        } else {
            // A linked file is stored with its full path, because its content stays on disk. An
            // embedded one keeps only its name, since Binary holds the content.
            SetText(tAttachment->FieldByName("Link"), file.absoluteFilePath());
            tAttachment->FieldByName("AttachmentType").SetAsInteger(1);
        }
        SetText(tAttachment->FieldByName("Description"),
                QStringLiteral("Attached file \"%1\"").arg(file.fileName()));
        ostrim::TField& articleID = tAttachment->FieldByName("ArticleID");
        ostrim::TField& current = qArticle->FieldByName("ArticleID");
        if (qArticle->Active() && !current.IsNull())
            articleID.SetAsInteger(current.AsInteger());
        else
            articleID.Clear();
        // Takes what follows the last dot and keeps three characters, so "plan.v2.docx" gives
        // "doc".
        SetText(tAttachment->FieldByName("Extension"), file.suffix().left(3));
        tAttachment->Post();
    } catch (...) {
        // Reached also through the silent abort of SetText, so a text that can't be stored doesn't
        // leave the table in insert state.
        if (IsEditing(*tAttachment)) tAttachment->Cancel();
        throw;
    }
    if (IsEditing(*tAttachment)) tAttachment->Cancel();
}

// An empty result means no restriction, for administrators as well as for users without the
// restricted view. The condition contains an "or", so callers that join it to another one must put
// both in brackets.
QString TdmEngine::RestrictedCondition() const {
    const TCurrentUser& user = workspace_->CurrentUser();
    if (user.IsAdmin || !user.RestrictedView) return {};
    return QStringLiteral("Article.Approve = true or Article.UserID = %1").arg(user.UserID);
}

void TdmEngine::LoadCollection(const QString& fileName) {
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kCollectionFileLimit) RefuseCollection();
    // Asks for one byte more than the limit, so a file that grew after the size check is still
    // noticed. A file of exactly 1048576 bytes is accepted.
    const QByteArray bytes = file.read(kCollectionFileLimit + 1);
    if (bytes.size() > kCollectionFileLimit ||
        !IsSelectOverArticle(FromTableText(bytes.toStdString())))
        RefuseCollection();
    // The check above ran on decoded text, but the query gets the bytes as they are in the file.
    qBatchArticle->SetSQL(SqlLines(std::string_view(bytes.constData(), size_t(bytes.size()))));
}

void TdmEngine::ApplyBatchRestriction(bool byFilter) {
    // The old filter is removed on every call, before anything is decided. Otherwise the filter of
    // one restricted batch would also thin out the next one.
    qBatchArticle->SetOnFilterRecord(nullptr);
    qBatchArticle->SetFiltered(false);
    batchVisible_.clear();
    const QString condition = RestrictedCondition();
    if (!byFilter || condition.isEmpty()) return;
    // The SQL of these sources is not built here: the rows are held to the documents the
    // user may see by their ArticleID.
    ostrim::TOSTRIMQuery visible(nullptr);
    // The second query uses the same session and database, so it looks at the same Article table
    // as the batch.
    visible.SetSessionName(sMain->SessionName());
    visible.SetDatabaseName(DBMain->DatabaseName());
    visible.SetSQLText("SELECT ArticleID FROM Article WHERE " + condition.toStdString());
    visible.Open();
    ostrim::TField& id = visible.FieldByName("ArticleID");
    // The set is filled once, before the batch opens. A document approved later appears only after
    // the batch has been opened again.
    for (; !visible.Eof(); visible.Next()) batchVisible_.insert(id.AsInteger());
    visible.Close();
    qBatchArticle->SetOnFilterRecord([this](ostrim::TDataSet& ds, bool& accept) {
        ostrim::TField* id = ds.FindField("ArticleID");
        // Rows without a usable ArticleID are dropped. A collection whose SELECT leaves that
        // column out therefore shows a restricted user nothing.
        accept = id && !id->IsNull() && batchVisible_.count(id->AsInteger()) != 0;
    });
    qBatchArticle->SetFiltered(true);
}

void TdmEngine::OpenBatchArticles(int source, const QString& text) {
    // Folds all higher numbers into 5, so the switch and the test for filtering below both see a
    // single value for collection files.
    if (source > 4) source = 5;
    qBatchArticle->Close();
    const QString restricted = RestrictedCondition();
    const QString base = QString::fromLatin1(BaseSQL[1]);
    QString sql;
    switch (source) {
        case 0:
            sql = restricted.isEmpty() ? base : base + " Where " + restricted;
            break;
        case 1:
        case 2: {
            const QString condition = Window().GetCategoryCondition(*this, source == 2);
            // The category condition may hold several parts joined by "or", so it is bracketed
            // along with the restriction. Without brackets, the "and" would tie only its nearest
            // neighbours together.
            sql = restricted.isEmpty()
                      ? base + " Where " + condition
                      : base + " Where (" + condition + ") and (" + restricted + ")";
            break;
        }
        case 3: {
            ostrim::TField& id = qArticle->FieldByName("ArticleID");
            // With no current document the word NULL takes the place of the number, so the
            // statement remains complete.
            const QString current = qArticle->Active() && !id.IsNull()
                                        ? QString::number(id.AsInteger())
                                        : QStringLiteral("NULL");
            sql = restricted.isEmpty()
                      ? base + " Where ArticleID = " + current
                      : base + " Where ArticleID = " + current + " and (" + restricted + ")";
            break;
        }
        // Leaves sql empty, which makes the assignment after the switch keep the text the query
        // already has.
        case 4:
            break;
        default:
            LoadCollection(text);
            break;
    }
    if (!sql.isEmpty()) qBatchArticle->SetSQL(SqlLines(sql.toStdString()));
    // Sources 0 to 3 carry the restriction in their SQL. For the rest the text is not built here,
    // so the rows are filtered, and the filter has to be in place before the query opens.
    ApplyBatchRestriction(source >= 4);
    // Every text this query runs is one SELECT; one from a file that holds more runs nothing.
    qBatchArticle->SetSelectOnly(true);
    try {
        qBatchArticle->Open();
    } catch (const ostrim::EDatabaseError& e) {
        // The engine's error is recognised by its message text, so the shared constant has to
        // match what the engine raises. It becomes the usual refusal of a collection file, and
        // other database errors go on unchanged.
        if (std::string_view(e.what()).find(ostrim::msg::SingleSelectOnly) !=
            std::string_view::npos)
            RefuseCollection();
        throw;
    }
}

}  // namespace noteweald
