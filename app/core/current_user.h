// The logged-in user, which the whole program consults: filled from the user's record at
// every login and kept until the next one (closing a knowledge base leaves it as it is).
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <cstdint>

namespace ostrim {
class TDataSet;
}

namespace noteweald {

struct TCurrentUser {
    int32_t ID = 0;
    QString FullName;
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

TCurrentUser& CurrentUser();

// The user and the rights of the user table's current record.
TCurrentUser ReadCurrentUser(const ostrim::TDataSet& userTable);

}  // namespace noteweald
