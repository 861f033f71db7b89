// Reads a whole small file (configuration, users) through the engine's OS layer.
#pragma once

#include <cstddef>
#include <string>

namespace noteweald::server {

// 0 when the file was read whole into text; else the errno of the open or read, or EFBIG
// when it holds more than maxBytes. opened tells whether the failure came after the open.
int ReadSmallFile(const std::string& path, std::string& text, size_t maxBytes,
                  bool* opened = nullptr);

}  // namespace noteweald::server
