// What the file benchmarks and their pairs share: a private folder that goes away with the
// run, both sides of a pair run in folders of their own, and the result row of about 100
// bytes that the data file and the sort are measured on.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "field_descriptor.h"
#include "field_types.h"

namespace nwbench {

struct TBenchFolder {
    TBenchFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "nw-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        Path = tmpl;
    }
    ~TBenchFolder() { std::filesystem::remove_all(Path); }
    std::filesystem::path Path;
};

// A count from the environment variable `name` for a smaller profiling run: at least 1000,
// else (unset or below) the fallback.
inline int CountFromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int count = text ? std::atoi(text) : 0;
    return count >= 1000 ? count : fallback;
}

// Both sides of a pair on the same work, each in a new folder of its own that goes after
// both ran: the engine side's run of engine(folder, args...), then the other side's.
template <typename FEngine, typename FOther, typename... TArgs>
auto RunPair(FEngine&& engine, FOther&& other, const TArgs&... args) {
    TBenchFolder engineFolder, otherFolder;
    auto engineRun = engine(engineFolder.Path, args...);
    auto otherRun = other(otherFolder.Path, args...);
    return std::pair{std::move(engineRun), std::move(otherRun)};
}

struct TFieldSpec {
    const char* Name;
    uint8_t Type, Size;
};

// Numbered, laid-out fields of a benchmark table.
inline std::vector<ostrim::FieldDescriptor> MakeFields(std::initializer_list<TFieldSpec> specs) {
    std::vector<ostrim::FieldDescriptor> fields;
    for (const TFieldSpec& d : specs) {
        ostrim::FieldDescriptor f;
        f.SetName(d.Name);
        f.SetDataType(d.Type);
        f.SetSize(d.Size);
        f.SetFieldNumber(uint16_t(fields.size() + 1));
        fields.push_back(f);
    }
    ostrim::LayOutRecordFields(fields);
    return fields;
}

// Title string(40), Count integer, Price float, Note string(30): 9 + 42 + 5 + 9 + 32 = 97.
inline std::vector<ostrim::FieldDescriptor> RowFields() {
    using namespace ostrim;
    return MakeFields({{"Title", ftString, 40},
                       {"Count", ftInteger, 0},
                       {"Price", ftFloat, 0},
                       {"Note", ftString, 30}});
}

// One row as both engines store it.
struct TRow {
    char Title[41];
    int32_t Count;
    double Price;
    char Note[31];
};

}  // namespace nwbench
