// The outcome of comparing two values, and what a comparison operator makes of it; the
// operators and the compiled filters decide alike.
#pragma once

#include "exp_token.h"

namespace ostrim {

// A comparison outcome: -1, 0, 1, or unordered (a NaN, or a pair without an order).
inline constexpr int kUnordered = 2;

template <class T>
constexpr int Order(T a, T b) noexcept {
    if (a < b) return -1;
    if (b < a) return 1;
    return a == b ? 0 : kUnordered;
}

// Unordered values are only unequal.
constexpr bool Decide(ExpOperatorCode code, int order) noexcept {
    if (order == kUnordered) return code == eocNotEqual;
    switch (code) {
        case eocEqual:
            return order == 0;
        case eocNotEqual:
            return order != 0;
        case eocGreater:
            return order > 0;
        case eocLess:
            return order < 0;
        case eocGreaterOrEqual:
            return order >= 0;
        case eocLessOrEqual:
            return order <= 0;
        default:
            return false;
    }
}

}  // namespace ostrim
