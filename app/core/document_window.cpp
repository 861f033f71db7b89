/*
 * Does the main window's part of the work on the article query alone, so that the module can run
 * with no window behind it. A document's categories live in one text field as a chain of entries:
 * the two free functions build that chain, AddToCategory writes it through the query, and
 * GetCategoryCondition makes the SQL that searches it. The query and the workspace come from the
 * engine passed in.
 */
#include "document_window.h"

#include <QStringList>

#include "dm_engine.h"
#include "fields.h"
#include "ostrim_query.h"
#include "sql_routines.h"
#include "table_text.h"

namespace noteweald {

QString CategoryEntry(int categoryID) {
    return QStringLiteral("\\\\") + QString::number(categoryID);
}

QString AddCategoryEntry(const QString& categoriesID, int categoryID) {
    const QString entry = CategoryEntry(categoryID);
    // Entries compare whole: the ID 1 is not the entry of 12.
    const QStringList entries = categoriesID.split(QStringLiteral("\\\\"));
    // Starts at 1 because split puts whatever stands before the first pair of backslashes at index
    // 0: a field with the entries of 10102 and 10101 splits into an empty piece, 10102 and 10101.
    for (qsizetype i = 1; i < entries.size(); ++i)
        if (entries[i] == QString::number(categoryID)) return categoriesID;
    return categoriesID + entry;
}

void DocumentWindow::AskSaveDocument(TdmEngine& engine) {
    engine.qArticle->Post();
}

void DocumentWindow::ReloadDocumentList(TdmEngine& engine) {
    ostrim::TOSTRIMQuery& q = *engine.qArticle;
    ostrim::TField& id = q.FieldByName("ArticleID");
    const bool had = q.Active() && !id.IsNull();
    // Read before Close, while the row is still there. The 0 is a filler: without had, no Locate
    // follows.
    const int32_t current = had ? id.AsInteger() : 0;
    q.Close();
    q.Open();
    if (had) q.Locate("ArticleID", {ostrim::TVariant::Integer(current)}, 0);
}

void DocumentWindow::AddToCategory(TdmEngine& engine, int categoryID) {
    ostrim::TOSTRIMQuery& q = *engine.qArticle;
    // An edit already under way is left open, so posting or cancelling it stays with whoever began
    // it.
    const bool wasEditing = IsEditing(q);
    if (!wasEditing) q.Edit();
    ostrim::TField& field = q.FieldByName("CategoriesID");
    // The entries are digits and backslashes: what the field held converts back unchanged.
    std::string text;
    if (ToTableText(AddCategoryEntry(FromTableText(field.AsString()), categoryID), text))
        field.SetAsString(text);
    if (!wasEditing) q.Post();
}

QString DocumentWindow::GetCategoryCondition(TdmEngine& engine, bool withSubtree) {
    const Workspace& ws = engine.GetWorkspace();
    const auto piece = [](int id) {
        return QStringLiteral("TEXTSEARCH(\"%1\" IN CategoriesID)").arg(id);
    };
    // No category has the focus: a condition no document meets.
    if (!ws.FocusedCategoryID()) return QStringLiteral("ArticleID IS NULL");
    if (!withSubtree) return piece(*ws.FocusedCategoryID());
    QStringList pieces;
    const std::vector<int>& ids = ws.FocusedSubtree();
    // Walks the subtree backwards: for the IDs 1, 2, 3 the condition tests 3 first and 1 last.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) pieces.push_back(piece(*it));
    return pieces.join(QStringLiteral(" or "));
}

void DocumentWindow::GoToDocument(TdmEngine& engine, int articleID) {
    ostrim::TOSTRIMQuery& q = *engine.qArticle;
    if (q.Active()) q.Locate("ArticleID", {ostrim::TVariant::Integer(articleID)}, 0);
    // The document is loaded at once, not by the list's timer.
    engine.GetWorkspace().SetSuppressDocumentLoad(false);
}

}  // namespace noteweald
