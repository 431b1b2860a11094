/*
 * Guards remote calls with a connected flag; disconnecting only clears it and sends nothing.
 */
#include "runtimepkg/TNetConnection.h"

#include <stdexcept>

namespace runtimepkg {

void TNetConnection::SetConnected(bool connected) {
    if (!connected) {
        connected_ = false;
        return;
    }
    if (connected_) return;
    // Runs before Host, Port and ServerName are read, so the hook can still set them. If it or
    // Open throws, connected_ stays false.
    if (BeforeConnect) BeforeConnect(*this);
    channel_.Open(Host, Port, ServerName);
    connected_ = true;
}

Variant TNetConnection::AppServerProxy::Call(const std::string& method, const std::vector<Variant>& params) {
    if (!c_.connected_) throw std::runtime_error("Connection to " + c_.ServerName + " is not open");
    return c_.channel_.Call(c_.Host, c_.Port, c_.ServerName, method, params);
}

}  // namespace runtimepkg
