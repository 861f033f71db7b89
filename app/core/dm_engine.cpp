/*
 * Builds the knowledge-base module's components in code and takes them apart again. Static field
 * lists feed AddFields, the Make helpers create each component with the module as owner, and
 * CreateComponents joins them through the database name and dataset pointers before the session
 * turns active. The constructor needs its workspace settled first, then the components, then their
 * handlers. Creation order matters beyond construction: the opening of datasets and the final
 * freeing both walk the components backwards.
 */
#include "dm_engine.h"

#include <string>

#include "data_source.h"
#include "fields.h"
#include "ostrim_database.h"
#include "ostrim_query.h"
#include "ostrim_session.h"
#include "ostrim_table.h"
#include "sql_routines.h"

namespace noteweald {

// Null until the first module is made and again once that one is destroyed; a second module that
// is still alive does not take its place.
TdmEngine* dmEngine = nullptr;

namespace {

using ostrim::TFieldType;
constexpr TFieldType S = TFieldType::ftString;
constexpr TFieldType I = TFieldType::ftInteger;
constexpr TFieldType SI = TFieldType::ftSmallint;
constexpr TFieldType B = TFieldType::ftBoolean;
constexpr TFieldType DT = TFieldType::ftDateTime;
constexpr TFieldType BLOB = TFieldType::ftBlob;
constexpr TFieldType MEMO = TFieldType::ftMemo;
constexpr TFieldType AUTO = TFieldType::ftAutoInc;

// A persistent field as the module declares it.
struct TFieldSpec {
    // The lists below fill these by position, so a new member belongs at the end. For example, the
    // bookmark Title reads as size 250, label "Title ", not required, not read-only, visible,
    // width 200.
    const char* Name;
    TFieldType Type;
    // The lists give a length for string fields only.
    int Size = 0;
    // An empty label leaves the field's own display label untouched.
    const char* Label = "";
    bool Required = false;
    bool ReadOnly = false;
    bool Visible = true;
    // Zero leaves the display width as the field was created.
    int Width = 0;
    int Tag = 0;
    bool LeftAligned = false;
};

// These lists are filled during static initialisation, so no module may be made from a static
// initialiser in another source file.
const std::vector<TFieldSpec> kInfoFields = {
    {"Author", S, 250},
    {"CreateDate", DT, 0, "", false, true},
    {"Comment", MEMO},
};
const std::vector<TFieldSpec> kBookmarkGroupFields = {{"GroupName", S, 50}};
const std::vector<TFieldSpec> kBookmarkFields = {
    {"Title", S, 250, "Title ", false, false, true, 200},
    {"ArticleID", I, 0, "", false, false, false},
    {"GroupName", S, 50},
};
const std::vector<TFieldSpec> kProductFields = {
    {"ProductID", AUTO, 0, "", false, false, false},
    {"Product", S, 50},
};
// Password holds the hash the users' rules store, not a clear text of 20 characters.
const std::vector<TFieldSpec> kUserFields = {
    {"UserID", SI},
    {"Username", S, 20, "Username ", true},
    {"Password", S, 128, "Password ", true},
    {"Categories", S, 10, "Categories "},
    {"Articles", S, 10, "Articles "},
    {"Attachments", S, 10, "Attachments "},
    {"Output", S, 10, "Output "},
    {"Additional", S, 10, "Additional "},
    {"Name", S, 100, "Full Name", true},
    {"Comments", S, 250, "Comments "},
    {"Status", S, 10, "Status "},
};
const std::vector<TFieldSpec> kCategoryFields = {
    {"CategoryID", AUTO, 0, "", true},
    {"Name", S, 250},
    {"Comment", S, 250},
    {"Parent", I},
    {"ImageID", SI},
    {"Template", BLOB},
};
const std::vector<TFieldSpec> kAttachmentFields = {
    {"ID", AUTO},           {"ArticleID", I},
    {"Description", S, 60}, {"AttachmentType", SI, 0, "Type", true},
    {"Link", MEMO},         {"Binary", BLOB, 0, "File"},
    {"Extension", S, 3},
};
const std::vector<TFieldSpec> kArticleFields = {
    {"ArticleID", I, 0, "SYS ID", false, false, true, 0, 0, true},
    {"UID", S, 50, "ID"},
    {"Approve", B, 0, "Approved"},
    {"Title", S, 250, "Title "},
    {"UserID", SI, 0, "Author"},
    {"InsertDate", DT, 0, "Insert Date"},
    {"EditDate", DT, 0, "Edit Date"},
    {"PriorityID", SI, 0, "Priority"},
    {"ProductID", SI, 0, "Product"},
    {"Reference", S, 250, "Reference "},
    {"Keywords", S, 250, "Keywords "},
    {"ArticlePlainText", MEMO, 0, "Article Plain Text", false, false, false, 0, 1},
    {"ArticleText", BLOB, 0, "Article Text", false, false, false},
    {"NotesText", BLOB, 0, "Notes Text", false, false, false},
    {"CategoriesID", S, 250, "Categories", false, false, false, 0, 1},
    {"WebPage", MEMO, 0, "Web Page"},
};

// Needs the dataset to have its name already, because the component name is built from it: "tInfo"
// and "Author" give "tInfoAuthor".
void AddFields(ostrim::TComponent& owner, ostrim::TDataSet& dataSet,
               const std::vector<TFieldSpec>& specs) {
    for (const TFieldSpec& spec : specs) {
        // The unique_ptr lets go because the field belongs to the owner, which frees it with its
        // other components.
        ostrim::TField* field = ostrim::CreateFieldOfType(&owner, spec.Type, spec.Size).release();
        field->SetName(dataSet.Name() + spec.Name);
        field->SetFieldName(spec.Name);
        if (*spec.Label) field->SetDisplayLabel(spec.Label);
        field->Required = spec.Required;
        field->ReadOnly = spec.ReadOnly;
        field->Visible = spec.Visible;
        if (spec.Width > 0) field->SetDisplayWidth(spec.Width);
        field->Tag = spec.Tag;
        if (spec.LeftAligned) field->Alignment = ostrim::TAlignment::taLeftJustify;
        // Attached last, so the dataset receives a field that is fully set up.
        field->SetDataSet(&dataSet);
    }
}

// Names the component at once, since AddFields builds field names from it.
template <class T>
T& Made(ostrim::TComponent& owner, const char* name) {
    T& made = ostrim::TComponent::Make<T>(owner);
    made.SetName(name);
    return made;
}

// The table finds its database by the name "NW", not by a pointer, which is why tInfo can be made
// before DBMain.
ostrim::TOSTRIMTable& MakeTable(ostrim::TComponent& owner, const char* name,
                                const char* tableName) {
    auto& t = Made<ostrim::TOSTRIMTable>(owner, name);
    t.SetDatabaseName("NW");
    t.SetTableName(tableName);
    t.SetAutoDisplayLabels(false);
    t.CopyOnAppend = false;
    return t;
}

ostrim::TOSTRIMQuery& MakeQuery(ostrim::TComponent& owner, const char* name, const char* sql) {
    auto& q = Made<ostrim::TOSTRIMQuery>(owner, name);
    q.SetDatabaseName("NW");
    q.SetSQL(SqlLines(sql));
    q.SetAutoDisplayLabels(false);
    q.CopyOnAppend = false;
    q.SetMaxRowCount(-1);
    return q;
}

ostrim::TDataSource& MakeSource(ostrim::TComponent& owner, const char* name,
                                ostrim::TDataSet* dataSet) {
    auto& s = Made<ostrim::TDataSource>(owner, name);
    s.SetDataSet(dataSet);
    return s;
}

}  // namespace

// Blank lines inside the text are kept, but a break at the very end adds none: "a", CR LF, CR LF,
// "b" gives "a", "" and "b", while "a", CR LF gives just "a". Empty text gives an empty list.
std::vector<std::string> SqlLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        // The last line may end without a break.
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        // CR LF is one break.
        if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++end;
        start = end + 1;
    }
    return lines;
}

