/*
 * Cuts, counts and decodes short texts and reads dates by a mask. The routines keep no state
 * between calls and report bad input through an empty, zero or null result. StrToDateByMask is the
 * involved one: it walks the mask, grows each token with IsDateToken, takes the matching
 * characters off the front of the text and checks the date only at the end.
 */
#include "text_routines.h"

#include <QDate>
#include <QLocale>
#include <QTime>
#include <array>
#include <string_view>

namespace noteweald {

QString FileNameWithoutExt(const QString& path) {
    // Without a slash both searches give -1, so mid(0) keeps the whole text.
    const qsizetype slash = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    QString name = path.mid(slash + 1);
    // Searched in the name only, so a dot in a folder, as in "/a.b/plain", cuts nothing. A leading
    // dot counts: ".hidden" becomes empty.
    const qsizetype dot = name.lastIndexOf('.');
    if (dot >= 0) name.truncate(dot);
    return name;
}

QString MakeSafeFileName(const QString& text) {
    static const QString unsafe = QStringLiteral("\\/:*?\"<>|.");
    // Cutting first is enough, as each replacement swaps one character for one.
    QString out = text.left(99);
    for (QChar& c : out) {
        if (unsafe.contains(c)) c = '_';
    }
    return out;
}

QString TextBetween(const QString& text, const QString& startMarker, const QString& endMarker) {
    if (startMarker.isEmpty() || endMarker.isEmpty()) return {};
    const qsizetype start = text.indexOf(startMarker);
    if (start < 0) return {};
    const qsizetype from = start + startMarker.size();
    // Searched from behind the start marker, so an end marker standing earlier is passed over:
    // "x>a<b" gives nothing.
    const qsizetype end = text.indexOf(endMarker, from);
    if (end < 0) return {};
    return text.mid(from, end - from);
}

int CountOccurrences(const QString& text, const QString& part) {
    // An empty part would never move the search forward, and the loop would not end.
    if (part.isEmpty()) return 0;
    int count = 0;
    for (qsizetype at = text.indexOf(part); at >= 0; at = text.indexOf(part, at + part.size())) {
        ++count;
    }
    return count;
}

QByteArray UrlDecode(const QByteArray& text) {
    QByteArray out;
    out.reserve(text.size());
    // Kept outside the loop so that a character that is no digit leaves the previous value: in
    // "%41%4a" the "a" keeps the 1, and the result is "AA".
    int digits[2] = {0, 0};
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // With "%41" at the start, 2 is below the size 3 and it is decoded; "%4" fails the test
        // and is copied.
        if (c != '%' || i + 2 >= text.size()) {
            out.append(c);
            continue;
        }
        for (int k = 0; k < 2; ++k) {
            const char d = text[i + 1 + k];
            if (d >= '0' && d <= '9') {
                digits[k] = d - '0';
            } else if (d >= 'A' && d <= 'F') {
                digits[k] = d - 'A' + 10;
            }
        }
        out.append(char(16 * digits[0] + digits[1]));
        i += 2;
    }
    out.replace('+', ' ');
    return out;
}

namespace {

// Tokens grow one letter at a time, so each step on the way must be listed: without YYY and AMP,
// neither YYYY nor AMPM would be reached.
constexpr std::array<std::string_view, 18> kDateTokens = {"DD", "DDD", "DDDD", "MM", "MMM", "MMMM",
                                                          "YY", "YYY", "YYYY", "HH", "NN",  "SS",
                                                          "ZZ", "ZZZ", "AP",   "AM", "AMP", "AMPM"};

bool IsDateToken(const QString& token) {
    for (std::string_view t : kDateTokens) {
        if (token == QLatin1String(t.data(), qsizetype(t.size()))) return true;
    }
    return false;
}

// Strict: a blank around the digits makes it no number.
int NumberOr0(const QString& text) {
    if (text.isEmpty() || text.front().isSpace() || text.back().isSpace()) return 0;
    bool ok = false;
    const int v = text.toInt(&ok);
    return ok ? v : 0;
}

}  // namespace

