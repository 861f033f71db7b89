// The one retry loop of the table files' write and read locks. Those locks never wait in
// the system; a refused one is tried again here, waiting through the OS layer, so a test
// with its own clock reaches the give-up path at once.
#pragma once

#include <cstdint>

#include "os_file_layer.h"

namespace ostrim {

// How a refused file lock is tried again: the session's count of tries and the wait
// between two of them.
struct TLockRetry {
    int32_t Tries = 32767;
    int32_t WaitMilliseconds = 3;
    // Ends the waits early when given (not owned): the owner of the sessions stops.
    TWaitStop* Stop = nullptr;
};

// One wait between two tries, through the OS layer; false when the stop ended it.
inline bool WaitBeforeRetry(int32_t milliseconds, TWaitStop* stop) {
    if (!stop) {
        OSFileLayer().Sleep(milliseconds);
        return true;
    }
    return OSFileLayer().SleepUnlessStopped(milliseconds, *stop);
}

// Calls attempt until it returns true, at most retry.Tries times (once at least), waiting
// retry.WaitMilliseconds through the OS layer between two calls. False when every try
// was refused or the stop ended the waits.
template <typename Attempt>
bool RetryFileLock(const TLockRetry& retry, Attempt&& attempt) {
    for (int32_t tries = 1;; ++tries) {
        if (attempt()) return true;
        if (tries >= retry.Tries) return false;
        if (!WaitBeforeRetry(retry.WaitMilliseconds, retry.Stop)) return false;
    }
}

}  // namespace ostrim
