/*
 * Gathers a file in 8 KiB chunks, using the number of bytes held so far as the next read offset,
 * and turns the layer's negative results into positive errno values.
 */
#include "small_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

#include "os_file_layer.h"

namespace noteweald::server {

int ReadSmallFile(const std::string& path, std::string& text, size_t maxBytes, bool* opened) {
    ostrim::TOSFileLayer& os = ostrim::OSFileLayer();
    const int fd = os.Open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (opened) *opened = fd >= 0;
    if (fd < 0) return -fd;
    text.clear();
    char chunk[8192];
    int64_t got;
    while ((got = os.Read(fd, chunk, sizeof chunk, static_cast<int64_t>(text.size()))) > 0) {
        text.append(chunk, static_cast<size_t>(got));
        // Stops at most one chunk past the limit.
        if (text.size() > maxBytes) break;
    }
    os.Close(fd);
    if (got < 0) return static_cast<int>(-got);
    return text.size() > maxBytes ? EFBIG : 0;
}

}  // namespace noteweald::server
