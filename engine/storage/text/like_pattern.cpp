#include "like_pattern.h"

#include "collation.h"
#include "string_utils.h"

namespace ostrim {

namespace {

bool RestIsPercentRun(const char* p) noexcept {
    if (*p != '%') return false;
    while (*p == '%') ++p;
    return *p == 0;
}

}  // namespace

// One backtrack point, always the most recent '%': when a later character fails, the
// '%' takes one more value character and the rest is tried again. A rest that is nothing
// but '%' matches whatever is left, the empty rest included.
bool MatchLikePattern(EngineLocale locale, const char* value, const char* pattern) {
    const auto& rank = LocaleCharRanks(locale);
    const char* v = value;
    const char* p = pattern;
    const char* savedPattern = nullptr;
    const char* savedValue = nullptr;
    bool saved = false;
    for (;;) {
        if (RestIsPercentRun(p)) return true;
        if (*v == 0) {
            if (*p == 0) return true;
            if (!saved) return false;
            // The saved position was taken with value left, so one more stays in bounds.
            p = savedPattern;
            v = savedValue + 1;
            saved = false;
            continue;
        }
        if (*p == '%') {
            ++p;
            // Every value character the literal after the '%' does not match would only
            // fail and send us back one further; skip them all at once.
            if (*p != '%' && *p != '_' && *p != 0) {
                const uint8_t want = rank[uint8_t(*p)];
                while (*v != 0 && rank[uint8_t(*v)] != want) ++v;
                if (*v == 0) return false;
            }
            savedPattern = p - 1;
            savedValue = v;
            saved = true;
            continue;
        }
        if (*p == '_' || (*p != 0 && rank[uint8_t(*v)] == rank[uint8_t(*p)])) {
            ++v;
            ++p;
            continue;
        }
        if (!saved) return false;
        p = savedPattern;
        v = savedValue + 1;
        saved = false;
    }
}

}  // namespace ostrim
