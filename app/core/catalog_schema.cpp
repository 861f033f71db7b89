#include "catalog_schema.h"

namespace noteweald {

using namespace kb_field_types;

namespace {

std::vector<TKbTable> MakeTables() {
    std::vector<TKbTable> t;
    t.push_back({"DBManagerLocal",
                 "DBManagerLocal Table",
                 {{1, "FileName", S, 250},
                  {2, "Path", MEMO},
                  {3, "ReadOnly", B},
                  {4, "StartUp", B},
                  {5, "ID", AUTO},
                  {6, "Comment", MEMO}},
                 {{"", {5}, true}},
                 true,
                 512,
                 {}});
    // Password holds a reference into the desktop's secret store, or nothing when no
    // store could keep it (then it is asked at each connection): never the password, and
    // so it cannot be required of the file. Port is a Word of the same two bytes as a
    // Smallint, which stopped at 32767 and so could not hold half of the ports there are.
    t.push_back({"DBManagerCS",
                 "DBManagerCS Table",
                 {{1, "ID", AUTO},
                  {2, "Title", S, 100, true},
                  {3, "Username", S, 100, true},
                  {4, "Password", S, 100},
                  {5, "DBName", S, 100, true},
                  {6, "HostName", S, 100},
                  {7, "IPAddress", S, 100},
                  {8, "Port", W, 0, true},
                  {9, "RemoteType", SI, 0, true},
                  {10, "RemoteTrace", B},
                  {11, "StartUp", B},
                  {12, "GridMode", B}},
                 {{"", {1}, true}},
                 true,
                 512,
                 {}});
    t.push_back(
        {"SearchResults",
         "SearchResults Table",
         {{1, "ArticleID", I}, {2, "Title", S, 250}, {3, "Criteria", MEMO}, {4, "Date", DT}},
         {{"ArticleID", {1}, false}},
         false,
         512,
         {}});
    t.push_back({"Template",
                 "Template Table",
                 {{1, "ID", AUTO},
                  {2, "Title", S, 250},
                  {3, "Template", BLOB},
                  {4, "Default", B},
                  {5, "Native", B}},
                 {{"", {1}, true}},
                 true,
                 512,
                 {}});
    return t;
}

}  // namespace

const std::vector<TKbTable>& CatalogTables() {
    static const std::vector<TKbTable> tables = MakeTables();
    return tables;
}

const std::vector<TCatalogLabel>& CatalogLabels() {
    static const std::vector<TCatalogLabel> labels = {
        {"DBManagerLocal", "FileName", "File Name"},
        {"DBManagerLocal", "Path", "Path "},
        {"DBManagerLocal", "ReadOnly", "Read Only"},
        {"DBManagerLocal", "StartUp", "Open on Startup"},
        {"DBManagerCS", "Title", "Title "},
        {"DBManagerCS", "DBName", "Database Name"},
        {"DBManagerCS", "IPAddress", "IP Address"},
        {"DBManagerCS", "RemoteType", "Remote Type"},
        {"DBManagerCS", "RemoteTrace", "Remote Trace"},
        {"DBManagerCS", "StartUp", "Open on Startup"},
        {"DBManagerCS", "GridMode", "Fast Load"},
        {"SearchResults", "Title", "Title "},
    };
    return labels;
}

}  // namespace noteweald
