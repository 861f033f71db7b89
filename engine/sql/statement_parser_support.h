// What the statement parser's files share: the lexer context of a clause, the keyword
// lists that end a bare correlation name, and the texts of the length checks.
#pragma once

#include <string>
#include <string_view>

#include "expression_parser.h"

namespace ostrim::sqlparse {

inline constexpr std::string_view kStatementContext = "SQL statement";
inline constexpr std::string_view kNameTooLong =
    "Table or database name is longer than 255 characters";
inline constexpr std::string_view kPasswordTooLong = "Password is longer than 255 characters";
inline constexpr std::string_view kPasswordNotClosed =
    "Missing closing quote after the password of the ENCRYPTED WITH clause";

// Keywords never taken as a bare correlation name. FULL and OUTER are among them so that a
// FULL JOIN is refused instead of joining as an INNER JOIN with "FULL" as a table's name;
// RANGE names no clause but stays reserved.
inline constexpr std::string_view kSelectExcluded[] = {
    "LEFT",  "RIGHT", "INNER",     "JOIN",     "WHERE",          "ORDER", "GROUP", "HAVING", "TOP",
    "RANGE", "WITH",  "ENCRYPTED", "LANGUAGE", "NOJOINOPTIMIZE", "UNION", "FULL",  "OUTER"};
// The SELECT of an INSERT leaves NOAUTOINC and COMMIT to the INSERT.
inline constexpr std::string_view kSelectInInsertExcluded[] = {
    "LEFT",   "RIGHT", "INNER", "JOIN",      "WHERE",     "ORDER",    "GROUP",
    "HAVING", "TOP",   "RANGE", "WITH",      "ENCRYPTED", "LANGUAGE", "NOJOINOPTIMIZE",
    "UNION",  "FULL",  "OUTER", "NOAUTOINC", "COMMIT"};
inline constexpr std::string_view kUpdateExcluded[] = {
    "LEFT",      "RIGHT",  "INNER",          "JOIN", "WHERE",
    "NOAUTOINC", "COMMIT", "NOJOINOPTIMIZE", "FULL", "OUTER"};
inline constexpr std::string_view kDeleteExcluded[] = {
    "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "COMMIT", "NOJOINOPTIMIZE", "FULL", "OUTER"};
inline constexpr std::string_view kJoinExcluded[] = {"ON"};

// The lexer's context text for the messages of one clause's expression, back to the
// statement's when the clause is done.
class ContextScope {
  public:
    ContextScope(TExpressionParser& parser, std::string_view context) : parser_(parser) {
        parser_.ContextText.assign(context);
    }
    ~ContextScope() { parser_.ContextText.assign(kStatementContext); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

  private:
    TExpressionParser& parser_;
};

// Replaces a secret, zeroing the old one first.
void AssignWiping(std::string& target, std::string_view value);

}  // namespace ostrim::sqlparse
