// The passwords of a knowledge base's users. The user table keeps an Argon2id hash of each
// (kb_create's HashUserPassword); a knowledge base made by an older program keeps clear
// values in a 20-character field, which cannot hold a hash. Those are compared as they stand
// until the field is widened (an administrator's login that can open the table exclusively)
// and every clear value is replaced by its hash in the same step.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <string_view>

namespace ostrim {
class TDataSet;
class TOSTRIMDatabase;
class TOSTRIMTable;
}  // namespace ostrim

namespace noteweald {

struct TKbTable;

// The room a hash needs in the field.
inline constexpr int kPasswordHashSize = 128;

bool IsPasswordHash(std::string_view stored);
// A hash is verified; a clear value (table text) must equal the typed text exactly.
bool VerifyUserPassword(std::string_view stored, const QString& typed);
// Whether the open user table's Password field can hold a hash.
bool CanHoldPasswordHash(const ostrim::TDataSet& userTable);
// The Password field's value as it is to be stored: a hash of a clear value when the field
// can hold one, else the value unchanged. Null stays null.
void HashPasswordField(ostrim::TDataSet& userTable);
// The restructure definitions of a knowledge-base table as the schema has it: its fields
// (by number) and its indexes.
void SetKbRestructureDefs(ostrim::TOSTRIMTable& table, const TKbTable& definition);
// Widens the Password field of the database's user table and hashes the clear values, through
// table components of its own (no handler of the program's user table runs). False, with the
// table left as it was, when it cannot be opened exclusively (it is open elsewhere, in this
// program too) or restructured; true when the field is already wide.
bool WidenUserPasswords(ostrim::TOSTRIMDatabase& database);

}  // namespace noteweald