TdmEngine::TdmEngine(Workspace* workspace, ostrim::TComponent* owner)
    : TComponent(owner), workspace_(workspace) {
    // A workspace passed in stays the caller's and must outlive the module; only one made here is
    // owned.
    if (!workspace_) {
        ownWorkspace_ = std::make_unique<Workspace>();
        workspace_ = ownWorkspace_.get();
    }
    SetName("dmEngine");
    CreateComponents();
    // The handlers attach to components, so these must exist by now.
    BindEvents();
    if (!dmEngine) dmEngine = this;
}

TdmEngine::~TdmEngine() {
    // Only the module that holds the global clears it, and does so first, so that code run by the
    // teardown no longer finds it there.
    if (dmEngine == this) dmEngine = nullptr;
    // The components go here, last made first, while the members their handlers reach are
    // still whole; the datasets close with the database first.
    try {
        if (DBMain) DBMain->Close();
    } catch (...) {
        // An exception leaving a destructor would end the program, so a failed close is reported
        // here and the teardown goes on.
        ostrim::HandleApplicationException();
    }
    // The session's automatic number is free again for the next module.
    if (sMain) sMain->SetAutoSessionName(false);
    // A data source lets go of its dataset first: a dataset freed while a source still
    // names it would have the source ask it for its buffers half destroyed.
    for (int i = 0; i < ComponentCount(); ++i)
        if (auto* source = dynamic_cast<ostrim::TDataSource*>(Components(i)))
            source->SetDataSet(nullptr);
    while (ComponentCount() > 0) Free(Components(ComponentCount() - 1));
}

