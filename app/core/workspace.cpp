/*
 * Stores the view state and tells the observers after each change, with the new value already in
 * place when they are called. The setters for the view mode and the three flags stay silent when
 * the value is unchanged; the focused category and the user are announced on every call.
 */
#include "workspace.h"

#include <algorithm>

namespace noteweald {

void Workspace::SetFocusedCategory(std::optional<int> categoryID, std::vector<int> subtree) {
    // A category given without a subtree stands for itself: 5 with an empty list becomes {5}.
    if (categoryID && subtree.empty()) subtree.push_back(*categoryID);
    focusedCategory_ = categoryID;
    // Without a category, a subtree passed along is dropped.
    focusedSubtree_ = categoryID ? std::move(subtree) : std::vector<int>();
    Changed(wiFocusedCategory);
}

void Workspace::SetViewMode(TViewMode mode) {
    if (mode == viewMode_) return;
    viewMode_ = mode;
    Changed(wiViewMode);
}

void Workspace::SetSuppressDocumentLoad(bool on) {
    if (on == suppressDocumentLoad_) return;
    suppressDocumentLoad_ = on;
    Changed(wiSuppressDocumentLoad);
}

void Workspace::SetFocusEditorOnShow(bool on) {
    if (on == focusEditorOnShow_) return;
    focusEditorOnShow_ = on;
    Changed(wiFocusEditorOnShow);
}

void Workspace::SetEditorModified(bool on) {
    if (on == editorModified_) return;
    editorModified_ = on;
    Changed(wiEditorModified);
}

void Workspace::SetCurrentUser(const TCurrentUser& user) {
    user_ = user;
    Changed(wiCurrentUser);
}

int Workspace::Observe(TObserver observer) {
    const int id = nextObserver_++;
    observers_.emplace_back(id, std::move(observer));
    return id;
}

void Workspace::Unobserve(int id) noexcept {
    std::erase_if(observers_, [id](const auto& o) { return o.first == id; });
}

void Workspace::Changed(TItem item) {
    // A copy: an observer may give itself back while it hears the change.
    const auto observers = observers_;
    // An observer added during the round first hears the next change.
    for (const auto& [id, observer] : observers)
        if (observer) observer(*this, item);
}

}  // namespace noteweald
