// The state of the keys the program asks about while it works: Ctrl and Shift from the
// platform's modifier state at the time of the call, the arrow keys from the key events
// the application last saw (no platform asks a key's state directly).
#pragma once

namespace noteweald {

bool IsCtrlDown();
bool IsShiftDown();
// True while any of Up, Left, Right and Down is held.
bool IsArrowKeyDown();

// Starts watching the application's key events for IsArrowKeyDown; safe to call again.
void WatchArrowKeys();

}  // namespace noteweald
