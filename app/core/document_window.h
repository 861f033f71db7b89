// What the knowledge-base module asks of the main window's document list, category tree
// and editor, as a port. The base class is what the module does on its own while no window
// stands behind it (in the tests, and before the main window lands): it works on the
// module's datasets only, with no editor.
//
// Thread contract: main thread only.
#pragma once

#include <QString>

namespace noteweald {

class TdmEngine;

class DocumentWindow {
  public:
    virtual ~DocumentWindow() = default;
    // Asks whether to save the document being edited: yes posts it, no cancels. The base
    // posts, so that nothing typed is lost.
    virtual void AskSaveDocument(TdmEngine& engine);
    // Reads the document list again from the tables; the base reopens the document query
    // and stands on the same document when it is still there.
    virtual void ReloadDocumentList(TdmEngine& engine);
    // Writes the editor into the document's field of the current view.
    virtual void StoreEditorText(TdmEngine& /*engine*/) {}
    // The editor's first non-empty text item.
    virtual QString GetFirstText(TdmEngine& /*engine*/) { return {}; }
    // The document is, or is no longer, modified (the Save button follows).
    virtual void SetDocumentModified(TdmEngine& /*engine*/, bool /*modified*/) {}
    // Files the current document in the category as well.
    virtual void AddToCategory(TdmEngine& engine, int categoryID);
    // The SQL condition that selects the documents of the focused category (and of the
    // categories under it).
    virtual QString GetCategoryCondition(TdmEngine& engine, bool withSubtree);
    // Shows the document and loads it at once; the base stands the document list on it.
    virtual void GoToDocument(TdmEngine& engine, int articleID);
};

// The entry of a category in a document's CategoriesID: two backslashes and the ID.
QString CategoryEntry(int categoryID);
// CategoriesID with the entry added at the end, unless an entry equal to it is there.
QString AddCategoryEntry(const QString& categoriesID, int categoryID);

}  // namespace noteweald
