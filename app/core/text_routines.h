// The small text routines the windows and data modules share.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace noteweald {

// The file name without its folder ('/' or '\') and without its last extension.
QString FileNameWithoutExt(const QString& path);
// Every \ / : * ? " < > | and full stop replaced by "_", other characters kept (control
// characters too), cut to its first 99 characters. A text can become empty or "_" only:
// callers that make a file of it give their own fallback name.
QString MakeSafeFileName(const QString& text);
// The text after the first start marker up to the first end marker behind it; empty when
// either is missing (an empty marker counts as missing).
QString TextBetween(const QString& text, const QString& startMarker, const QString& endMarker);
// Non-overlapping occurrences from the start; 0 for an empty part.
int CountOccurrences(const QString& text, const QString& part);
// "%" and two hexadecimal digits ("0"-"9", upper-case "A"-"F" only) give one byte; a
// character that is no such digit keeps the value that digit had at the previous "%" of
// the call (0 at the first). A "%" with fewer than two characters behind it is copied as it
// stands. Last, every "+" becomes a blank, also one an escape made.
QByteArray UrlDecode(const QByteArray& text);
// A date and time read from the text by a mask of the tokens DD DDD DDDD MM MMM MMMM YY
// YYYY HH NN SS ZZ ZZZ AP AM AMPM; other mask characters are separators. An invalid
// result is a null QDateTime (the old platform's 0). Two-digit years below 50 fall in the
// century of currentYear, the others in the century before; currentYear 0 takes today's.
QDateTime StrToDateByMask(const QString& mask, const QString& text, int currentYear = 0);

}  // namespace noteweald
