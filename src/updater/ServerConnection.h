#pragma once
// The connections of the phases to the application server: its address
// comes from the runtime package's settings each time one connects, and
// each phase logs the host and the port after texts of its own.
#include <functional>
#include <string>

#include "runtimepkg/TNetConnection.h"

namespace updater {

struct UpdaterContext;

struct ServerAddressLog {
    std::string host;  // logged before the host
    std::string port;  // logged before the port, in decimal
};

// The texts of the program-file phases.
extern const ServerAddressLog kServerAddressLog;

// The work of every BeforeConnect handler: host, then port, each set from
// the settings and logged.
void ApplyServerAddress(UpdaterContext& ctx, runtimepkg::TNetConnection& Sender, const ServerAddressLog& log);

// Names the remote module, turns off the connection's own error box (a
// failure still raises to the phase) and binds the BeforeConnect handler.
void SetUpConnection(runtimepkg::TNetConnection& connection, const std::string& serverName,
                     std::function<void(runtimepkg::TNetConnection&)> beforeConnect);

}  // namespace updater
