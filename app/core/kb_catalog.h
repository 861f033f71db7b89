// What opening a knowledge base reads of the program's catalog (the application data
// module): the server entries, the list of known knowledge bases, and the shared open
// dialog of knowledge-base files with the filter it last used.
//
// Thread contract: main thread only.
#pragma once

#include "kb_open.h"

namespace noteweald {

class Tdm;

// A server entry's password comes from the secret store; without one kept there, the user
// is asked for it (masked); a cancelled question ends the open like an unknown entry.
TCatalogAccess CatalogAccessOf(Tdm& catalog);

}  // namespace noteweald
