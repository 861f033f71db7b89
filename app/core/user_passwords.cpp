/*
 * Tells hashed passwords from clear ones by the prefix of the stored text, and checks, hashes and
 * migrates them on that basis. HashPasswordField does the conversion for single posts and for the
 * widening alike, so both leave an existing hash alone. The widening runs in two stages: the table
 * is restructured to the schema's definition, then reopened and its clear rows rewritten.
 */
#include "user_passwords.h"

#include <exception>
#include <string>

#include "dataset.h"
#include "fields.h"
#include "kb_create.h"
#include "kb_schema.h"
#include "ostrim_database.h"
#include "ostrim_table.h"
#include "table_passwords.h"
#include "table_text.h"

namespace noteweald {

bool IsPasswordHash(std::string_view stored) {
    return stored.starts_with("$argon2id$");
}

bool VerifyUserPassword(std::string_view stored, const QString& typed) {
    if (IsPasswordHash(stored)) return CheckUserPassword(std::string(stored), typed);
    // An empty stored value matches nothing, not even an empty typed text.
    return !stored.empty() && FromTableText(stored) == typed;
}

bool CanHoldPasswordHash(const ostrim::TDataSet& userTable) {
    const ostrim::TField* field = userTable.FindField("Password");
    return field && field->Size() >= kPasswordHashSize;
}

void HashPasswordField(ostrim::TDataSet& userTable) {
    ostrim::TField& field = userTable.FieldByName("Password");
    if (field.IsNull() || !CanHoldPasswordHash(userTable)) return;
    const std::string value = field.AsString();
    // Without this test a second post of the same record would hash the hash, and the password
    // would no longer verify.
    if (IsPasswordHash(value)) return;
    field.SetAsString(HashUserPassword(FromTableText(value)));
}

void SetKbRestructureDefs(ostrim::TOSTRIMTable& table, const TKbTable& definition) {
    table.RestructureFieldDefs().Clear();
    for (const TKbField& f : definition.Fields) {
        table.RestructureFieldDefs().Add(f.Number, f.Name, f.Type, f.Size, f.Required, f.Default,
                                         f.Min, f.Max);
    }
    table.RestructureIndexDefs().Clear();
    for (const TKbIndex& index : definition.Indexes) {
        std::string fields;
        for (uint16_t number : index.Fields) {
            if (!fields.empty()) fields += ';';
            // Field numbers count from 1, so number 1 reads the entry at index 0; this relies on
            // the definition listing its fields in number order without gaps.
            fields += definition.Fields.at(number - 1u).Name;
        }
        uint8_t options = index.Unique ? ostrim::ixUnique : 0;
        // A nameless index is the primary one; the flag is added to the unique flag, not put in
        // its place.
        if (*index.Name == '\0') options |= ostrim::ixPrimary;
        table.RestructureIndexDefs().Add(index.Name, fields, options, index.Compression);
    }
}

bool WidenUserPasswords(ostrim::TOSTRIMDatabase& database) {
    ostrim::TOSTRIMTable table(nullptr);
    table.SetSessionName(database.SessionName());
    table.SetDatabaseName(database.DatabaseName());
    table.SetTableName("user");
    table.SetExclusive(true);
    try {
        table.Open();
        const bool wide = CanHoldPasswordHash(table);
        // Closed again before the restructure; the open served only to read the field's present
        // size.
        table.Close();
        if (wide) return true;
        const TKbTable* user = FindKbTable("user");
        SetKbRestructureDefs(table, *user);
        table.AlterTable(0, 0, table.GetUserMajorVersion(), table.GetUserMinorVersion(), true,
                         FirstTablePassword(), user->Description, user->BlobBlockSize, -1, "",
                         nullptr, "", "", false);
    } catch (const std::exception&) {
        // The exception may come while the table is still open, for instance from the size check.
        if (table.Active()) table.Close();
        return false;
    }
    // The field holds hashes from now on: every clear value becomes one.
    table.Open();
    for (table.First(); !table.Eof(); table.Next()) {
        ostrim::TField& field = table.FieldByName("Password");
        // Tested before Edit, so rows with nothing to convert are neither edited nor posted.
        if (field.IsNull() || IsPasswordHash(field.AsString())) continue;
        table.Edit();
        HashPasswordField(table);
        table.Post();
    }
    table.Close();
    return true;
}

}  // namespace noteweald
