// The server's configuration: where it listens, which folders it serves under which
// names, where the accounts are and the limits that guard it. Read from an INI file:
//
//   [server]
//   address = 127.0.0.1          ; numeric IPv4 or IPv6 address, loopback unless given
//   port = 12005                 ; 0 takes a free port (the server says which)
//   users_file = users           ; relative paths are taken from the file's own folder
//   reply_compression_level = 1  ; zlib level (1 to 9) of replies on the Internet transport
//   [databases]
//   Notes = /srv/noteweald/notes ; one name per served folder
//   [limits]
//   max_message_bytes = 67108864
//   max_inflated_bytes = 268435456
//   detached_session_seconds = 300
//   max_connections = 64
//   max_refused_logins_per_address = 10
//   address_block_seconds = 900
//   login_seconds = 30           ; from the connection to a completed LOGIN, else closed
//   max_lock_wait_seconds = 30   ; the longest a client's lock retries may wait in all
//
// A [testing] section with "fault_injection = on" arms the faults of TServerFaults; it
// exists for the tests of the clients and is refused in any other form. There too,
// "server_version = 31000" has the server announce an older version (30900 up to its own)
// and serve the request forms a client uses with such a server: below 31100 the server
// keeps the BLOB values and is asked for each read and write of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine_version.h"

namespace noteweald::server {

inline constexpr uint16_t kDefaultServerPort = 12005;
inline constexpr int kDefaultReplyCompressionLevel = 1;

// Faults a test can ask the server to make, each on the first replies (FaultCount of
// them) to requests with code FaultRequest, or to any request when it is negative.
struct TServerFaults {
    bool Enabled = false;
    int32_t FaultRequest = -1;
    int32_t FaultCount = 1;
    // Sends this many bytes of the reply and then closes the connection.
    int64_t DropAfterBytes = -1;
    // Runs the request and closes the connection without replying.
    bool CloseBeforeReply = false;
    // Waits this long before replying.
    int32_t DelayMilliseconds = 0;
};

struct TServedDatabase {
    std::string Name;
    // The folder's real path, with a trailing '/'.
    std::string Folder;
};

struct TServerLimits {
    // Requests larger than this (header included) end the connection unread.
    uint32_t MaxMessageBytes = 64u << 20;
    // A compressed request may not inflate to more than this.
    uint32_t MaxInflatedBytes = 256u << 20;
    // A session whose connection was lost can be re-attached for this long.
    uint32_t DetachedSessionSeconds = 300;
    uint32_t MaxConnections = 64;
    // Refused logins from one peer address, over all its sessions, before that address
    // is blocked; the count starts afresh once a block time passed without a refusal.
    uint32_t MaxRefusedLoginsPerAddress = 10;
    // How long a blocked address stays blocked (0: refusals are counted per session only).
    uint32_t AddressBlockSeconds = 900;
    // A connection that has not logged in this long after it was accepted is closed, so
    // that silent sockets cannot hold the connection slots. Logged in, a connection waits
    // for its client's next request as long as it stands.
    uint32_t LoginSeconds = 30;
    // A client sets how often a refused lock is tried again and the wait between tries;
    // the server cuts the wait so that all the retries of one lock wait no longer than
    // this, as a connection that waits cannot serve its client nor be stopped sooner.
    uint32_t MaxLockWaitSeconds = 30;
    // SQL statements one client session may hold at once (each holds its tables open).
    uint32_t MaxOpenStatements = 64;
};

struct TServerConfig {
    std::string Address = "127.0.0.1";
    uint16_t Port = kDefaultServerPort;
    std::string UsersFile;
    std::vector<TServedDatabase> Databases;
    TServerLimits Limits;
    TServerFaults Faults;
    // The zlib level of the replies to Internet clients. Any level inflates the same; the
    // protocol's 9 costs a remote index walk ten times the local one for replies a few
    // per cent smaller than level 1's.
    int ReplyCompressionLevel = kDefaultReplyCompressionLevel;
    // Writes a log line for every request a logged-in client sends (its code's name):
    // for tracing what a client asks, not for everyday use.
    bool LogRequests = false;
    // The version announced to clients, which chooses the request forms they send.
    int64_t ServerVersion = ostrim::kEngineVersion;

    // The served database of that name (trimmed, any letter case), or none.
    const TServedDatabase* FindDatabase(std::string_view name) const noexcept;
};

// Reads and checks a configuration file. On failure returns false with a message that
// names the file, the line where there is one, and what is wrong.
bool LoadServerConfig(const std::string& path, TServerConfig& config, std::string& error);
// The same for configuration text; relative paths are taken from baseFolder.
bool ParseServerConfig(std::string_view text, const std::string& baseFolder, TServerConfig& config,
                       std::string& error);

}  // namespace noteweald::server
