// The program's own database of known knowledge bases as data: the tables DBManagerLocal,
// DBManagerCS, SearchResults and Template in the user's data folder, with their fields,
// indexes and the display labels the windows show. The program makes a missing table on
// first run and never restructures one it finds.
#pragma once

#include <vector>

#include "kb_schema.h"

namespace noteweald {

inline constexpr const char* kCatalogSessionName = "DM";
inline constexpr const char* kCatalogDatabaseName = "DM";

// In their order: DBManagerLocal, DBManagerCS, SearchResults, Template.
const std::vector<TKbTable>& CatalogTables();

struct TCatalogLabel {
    const char* Table;
    const char* Field;
    const char* Label;
};
// The fields shown under another name than their own.
const std::vector<TCatalogLabel>& CatalogLabels();

}  // namespace noteweald
