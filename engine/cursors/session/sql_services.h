// What a cursor needs of the SQL engine: the statement's answer when a cursor of one of its
// tables meets a table password the session does not know. The SQL engine implements it;
// the cursor layer includes nothing of it.
//
// The rest of what the SQL engine offers the layers below is declared where it is used:
// the statement, sub-selects, column binding and reading and the source table's cursor in
// the expression layer (statement_services.h, expression_services.h), and the GROUP BY
// callbacks of the result sort in the table layer (result_sort.h). A cursor touches none
// of those itself.
#pragma once

#include <cstdint>

namespace ostrim {

class TDataCursor;

// A cursor's password hook: called with its owner and the cursor while the table's stored
// password is not in the session's password list. Nonzero: a password may have been added,
// look again; 0: give up (the cursor then refuses the table with 10498).
using TPasswordHandler = uint8_t (*)(void* owner, TDataCursor* cursor);

struct TPasswordHook {
    void* Owner = nullptr;
    TPasswordHandler Call = nullptr;

    // A cursor without a hook gives up at once, and answers a server's password callback
    // with 0.
    uint8_t Ask(TDataCursor* cursor) const { return Call ? Call(Owner, cursor) : 0; }
};

// A SQL statement, or one of its compiled queries, as the owner of the password hook of
// the cursors it opens: those of its source tables and of its table definitions.
// Externally synchronised: the statement's thread runs its cursors.
class StatementPasswordOwner {
  public:
    virtual ~StatementPasswordOwner() = default;
    // Forwards to the statement's own password hook, which the query component sets;
    // 0 when none is set.
    virtual uint8_t RequestPassword(TDataCursor* cursor) = 0;
};

// The handler the SQL engine gives its cursors, with a StatementPasswordOwner as owner.
uint8_t StatementPasswordHandler(void* owner, TDataCursor* cursor);

// The pair to give TDataCursor::SetPasswordHook: the owner is stored as the interface the
// handler reads it back as, whatever else the statement derives from.
TPasswordHook StatementPasswordHook(StatementPasswordOwner& owner) noexcept;

}  // namespace ostrim
