/*
 * Checks a user record before it is posted or deleted, and stops the operation by showing a
 * message and calling Abort. The post handler goes from the cheap check to the costly ones:
 * required fields first, then SQL counts over the other users, and the password hash last. Each
 * count covers the stored rows of the others, while the record at hand is judged by its unsaved
 * field values.
 */
#include "user_rules.h"

#include <optional>

#include "app_errors.h"
#include "app_routines.h"
#include "dataset.h"
#include "fields.h"
#include "permissions.h"
#include "sql_routines.h"
#include "table_text.h"
#include "user_passwords.h"

namespace noteweald {

namespace {

struct TUserFieldLabel {
    const char* Name;
    const char* Label;
    bool Required;
};

constexpr TUserFieldLabel kUserFields[] = {
    {"Username", "Username ", true},  {"Password", "Password ", true},
    {"Status", "Status ", false},     {"Categories", "Categories ", false},
    {"Articles", "Articles ", false}, {"Attachments", "Attachments ", false},
    {"Output", "Output ", false},     {"Additional", "Additional ", false},
    {"Name", "Full Name", true},      {"Comments", "Comments ", false},
};

// A null status is passed on as no value, kept apart from an empty text.
std::optional<QString> StatusOf(const ostrim::TDataSet& userTable) {
    const ostrim::TField& field = userTable.FieldByName("Status");
    if (field.IsNull()) return std::nullopt;
    return FromTableText(field.AsString());
}

// The users other than this record whose status holds the item; none when the count
// failed (RunSQL told the user why).
std::optional<int> CountOthersWith(ostrim::TOSTRIMDatabase& database, int item, int32_t id) {
    // The record being posted is left out by its ID, because its stored row may still hold the
    // status that the edit is changing.
    const QString sql = "select COUNT(UserID) from User where Status like \"%" +
                        QString::number(item) + "%\" and UserID<>" + QString::number(id);
    const TSqlResult r = RunSQL(database, sql);
    // COUNT over no rows is null in this SQL.
    if (r.Status == TSqlResult::srNull) return 0;
    if (r.Status != TSqlResult::srValue) return std::nullopt;
    bool ok = false;
    const int count = r.Text.trimmed().toInt(&ok);
    // A result that is not a number counts as a failed count, not as zero, so the caller refuses
    // the post.
    if (!ok) return std::nullopt;
    return count;
}

}  // namespace

void SetUpUserFields(ostrim::TDataSet& userTable) {
    for (const TUserFieldLabel& f : kUserFields) {
        // A field the table does not have is skipped.
        if (ostrim::TField* field = userTable.FindField(f.Name)) {
            field->SetDisplayLabel(f.Label);
            field->Required = f.Required;
        }
    }
}

void UserNewRecord(ostrim::TDataSet& userTable, int32_t newID) {
    userTable.FieldByName("UserID").SetAsInteger(newID);
}

void UserBeforePost(ostrim::TDataSet& userTable, ostrim::TOSTRIMDatabase& database) {
    for (int i = 0; i < userTable.FieldCount(); ++i) {
        const ostrim::TField& field = userTable.Fields(i);
        if (field.Required && field.IsNull()) {
            ShowError(QStringLiteral("Field \"%1\" must be filed")
                          .arg(FromTableText(field.DisplayLabel())));
            // Ends the handler at the first empty field, so the user sees one message for each
            // attempt.
            Abort();
        }
    }
    const int32_t id = userTable.FieldByName("UserID").AsInteger();
    const std::optional<QString> status = StatusOf(userTable);
    // A count that cannot be had refuses: letting the post through could leave no
    // administrator or a second automatic login.
    const std::optional<int> admins = CountOthersWith(database, kStatusAdmin, id);
    if (!admins) Abort();
    // Refused only when both hold: no other administrator is stored and this record is not one
    // either. A sole administrator can thus still edit other fields.
    if (*admins == 0 && !HasPermission(status, kStatusAdmin)) {
        ShowError(kLastAdminText);
        Abort();
    }
    if (HasPermission(status, kStatusAutoLogin)) {
        const std::optional<int> autoLogins = CountOthersWith(database, kStatusAutoLogin, id);
        if (!autoLogins) Abort();
        if (*autoLogins >= 1) {
            ShowInfo(kOneAutoLoginText);
            Abort();
        }
        // Only a notice: the post goes on. It comes with every post of an automatic-login user,
        // even when the status itself was not touched.
        ShowInfo(kAutoLoginNoticeText, kAutoLoginNoticeNumber);
    }
    // Comes after every check, so a refused post leaves the typed password in the record as it
    // was.
    HashPasswordField(userTable);
}

void UserBeforeDelete(ostrim::TDataSet& userTable, int32_t currentUserID) {
    if (userTable.FieldByName("UserID").AsInteger() == currentUserID) {
        ShowError(kOwnAccountText);
        Abort();
    }
}

}  // namespace noteweald
