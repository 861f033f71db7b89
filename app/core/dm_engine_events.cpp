// The knowledge-base module's handlers on the events of its components.
#include <QString>
#include <algorithm>
#include <iterator>
#include <string>

#include "app_errors.h"
#include "app_routines.h"
#include "data_source.h"
#include "dm_engine.h"
#include "engine_error.h"
#include "fields.h"
#include "ostrim_database.h"
#include "ostrim_query.h"
#include "ostrim_session.h"
#include "ostrim_table.h"
#include "sql_routines.h"
#include "table_passwords.h"
#include "table_text.h"
#include "text_routines.h"
#include "user_rules.h"

namespace noteweald {

namespace {

// Connects the datasets and data sources of the knowledge base to their handlers and carries out
// what those handlers do. BindEvents does the wiring, so the components must exist before it runs.
// Handlers that run before an edit or insert check the current user's rights and abort the step
// when they are missing, while state and data changes send counts to the status display. Edits of
// the current document are reported to the window, which also supplies the editor's text before a
// post. Failed posts of new records and successful posts share idClashes_, which counts the
// identifier retries for each dataset.
QString Formatted(const char* format, const QString& value) {
    return QString::fromUtf8(format).replace(QStringLiteral("%s"), value);
}
QString Formatted(const char* format, int value) {
    return QString::fromUtf8(format).replace(QStringLiteral("%d"), QString::number(value));
}

// A missing or closed dataset counts as 0, and so does a negative record count, so the panels
// never show a number below zero.
int CountOf(ostrim::TDataSet* dataSet) {
    return dataSet && dataSet->Active() ? std::max(dataSet->RecordCount(), 0) : 0;
}

// Also false for a data source without a dataset, so callers need no null check of their own.
bool Browsing(const ostrim::TDataSource& source) {
    return source.DataSet() && source.DataSet()->State() == ostrim::dsBrowse;
}

}  // namespace

void TdmEngine::BindEvents() {
    using ostrim::TDataSet;
    // Turns a member function into a callback bound to this module. The callback holds a plain
    // pointer to the module, so the components must not fire events after the module is gone.
    const auto on = [this](void (TdmEngine::*handler)(TDataSet&)) {
        return [this, handler](TDataSet& ds) { (this->*handler)(ds); };
    };
    // These six are the datasets whose component names tBeforeOpen can translate. One added here
    // needs an entry in its word table too, or the panel shows no table name.
    for (TDataSet* ds : std::initializer_list<TDataSet*>{tInfo, tBookmark, tUser, tCategory,
                                                         tAttachment, qArticle})
        ds->BeforeOpen = on(&TdmEngine::tBeforeOpen);
    const auto conflict = [this](TDataSet& ds, const ostrim::EDatabaseError& e,
                                 ostrim::TDataAction& action) { tDeleteError(ds, e, action); };
    for (TDataSet* ds :
         std::initializer_list<TDataSet*>{tInfo, tBookmark, tCategory, tAttachment, qArticle}) {
        // Edits and deletes meet the same two conflicts, a changed record and a locked one, so one
        // handler serves both events.
        ds->OnDeleteError = conflict;
        ds->OnEditError = conflict;
    }
    sMain->OnPassword = [this](ostrim::TOSTRIMSession& s, bool& go) { sMainPassword(s, go); };
    sMain->OnRemoteTrace = [this](ostrim::TOSTRIMSession& s, std::string_view line) {
        sMainRemoteTrace(s, line);
    };
    qBookmarkGroup->AfterOpen = on(&TdmEngine::qBookmarkGroupAfterOpen);
    dsBookmark->OnDataChange = [this](ostrim::TDataSource& s, ostrim::TField* f) {
        dsBookmarkDataChange(s, f);
    };
    dsCategory->OnStateChange = [this](ostrim::TDataSource& s) { dsCategoryStateChange(s); };
    dsArticle->OnStateChange = [this](ostrim::TDataSource& s) { dsArticleStateChange(s); };
    dsAttachment->OnDataChange = [this](ostrim::TDataSource& s, ostrim::TField* f) {
        dsAttachmentDataChange(s, f);
    };
    qArticle->BeforeEdit = on(&TdmEngine::tArticleBeforeEdit);
    // Products have no author check of their own. They share the document handler, which looks at
    // the current document.
    tProduct->BeforeEdit = on(&TdmEngine::tArticleBeforeEdit);
    qArticle->BeforeInsert = on(&TdmEngine::qArticleBeforeInsert);
    tCategory->BeforeInsert = on(&TdmEngine::tCategoryBeforeEdit);
    tCategory->BeforeEdit = on(&TdmEngine::tCategoryBeforeEdit);
    tAttachment->BeforeInsert = on(&TdmEngine::tAttachmentBeforeEdit);
    tAttachment->BeforeEdit = on(&TdmEngine::tAttachmentBeforeEdit);
    tCategory->BeforeScroll = on(&TdmEngine::tCategoryBeforeScroll);
    qArticle->BeforeScroll = on(&TdmEngine::qArticleBeforeScroll);
    tCategory->OnNewRecord = on(&TdmEngine::tCategoryNewRecord);
    qArticle->OnNewRecord = on(&TdmEngine::qArticleNewRecord);
    qArticle->AfterEdit = on(&TdmEngine::qArticleAfterEdit);
    qArticle->AfterCancel = on(&TdmEngine::qArticleAfterCancel);
    qArticle->BeforePost = on(&TdmEngine::qArticleBeforePost);
    tUser->OnNewRecord = on(&TdmEngine::tUserNewRecord);
    tUser->BeforePost = on(&TdmEngine::tUserBeforePost);
    tUser->BeforeDelete = on(&TdmEngine::tUserBeforeDelete);
    const auto progress = [this](ostrim::TOSTRIMQuery& q, uint16_t percent, bool& abort) {
        tAttachmentQueryProgress(q, percent, abort);
    };
    // The three queries report to the same progress display, so the last one to report decides
    // what it shows.
    for (ostrim::TOSTRIMQuery* q : {tAttachment, qArticle, qDeleteArticle})
        q->OnQueryProgress = progress;

    // New records with a random identifier draw again when the identifier is taken; the
    // count of clashes ends with the post.
    const auto clash = [this](TDataSet& ds, const ostrim::EDatabaseError& e,
                              ostrim::TDataAction& action) {
        NewIdentifierPostError(ds, e, action);
    };
    const auto posted = [this](TDataSet& ds) {
        // Entries are found by the dataset's address, so a successful post ends the count for that
        // dataset and leaves the others alone.
        std::erase_if(idClashes_, [&ds](const auto& c) { return c.first == &ds; });
    };
    for (TDataSet* ds : std::initializer_list<TDataSet*>{qArticle, tCategory, tUser}) {
        ds->OnPostError = clash;
        ds->AfterPost = posted;
    }
    // Replaces the AfterPost that the loop above gave qArticle, so it has to call posted itself.
    // Without that call, clashes from one new document would count against the next.
    qArticle->AfterPost = [this, posted](TDataSet& ds) {
        posted(ds);
        qArticleAfterCancel(ds);
    };
}

// A name that isn't in the table gives an empty word, and the panel then reads "Opening table: "
// with nothing after it.
void TdmEngine::tBeforeOpen(ostrim::TDataSet& dataSet) {
    static const std::pair<const char*, const char*> kWords[] = {
        {"tCategory", "Category"}, {"tInfo", "Info"},       {"tAttachment", "Attachment"},
        {"tBookmark", "Bookmark"}, {"qArticle", "Article"}, {"tUser", "User"},
    };
    QString word;
    for (const auto& [name, text] : kWords)
        if (dataSet.Name() == name) word = QString::fromLatin1(text);
    Status().SetPanelText(6, Formatted("Opening table: %s", word));
    // The handler runs before the open starts, so the panel is repainted now rather than whenever
    // the open is over.
    Status().Repaint();
}

// Leaving action untouched keeps the engine's default, which is what happens for errors that are
// not engine errors and for codes other than the two handled here. Setting daAbort ends the step
// silently, since the user has already seen the message.
void TdmEngine::tDeleteError(ostrim::TDataSet& dataSet, const ostrim::EDatabaseError& error,
                             ostrim::TDataAction& action) {
    const auto* engineError = dynamic_cast<const ostrim::EOSTRIMEngineError*>(&error);
    if (!engineError) return;
    switch (engineError->ErrorCode()) {
        case ostrim::OSTRIM_KEYORRECDELETED:
            ShowInfo(kRecordChangedText);
            // The document list belongs to the window, so the window reloads it. The other
            // datasets are refreshed in place, which puts the stored values into the current
            // record so that a second try can succeed.
            if (&dataSet == qArticle)
                Window().ReloadDocumentList(*this);
            else
                dataSet.Refresh();
            action = ostrim::daAbort;
            break;
        // Nothing is reloaded here. The other user only holds the record, and the same edit can
        // succeed once the lock is released.
        case ostrim::OSTRIM_RECLOCKFAILED:
            ShowInfo(kRecordLockedText);
            action = ostrim::daAbort;
            break;
        default:
            break;
    }
}

void TdmEngine::sMainPassword(ostrim::TOSTRIMSession& /*session*/, bool& continueOn) {
    // The engine looks again only when this added a password it did not have: a table
    // under yet another password then fails to open with its own error.
    if (ostrim::TOSTRIMSession* s = DBMain->Session()) s->AddPassword(SecondTablePassword());
    continueOn = true;
}

void TdmEngine::sMainRemoteTrace(ostrim::TOSTRIMSession& /*session*/, std::string_view message) {
    // The view need not end in a zero byte, so its length is passed along. The title goes through
    // MakeSafeFileName because it becomes part of a file name.
    AppendTraceLine(QString::fromUtf8(message.data(), qsizetype(message.size())),
                    "RemoteTrace_" + MakeSafeFileName(RemoteTraceTitle) + ".log");
}

void TdmEngine::qBookmarkGroupAfterOpen(ostrim::TDataSet& dataSet) {
    QStringList names;
    // Keeps the controls bound to the dataset from following the cursor through the scan. Each
    // path out, including the one by exception, has to enable them again, or they would stay
    // frozen.
    dataSet.DisableControls();
    try {
        dataSet.First();
        ostrim::TField& name = dataSet.FieldByName("GroupName");
        while (!dataSet.Eof()) {
            names.push_back(FromTableText(name.AsString()));
            dataSet.Next();
        }
        // The scan ends behind the last row, so the cursor goes back to the first group before the
        // controls wake up.
        dataSet.First();
    } catch (...) {
        dataSet.EnableControls();
        throw;
    }
    dataSet.EnableControls();
    Status().SetBookmarkGroups(names);
}

// One count drives both the panel and the commands, so the commands are enabled exactly when the
// panel shows a number other than 0.
void TdmEngine::dsBookmarkDataChange(ostrim::TDataSource& /*source*/, ostrim::TField* /*field*/) {
    const int count = CountOf(tBookmark);
    Status().SetPanelText(5, Formatted("Bookmarks: %d", count));
    Status().SetBookmarkCommandsEnabled(count != 0);
}

// The count is refreshed only when the dataset is back in browse state, so starting an edit or
// closing the dataset leaves the last number on the panel.
void TdmEngine::dsCategoryStateChange(ostrim::TDataSource& source) {
    if (!Browsing(source)) return;
    Status().SetPanelText(2, Formatted("Categories: %d", CountOf(tCategory)));
}

void TdmEngine::dsArticleStateChange(ostrim::TDataSource& source) {
    if (!Browsing(source)) return;
    Status().SetPanelText(3, Formatted("Documents: %d", CountOf(qArticle)));
}

void TdmEngine::dsAttachmentDataChange(ostrim::TDataSource& /*source*/, ostrim::TField* /*field*/) {
    const int count = CountOf(tAttachment);
    Status().SetPanelText(4, Formatted("Attachments: %s", QString::number(count)));
    Status().SetAttachmentCommandsEnabled(count != 0);
    Status().SetAttachmentsImage(count != 0 ? 137 : -1);
}

void TdmEngine::tArticleBeforeEdit(ostrim::TDataSet& /*dataSet*/) {
    // For a product too the test is against the current document.
    const TCurrentUser& user = GetWorkspace().CurrentUser();
    // With no current document this stays true, and the DocumentsEdit right alone decides.
    bool authorless = true;
    int author = 0;
    if (qArticle->Active() && !qArticle->IsEmpty()) {
        ostrim::TField& userID = qArticle->FieldByName("UserID");
        authorless = userID.IsNull();
        if (!authorless) author = userID.AsInteger();
    }
    // DocumentsEdit is needed in every case, and EditOthers adds nothing without it. For user
    // 20000 with only DocumentsEdit, a document by 20000 or one with a NULL author may be edited,
    // while one by 10072 is denied.
    if (user.DocumentsEdit && (authorless || user.EditOthers || author == user.UserID)) return;
    DenyPermission();
}

void TdmEngine::qArticleBeforeInsert(ostrim::TDataSet& /*dataSet*/) {
    if (!GetWorkspace().CurrentUser().DocumentsEdit) DenyPermission();
}

// Bound to both insert and edit, so one right covers adding and changing categories. The denial
// aborts before the dataset leaves browse state.
void TdmEngine::tCategoryBeforeEdit(ostrim::TDataSet& /*dataSet*/) {
    if (!GetWorkspace().CurrentUser().CategoriesEdit) DenyPermission();
}

void TdmEngine::tAttachmentBeforeEdit(ostrim::TDataSet& /*dataSet*/) {
    if (!GetWorkspace().CurrentUser().AttachmentsEdit) DenyPermission();
}

// Looks only at the document query, even when called for a category. Moving to another record
// would otherwise leave an edit of the current document undecided.
void TdmEngine::AskSaveWhenEditing() {
    if (IsEditing(*qArticle)) Window().AskSaveDocument(*this);
}

// Runs before the category cursor moves, so the question about the document comes while the old
// category is still current.
void TdmEngine::tCategoryBeforeScroll(ostrim::TDataSet& /*dataSet*/) {
    AskSaveWhenEditing();
}

void TdmEngine::qArticleBeforeScroll(ostrim::TDataSet& /*dataSet*/) {
    AskSaveWhenEditing();
}

void TdmEngine::tCategoryNewRecord(ostrim::TDataSet& dataSet) {
    // The number may already be taken. That shows up only when the record is posted, and
    // NewIdentifierPostError then draws another.
    dataSet.FieldByName("CategoryID").SetAsInteger(RandomSmallID());
    ostrim::TField& parent = dataSet.FieldByName("Parent");
    if (const std::optional<int> focused = GetWorkspace().FocusedCategoryID())
        parent.SetAsInteger(*focused);
    else
        parent.Clear();
}

// A new document starts out approved only when an administrator creates it. A read-only Approve
// field is left alone.
void TdmEngine::qArticleNewRecord(ostrim::TDataSet& dataSet) {
    ostrim::TField& approve = dataSet.FieldByName("Approve");
    if (!approve.ReadOnly) approve.SetAsBoolean(GetWorkspace().CurrentUser().IsAdmin);
}

void TdmEngine::qArticleAfterEdit(ostrim::TDataSet& /*dataSet*/) {
    Window().SetDocumentModified(*this, true);
}

// Also called after each successful post, so the modified mark set by qArticleAfterEdit goes away
// whichever way the edit ends.
void TdmEngine::qArticleAfterCancel(ostrim::TDataSet& /*dataSet*/) {
    Window().SetDocumentModified(*this, false);
}

void TdmEngine::qArticleBeforePost(ostrim::TDataSet& dataSet) {
    // A freshly inserted document is posted as it is. The title and editor text are taken over
    // only on later edits, when the state is dsEdit.
    if (dataSet.State() != ostrim::dsEdit) return;
    ostrim::TField& title = dataSet.FieldByName("Title");
    // Only the standard title is replaced, so a title the user chose is kept. If the editor has no
    // first text, the standard title stays as well.
    if (GetWorkspace().ViewMode() == vmArticle &&
        FromTableText(title.AsString()) == QString::fromLatin1(kNewDocumentTitle)) {
        const QString first = Window().GetFirstText(*this);
        if (!first.isEmpty()) SetText(title, first);
    }
    // Has to happen before the post, while the record can still take the text. Afterwards it would
    // need an edit of its own.
    if (GetWorkspace().EditorModified()) Window().StoreEditorText(*this);
}

void TdmEngine::tAttachmentQueryProgress(ostrim::TOSTRIMQuery& /*query*/, uint16_t percentDone,
                                         bool& /*abortQuery*/) {
    // The abort flag is left as it came, so showing progress doesn't stop a query.
    Status().ShowProgress(percentDone);
}

// Gives a new record another random identifier and asks the engine to post again. Once the
// attempts are used up, or for any other error, action stays as it was and the error takes its
// normal course.
void TdmEngine::NewIdentifierPostError(ostrim::TDataSet& dataSet,
                                       const ostrim::EDatabaseError& error,
                                       ostrim::TDataAction& action) {
    const auto* engineError = dynamic_cast<const ostrim::EOSTRIMEngineError*>(&error);
    auto entry = std::find_if(idClashes_.begin(), idClashes_.end(),
                              [&dataSet](const auto& c) { return c.first == &dataSet; });
    // All the conditions are needed. A violation that names an index concerns other values, which
    // a new identifier can't cure, and a record being edited must keep the identifier it has.
    const bool clash = engineError && engineError->ErrorCode() == ostrim::OSTRIM_KEYVIOL &&
                       engineError->IndexName().empty() && dataSet.State() == ostrim::dsInsert;
    if (clash) {
        if (entry == idClashes_.end()) {
            idClashes_.emplace_back(&dataSet, 0);
            // Adding an entry can move the vector's storage, so the iterator is taken afresh
            // instead of being reused.
            entry = std::prev(idClashes_.end());
        }
        // The failed post is counted before the comparison. With a limit of 3, for example, the
        // first two clashes would draw again and the third would give up.
        if (++entry->second < kIdentifierAttempts) {
            if (&dataSet == qArticle)
                dataSet.FieldByName("ArticleID").SetAsInteger(RandomArticleID());
            else
                dataSet.FieldByName(&dataSet == tCategory ? "CategoryID" : "UserID")
                    .SetAsInteger(RandomSmallID());
            action = ostrim::daRetry;
            return;
        }
    }
    // Forgets the count on giving up too, so the next post of this dataset starts with all its
    // attempts.
    if (entry != idClashes_.end()) idClashes_.erase(entry);
}

void TdmEngine::tUserNewRecord(ostrim::TDataSet& dataSet) {
    UserNewRecord(dataSet, RandomSmallID());
}

void TdmEngine::tUserBeforePost(ostrim::TDataSet& dataSet) {
    UserBeforePost(dataSet, *DBMain);
}

void TdmEngine::tUserBeforeDelete(ostrim::TDataSet& dataSet) {
    // The signed-in user's number is read at the time of the delete, so a change of user needs no
    // new binding.
    UserBeforeDelete(dataSet, GetWorkspace().CurrentUser().UserID);
}

}  // namespace noteweald
