// The knowledge-base module: the session, the database and every table and query of the
// open knowledge base as one object, made once at start and alive until the end. Its
// handlers on the dataset events show counts and progress through the status port, turn
// the engine's edit conflicts into messages, hold edits to the current user's rights, give
// the session the second table password and write the remote trace log. Its operations add
// a document, add an attachment and select the documents of a batch.
//
// Components, in their order (the order fixes OpenUntaggedDataSets, which walks them last
// first): tInfo, dsInfo, DBMain, sMain, dsBookmarkGroup, qBookmarkGroup, tBookmark,
// dsBookmark, tProduct, dsProduct, tUser, dsUser, tCategory, dsCategory, tAttachment,
// dsAttachment, qArticle, dsArticle, qDeleteArticle, qBatchArticle. Each field is a
// persistent field owned by the module, named after its dataset and column.
//
// The session names itself ("sMain_1" for the first module of the process) and is active
// from creation; no database is connected until a knowledge base is opened.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "component.h"
#include "dataset.h"
#include "document_window.h"
#include "status_port.h"
#include "workspace.h"

namespace ostrim {
class TDataSource;
class TField;
class TOSTRIMDatabase;
class TOSTRIMQuery;
class TOSTRIMSession;
class TOSTRIMTable;
}  // namespace ostrim

namespace noteweald {

inline constexpr const char* kNewDocumentTitle = "New Document";
inline constexpr const char* kRecordChangedText =
    "The record you are trying to edit has been modified since it was last retrieved, so the "
    "record will now be refreshed. If you want to refresh manually press F5. You need to "
    "select for example category tree to refresh categories or document browser to refresh "
    "documents.";
inline constexpr const char* kRecordLockedText =
    "You can not edit this record. Current record is being edited by another user.";
inline constexpr const char* kCategoryChangedText =
    "The category, in which you are trying to add document, has been modified since it was "
    "last retrieved, so the categories tree will now be refreshed. If you want to refresh "
    "manually press F5.";
inline constexpr const char* kCategoryChangedHint =
    " You need to select for example category tree to refresh categories or article browser "
    "to refresh articles.";
inline constexpr const char* kCollectionInvalidText = "The collection file is not valid.";
// A new record with a random identifier posts at most this often, its identifier drawn
// again after each post that met a record with the same one; the last clash raises.
inline constexpr int kIdentifierAttempts = 16;

class TdmEngine : public ostrim::TComponent {
  public:
    // A module without a workspace keeps its own.
    explicit TdmEngine(Workspace* workspace = nullptr, ostrim::TComponent* owner = nullptr);
    ~TdmEngine() override;

    ostrim::TOSTRIMTable* tInfo = nullptr;
    ostrim::TDataSource* dsInfo = nullptr;
    ostrim::TOSTRIMDatabase* DBMain = nullptr;
    ostrim::TOSTRIMSession* sMain = nullptr;
    ostrim::TDataSource* dsBookmarkGroup = nullptr;
    ostrim::TOSTRIMQuery* qBookmarkGroup = nullptr;
    ostrim::TOSTRIMTable* tBookmark = nullptr;
    ostrim::TDataSource* dsBookmark = nullptr;
    ostrim::TOSTRIMTable* tProduct = nullptr;
    ostrim::TDataSource* dsProduct = nullptr;
    ostrim::TOSTRIMTable* tUser = nullptr;
    ostrim::TDataSource* dsUser = nullptr;
    ostrim::TOSTRIMTable* tCategory = nullptr;
    ostrim::TDataSource* dsCategory = nullptr;
    ostrim::TOSTRIMQuery* tAttachment = nullptr;
    ostrim::TDataSource* dsAttachment = nullptr;
    ostrim::TOSTRIMQuery* qArticle = nullptr;
    ostrim::TDataSource* dsArticle = nullptr;
    ostrim::TOSTRIMQuery* qDeleteArticle = nullptr;
    ostrim::TOSTRIMQuery* qBatchArticle = nullptr;

    Workspace& GetWorkspace() noexcept { return *workspace_; }
    // The ports behind the status bar and the document window; none gives the module's own.
    StatusPort& Status() noexcept { return status_ ? *status_ : uiStatus_; }
    void SetStatusPort(StatusPort* port) noexcept { status_ = port; }
    DocumentWindow& Window() noexcept { return window_ ? *window_ : ownWindow_; }
    void SetDocumentWindow(DocumentWindow* window) noexcept { window_ = window; }
    // The title of the server entry the open knowledge base came from; names the trace log.
    QString RemoteTraceTitle;

    // The datasets with Tag 0, last component first: the order an opened knowledge base
    // opens them in.
    std::vector<ostrim::TDataSet*> UntaggedDataSets() const;
    void OpenUntaggedDataSets();

