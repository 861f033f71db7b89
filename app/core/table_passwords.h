// The two table passwords of the knowledge bases and of the program's catalog: settings
// whose defaults are the values the tables were always made with. No other code holds them.
#pragma once

#include <string>

namespace noteweald {

inline constexpr const char* kFirstTablePasswordKey = "2.2/dm/FirstTablePassword";
inline constexpr const char* kSecondTablePasswordKey = "2.2/dm/SecondTablePassword";

// The first encrypts new tables and is given to a session before its tables open.
std::string FirstTablePassword();
// The second is given when the engine asks for a password.
std::string SecondTablePassword();

}  // namespace noteweald
