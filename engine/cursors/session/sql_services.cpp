/*
 * Carries a cursor's password request through an untyped pointer to its statement.
 */
#include "sql_services.h"

namespace ostrim {

uint8_t StatementPasswordHandler(void* owner, TDataCursor* cursor) {
    return static_cast<StatementPasswordOwner*>(owner)->RequestPassword(cursor);
}

TPasswordHook StatementPasswordHook(StatementPasswordOwner& owner) noexcept {
    // Only the address is kept, so the owner must outlive the hook.
    return {static_cast<void*>(&owner), &StatementPasswordHandler};
}

}  // namespace ostrim
