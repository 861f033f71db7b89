#include "case_map.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "code_page.h"
#include "language_list.h"

namespace ostrim {

namespace {

constexpr std::array<uint16_t, 10> kCodePages{874,  1250, 1251, 1252, 1253,
                                              1254, 1255, 1256, 1257, 1258};

// Bytes a code page leaves undefined get a private-use character of their own, as the
// system's conversion did: they stay distinct from each other and from every letter.
constexpr char16_t kUndefinedByteBase = 0xF700;

struct ConverterCloser {
    void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};

}  // namespace

CodePageTables BuildCodePageFromIcu(uint16_t codePage) {
    CodePageTables t;
    t.CodePage = codePage;
    UErrorCode status = U_ZERO_ERROR;
    std::string name = "windows-" + std::to_string(codePage);
    std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(name.c_str(), &status));
    t.Available = conv && U_SUCCESS(status);
    if (t.Available) {
        ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                            &status);
    }
    for (int b = 0; b < 256; ++b) {
        char16_t u = char16_t(b);
        if (t.Available) {
            char byte = char(b);
            UChar out[2];
            UErrorCode s = U_ZERO_ERROR;
            int32_t n = ucnv_toUChars(conv.get(), out, 2, &byte, 1, &s);
            u = U_SUCCESS(s) && n == 1 ? char16_t(out[0]) : char16_t(kUndefinedByteBase + b);
        }
        t.ToUnicode[b] = u;
    }
    // The characters by value, each with its first byte, for the way back: a search of
    // 512 case partners in 256 characters each would cost more than the converter does.
    std::array<std::pair<char16_t, uint8_t>, 256> back;
    for (int b = 0; b < 256; ++b) back[size_t(b)] = {t.ToUnicode[size_t(b)], uint8_t(b)};
    std::stable_sort(back.begin(), back.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    auto byteOf = [&back](UChar32 c) -> int {
        if (c < 0 || c > 0xFFFF) return -1;
        const auto it = std::lower_bound(
            back.begin(), back.end(), char16_t(c),
            [](const std::pair<char16_t, uint8_t>& x, char16_t v) { return x.first < v; });
        return it == back.end() || it->first != char16_t(c) ? -1 : int(it->second);
    };
    // Simple, locale-independent mapping only; a character whose case partner is not in
    // the code page keeps its byte.
    for (int b = 0; b < 256; ++b) {
        int up = byteOf(u_toupper(t.ToUnicode[b]));
        int low = byteOf(u_tolower(t.ToUnicode[b]));
        t.Upper[b] = uint8_t(up < 0 ? b : up);
        t.Lower[b] = uint8_t(low < 0 ? b : low);
    }
    return t;
}

namespace {

// windows-1252, the code page of every table in language 0, without ICU: opening a
// converter maps ICU's data into the process and costs a program that has just started
// about a millisecond before its first search. The same values ICU gives (a test compares
// them): Latin-1 but for 0x80-0x9F, and the simple case pairs that both lie in the page.
constexpr std::array<char16_t, 32> k1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr CodePageTables Windows1252Tables() {
    CodePageTables t;
    t.CodePage = 1252;
    t.Available = true;
    for (int b = 0; b < 256; ++b) {
        t.ToUnicode[size_t(b)] = b >= 0x80 && b < 0xA0 ? k1252High[size_t(b - 0x80)] : char16_t(b);
        t.Upper[size_t(b)] = t.Lower[size_t(b)] = uint8_t(b);
    }
    const auto pair = [&t](int lower, int upper) {
        t.Upper[size_t(lower)] = uint8_t(upper);
        t.Lower[size_t(upper)] = uint8_t(lower);
    };
    for (int c = 'a'; c <= 'z'; ++c) pair(c, c - 0x20);
    for (int c = 0xE0; c <= 0xFE; ++c)
        if (c != 0xF7) pair(c, c - 0x20);
    pair(0x9A, 0x8A);
    pair(0x9C, 0x8C);
    pair(0x9E, 0x8E);
    pair(0xFF, 0x9F);
    return t;
}

constexpr CodePageTables kWindows1252 = Windows1252Tables();

// Each code page is built the first time a table of its locale asks for it: building one
// opens an ICU converter, which maps that converter's data into the process, and a program
// that reads windows-1252 tables only would otherwise pay at its first case mapping for
// all ten code pages.
struct CodePageSet {
    std::array<CodePageTables, kCodePages.size()> Pages;
    std::array<std::once_flag, kCodePages.size()> Built;

    const CodePageTables* Find(uint16_t codePage) {
        const auto* at = std::find(kCodePages.begin(), kCodePages.end(), codePage);
        if (at == kCodePages.end()) return nullptr;
        if (codePage == 1252) return &kWindows1252;
        const size_t i = size_t(at - kCodePages.begin());
        std::call_once(Built[i], [&] { Pages[i] = BuildCodePageFromIcu(codePage); });
        return &Pages[i];
    }
};

CodePageSet& CodePages() {
    static CodePageSet set;
    return set;
}

const CodePageTables& Windows1252() noexcept {
    return *FindCodePageTables(1252);
}

}  // namespace

const CodePageTables* FindCodePageTables(uint16_t codePage) noexcept {
    return CodePages().Find(codePage);
}

const CodePageTables& CodePageTablesFor(EngineLocale locale) noexcept {
    if (locale.IsByteOrder()) return Windows1252();
    // A one-entry memo per thread: callers ask for the same locale again and again.
    thread_local uint16_t lastLanguage = 0;
    thread_local const CodePageTables* last = nullptr;
    if (last && lastLanguage == locale.LanguageId) return *last;
    const CodePageTables* t = FindCodePageTables(LocaleCodePage(locale));
    if (!t) t = &Windows1252();
    lastLanguage = locale.LanguageId;
    last = t;
    return *t;
}

const CaseTable& UpperCaseTable(EngineLocale locale) noexcept {
    return CodePageTablesFor(locale).Upper;
}

const CaseTable& LowerCaseTable(EngineLocale locale) noexcept {
    return CodePageTablesFor(locale).Lower;
}

void UpperCaseLocale(EngineLocale locale, char* text, size_t length) noexcept {
    const CaseTable& map = UpperCaseTable(locale);
    for (size_t i = 0; i < length; ++i) text[i] = char(map[uint8_t(text[i])]);
}

void LowerCaseLocale(EngineLocale locale, char* text, size_t length) noexcept {
    const CaseTable& map = LowerCaseTable(locale);
    for (size_t i = 0; i < length; ++i) text[i] = char(map[uint8_t(text[i])]);
}

}  // namespace ostrim
