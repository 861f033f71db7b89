/*
 * Turns the user's flags into window states and a document filter; the read-only flags are set
 * both ways on each call, while the editor is only ever hidden here, never shown.
 */
#include "user_rights.h"

#include "fields.h"
#include "main_window_port.h"
#include "ostrim_dataset.h"

namespace noteweald {

QString DocumentFilter(const TCurrentUser& user) {
    if (user.IsAdmin || !user.RestrictedView) return {};
    // User 7 gets "Approve = true or UserID = 7".
    return QString(kRestrictedFilter).arg(user.UserID);
}

void ApplyUserRights(const TCurrentUser& user, TMainWindowPort& window,
                     ostrim::TOSTRIMDataSet& documents) {
    if (!user.DocumentsEdit) window.ShowEditor(false);
    window.SetEditorReadOnly(!user.DocumentsEdit);
    window.SetAuthorReadOnly(!user.IsAdmin);
    if (ostrim::TField* approve = documents.FindField("Approve")) approve->ReadOnly = !user.IsAdmin;
    documents.SetFilter(DocumentFilter(user).toStdString());
    documents.SetFiltered(true);
}

}  // namespace noteweald
