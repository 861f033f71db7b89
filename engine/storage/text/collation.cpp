#include "collation.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

#include "case_map.h"
#include "code_page.h"
#include "language_list.h"

namespace ostrim {

namespace {

struct CollatorCloser {
    void operator()(UCollator* c) const noexcept { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

// One locale's comparison state. Built once, then only read, so any thread may use it
// without a lock: ucol_strcoll does not change the collator.
struct LocaleCollator {
    EngineLocale Locale;
    std::string IcuLocale;
    const CodePageTables* Page = nullptr;
    CollatorPtr CaseSensitive;
    CollatorPtr CaseInsensitive;
    bool Installed = false;
    std::array<uint8_t, 256> Ranks{};
};

std::array<uint8_t, 256> IdentityRanks() {
    std::array<uint8_t, 256> r{};
    std::iota(r.begin(), r.end(), uint8_t(0));
    return r;
}

const std::array<uint8_t, 256> kIdentityRanks = IdentityRanks();

// Non-spacing marks are ignored (primary strength), punctuation is not (non-ignorable),
// case is the one difference kept above the letters when case counts.
CollatorPtr OpenCollator(const std::string& icuLocale, bool caseSensitive, bool normalize) {
    UErrorCode openStatus = U_ZERO_ERROR;
    CollatorPtr c(ucol_open(icuLocale.c_str(), &openStatus));
    if (U_FAILURE(openStatus)) return nullptr;
    UErrorCode s = U_ZERO_ERROR;
    ucol_setAttribute(c.get(), UCOL_STRENGTH, UCOL_PRIMARY, &s);
    ucol_setAttribute(c.get(), UCOL_CASE_LEVEL, caseSensitive ? UCOL_ON : UCOL_OFF, &s);
    ucol_setAttribute(c.get(), UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &s);
    ucol_setAttribute(c.get(), UCOL_NORMALIZATION_MODE, normalize ? UCOL_ON : UCOL_OFF, &s);
    if (U_FAILURE(s)) return nullptr;
    return c;
}

// Text from a code page without combining marks is always in the form the collator
// needs, so only the pages that have them (Thai, Hebrew, Arabic, Vietnamese) pay for
// normalising.
bool HasCombiningMarks(const CodePageTables& page) {
    return std::any_of(page.ToUnicode.begin(), page.ToUnicode.end(),
                       [](char16_t u) { return u_getCombiningClass(u) != 0; });
}

UCollationResult CompareOne(const LocaleCollator& lc, uint8_t a, uint8_t b) {
    const UChar ua = lc.Page->ToUnicode[a];
    const UChar ub = lc.Page->ToUnicode[b];
    return ucol_strcoll(lc.CaseSensitive.get(), &ua, 1, &ub, 1);
}

std::unique_ptr<LocaleCollator> BuildCollator(EngineLocale locale) {
    auto lc = std::make_unique<LocaleCollator>();
    lc->Locale = locale;
    lc->Page = FindCodePageTables(LocaleCodePage(locale));
    if (!lc->Page) return lc;  // not a language of the list: byte order

    char name[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = uloc_getLocaleForLCID(locale.LocaleId(), name, sizeof name, &status);
    if (U_FAILURE(status) || len <= 0 || len >= int32_t(sizeof name)) return lc;
    lc->IcuLocale.assign(name, size_t(len));

    const bool normalize = HasCombiningMarks(*lc->Page);
    lc->CaseSensitive = OpenCollator(lc->IcuLocale, true, normalize);
    lc->CaseInsensitive = OpenCollator(lc->IcuLocale, false, normalize);
    if (!lc->CaseSensitive || !lc->CaseInsensitive) {
        lc->CaseSensitive.reset();
        lc->CaseInsensitive.reset();
        return lc;
    }
    // A sort id other than 0 is real only when ICU maps it to a collation of its own;
    // otherwise ICU hands back the bare language, as it does for any unknown sort id.
    const bool sortKnown =
        locale.SortId == 0 || lc->IcuLocale.find("collation=") != std::string::npos;
    lc->Installed = lc->Page->Available && sortKnown;

    std::array<uint8_t, 256> order{};
    std::iota(order.begin(), order.end(), uint8_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](uint8_t a, uint8_t b) { return CompareOne(*lc, a, b) == UCOL_LESS; });
    uint8_t rank = 0;
    lc->Ranks[order[0]] = 0;
    for (size_t i = 1; i < order.size(); ++i) {
        if (CompareOne(*lc, order[i - 1], order[i]) != UCOL_EQUAL) ++rank;
        lc->Ranks[order[i]] = rank;
    }
    return lc;
}

class CollatorRegistry {
  public:
    const LocaleCollator& Get(EngineLocale locale) {
        std::lock_guard lock(mutex_);
        for (const auto& c : collators_)
            if (c->Locale == locale) return *c;
        collators_.push_back(BuildCollator(locale));
        return *collators_.back();
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<LocaleCollator>> collators_;
};

CollatorRegistry& Registry() {
    static CollatorRegistry registry;
    return registry;
}

// Entries live until the process ends, so a per-thread memo of the last one asked for
// spares the hot paths the registry's lock.
const LocaleCollator& CollatorFor(EngineLocale locale) {
    thread_local uint32_t lastId = 0;
    thread_local const LocaleCollator* last = nullptr;
    if (last && lastId == locale.LocaleId()) return *last;
    const LocaleCollator& c = Registry().Get(locale);
    lastId = locale.LocaleId();
    last = &c;
    return c;
}

// The characters a collator sees: up to the terminator, at most Length, never past the
// readable bytes.
size_t TextLength(std::string_view text, uint16_t length) noexcept {
    const size_t limit = length == 0 ? text.size() : std::min<size_t>(length, text.size());
    if (limit == 0) return 0;
    const void* end = std::memchr(text.data(), 0, limit);
    return end ? size_t(static_cast<const char*>(end) - text.data()) : limit;
}

// A byte of a text, reading past its readable end as the zeros of a cleared buffer.
inline uint8_t ByteAt(std::string_view text, size_t i) noexcept {
    return i < text.size() ? uint8_t(text[i]) : 0;
}

// Byte order, unsigned. Length 0 compares the whole texts, terminator included; any other
// Length compares exactly that many bytes, on past a terminator both texts share: a fixed
// field or key holds bytes there that still tell two values apart.
int CompareByteOrder(std::string_view left, std::string_view right, uint16_t length,
                     bool caseInsensitive) noexcept {
    const CaseTable& up = UpperCaseTable(kAnsiStandard);
    const auto map = [&](uint8_t b) { return caseInsensitive ? up[b] : b; };
    if (length == 0) {
        for (size_t i = 0;; ++i) {
            const uint8_t a = map(ByteAt(left, i));
            const uint8_t b = map(ByteAt(right, i));
            if (a != b) return a < b ? -1 : 1;
            if (a == 0) return 0;
        }
    }
    if (!caseInsensitive && left.size() >= length && right.size() >= length) {
        const int r = std::memcmp(left.data(), right.data(), length);
        return (r > 0) - (r < 0);
    }
    for (size_t i = 0; i < length; ++i) {
        const uint8_t a = map(ByteAt(left, i));
        const uint8_t b = map(ByteAt(right, i));
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

// Widened text for the collator; short texts, the common case, stay on the stack.
class WideText {
  public:
    WideText(const CodePageTables& page, const char* text, size_t n) : size_(int32_t(n)) {
        if (n > kInline) {
            heap_ = std::make_unique<UChar[]>(n);
            data_ = heap_.get();
        }
        // Every code page keeps ASCII as it is, so runs of ASCII widen without the
        // table, sixteen bytes at a time; most keys are mostly ASCII.
        size_t i = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
            if (_mm_movemask_epi8(bytes) != 0) {
                for (size_t j = i; j < i + 16; ++j) data_[j] = page.ToUnicode[uint8_t(text[j])];
                continue;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(data_ + i), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(data_ + i + 8),
                             _mm_unpackhi_epi8(bytes, zero));
        }
#endif
        for (; i < n; ++i) data_[i] = page.ToUnicode[uint8_t(text[i])];
    }
    const UChar* Data() const noexcept {
        return data_;
    }
    int32_t Size() const noexcept {
        return size_;
    }

  private:
    static constexpr size_t kInline = 256;
    UChar inline_[kInline];
    std::unique_ptr<UChar[]> heap_;
    UChar* data_ = inline_;
    int32_t size_;
};

}  // namespace

int CompareLocaleStrings(EngineLocale locale, std::string_view left, std::string_view right,
                         uint16_t length, bool caseInsensitive) {
    if (locale.IsByteOrder()) return CompareByteOrder(left, right, length, caseInsensitive);
    const LocaleCollator& lc = CollatorFor(locale);
    if (!lc.CaseSensitive) return CompareByteOrder(left, right, length, caseInsensitive);
    const size_t ln = TextLength(left, length);
    const size_t rn = TextLength(right, length);
    // The same bytes are the same characters: no need to widen them.
    if (ln == rn && (ln == 0 || std::memcmp(left.data(), right.data(), ln) == 0)) return 0;
    const WideText l(*lc.Page, left.data(), ln);
    const WideText r(*lc.Page, right.data(), rn);
    UCollator* c = caseInsensitive ? lc.CaseInsensitive.get() : lc.CaseSensitive.get();
    return int(ucol_strcoll(c, l.Data(), l.Size(), r.Data(), r.Size()));
}

int CompareLocaleStrings(EngineLocale locale, const char* left, const char* right, uint16_t length,
                         bool caseInsensitive) {
    if (length == 0) {
        // Whole texts: the hot case of byte order needs no length first.
        if (locale.IsByteOrder() && !caseInsensitive) {
            const int r = std::strcmp(left, right);
            return (r > 0) - (r < 0);
        }
        return CompareLocaleStrings(locale, std::string_view(left), std::string_view(right), 0,
                                    caseInsensitive);
    }
    return CompareLocaleStrings(locale, std::string_view(left, length),
                                std::string_view(right, length), length, caseInsensitive);
}

const std::array<uint8_t, 256>& LocaleCharRanks(EngineLocale locale) {
    if (locale.IsByteOrder()) return kIdentityRanks;
    const LocaleCollator& lc = CollatorFor(locale);
    return lc.CaseSensitive ? lc.Ranks : kIdentityRanks;
}

int CompareLocaleChars(EngineLocale locale, char a, char b) {
    const auto& ranks = LocaleCharRanks(locale);
    const uint8_t ra = ranks[uint8_t(a)];
    const uint8_t rb = ranks[uint8_t(b)];
    return (ra > rb) - (ra < rb);
}

bool IsLocaleInstalled(EngineLocale locale) {
    return locale.IsByteOrder() || CollatorFor(locale).Installed;
}

std::string IcuLocaleName(EngineLocale locale) {
    if (locale.IsByteOrder()) return {};
    const LocaleCollator& lc = CollatorFor(locale);
    return lc.CaseSensitive ? lc.IcuLocale : std::string();
}

LanguageCharMap TLanguageCharMapsList::BuildCharMap(EngineLocale locale) {
    LanguageCharMap map{};
    std::iota(map.begin(), map.end(), uint8_t(0));
    if (locale.IsByteOrder()) return map;
    std::stable_sort(map.begin(), map.end(), [locale](uint8_t a, uint8_t b) {
        return CompareLocaleChars(locale, char(a), char(b)) < 0;
    });
    return map;
}

LanguageCharMap TLanguageCharMapsList::GetLanguageCharMap(EngineLocale locale) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : maps_)
        if (e.Locale == locale) return e.Map;
    maps_.push_back({locale, BuildCharMap(locale)});
    return maps_.back().Map;
}

void TLanguageCharMapsList::Clear() {
    std::lock_guard lock(mutex_);
    maps_.clear();
}

size_t TLanguageCharMapsList::Count() {
    std::lock_guard lock(mutex_);
    return maps_.size();
}

TLanguageCharMapsList& LanguageCharMapsList() {
    static TLanguageCharMapsList list;
    return list;
}

}  // namespace ostrim
