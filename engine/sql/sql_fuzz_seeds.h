// Seeds for the SQL fuzz targets: written into the first corpus folder named on the
// command line when that folder is empty, each seed the prefix followed by a statement.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ostrim::sqlfuzz {

inline void SeedFirstCorpus(int argc, char** argv, std::string_view prefix,
                            const std::vector<std::string>& seeds) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        const std::filesystem::path folder = argv[i];
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec) || !std::filesystem::is_empty(folder, ec))
            return;
        int n = 0;
        for (const std::string& seed : seeds) {
            std::ofstream out(folder / ("seed-" + std::to_string(n++)), std::ios::binary);
            out.write(prefix.data(), static_cast<std::streamsize>(prefix.size()));
            out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
        }
        return;
    }
}

}  // namespace ostrim::sqlfuzz
