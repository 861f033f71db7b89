/*
 * Edits path strings, makes temporary files and folders, and matches names against masks. The path
 * editors build a string and hand it to CheckedPath, which raises an engine error instead of
 * cutting a path that is too long. Most of them trim blanks first; NormalizePathSeparators and
 * RemoveFileExt do not. Temporary names join a thread-based prefix to a counter, and files and
 * folders are created through the current OS layer, whose negative results are negated before
 * RaiseFileError maps them.
 */
#include "path_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "engine_error.h"
#include "os_file_layer.h"
#include "string_utils.h"

namespace ostrim {

namespace {

constexpr uint32_t kTempNameCount = 65536;
constexpr std::string_view kPrivateFolderPattern = "ostrim-XXXXXX";

// Takes a positive errno. The mapping is not that of MapOSError: EEXIST and ELOOP count as access
// denied here, while ENAMETOOLONG, which CheckedPath passes, falls to the unknown code.
[[noreturn]] void RaiseFileError(int error, std::string_view name) {
    NoteOSError(error);
    uint16_t code = OSTRIM_OSUNKNOWN;
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            code = OSTRIM_OSENOENT;
            break;
        case EACCES:
        case EPERM:
        case EROFS:
        case ELOOP:
        case EEXIST:
            code = OSTRIM_OSEACCES;
            break;
        case EMFILE:
        case ENFILE:
            code = OSTRIM_OSEMFILE;
            break;
        case ENOMEM:
            code = OSTRIM_OSENOMEM;
            break;
        default:
            break;
    }
    RaiseEngineError(code, {.TableName = ShortString(name)});
}

// Blanks are every character up to the space, as the short-string trim has it.

size_t LastSeparator(std::string_view s) noexcept {
    return s.find_last_of("/\\");
}

// The position of the extension's dot, or npos when the last dot stands before the last
// separator or there is none.
size_t ExtensionDot(std::string_view name) noexcept {
    // For "/a.b/c" the dot at 2 stands before the separator at 4, so there is no extension. A
    // leading dot does count: in ".cfg" the whole name is the extension.
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return dot;
    const size_t sep = LastSeparator(name);
    return sep != std::string_view::npos && sep > dot ? std::string_view::npos : dot;
}

std::string_view StripTrailing(std::string_view s) noexcept {
    while (!s.empty() && IsPathSeparator(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view StripLeading(std::string_view s) noexcept {
    while (!s.empty() && IsPathSeparator(s.front())) s.remove_prefix(1);
    return s;
}

// An empty directory adds no separator, so the name is then relative to the current folder.
std::string Candidate(std::string_view directory, std::string_view prefix, uint32_t n,
                      std::string_view extension) {
    std::string name = IncludeTrailingSeparator(directory);
    name.append(prefix);
    name.append(std::to_string(n));
    name.append(extension);
    return CheckedPath(std::move(name));
}

}  // namespace

// A path of exactly kShortStringMax bytes still passes.
std::string CheckedPath(std::string path) {
    if (path.size() > kShortStringMax) RaiseFileError(ENAMETOOLONG, path);
    return path;
}

std::string NormalizePathSeparators(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', kPathSeparator);
    return CheckedPath(std::move(out));
}

std::string IncludeTrailingSeparator(std::string_view path) {
    std::string out(TrimBlanks(path));
    // An empty path stays empty; a separator added to it would turn it into the root.
    if (!out.empty() && !IsPathSeparator(out.back())) out.push_back(kPathSeparator);
    return CheckedPath(std::move(out));
}

// Removes at most one separator, so "a//" becomes "a/" and "/" becomes empty.
// StripTrailingSeparators removes the whole run.
std::string RemoveTrailingSeparator(std::string_view path) {
    std::string_view s = TrimBlanks(path);
    if (!s.empty() && IsPathSeparator(s.back())) s.remove_suffix(1);
    return CheckedPath(std::string(s));
}

std::string RemoveLeadingSeparator(std::string_view path) {
    std::string_view s = TrimBlanks(path);
    if (!s.empty() && IsPathSeparator(s.front())) s.remove_prefix(1);
    return CheckedPath(std::string(s));
}

std::string StripTrailingSeparators(std::string_view path) {
    return CheckedPath(std::string(StripTrailing(TrimBlanks(path))));
}

std::string StripLeadingSeparators(std::string_view path) {
    return CheckedPath(std::string(StripLeading(TrimBlanks(path))));
}

std::string TrimPathSeparators(std::string_view path) {
    return CheckedPath(std::string(StripTrailing(StripLeading(TrimBlanks(path)))));
}

// An empty name counts as true, so false means a non-empty name without a separator.
bool ContainsPathDelimiter(std::string_view name) noexcept {
    return name.empty() || LastSeparator(name) != std::string_view::npos;
}

// Only the last extension goes: "a.tar.gz" with an empty extension gives "a.tar". A given
// extension includes its dot and is compared without regard to ASCII case; if it differs, the name
// is kept whole.
std::string RemoveFileExt(std::string_view name, std::string_view extension) {
    const size_t dot = ExtensionDot(name);
    if (dot != std::string_view::npos &&
        (extension.empty() || SameTextIgnoringAsciiCase(name.substr(dot), extension)))
        name = name.substr(0, dot);
    return CheckedPath(std::string(name));
}

std::string ExtractBareFileName(std::string_view path, std::string_view extension) {
    const size_t sep = LastSeparator(path);
    if (sep != std::string_view::npos) path.remove_prefix(sep + 1);
    return RemoveFileExt(path, extension);
}

// With ".db" and ".bak", "t.DB" becomes "t.bak", but "t.old" becomes "t.old.bak", since only the
// old extension is replaced. An empty oldExtension matches nothing here, unlike in RemoveFileExt.
std::string ChangeOrAddFileExt(std::string_view name, std::string_view oldExtension,
                               std::string_view newExtension) {
    std::string_view s = TrimBlanks(name);
    const size_t dot = ExtensionDot(s);
    if (dot != std::string_view::npos && SameTextIgnoringAsciiCase(s.substr(dot), oldExtension))
        s = s.substr(0, dot);
    std::string out(s);
    out.append(newExtension);
    return CheckedPath(std::move(out));
}

std::string SystemTempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    // A variable that is set but empty is treated like one that is not set.
    return dir && *dir ? std::string(dir) : std::string("/tmp");
}

// Returns 0 or a positive errno, the opposite sign to the layer's. On success path ends with a
// separator; on failure it holds the pattern, ready for an error message.
int MakePrivateFolder(std::string_view base, std::string& path) {
    path.assign(base);
    if (path.empty() || path.back() != kPathSeparator) path += kPathSeparator;
    path += kPrivateFolderPattern;
    // The folder's path with its trailing separator must fit a short string: it is refused
    // before anything is made, never cut.
    if (path.size() + 1 > kShortStringMax) return ENAMETOOLONG;
    if (const int r = OSFileLayer().MakeTempDirectory(path)) {
        const int error = -r;
        // mkdtemp may have filled in the X's; the error names the pattern.
        path.replace(path.size() - kPrivateFolderPattern.size(), kPrivateFolderPattern.size(),
                     kPrivateFolderPattern);
        return error;
    }
    path += kPathSeparator;
    return 0;
}

std::string MakePrivateTempFolder() {
    std::string path;
    if (const int error = MakePrivateFolder(SystemTempDirectory(), path))
        RaiseFileError(error, path);
    // Drops the separator that MakePrivateFolder added, so callers get the bare folder path.
    path.pop_back();
    return path;
}

std::string TempFileNamePrefix(int64_t threadId) {
    // Negating in unsigned arithmetic is defined even for the smallest int64_t, whose magnitude
    // does not fit the signed type.
    const uint64_t magnitude = threadId < 0 ? 0 - uint64_t(threadId) : uint64_t(threadId);
    // Keeps the leading digits: 1234567 gives "12345". Different threads can therefore share a
    // prefix, and the callers' search for a free number has to sort them out.
    return std::to_string(magnitude).substr(0, 5);
}

// Creates the file, so the name is taken when it is returned; the file is left empty and closed.
// Thread 1234567 with ".tmp" tries "123450.tmp", then "123451.tmp", up to the suffix 65535.
std::string MakeUniqueTempFileName(std::string_view directory, std::string_view extension) {
    const std::string prefix = TempFileNamePrefix(::gettid());
    for (uint32_t n = 0; n < kTempNameCount; ++n) {
        const std::string name = Candidate(directory, prefix, n, extension);
        TOSFileLayer& os = OSFileLayer();
        // O_EXCL makes the test for an existing file and its creation one step, so two threads or
        // processes cannot both get the same name.
        const int fd = os.Open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            os.Close(fd);
            return name;
        }
        // Only a taken name is worth another number; an error such as a missing folder would
        // repeat for each one.
        if (fd != -EEXIST) RaiseFileError(-fd, name);
    }
    RaiseFileError(EEXIST, directory);
}

// Creates nothing and reserves nothing: the name is free only as far as the callback said when it
// was asked.
std::string MakeUniqueTempFileName(
    std::string_view directory, std::string_view extension,
    const std::function<bool(const std::string&)>& memoryFileExists) {
    const std::string prefix = TempFileNamePrefix(::gettid());
    for (uint32_t n = 0; n < kTempNameCount; ++n) {
        std::string name = Candidate(directory, prefix, n, extension);
        if (!memoryFileExists(name)) return name;
    }
    RaiseFileError(EEXIST, directory);
}

// Only '*' is special, matching any run including an empty one. starMask and starName remember the
// latest star and where its run ends, so a mismatch needs no recursion.
bool MatchesFileMask(std::string_view name, std::string_view mask) noexcept {
    size_t n = 0;
    size_t m = 0;
    size_t starMask = std::string_view::npos;
    size_t starName = 0;
    while (n < name.size()) {
        // Tested before the plain comparison, so a star in the mask stays a wildcard even when the
        // name has a '*' at that position.
        if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starName = n;
        } else if (m < mask.size() && AsciiUpperCase(mask[m]) == AsciiUpperCase(name[n])) {
            ++m;
            ++n;
        } else if (starMask != std::string_view::npos) {
            // Lets the latest star take one more character and tries again. For "abab" and "*ab"
            // the mask is used up at n = 2, so the run grows to 1 and then 2, where the final "ab"
            // matches.
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    // Stars left at the end match nothing more; any other mask character still left means the name
    // was too short.
    return m == mask.size();
}

}  // namespace ostrim
