// The two maintenance modes of the command line, which do their work and end the process
// without a window.
//
// Thread contract: main thread only.
#pragma once

#include <QString>

namespace noteweald {

// "UpdateRegistry": the install data folder and the version name under the program's own
// settings key ("AppPath", "AppVerName" = "2.2"), informative values only. The folder's
// setting of the main window is written first when empty.
void UpdateRegistry();

}  // namespace noteweald