// Moving a block here changes the order in which datasets open and components are freed.
void TdmEngine::CreateComponents() {
    tInfo = &MakeTable(*this, "tInfo", "Info");
    AddFields(*this, *tInfo, kInfoFields);
    dsInfo = &MakeSource(*this, "dsInfo", tInfo);

    DBMain = &Made<ostrim::TOSTRIMDatabase>(*this, "DBMain");
    DBMain->SetDatabaseName("NW");

    sMain = &Made<ostrim::TOSTRIMSession>(*this, "sMain");
    sMain->SetLockRetryCount(15);
    sMain->SetLockWaitTime(100);
    sMain->SetLockProtocol(ostrim::lpPessimistic);
    sMain->SetProgressSteps(20);
    sMain->SetSessionType(ostrim::stLocal);
    sMain->SetRemoteType(ostrim::rtInternet);
    sMain->SetRemotePort(9811);
    sMain->SetRemoteTrace(false);

    // Made ahead of its query to keep its place in the component order, so it is joined to the
    // query further down.
    dsBookmarkGroup = &MakeSource(*this, "dsBookmarkGroup", nullptr);
    qBookmarkGroup =
        &MakeQuery(*this, "qBookmarkGroup", "Select GroupName from Bookmark group by GroupName");
    qBookmarkGroup->SetReadOnly(true);
    AddFields(*this, *qBookmarkGroup, kBookmarkGroupFields);
    dsBookmarkGroup->SetDataSet(qBookmarkGroup);

    tBookmark = &MakeTable(*this, "tBookmark", "Bookmark");
    tBookmark->SetFiltered(true);
    AddFields(*this, *tBookmark, kBookmarkFields);
    dsBookmark = &MakeSource(*this, "dsBookmark", tBookmark);

    tProduct = &MakeTable(*this, "tProduct", "product");
    AddFields(*this, *tProduct, kProductFields);
    dsProduct = &MakeSource(*this, "dsProduct", tProduct);

    tUser = &MakeTable(*this, "tUser", "user");
    // A Tag other than 0 keeps a dataset out of OpenUntaggedDataSets; the attachment and article
    // queries are marked for the same reason.
    tUser->Tag = 1;
    AddFields(*this, *tUser, kUserFields);
    dsUser = &MakeSource(*this, "dsUser", tUser);

    tCategory = &MakeTable(*this, "tCategory", "Category");
    AddFields(*this, *tCategory, kCategoryFields);
    dsCategory = &MakeSource(*this, "dsCategory", tCategory);

    tAttachment = &MakeQuery(*this, "tAttachment", "select * from attachment");
    tAttachment->Tag = 1;
    tAttachment->SetRequestLive(true);
    AddFields(*this, *tAttachment, kAttachmentFields);
    dsAttachment = &MakeSource(*this, "dsAttachment", tAttachment);

    qArticle = &MakeQuery(*this, "qArticle", "Select * from article");
    qArticle->Tag = 1;
    qArticle->SetRequestLive(true);
    qArticle->SetFiltered(true);
    AddFields(*this, *qArticle, kArticleFields);
    dsArticle = &MakeSource(*this, "dsArticle", qArticle);

    qDeleteArticle = &MakeQuery(*this, "qDeleteArticle", "Delete from Article where ArticleID=:ID");
    // Tagged so that opening the untagged datasets can never run a delete.
    qDeleteArticle->Tag = 1;

    qBatchArticle = &MakeQuery(*this, "qBatchArticle", BaseSQL[1]);

    // Last: the session's own name goes to every database and dataset beside it.
    sMain->SetAutoSessionName(true);
    // Activated only after the automatic naming is on, so the session starts under its final name.
    sMain->SetActive(true);
}

// With the tags set in CreateComponents this gives qBatchArticle, tCategory, tProduct, tBookmark,
// qBookmarkGroup, tInfo.
std::vector<ostrim::TDataSet*> TdmEngine::UntaggedDataSets() const {
    std::vector<ostrim::TDataSet*> list;
    for (int i = ComponentCount() - 1; i >= 0; --i)
        if (auto* ds = dynamic_cast<ostrim::TOSTRIMDBDataSet*>(Components(i)))
            if (ds->Tag == 0) list.push_back(ds);
    return list;
}

// An Open that raises ends the loop: the datasets before it stay open and the rest are not tried.
void TdmEngine::OpenUntaggedDataSets() {
    for (ostrim::TDataSet* ds : UntaggedDataSets()) ds->Open();
}

}  // namespace noteweald
