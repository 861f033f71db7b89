// The engine's own version, one constant for every place that writes or sends it.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrim {

// Written into every data-file header and sent to a server in the connection handshakes.
inline constexpr int32_t kEngineVersion = 32700;
inline constexpr std::string_view kEngineVersionText = "3.27";

}  // namespace ostrim
