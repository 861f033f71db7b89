// Reads a new password for the account commands: from the terminal without echo (asked
// twice, so that a typing slip is caught), or one line from standard input when that is
// not a terminal (scripts and tests).
#pragma once

#include <string>

namespace noteweald::server {

// False with a message when nothing was read, the two entries differ or the terminal
// cannot be set up. The caller wipes the password when done with it.
bool ReadNewPassword(std::string& password, std::string& error);

// Overwrites a secret before its memory goes back.
void WipeSecret(std::string& secret) noexcept;

}  // namespace noteweald::server
