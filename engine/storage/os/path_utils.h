// Path and file-name helpers that turn table names into file names, and the private
// temporary files of a session.
//
// '/' separates; '\' is accepted as a separator on input. Paths are short strings: a
// result longer than 255 characters is refused with an engine error (11047, the system's
// "name too long"), never cut.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ostrim {

inline constexpr char kPathSeparator = '/';

constexpr bool IsPathSeparator(char c) noexcept {
    return c == '/' || c == '\\';
}

// A name that holds a separator names a path of its own rather than a file in a folder.
constexpr bool HoldsPathSeparator(std::string_view name) noexcept {
    for (char c : name)
        if (IsPathSeparator(c)) return true;
    return false;
}

// Raises when the path does not fit a short string; returns it otherwise.
std::string CheckedPath(std::string path);

std::string NormalizePathSeparators(std::string_view path);
// Trimmed of blanks, with a separator appended unless it is empty or already ends in one.
std::string IncludeTrailingSeparator(std::string_view path);
// Trimmed of blanks, without one trailing, respectively leading, separator.
std::string RemoveTrailingSeparator(std::string_view path);
std::string RemoveLeadingSeparator(std::string_view path);
// Trimmed of blanks, without any trailing, leading, or both kinds of separators.
std::string StripTrailingSeparators(std::string_view path);
std::string StripLeadingSeparators(std::string_view path);
std::string TrimPathSeparators(std::string_view path);
// True when the name is empty or holds a separator: it is not a bare table name.
bool ContainsPathDelimiter(std::string_view name) noexcept;
// Removes the extension after the last separator when there is one and it equals the
// given extension (with its dot, ASCII case ignored), or any extension when none is given.
std::string RemoveFileExt(std::string_view name, std::string_view extension = {});
// The part after the last separator, then RemoveFileExt.
std::string ExtractBareFileName(std::string_view path, std::string_view extension = {});
// Trimmed of blanks; an extension equal to oldExtension is replaced, else newExtension is
// appended: "Customer" and "customer.dat" with ".DAT" become "Customer.IDX", "customer.IDX".
std::string ChangeOrAddFileExt(std::string_view name, std::string_view oldExtension,
                               std::string_view newExtension);

// $TMPDIR, else /tmp.
std::string SystemTempDirectory();
// Makes a new folder only this user can enter (mode 0700, by mkdtemp) under base and sets
// path to it with a trailing separator. Returns 0, or the errno that stopped it
// (ENAMETOOLONG when that path would not fit a short string); path then holds the
// pattern that was tried.
int MakePrivateFolder(std::string_view base, std::string& path);
// A new folder only this user can enter (mode 0700) under the system temp directory,
// without a trailing separator. Raises when none can be made.
std::string MakePrivateTempFolder();

// The first five digits of the thread id's absolute value.
std::string TempFileNamePrefix(int64_t threadId);
// directory + prefix + n + extension, for n = 0, 1, ... 65535: the first name that can be
// created new. The file is created empty (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) so that
// no other process or link can take the name; a clash moves on to the next n.
std::string MakeUniqueTempFileName(std::string_view directory, std::string_view extension);
// The same names for the in-memory store: the first that the store does not hold.
std::string MakeUniqueTempFileName(std::string_view directory, std::string_view extension,
                                   const std::function<bool(const std::string&)>& memoryFileExists);

// The file-name mask of engine file listings: '*' matches any run including none; every other
// character matches itself without regard to ASCII case.
bool MatchesFileMask(std::string_view name, std::string_view mask) noexcept;

}  // namespace ostrim
