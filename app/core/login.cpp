/*
 * Decides which user record an opened knowledge base runs under. The user table's cursor is the
 * shared state: every successful path leaves it on the logged-in user's record, and callers read
 * the user from there. LoginStep tries the automatic user first, falls back to the dialog, and
 * then may widen the password field, which closes and reopens the table and so has to find the
 * record again.
 */
#include "login.h"

#include <string>

#include "app_services.h"
#include "current_user.h"
#include "fields.h"
#include "ostrim_database.h"
#include "ostrim_table.h"
#include "sql_routines.h"
#include "table_text.h"
#include "ui_port.h"
#include "user_passwords.h"
#include "variant.h"

namespace noteweald {

namespace {

bool LocateUserID(ostrim::TOSTRIMTable& userTable, int32_t id) {
    return userTable.Locate("UserID", {ostrim::TVariant::Integer(id)}, ostrim::loPartialKey);
}

bool AutomaticLogin(ostrim::TOSTRIMTable& userTable, ostrim::TOSTRIMDatabase& database) {
    // The pattern finds a Status text containing "1", the number of the automatic login item, as
    // in ";1" or ";0,1".
    const TSqlResult r = RunSQL(database, "select UserID from User where Status like \"%1%\"");
    if (r.Status != TSqlResult::srValue) return false;
    bool ok = false;
    const int id = r.Text.trimmed().toInt(&ok);
    // Text that is no number, or an ID that is not found, counts as no automatic login, and the
    // dialog follows.
    return ok && LocateUserID(userTable, id);
}

bool Matches(ostrim::TOSTRIMTable& userTable, const QString& userName, const QString& password) {
    std::string name;
    // A name that is empty or cannot be turned into table text is refused before any search.
    if (userName.isEmpty() || !ToTableText(userName, name)) return false;
    if (!userTable.Locate("Username", {ostrim::TVariant::String(name)}, 0)) return false;
    // Locate compares by the table's locale; the name must match exactly.
    const ostrim::TField& found = userTable.FieldByName("Username");
    if (found.AsString() != name) return false;
    const ostrim::TField& stored = userTable.FieldByName("Password");
    // A null password matches nothing, not even an empty entry.
    return !stored.IsNull() && VerifyUserPassword(stored.AsString(), password);
}

bool DialogLogin(ostrim::TOSTRIMTable& userTable, const TLoginPromptFactory& makePrompt) {
    // One prompt serves all tries and is freed on return; an empty factory or a null prompt ends
    // like a cancelled login.
    std::unique_ptr<TLoginPrompt> prompt = makePrompt ? makePrompt() : nullptr;
    if (!prompt) return false;
    for (;;) {
        QString userName, password;
        if (!prompt->Ask(userName, password)) return false;
        if (Matches(userTable, userName, password)) return true;
        // Number 0 keeps this warning from ever being silenced. Without a Ui the loop goes on
        // without a warning.
        if (UiPort* ui = Services().Ui) ui->Message(kWrongLoginText, mtWarning, mbOKOnly, 0);
        prompt->Clear();
    }
}

// Clear passwords of an older knowledge base become hashes at an administrator's login.
void WidenPasswordsIfNeeded(ostrim::TOSTRIMTable& userTable, ostrim::TOSTRIMDatabase& database) {
    if (CanHoldPasswordHash(userTable) || !ReadCurrentUser(userTable).IsAdmin) return;
    // Closing loses the cursor's place, so the ID is kept to find the same user after reopening.
    const int32_t id = userTable.FieldByName("UserID").AsInteger();
    userTable.Close();
    WidenUserPasswords(database);
    userTable.Open();
    LocateUserID(userTable, id);
}

}  // namespace

// A forced login skips the query for the automatic user altogether. When the dialog is cancelled
// the table stays open, even if this step opened it.
bool LoginStep(ostrim::TOSTRIMTable& userTable, ostrim::TOSTRIMDatabase& database, bool forceLogin,
               const TLoginPromptFactory& makePrompt) {
    if (!userTable.Active()) userTable.Open();
    const bool automatic = !forceLogin && AutomaticLogin(userTable, database);
    if (!automatic && !DialogLogin(userTable, makePrompt)) return false;
    WidenPasswordsIfNeeded(userTable, database);
    return true;
}

}  // namespace noteweald
