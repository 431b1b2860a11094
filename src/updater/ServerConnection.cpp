/*
 * Prepares a phase's connection in two stages: SetUpConnection stores the module name and the
 * handler, and ApplyServerAddress, called from such a handler, copies host and port from the
 * settings.
 */
#include "updater/ServerConnection.h"

#include <utility>

#include "updater/UpdaterContext.h"

namespace updater {

const ServerAddressLog kServerAddressLog = {"Endere\xE7o do servidor (Host) = ", "Porta do servidor := "};

void ApplyServerAddress(UpdaterContext& ctx, runtimepkg::TNetConnection& Sender, const ServerAddressLog& log) {
    Sender.Host = ctx.pacote.WebURL();
    ctx.GravaLog(log.host + Sender.Host);
    Sender.Port = ctx.pacote.WebPort();
    ctx.GravaLog(log.port + std::to_string(Sender.Port));
}

void SetUpConnection(runtimepkg::TNetConnection& connection, const std::string& serverName,
                     std::function<void(runtimepkg::TNetConnection&)> beforeConnect) {
    connection.ServerName = serverName;
    connection.ThrowException = false;
    // The handler is only stored here, so what it captures must outlive the connection.
    connection.BeforeConnect = std::move(beforeConnect);
}

}  // namespace updater
