// A client session of a database server on this machine: the engine's own remote session,
// aimed at the server's loopback port, connected and logged in. The server tests and the
// benchmarks reach their in-process servers through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "data_session.h"

namespace noteweald::server {

// prepare sets what must be set before the connection.
inline std::unique_ptr<ostrim::TDataSession> LoopbackSession(
    uint16_t port, const std::string& user, const std::string& password, bool lan,
    const std::function<void(ostrim::TDataSession&)>& prepare = {}) {
    auto s = std::make_unique<ostrim::TDataSession>(false);
    s->SetRemoteAddress("127.0.0.1");
    s->SetRemotePort(port);
    s->SetRemoteUser(user);
    s->SetRemotePassword(password);
    s->SetLANTransport(lan);
    s->SetRemote(true);
    if (prepare) prepare(*s);
    s->Connect();
    s->Login();
    return s;
}

}  // namespace noteweald::server
