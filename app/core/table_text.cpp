/*
 * Converts between table bytes and Unicode with an ICU converter opened for each call and closed
 * by its smart pointer. Reading converts the whole text at once; writing goes character by
 * character and hands over bytes only when all of them fit.
 */
#include "table_text.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <memory>

#include "app_routines.h"

namespace noteweald {
namespace {

struct TConverterCloser {
    void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};
using TConverter = std::unique_ptr<UConverter, TConverterCloser>;

TConverter OpenConverter(const char* codePage) {
    UErrorCode status = U_ZERO_ERROR;
    TConverter c(ucnv_open(codePage, &status));
    if (U_FAILURE(status)) return nullptr;
    return c;
}

}  // namespace

QString FromTableText(std::string_view bytes, const char* codePage) {
    TConverter c = OpenConverter(codePage);
    // An unknown code page and a failed conversion also give an empty text, with no sign to the
    // caller.
    if (!c || bytes.empty()) return {};
    // Room for two UTF-16 units per byte and a terminator: 5 bytes get 11 units.
    std::u16string out(bytes.size() * 2 + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(c.get(), out.data(), int32_t(out.size()), bytes.data(),
                                    int32_t(bytes.size()), &status);
    if (U_FAILURE(status)) return {};
    return QString(reinterpret_cast<const QChar*>(out.data()), n);
}

bool ToTableText(const QString& text, std::string& bytes, QString* unmappable,
                 const char* codePage) {
    bytes.clear();
    if (unmappable) unmappable->clear();
    TConverter c = OpenConverter(codePage);
    // Here unmappable stays empty, unlike a failure caused by characters.
    if (!c) return false;
    UErrorCode status = U_ZERO_ERROR;
    // By default ICU writes a substitution character and reports success; with STOP it reports an
    // error, on which the loop depends.
    ucnv_setFromUCallBack(c.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // Character by character, so that every one the code page lacks is named.
    QString missing;
    std::string out;
    char buffer[8];
    for (qsizetype i = 0; i < text.size(); ++i) {
        qsizetype len = 1;
        // A surrogate pair is one character; split, its halves would be tested and named
        // separately.
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            len = 2;
        }
        const QString one = text.mid(i, len);
        status = U_ZERO_ERROR;
        // Clears what a failed character may have left in the converter.
        ucnv_resetFromUnicode(c.get());
        const int32_t n = ucnv_fromUChars(c.get(), buffer, sizeof buffer,
                                          reinterpret_cast<const UChar*>(one.utf16()),
                                          int32_t(one.size()), &status);
        if (U_FAILURE(status)) {
            if (!missing.contains(one)) missing += one;
        } else {
            out.append(buffer, size_t(n));
        }
        // The loop's own step covers one unit, so only a pair needs the extra one.
        i += len - 1;
    }
    if (!missing.isEmpty()) {
        if (unmappable) *unmappable = missing;
        return false;
    }
    bytes = std::move(out);
    return true;
}

bool ToTableTextOrReport(const QString& text, const QString& what, std::string& bytes) {
    QString missing;
    if (ToTableText(text, bytes, &missing)) return true;
    ShowError(QStringLiteral("The %1 holds characters the knowledge base cannot store: %2")
                  .arg(what, missing),
              0);
    return false;
}

}  // namespace noteweald
