/*
 * Turns INI text into a checked TServerConfig, or into one message saying what is wrong.
 * LoadServerConfig reads the file and takes its folder as the base for relative paths;
 * ParseServerConfig screens the raw text, then lets the INI reader call HandleEntry for each
 * entry, which passes it to the handler of its section. The handlers write straight into the
 * configuration and share one TParseState for the first error, the names already seen and the
 * flags judged after the last line. A failed parse can leave the configuration partly filled, so
 * it may be used only when the result is true.
 */
#include "server_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <set>

#include "ini.h"
#include "os_file_layer.h"
#include "small_file.h"
#include "string_utils.h"

using ostrim::OSFileLayer;
using ostrim::TOSFileLayer;

namespace noteweald::server {
namespace {

// The INI reader cuts longer lines into pieces, which would read as other keys.
constexpr size_t kMaxLineLength = 190;
// The message in ReadConfigFile spells this limit out as 1 MiB, so the two have to change
// together.
constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr size_t kMaxNameLength = 255;
// Older clients' forms of opening, repairing and cancelling differ from those served.
constexpr int64_t kOldestServedVersion = 30900;

// Strips control characters as well as blanks, such as the '\r' of a CRLF line. The casts keep
// bytes from 0x80 up, as in UTF-8 names, from counting as negative and being cut off. The result
// points into the caller's text and lives no longer than that.
std::string_view Trim(std::string_view s) noexcept {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

// Changes ASCII letters only, whatever the locale. FindDatabase also ignores just ASCII case, so
// names that it would confuse are caught as duplicates here.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Lives for one ParseServerConfig call and reaches the handlers through the reader's void pointer.
// The three flags are only recorded during the parse, because sections and keys may come in any
// order.
struct TParseState {
    TServerConfig* Config = nullptr;
    std::string BaseFolder;
    std::string Error;  // the first problem, with its line
    std::set<std::string> SeenKeys;
    std::set<std::string> SeenNames;
    bool FaultInjectionAsked = false;
    bool FaultKeysGiven = false;
    bool UsersFileGiven = false;

    // The reader tells the handler no line number; it returns the first failing line,
    // which is the line of the first message kept here.
    bool Fail(const std::string& message) {
        if (Error.empty()) Error = message;
        return false;
    }
};

// The whole trimmed text must be one decimal number: "12a" stops before its end, "-1" and "+1" do
// not parse and an overflow sets ec. "70000" parses but fails a high of 65535, and is by then
// stored in value, so callers may use value only on true. ec is tested first because they pass it
// uninitialised.
bool ParseUnsigned(std::string_view text, uint64_t low, uint64_t high, uint64_t& value) {
    text = Trim(text);
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// As ParseUnsigned, but a leading minus is accepted, which the keys that allow -1 need.
bool ParseSigned(std::string_view text, int64_t low, int64_t high, int64_t& value) {
    text = Trim(text);
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// The result says whether the word was understood; the setting itself goes to value, which keeps
// its old content on false. In each return the comma expression assigns first and then yields
// true.
bool ParseSwitch(std::string_view text, bool& value) {
    const std::string v = Lower(Trim(text));
    if (v == "on" || v == "yes" || v == "true" || v == "1") return value = true, true;
    if (v == "off" || v == "no" || v == "false" || v == "0") return value = false, true;
    return false;
}

// Plain joining, so base must be empty or end in '/', which ParseServerConfig sees to. With base
// "/srv/", "notes" gives "/srv/notes" while "/etc/users" stays as it is.
std::string Absolute(const std::string& base, std::string_view path) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    return base + std::string(path);
}

// The real folder a database serves, so that every check and every lookup compares one
// spelling of it; links are resolved here, once.
bool ResolveFolder(const std::string& path, std::string& folder, std::string& problem) {
    char resolved[PATH_MAX];
    // realpath needs the whole path to exist, so a served folder must be there before the
    // configuration is read.
    if (!realpath(path.c_str(), resolved)) {
        problem = "the folder '" + path + "' cannot be found";
        return false;
    }
    struct stat st;
    if (OSFileLayer().Stat(resolved, st) != 0 || !S_ISDIR(st.st_mode)) {
        problem = "'" + path + "' is not a folder";
        return false;
    }
    folder = resolved;
    // realpath leaves no trailing slash except for the root itself: "/srv/notes" gains one, "/"
    // must not become "//".
    if (folder.back() != '/') folder += '/';
    return true;
}

bool HandleServerKey(TParseState& state, const std::string& key, std::string_view value) {
    TServerConfig& config = *state.Config;
    if (key == "address") {
        const std::string address(Trim(value));
        // Sixteen bytes hold the larger of the two forms, IPv6. The converted address is thrown
        // away, as only the spelling is being tested; no name lookup takes place, so "localhost"
        // is refused.
        unsigned char probe[16];
        if (inet_pton(AF_INET, address.c_str(), probe) != 1 &&
            inet_pton(AF_INET6, address.c_str(), probe) != 1)
            return state.Fail("address '" + address + "' is not a numeric IP address");
        config.Address = address;
        return true;
    }
    if (key == "port") {
        uint64_t port;
        if (!ParseUnsigned(value, 0, 65535, port))
            return state.Fail("port must be a number from 0 to 65535");
        config.Port = static_cast<uint16_t>(port);
        return true;
    }
    if (key == "users_file") {
        const std::string_view path = Trim(value);
        if (path.empty()) return state.Fail("users_file is empty");
        config.UsersFile = Absolute(state.BaseFolder, path);
        state.UsersFileGiven = true;
        return true;
    }
    if (key == "reply_compression_level") {
        uint64_t level;
        if (!ParseUnsigned(value, 1, 9, level))
            return state.Fail("reply_compression_level must be a number from 1 to 9");
        config.ReplyCompressionLevel = static_cast<int>(level);
        return true;
    }
    return state.Fail("unknown key '" + key + "' in [server]");
}

bool HandleLimitKey(TParseState& state, const std::string& key, std::string_view value) {
    TServerLimits& limits = state.Config->Limits;
    struct TLimit {
        const char* Key;
        uint32_t* Target;
        uint64_t Low;
        uint64_t High;
    };
    // A message must hold at least its header; the caps keep a 32-bit length honest.
    const TLimit table[] = {
        {"max_message_bytes", &limits.MaxMessageBytes, 1024, UINT32_MAX},
        {"max_inflated_bytes", &limits.MaxInflatedBytes, 1024, UINT32_MAX},
        {"detached_session_seconds", &limits.DetachedSessionSeconds, 0, 7 * 24 * 3600},
        {"max_connections", &limits.MaxConnections, 1, 100000},
        {"max_refused_logins_per_address", &limits.MaxRefusedLoginsPerAddress, 1, 100000},
        {"address_block_seconds", &limits.AddressBlockSeconds, 0, 7 * 24 * 3600},
        {"login_seconds", &limits.LoginSeconds, 1, 3600},
        {"max_lock_wait_seconds", &limits.MaxLockWaitSeconds, 0, 24 * 3600},
        {"max_open_statements", &limits.MaxOpenStatements, 1, 100000},
    };
    // The table is built on each call because its rows point into this configuration's limits. No
    // High exceeds UINT32_MAX, so the cast below loses nothing. A new limit needs only a row,
    // whose bounds then also appear in the error message.
    for (const TLimit& limit : table) {
        if (key != limit.Key) continue;
        uint64_t number;
        if (!ParseUnsigned(value, limit.Low, limit.High, number))
            return state.Fail(key + " must be a number from " + std::to_string(limit.Low) + " to " +
                              std::to_string(limit.High));
        *limit.Target = static_cast<uint32_t>(number);
        return true;
    }
    return state.Fail("unknown key '" + key + "' in [limits]");
}

// Takes the name as written, not the lowercased key, so that the configuration keeps its spelling;
// only the comparisons use Lower.
bool HandleDatabase(TParseState& state, std::string_view rawName, std::string_view value) {
    const std::string name(Trim(rawName));
    if (name.empty() || name.size() > kMaxNameLength)
        return state.Fail("a database name must have 1 to 255 characters");
    for (char c : name)
        if (static_cast<unsigned char>(c) < ' ' || c == '/' || c == '\\')
            return state.Fail("the database name '" + name + "' holds a path or control character");
    // The engine keeps the tables of a database by that name in its process-wide memory
    // store, which every client of the server would share.
    if (Lower(name) == "memory")
        return state.Fail("the database name 'Memory' is the engine's in-memory database");
    if (!state.SeenNames.insert(Lower(name)).second)
        return state.Fail("the database '" + name + "' is named twice");
    const std::string_view path = Trim(value);
    if (path.empty()) return state.Fail("the database '" + name + "' has no folder");
    // Filled in completely before it joins the list, so a database without a resolved folder never
    // gets into Databases.
    TServedDatabase database{name, {}};
    std::string problem;
    if (!ResolveFolder(Absolute(state.BaseFolder, path), database.Folder, problem))
        return state.Fail("database '" + name + "': " + problem);
    state.Config->Databases.push_back(std::move(database));
    return true;
}

bool HandleTestingKey(TParseState& state, const std::string& key, std::string_view value) {
    TServerFaults& faults = state.Config->Faults;
    // This key and server_version return before FaultKeysGiven is set: neither is a fault in
    // itself, so an older version can be announced without fault_injection.
    if (key == "fault_injection") {
        if (!ParseSwitch(value, state.FaultInjectionAsked))
            return state.Fail("fault_injection must be on or off");
        return true;
    }
    if (key == "server_version") {
        int64_t version = 0;
        if (!ParseSigned(value, kOldestServedVersion, ostrim::kEngineVersion, version))
            return state.Fail("server_version must be a version from " +
                              std::to_string(kOldestServedVersion) + " to " +
                              std::to_string(ostrim::kEngineVersion));
        state.Config->ServerVersion = version;
        return true;
    }
    // Whether faults are allowed cannot be decided yet, since fault_injection may follow on a
    // later line; ParseServerConfig compares the two flags at the end.
    state.FaultKeysGiven = true;
    int64_t number = 0;
    if (key == "fault_request") {
        if (!ParseSigned(value, -1, 65535, number))
            return state.Fail("fault_request must be a request code or -1");
        faults.FaultRequest = static_cast<int32_t>(number);
    } else if (key == "fault_count") {
        if (!ParseSigned(value, 1, 1000000, number))
            return state.Fail("fault_count must be a number from 1 to 1000000");
        faults.FaultCount = static_cast<int32_t>(number);
    } else if (key == "drop_after_bytes") {
        if (!ParseSigned(value, -1, INT32_MAX, number))
            return state.Fail("drop_after_bytes must be a number of bytes or -1");
        faults.DropAfterBytes = number;
    } else if (key == "close_before_reply") {
        if (!ParseSwitch(value, faults.CloseBeforeReply))
            return state.Fail("close_before_reply must be on or off");
    } else if (key == "delay_ms") {
        if (!ParseSigned(value, 0, 600000, number))
            return state.Fail("delay_ms must be a number from 0 to 600000");
        faults.DelayMilliseconds = static_cast<int32_t>(number);
    } else {
        return state.Fail("unknown key '" + key + "' in [testing]");
    }
    return true;
}

// The reader's callback: 0 marks the line as failed, anything else as accepted, which is what the
// handlers' bool becomes.
int HandleEntry(void* user, const char* sectionText, const char* nameText, const char* valueText) {
    auto& state = *static_cast<TParseState*>(user);
    const std::string section = Lower(Trim(sectionText));
    const std::string key = Lower(Trim(nameText));
    // The key is recorded together with its section, as in "server\nport"; a newline cannot occur
    // within either, so two pairs never look alike. A section may therefore be opened again, but
    // not to repeat a key. Database names are left to HandleDatabase, which has its own check and
    // message.
    if (section != "databases" && !state.SeenKeys.insert(section + "\n" + key).second)
        return state.Fail("'" + key + "' is given twice in [" + section + "]");
    if (section == "server") return HandleServerKey(state, key, valueText);
    if (section == "limits") return HandleLimitKey(state, key, valueText);
    if (section == "databases") return HandleDatabase(state, nameText, valueText);
    if (section == "testing") return HandleTestingKey(state, key, valueText);
    if (section.empty()) return state.Fail("'" + key + "' comes before any [section]");
    return state.Fail("unknown section [" + section + "]");
}

bool ReadConfigFile(const std::string& path, std::string& text, std::string& error) {
    bool opened = false;
    const int failure = ReadSmallFile(path, text, kMaxConfigBytes, &opened);
    if (failure == 0) return true;
    // Only the end of a sentence; LoadServerConfig puts the path in front. The flag separates a
    // file that did not open from one that failed while being read.
    error = !opened            ? "cannot be opened"
            : failure == EFBIG ? "is larger than 1 MiB"
                               : "cannot be read";
    return false;
}

}  // namespace

// The pointer leads into Databases and holds only until that vector changes. Parsing refuses names
// equal but for case, so at most one entry of a parsed configuration can match.
const TServedDatabase* TServerConfig::FindDatabase(std::string_view name) const noexcept {
    name = Trim(name);
    for (const TServedDatabase& database : Databases)
        if (ostrim::SameTextIgnoringAsciiCase(database.Name, name)) return &database;
    return nullptr;
}

bool ParseServerConfig(std::string_view text, const std::string& baseFolder, TServerConfig& config,
                       std::string& error) {
    // Starts from the defaults, so that nothing from an earlier parse into the same object
    // survives.
    config = TServerConfig();
    TParseState state;
    state.Config = &config;
    state.BaseFolder = baseFolder;
    // An empty base stays empty, which leaves relative paths to the working directory; adding the
    // slash would turn them into paths from the root.
    if (!state.BaseFolder.empty() && state.BaseFolder.back() != '/') state.BaseFolder += '/';
    // The reader gets a C string and would stop at the NUL, silently dropping every setting after
    // it.
    if (text.find('\0') != std::string_view::npos) {
        error = "the configuration holds a NUL byte";
        return false;
    }
    int lineNumber = 1;
    // The <= also covers a last line without a newline: for "ab", end is 2 and start becomes 3,
    // which ends the loop. A line of 190 characters passes and one of 191 fails, comments
    // included.
    for (size_t start = 0; start <= text.size(); ++lineNumber) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end - start > kMaxLineLength) {
            error = "line " + std::to_string(lineNumber) + ": longer than " +
                    std::to_string(kMaxLineLength) + " characters";
            return false;
        }
        start = end + 1;
    }
    // A string_view need not end in a NUL, which the reader relies on.
    const std::string copy(text);
    const int result = ini_parse_string(copy.c_str(), HandleEntry, &state);
    if (result != 0) {
        // The reader returns a negative number for a failure of its own and otherwise the first
        // bad line. No stored message means that the line never reached a handler, as it was
        // neither a section nor an entry.
        if (result < 0)
            error = "the configuration cannot be read";
        else
            error = "line " + std::to_string(result) + ": " +
                    (state.Error.empty() ? "not a section or key = value" : state.Error);
        return false;
    }
    if (!state.UsersFileGiven) {
        error = "[server] users_file is missing";
        return false;
    }
    if (config.Databases.empty()) {
        error = "[databases] names no database";
        return false;
    }
    if (state.FaultKeysGiven && !state.FaultInjectionAsked) {
        error = "[testing] faults are given without fault_injection = on";
        return false;
    }
    config.Faults.Enabled = state.FaultInjectionAsked;
    return true;
}

bool LoadServerConfig(const std::string& path, TServerConfig& config, std::string& error) {
    std::string text, problem;
    if (!ReadConfigFile(path, text, problem)) {
        error = "configuration file '" + path + "' " + problem;
        return false;
    }
    const size_t slash = path.rfind('/');
    // The slash is kept: "conf/server.ini" gives "conf/" and "/server.ini" gives "/". A bare file
    // name gives "./".
    const std::string base = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    if (!ParseServerConfig(text, base, config, problem)) {
        error = "configuration file '" + path + "': " + problem;
        return false;
    }
    return true;
}

}  // namespace noteweald::server