    // ---- operations ----------------------------------------------------------------------
    // 1000000 to 9999998 and 10000 to 32622, through the program's generator. A value that
    // is taken already is drawn again when the new record posts.
    int RandomArticleID();
    int RandomSmallID();
    // The source BLOB's value into the target (nothing when the source is null).
    static void CopyBlobField(ostrim::TField& source, ostrim::TField& target);
    // A new document in the current category; false when the category changed meanwhile.
    bool AddNewArticle(const QString& title, const QString& reference, const QString& webPage);
    // Attaches the file to the current document, embedded or linked as the user answers.
    void AddAttachment(const QString& fileName);
    // The documents of a batch into qBatchArticle: 0 all, 1 the focused category, 2 with the
    // categories under it, 3 the current document, 4 as before, 5 and above the collection
    // file named by text.
    void OpenBatchArticles(int source, const QString& text);
    // Test hook: runs before each step of AddNewArticle named "insert", "post" and "commit";
    // what it raises is what a failure there would raise. Empty in the program.
    static std::function<void(const char* step)>& FaultHook();

    // ---- the handlers, bound to the events of the components -------------------------------
    void tBeforeOpen(ostrim::TDataSet& dataSet);
    void tDeleteError(ostrim::TDataSet& dataSet, const ostrim::EDatabaseError& error,
                      ostrim::TDataAction& action);
    void sMainPassword(ostrim::TOSTRIMSession& session, bool& continueOn);
    void sMainRemoteTrace(ostrim::TOSTRIMSession& session, std::string_view message);
    void qBookmarkGroupAfterOpen(ostrim::TDataSet& dataSet);
    void dsBookmarkDataChange(ostrim::TDataSource& source, ostrim::TField* field);
    void dsCategoryStateChange(ostrim::TDataSource& source);
    void dsArticleStateChange(ostrim::TDataSource& source);
    void dsAttachmentDataChange(ostrim::TDataSource& source, ostrim::TField* field);
    void tArticleBeforeEdit(ostrim::TDataSet& dataSet);
    void qArticleBeforeInsert(ostrim::TDataSet& dataSet);
    void tCategoryBeforeEdit(ostrim::TDataSet& dataSet);
    void tAttachmentBeforeEdit(ostrim::TDataSet& dataSet);
    void tCategoryBeforeScroll(ostrim::TDataSet& dataSet);
    void qArticleBeforeScroll(ostrim::TDataSet& dataSet);
    void tCategoryNewRecord(ostrim::TDataSet& dataSet);
    void qArticleNewRecord(ostrim::TDataSet& dataSet);
    void qArticleAfterEdit(ostrim::TDataSet& dataSet);
    void qArticleAfterCancel(ostrim::TDataSet& dataSet);
    void qArticleBeforePost(ostrim::TDataSet& dataSet);
    // The user table's own rules (user_rules.h).
    void tUserNewRecord(ostrim::TDataSet& dataSet);
    void tUserBeforePost(ostrim::TDataSet& dataSet);
    void tUserBeforeDelete(ostrim::TDataSet& dataSet);
    void tAttachmentQueryProgress(ostrim::TOSTRIMQuery& query, uint16_t percentDone,
                                  bool& abortQuery);
    // OnPostError of the datasets whose new records take a random identifier.
    void NewIdentifierPostError(ostrim::TDataSet& dataSet, const ostrim::EDatabaseError& error,
                                ostrim::TDataAction& action);

  private:
    void CreateComponents();
    void BindEvents();
    void AskSaveWhenEditing();
    // Sets a string field from program text; a character the table cannot hold was told
    // to the user and ends the operation silently.
    static void SetText(ostrim::TField& field, const QString& text);
    // The restricted view's condition, empty when the user sees every document.
    QString RestrictedCondition() const;
    void LoadCollection(const QString& fileName);
    void ApplyBatchRestriction(bool byFilter);

    std::unique_ptr<Workspace> ownWorkspace_;
    Workspace* workspace_;
    StatusPort* status_ = nullptr;
    TUiStatusPort uiStatus_;
    DocumentWindow* window_ = nullptr;
    DocumentWindow ownWindow_;
    // The failed posts of the new record being posted, per dataset.
    std::vector<std::pair<const ostrim::TDataSet*, int>> idClashes_;
    // The documents a restricted user may see, for the batch sources whose SQL is not ours.
    std::set<int32_t> batchVisible_;
};

// The lines of an SQL text broken at carriage returns and line feeds (CR LF is one break).
std::vector<std::string> SqlLines(std::string_view text);

// The module of the program, made at start-up; the first module made becomes it.
extern TdmEngine* dmEngine;

}  // namespace noteweald
