// Making a new knowledge base in a folder the user chooses: the advice, the save dialog,
// the refusal of a folder that already holds one, the knowledge-base file and the eight
// tables with their rows. Tables the folder already holds are left as they are.
#pragma once

#include <QDateTime>
#include <QString>
#include <functional>
#include <string>

namespace ostrim {
class TOSTRIMDatabase;
}

namespace noteweald {

struct TKbTable;

inline constexpr const char* kAdminPasswordKey = "2.2/dm/AdminPassword";
inline constexpr const char* kDefaultAdminPassword = "Vasp";

// The knowledge-base file's one line: the creation time in the program's fixed format.
QString KnowledgeBaseFileText(const QDateTime& created);
// The administrator's password as the user table keeps it: an Argon2id hash.
std::string HashUserPassword(const QString& password);
bool CheckUserPassword(const std::string& hash, const QString& password);

// True when a knowledge base was made; fileName is the chosen .nwq file. Engine failures
// pass to the caller; a table whose rows could not be written is taken away again first.
bool CreateKnowledgeBase(QString& fileName);

// The tables of a knowledge base the folder does not hold yet, made with their rows (the
// creation's step after the knowledge-base file; also what completes a folder whose
// creation stopped part way).
void CreateKnowledgeBaseTables(const QString& folder, const QDateTime& created);

// The table's files from its definition, with every property at once (13060 when the
// table exists).
void CreateSchemaTable(ostrim::TOSTRIMDatabase& database, const TKbTable& table,
                       const std::string& password);

// Test hook: runs after a table's files were made and before its rows are written; what it
// raises is what a failure there would raise. Empty in the program.
std::function<void(const char* table)>& KbCreateFaultHook();

}  // namespace noteweald