QDateTime StrToDateByMask(const QString& maskText, const QString& inputText, int currentYear) {
    const QString mask = maskText.toUpper();
    QString text = inputText.toUpper();
    // A part the mask does not name keeps these values, so "YYYY" with "2007" gives 1 January
    // 2007, 00:00.
    int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, msec = 0;
    enum { none, am, pm } mark = none;
    if (currentYear == 0) currentYear = QDate::currentDate().year();
    // English names, whatever the user's locale.
    const QLocale names = QLocale::c();
    static const QString letters = QStringLiteral("ADHMNPSYZ");

    qsizetype pos = 0;
    // Stops before the last mask character, since a token needs at least two. The size is signed,
    // so an empty mask skips the loop.
    while (pos < mask.size() - 1) {
        if (!letters.contains(mask[pos])) {
            // A separator drops one character of the text, whatever it is, but never the last one.
            if (text.size() > 1) text.remove(0, 1);
            ++pos;
            continue;
        }
        QString token = mask.mid(pos, 1);
        while (pos + token.size() < mask.size() && IsDateToken(token + mask[pos + token.size()])) {
            token += mask[pos + token.size()];
        }
        pos += token.size();
        // The text has run out; the remaining tokens leave their defaults.
        if (text.isEmpty()) continue;
        const auto take = [&](qsizetype n) {
            const QString part = text.left(n);
            text.remove(0, n);
            return part;
        };
        if (token == "DD") {
            // A blank-padded " 7" is read as 7. Text that is no number gives day 0, which the
            // check at the end rejects.
            day = NumberOr0(take(2).trimmed());
        } else if (token == "DDD") {
            take(3);
        } else if (token == "DDDD") {
            for (int d = 1; d <= 7; ++d) {
                const QString name = names.dayName(d, QLocale::LongFormat).toUpper();
                // Three letters identify the day, but the full name's length is taken, 7 for
                // TUESDAY. The day itself is not used.
                if (text.left(3) == name.left(3)) {
                    take(name.size());
                    break;
                }
            }
        } else if (token == "MM") {
            month = NumberOr0(take(2).trimmed());
        } else if (token == "MMM" || token == "MMMM") {
            for (int m = 1; m <= 12; ++m) {
                const QString name = names.monthName(m, QLocale::LongFormat).toUpper();
                if (text.left(3) == name.left(3)) {
                    month = m;
                    // MMM takes 3 characters, MMMM the full name, 8 for FEBRUARY. An unknown name
                    // takes nothing and leaves month 1.
                    take(token == "MMM" ? 3 : name.size());
                    break;
                }
            }
        } else if (token == "YY") {
            year = NumberOr0(take(2));
            // With currentYear 2026 the century is 2000: 49 becomes 2049 and 50 becomes 1950.
            const int century = currentYear / 100 * 100;
            year += year < 50 ? century : century - 100;
        } else if (token == "YYYY") {
            year = NumberOr0(take(4));
        } else if (token == "HH") {
            hour = NumberOr0(take(2).trimmed());
        } else if (token == "NN") {
            minute = NumberOr0(take(2).trimmed());
        } else if (token == "SS") {
            second = NumberOr0(take(2).trimmed());
        } else if (token == "ZZ" || token == "ZZZ") {
            msec = NumberOr0(take(3).trimmed());
        } else if (token == "AP") {
            mark = take(1) == "A" ? am : pm;
        } else if (token == "AM" || token == "AMP" || token == "AMPM") {
            mark = take(2) == "AM" ? am : pm;
        }
    }
    if (mark == pm) hour += 12;
    const QDate date(year, month, day);
    const QTime time(hour, minute, second, msec);
    if (year < 1 || year > 9999 || !date.isValid() || !time.isValid()) return {};
    return QDateTime(date, time);
}

}  // namespace noteweald
