// The cursor's read bracket and restart, shared by the cursor's own source files only: every
// read a public operation makes runs as one step under them, so a reload met anywhere in it
// starts the whole operation over from where the cursor stood.
//
// A page or record fetch that reports a reload (another process changed the table) unwinds
// by TReadRestart to the outermost Navigate, which goes back to the saved place and starts
// over. Only code running under Navigate fetches, so the unwind never leaves the cursor.
#pragma once

#include <type_traits>

#include "all_steps.h"
#include "data_cursor.h"
#include "data_table.h"
#include "engine_error.h"

namespace ostrim {

// Unwinds a positioning step to the one that starts it over.
struct TReadRestart {};

// A fetch that the cursor's test access has told to report a reload.
inline void TakeForcedReload(int32_t& left) {
    if (left <= 0) return;
    --left;
    throw TReadRestart{};
}

template <typename F>
void TDataCursor::Navigate(F&& step, bool goBack) {
    if (navDepth_ > 0) {
        step();
        return;
    }
    CheckOpenFor(OSTRIM_FILENOACCESS);
    const TPlace place = goBack ? SavePlace() : TPlace{};
    struct TDepth {
        int& depth;
        explicit TDepth(int& d) : depth(d) { ++depth; }
        ~TDepth() { --depth; }
    } depth(navDepth_);
    bool restarted = false;
    for (int run = 0;; ++run) {
        try {
            if (restarted) {
                resyncPending_ = false;
                if (goBack) {
                    Resync(place);
                } else {
                    SetIndexNumberRaw(GetIndexNumber());
                }
            }
            step();
            if (!resyncPending_) return;
        } catch (const TReadRestart&) {
        }
        restarted = true;
        if (run + 1 >= kMaxReadRestarts) {
            resyncPending_ = false;
            table_->RaiseTableError(OSTRIM_LOCKTIMEOUT);
        }
    }
}

template <typename F>
auto TDataCursor::InReadBracket(F&& operation) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) RaiseRemoteUnavailable();
    using TResult = decltype(operation());
    if constexpr (std::is_void_v<TResult>) {
        TAllSteps steps;
        steps.Run([&] {
            const bool repositioned = BeginCursorRead();
            (void)repositioned;  // the operation sets the place anew either way
            Navigate(operation);
        });
        steps.Run([&] { FinishTableRead(); });
        steps.Finish();
    } else {
        TResult result{};
        TAllSteps steps;
        steps.Run([&] {
            const bool repositioned = BeginCursorRead();
            (void)repositioned;
            Navigate([&] { result = operation(); });
        });
        steps.Run([&] { FinishTableRead(); });
        steps.Finish();
        return result;
    }
}

}  // namespace ostrim
