// Applying the logged-in user's rights after login: the editor, the author and approval
// editors, and the document query's filter (a restricted user who is no administrator sees
// only approved documents and the own ones). The rights are this program's own: another
// program with the table password reads every table.
//
// Thread contract: main thread only.
#pragma once

#include <QString>

#include "current_user.h"

namespace ostrim {
class TOSTRIMDataSet;
}

namespace noteweald {

class TMainWindowPort;

inline constexpr const char* kRestrictedFilter = "Approve = true or UserID = %1";

// The document query's filter text for the user: empty, or the restricted one.
QString DocumentFilter(const TCurrentUser& user);

// Applies the rights to the window and to the document query (its Approve field and its
// filter; the query is always filtered).
void ApplyUserRights(const TCurrentUser& user, TMainWindowPort& window,
                     ostrim::TOSTRIMDataSet& documents);

}  // namespace noteweald
