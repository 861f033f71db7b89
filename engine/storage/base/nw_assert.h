// Programming invariants: a count, a slot, a hold or an ownership the code relies on and
// nothing outside can change. NW_ASSERT checks one in every build without NDEBUG (the test,
// sanitizer and fuzz builds) and prints the condition, file and line before it aborts; a
// Release build (-DNDEBUG) compiles it away, its condition unevaluated. What a file, a packet
// or an expression can make false is never asserted: that is a coded engine error.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace ostrim {

[[noreturn]] inline void AssertionFailed(const char* condition, const char* file,
                                         int line) noexcept {
    std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace ostrim

#ifdef NDEBUG
// Still names what it names, so that a variable only an assert reads raises no warning.
#define NW_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#else
#define NW_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::ostrim::AssertionFailed(#condition, __FILE__, __LINE__))
#endif
