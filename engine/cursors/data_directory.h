// A database of a session: a folder, the in-memory database "Memory", or a database on a
// server. Its session owns it, in the session's list of open databases.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrim {

class TDataSession;

class TDataDirectory {
  public:
    TDataDirectory(TDataSession& session, std::string_view name, std::string_view directory)
        : Session(session), Name(name), Directory(directory) {}
    TDataDirectory(const TDataDirectory&) = delete;
    TDataDirectory& operator=(const TDataDirectory&) = delete;

    TDataSession& Session;
    // The server's handle of the database, sent first in every database request.
    uint32_t RemoteHandle = 0;
    std::string Name;
    // With a trailing separator; empty for a remote database and for "Memory" opened
    // without a folder.
    std::string Directory;
    // Holders: components, statements, source tables.
    uint16_t RefCount = 0;
    bool InTransaction = false;
};

}  // namespace ostrim
