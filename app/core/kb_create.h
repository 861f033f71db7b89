// Making a new knowledge base in a folder the user chooses: the advice, the save dialog,
// the refusal of a folder that already holds one, the knowledge-base file and the eight
// tables with their rows. Tables the folder already holds are left as they are.
#pragma once

#include <QDateTime>
#include <QString>

namespace noteweald {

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

}  // namespace noteweald
