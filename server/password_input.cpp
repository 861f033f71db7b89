/*
 * Reads a new password from standard input and wipes the strings that held one. From a terminal it
 * is asked for twice with the echo off, and both entries must match; from a pipe or file a single
 * line is taken without a prompt. On failure the password is left empty and error gives the
 * reason.
 */
#include "password_input.h"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace noteweald::server {
namespace {

constexpr size_t kMaxPasswordInput = 1024;

// One line without its end; false at the end of input before any character.
bool ReadLine(int fd, std::string& line) {
    line.clear();
    bool any = false;
    char c;
    for (;;) {
        // One byte at a time, so that nothing behind the line's end is taken from the descriptor.
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return any;
        any = true;
        if (c == '\n') break;
        // The rest of a longer line is read but not kept; otherwise it would answer the next
        // prompt.
        if (line.size() < kMaxPasswordInput) line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// Restores the terminal however the read ends.
class TEchoOff {
  public:
    explicit TEchoOff(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // The line feed is still shown, so the next prompt starts on its own line.
        quiet.c_lflag |= ECHONL;
        active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~TEchoOff() {
        if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    TEchoOff(const TEchoOff&) = delete;
    TEchoOff& operator=(const TEchoOff&) = delete;
    bool Active() const { return active_; }

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

}  // namespace

void WipeSecret(std::string& secret) noexcept {
    // Wiped before clear, which sets the size to 0; unlike a plain memset, sodium_memzero is not
    // optimised away.
    if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

bool ReadNewPassword(std::string& password, std::string& error) {
    WipeSecret(password);
    if (!isatty(STDIN_FILENO)) {
        if (!ReadLine(STDIN_FILENO, password) || password.empty()) {
            error = "no password on standard input";
            return false;
        }
        return true;
    }
    TEchoOff quiet(STDIN_FILENO);
    if (!quiet.Active()) {
        error = "the terminal's echo cannot be turned off";
        return false;
    }
    std::string again;
    std::fputs("New password: ", stderr);
    std::fflush(stderr);
    const bool first = ReadLine(STDIN_FILENO, password);
    std::fputs("Repeat the password: ", stderr);
    std::fflush(stderr);
    // Skipped when input ended at the first prompt.
    const bool second = first && ReadLine(STDIN_FILENO, again);
    const bool same = second && again == password;
    WipeSecret(again);
    if (!first || password.empty()) {
        error = "no password given";
    } else if (!same) {
        error = "the two passwords differ";
    } else {
        return true;
    }
    WipeSecret(password);
    return false;
}

}  // namespace noteweald::server
