// Running one user command: a silent abort (a refusal that showed its message, or the
// dataset layer's) ends it quietly; any other failure is shown as an error.
//
// Thread contract: main thread only.
#pragma once

#include <functional>

namespace noteweald {

// True when the step ran to its end.
bool RunGuarded(const std::function<void()>& step);

}  // namespace noteweald
