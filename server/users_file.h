// The server's accounts: one line per user, the name, a ':' and a salted Argon2id hash
// of the password in the library's self-describing form ("$argon2id$v=19$m=...").
// No password is kept: a login is checked against the hash, and the file is rewritten
// whole (to a new file that then takes the old one's place) so that it is never half
// written.
//
// Thread contract: a loaded TUsersFile is safe for concurrent Verify calls; changes
// (Add, Remove, Save) are externally synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace noteweald::server {

// How slow a new hash is. Logins use what the stored hash says, so a test can make
// cheap accounts without weakening the ones the program makes.
struct THashCost {
    uint64_t OpsLimit;
    size_t MemLimit;
    static THashCost Interactive() noexcept;
    static THashCost Cheapest() noexcept;
};

class TUsersFile {
  public:
    // Starts the hashing library; false when it cannot be started.
    static bool InitCrypto() noexcept;

    // A missing file is an empty list when missingIsEmpty; any other failure, or a line
    // that is not a name and a hash, gives false with a message.
    bool Load(const std::string& path, bool missingIsEmpty, std::string& error);
    bool Save(const std::string& path, std::string& error) const;

    // A name is 1 to 255 bytes without ':', blanks or control characters.
    static bool ValidName(std::string_view name) noexcept;
    // Adds a user or replaces its password; false (with a message) for a bad name, an
    // empty or over-long password, or a failed hash.
    bool Add(std::string_view name, std::string_view password, const THashCost& cost,
             std::string& error);
    bool Remove(std::string_view name);
    std::vector<std::string> Names() const;
    // True only for a known user with that password. An unknown user costs as much time
    // as a known one, so a refusal does not tell which it was.
    bool Verify(std::string_view name, std::string_view password) const;

  private:
    std::map<std::string, std::string> hashes_;  // name -> hash
};

}  // namespace noteweald::server
