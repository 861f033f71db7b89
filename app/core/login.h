// The login step of opening a knowledge base: the user with automatic login is logged in
// without a dialog unless the login is forced; otherwise the login dialog asks until a
// user name (letter case counts) and its password match, or the user cancels.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <functional>
#include <memory>

namespace ostrim {
class TOSTRIMDatabase;
class TOSTRIMTable;
}  // namespace ostrim

namespace noteweald {

inline constexpr const char* kWrongLoginText =
    "Wrong username or password. You can not access data.";

// The login dialog as the step sees it; it exists only during the step.
class TLoginPrompt {
  public:
    virtual ~TLoginPrompt() = default;
    // Shown modally: false when cancelled (the button or closing the window).
    virtual bool Ask(QString& userName, QString& password) = 0;
    // Both edits emptied after a refused try.
    virtual void Clear() = 0;
};
using TLoginPromptFactory = std::function<std::unique_ptr<TLoginPrompt>()>;

// Opens the user table when closed. True with the table on the logged-in user's record;
// false when the login was cancelled. An administrator's login widens a password field
// that cannot hold hashes (when the table can be had exclusively) and stays on its record.
bool LoginStep(ostrim::TOSTRIMTable& userTable, ostrim::TOSTRIMDatabase& database, bool forceLogin,
               const TLoginPromptFactory& makePrompt);

}  // namespace noteweald
