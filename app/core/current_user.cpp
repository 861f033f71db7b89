/*
 * Turns the current record of a user table into a plain struct of rights. Each text column is read
 * once, and the flags it carries are then tested against that one value. The result is a snapshot:
 * a later change to the record or a move to another one does not reach it.
 */
#include "current_user.h"

#include <optional>

#include "dataset.h"
#include "fields.h"
#include "permissions.h"
#include "table_text.h"

namespace noteweald {

namespace {

// A null column gives nullopt instead of an empty string, so HasPermission receives the
// difference.
std::optional<QString> Value(const ostrim::TDataSet& table, const char* name) {
    const ostrim::TField& field = table.FieldByName(name);
    if (field.IsNull()) return std::nullopt;
    return FromTableText(field.AsString());
}

}  // namespace

TCurrentUser ReadCurrentUser(const ostrim::TDataSet& userTable) {
    TCurrentUser u;
    u.UserID = userTable.FieldByName("UserID").AsInteger();
    // A null name becomes an empty string here, as no flag is tested on it.
    u.Name = Value(userTable, "Name").value_or(QString());
    const auto status = Value(userTable, "Status");
    const auto categories = Value(userTable, "Categories");
    // The document rights are stored in the column named Articles.
    const auto documents = Value(userTable, "Articles");
    const auto attachments = Value(userTable, "Attachments");
    const auto output = Value(userTable, "Output");
    const auto additional = Value(userTable, "Additional");
    u.IsAdmin = HasPermission(status, kStatusAdmin);
    u.AutoLogin = HasPermission(status, kStatusAutoLogin);
    u.CategoriesEdit = HasPermission(categories, kPermissionEdit);
    u.CategoriesDelete = HasPermission(categories, kPermissionDelete);
    u.DocumentsEdit = HasPermission(documents, kPermissionEdit);
    u.DocumentsDelete = HasPermission(documents, kPermissionDelete);
    u.AttachmentsEdit = HasPermission(attachments, kPermissionEdit);
    u.AttachmentsDelete = HasPermission(attachments, kPermissionDelete);
    u.CanPrint = HasPermission(output, kOutputPrint);
    u.CanExport = HasPermission(output, kOutputExport);
    u.EditOthers = HasPermission(additional, kAdditionalEditOthers);
    u.RestrictedView = HasPermission(additional, kAdditionalRestrictedView);
    return u;
}

}  // namespace noteweald
