/*
 * Keeps a map from user name to Argon2id hash and mirrors it in a text file. Load fills the map
 * from the file and stops at the first bad line. Add and Remove touch only the map, so a change
 * lasts beyond the process only after Save. Hashing and checking go through libsodium, so
 * InitCrypto should succeed before Add or Verify is called.
 */
#include "users_file.h"

#include <fcntl.h>
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os_file_layer.h"
#include "small_file.h"

namespace noteweald::server {
namespace {

// 16 << 20 is 16,777,216 bytes; a larger file makes Load fail with EFBIG.
constexpr size_t kMaxUsersFileBytes = 16 << 20;
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxPasswordLength = 255;

bool ReadAll(const std::string& path, std::string& text, int& error) {
    error = ReadSmallFile(path, text, kMaxUsersFileBytes);
    return error == 0;
}

bool WriteAll(ostrim::TOSFileLayer& os, int fd, const std::string& text) {
    size_t done = 0;
    // A write may take only part of the data, so each round goes on from the bytes already done. A
    // result of zero counts as failure, since otherwise the loop could repeat forever.
    while (done < text.size()) {
        const int64_t wrote =
            os.Write(fd, text.data() + done, text.size() - done, static_cast<int64_t>(done));
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace

THashCost THashCost::Interactive() noexcept {
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

THashCost THashCost::Cheapest() noexcept {
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

bool TUsersFile::InitCrypto() noexcept {
    // sodium_init gives 1 when the library is already running, so repeated calls also succeed.
    return sodium_init() >= 0;
}

bool TUsersFile::ValidName(std::string_view name) noexcept {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) <= ' ' || c == ':' || c == 0x7f) return false;
    return true;
}

bool TUsersFile::Load(const std::string& path, bool missingIsEmpty, std::string& error) {
    // Accounts held before the call are dropped even when the load then fails.
    hashes_.clear();
    std::string text;
    int osError = 0;
    if (!ReadAll(path, text, osError)) {
        if (osError == ENOENT && missingIsEmpty) return true;
        error = "users file '" + path + "' cannot be read: " + std::strerror(osError);
        return false;
    }
    size_t start = 0;
    for (int line = 1; start < text.size(); ++line) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view entry(text.data() + start, end - start);
        // For a last line without '\n', end is the text size and start goes one past it, which
        // ends the loop. With "a\nb", start runs 0, 2, 4 against a size of 3.
        start = end + 1;
        if (!entry.empty() && entry.back() == '\r') entry.remove_suffix(1);
        if (entry.empty() || entry.front() == '#') continue;
        // Without a colon the whole line becomes the name and the hash stays empty, so the prefix
        // test below refuses it.
        const size_t colon = entry.find(':');
        const std::string_view name = entry.substr(0, colon);
        const std::string_view hash =
            colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
        // crypto_pwhash_STRBYTES counts the terminating zero, so a stored hash must be shorter
        // than that. Only the length and the ten-character prefix are checked here; the remainder
        // is first parsed when Verify uses it.
        if (!ValidName(name) || hash.size() >= crypto_pwhash_STRBYTES ||
            hash.substr(0, 10) != "$argon2id$") {
            error = "users file '" + path + "', line " + std::to_string(line) +
                    ": not a user name and an Argon2id hash";
            return false;
        }
        if (!hashes_.emplace(std::string(name), std::string(hash)).second) {
            error = "users file '" + path + "', line " + std::to_string(line) + ": the user '" +
                    std::string(name) + "' is listed twice";
            return false;
        }
    }
    return true;
}

// The file is built from the map alone, in name order, so comment and blank lines that Load
// skipped are not written back.
bool TUsersFile::Save(const std::string& path, std::string& error) const {
    std::string text;
    for (const auto& [name, hash] : hashes_) text += name + ":" + hash + "\n";
    ostrim::TOSFileLayer& os = ostrim::OSFileLayer();
    const std::string fresh = path + ".new";
    os.Unlink(fresh.c_str());  // a left-over of a write that did not finish
    // O_EXCL refuses an existing file, so the hashes go into one created here with mode 0600.
    // Without the unlink above, a left-over would make this open fail.
    const int fd =
        os.Open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "users file '" + fresh + "' cannot be created: " + std::strerror(-fd);
        return false;
    }
    // The data must reach the disk before the rename, or a crash could leave the real name on an
    // incomplete file.
    const bool written = WriteAll(os, fd, text) && os.Sync(fd) == 0;
    os.Close(fd);
    // The file layer's rename never replaces a file; this one must, in one step, so that
    // a reader sees the old list or the new one and never none.
    if (!written || ::rename(fresh.c_str(), path.c_str()) != 0) {
        os.Unlink(fresh.c_str());
        error = "users file '" + path + "' cannot be written";
        return false;
    }
    ostrim::SyncParentDirectory(path);
    return true;
}

bool TUsersFile::Add(std::string_view name, std::string_view password, const THashCost& cost,
                     std::string& error) {
    if (!ValidName(name)) {
        error = "a user name has 1 to 255 characters and no ':', blank or control character";
        return false;
    }
    if (password.empty() || password.size() > kMaxPasswordLength) {
        error = "a password has 1 to 255 characters";
        return false;
    }
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(), cost.OpsLimit, cost.MemLimit) !=
        0) {
        error = "the password cannot be hashed (out of memory)";
        return false;
    }
    // Reached only after the hash succeeded, so a failed Add leaves an existing user's password as
    // it was.
    hashes_[std::string(name)] = hash;
    return true;
}

bool TUsersFile::Remove(std::string_view name) {
    return hashes_.erase(std::string(name)) > 0;
}

std::vector<std::string> TUsersFile::Names() const {
    std::vector<std::string> names;
    for (const auto& entry : hashes_) names.push_back(entry.first);
    return names;
}

bool TUsersFile::Verify(std::string_view name, std::string_view password) const {
    // The fallback below takes the first entry of the map, so an empty map has to be turned away
    // here.
    if (hashes_.empty() || password.empty()) return false;
    const auto it = hashes_.find(std::string(name));
    // An unknown name is checked against some other hash and refused whatever it gives.
    const std::string& hash = it != hashes_.end() ? it->second : hashes_.begin()->second;
    const bool match =
        crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    return match && it != hashes_.end();
}

}  // namespace noteweald::server
