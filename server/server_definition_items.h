// The wiping of the password a table definition carries; the definition's decoder stands
// beside the client's encoder, in table_definition_items.h.
#pragma once

#include <sodium.h>

#include <string>

#include "table_definition_items.h"

namespace noteweald::server {

// Wipes a secret read from a request when the request is done with.
struct TWipeSecret {
    std::string& secret;
    ~TWipeSecret() {
        if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    }
};

}  // namespace noteweald::server
