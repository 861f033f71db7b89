// What the expression parser needs of the SQL statement it parses for. The SQL engine
// implements these; the expression layer includes nothing of it.
#pragma once

namespace ostrim {

class TExpToken;
class TExpressionParser;

// A compiled sub-select of the statement (the SQL engine's query).
class SubSelectQuery {
  public:
    virtual ~SubSelectQuery() = default;
    // Ask for a live result where the query allows one.
    virtual void SetRequestLive(bool live) = 0;
    // Parses the sub-select from the parser's current token, which is "SELECT", and returns
    // with the first token after it current. Raises the statement's syntax errors.
    virtual void ParseSubSelect(TExpressionParser& parser) = 0;
};

// The statement that owns the parser.
class ExpressionStatement {
  public:
    virtual ~ExpressionStatement() = default;
    // A new, empty compiled query on the statement, already in the statement's query list:
    // the statement owns it and frees it with its other queries.
    virtual SubSelectQuery& CreateSubSelect() = 0;
    // Appends a "?" node to the statement's parameter list, in order of appearance. The list
    // refers to nodes of trees the statement's clauses own; when a parse fails, those trees
    // are freed and the statement must drop the list with them.
    virtual void AddParameter(TExpToken& node) = 0;
};

}  // namespace ostrim
