// The main window's view state that the data modules read: the focused category (with the
// categories under it), the view mode, the two one-shot flags of the document list, the
// editor's modified flag and the logged-in user. The windows set it and observe it; the
// data modules read it and set the flags the document list consumes. A knowledge-base
// module holds one; two modules in one process (two users in a test) hold one each.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "current_user.h"

namespace noteweald {

// The document views, in their order.
enum TViewMode : int { vmArticle, vmNote, vmAttachment, vmWebPage };

class Workspace {
  public:
    enum TItem : int {
        wiFocusedCategory,
        wiViewMode,
        wiSuppressDocumentLoad,
        wiFocusEditorOnShow,
        wiEditorModified,
        wiCurrentUser,
    };
    using TObserver = std::function<void(const Workspace&, TItem)>;

    // The category tree's focused node, and the IDs of its subtree depth first in child
    // order, the focused one first; none before a tree has a focus.
    std::optional<int> FocusedCategoryID() const { return focusedCategory_; }
    const std::vector<int>& FocusedSubtree() const noexcept { return focusedSubtree_; }
    void SetFocusedCategory(std::optional<int> categoryID, std::vector<int> subtree = {});

    TViewMode ViewMode() const noexcept { return viewMode_; }
    void SetViewMode(TViewMode mode);
    // While set, a change of the document list's row does not start loading the document.
    bool SuppressDocumentLoad() const noexcept { return suppressDocumentLoad_; }
    void SetSuppressDocumentLoad(bool on);
    // The next showing of the document panel puts the focus into the editor.
    bool FocusEditorOnShow() const noexcept { return focusEditorOnShow_; }
    void SetFocusEditorOnShow(bool on);
    // The editor says its text differs from the stored document.
    bool EditorModified() const noexcept { return editorModified_; }
    void SetEditorModified(bool on);

    const TCurrentUser& CurrentUser() const noexcept { return user_; }
    void SetCurrentUser(const TCurrentUser& user);

    // Observers hear every change, with what changed; the result gives the observer back.
    int Observe(TObserver observer);
    void Unobserve(int id) noexcept;

  private:
    void Changed(TItem item);

    std::optional<int> focusedCategory_;
    std::vector<int> focusedSubtree_;
    TViewMode viewMode_ = vmArticle;
    bool suppressDocumentLoad_ = false;
    bool focusEditorOnShow_ = false;
    bool editorModified_ = false;
    TCurrentUser user_;
    std::vector<std::pair<int, TObserver>> observers_;
    int nextObserver_ = 1;
};

}  // namespace noteweald
