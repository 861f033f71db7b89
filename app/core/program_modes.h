// The two maintenance modes of the command line, which do their work and end the process
// without a window.
//
// Thread contract: main thread only.
#pragma once

#include <QString>

namespace noteweald {

class Tdm;

// "UpdateRegistry": the install data folder and the version name under the program's own
// settings key ("AppPath", "AppVerName" = "2.2"), informative values only. The folder's
// setting of the main window is written first when empty.
void UpdateRegistry();

// "Install": the example knowledge base of the install data ("Example/demo.nwq") listed in
// the catalog's local knowledge bases, to be opened at start-up, unless its folder is
// listed already. The folder reaches the statement as a parameter. True when it was added,
// false when it was listed; a failure (no example installed, an engine error) raises
// std::exception with the reason.
bool Install(Tdm& catalog);

}  // namespace noteweald
