// The logged-in user of the open knowledge base: the user ID, the full name and the rights
// read from the user's record at login. The values stay until the next login; closing a
// knowledge base does not clear them. The permission gates read them and refuse through
// DenyPermission.
//
// Thread contract: main thread only.
#pragma once

#include <QString>

#include "app_errors.h"
#include "app_routines.h"

namespace noteweald {

struct TCurrentUser {
    int UserID = 0;
    QString Name;
    bool IsAdmin = false;
    bool AutoLogin = false;
    bool CategoriesEdit = false;
    bool CategoriesDelete = false;
    bool DocumentsEdit = false;
    bool DocumentsDelete = false;
    bool EditOthers = false;
    bool RestrictedView = false;
    bool AttachmentsEdit = false;
    bool AttachmentsDelete = false;
    bool CanPrint = false;
    bool CanExport = false;
};

inline constexpr const char* kNoPermissionText = "You don't have permission to use this option.";

// The refusal of a gate: the message, then the silent abort that ends the command.
[[noreturn]] inline void DenyPermission() {
    ShowError(kNoPermissionText);
    Abort();
}

}  // namespace noteweald
