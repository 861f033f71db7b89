// The rules the user table enforces on its own records (the handlers of the knowledge-base
// data module's user table): a new user's ID, the required fields, at least one
// administrator, at most one user with automatic login, and no deleting of one's own
// account. A refused post or delete shows its message and aborts silently (EAbort); the
// record stays in edit, or stays.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <cstdint>

namespace ostrim {
class TDataSet;
class TOSTRIMDatabase;
class TOSTRIMTable;
}  // namespace ostrim

namespace noteweald {

inline constexpr const char* kLastAdminText =
    "You can not disable your administrator status as there are no other administrator status "
    "users on the list. At least one administrator is obligatory.";
inline constexpr const char* kOneAutoLoginText =
    "Database can include only one user with \"Auto Login\" status.";
inline constexpr const char* kAutoLoginNoticeText =
    "You have set \"Auto Login\" attribute which means that all users, connected to the database "
    "will be logged in automatically and login window will not be shown. To log in as a "
    "different user, select \"Login as..\" menu.";
inline constexpr int kAutoLoginNoticeNumber = 259;
inline constexpr const char* kOwnAccountText =
    "You can't delete your account, it can only be deleted by other user with the "
    "administrator status.";

// The labels and required flags of the user table's fields.
void SetUpUserFields(ostrim::TDataSet& userTable);

// tUserNewRecord: the new user's ID.
void UserNewRecord(ostrim::TDataSet& userTable, int32_t newID);
// tUserBeforePost; the counts run on the database. A clear password typed into a field that
// can hold a hash is stored as its hash.
void UserBeforePost(ostrim::TDataSet& userTable, ostrim::TOSTRIMDatabase& database);
// tUserBeforeDelete: the logged-in user's own record is refused.
void UserBeforeDelete(ostrim::TDataSet& userTable, int32_t currentUserID);

}  // namespace noteweald
