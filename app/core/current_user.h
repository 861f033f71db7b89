// The logged-in user of the open knowledge base: the user ID, the full name and the rights
// read from the user's record at login. The values stay until the next login; closing a
// knowledge base does not clear them. The knowledge-base module's workspace holds them; the
// permission gates read them and refuse through DenyPermission.
//
// Thread contract: main thread only.
#pragma once

#include <QString>

#include "permissions.h"

namespace ostrim {
class TDataSet;
}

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

// The user and the rights of the user table's current record.
TCurrentUser ReadCurrentUser(const ostrim::TDataSet& userTable);

}  // namespace noteweald
