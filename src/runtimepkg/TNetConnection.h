#pragma once
// A connection to one remote module of the application server.
#include <functional>
#include <string>
#include <vector>

#include "runtimepkg/Variant.h"

namespace runtimepkg {

// The transport under TNetConnection. Open and Call throw platform::NetError
// (or another std::exception) with a message that says what failed.
class RpcChannel {
public:
    virtual ~RpcChannel() = default;
    virtual void Open(const std::string& host, int port, const std::string& module) = 0;
    virtual Variant Call(const std::string& host, int port, const std::string& module, const std::string& method,
                         const std::vector<Variant>& params) = 0;
};

class TNetConnection {
public:
    explicit TNetConnection(RpcChannel& channel) : channel_(channel) {}

    std::string ServerName;
    // False: the connection never shows an error box itself; failures still
    // raise to the caller.
    bool ThrowException = true;
    std::function<void(TNetConnection&)> BeforeConnect;
    std::string Host;
    int Port = 0;

    // Setting it true runs BeforeConnect, then opens the connection, or raises.
    void SetConnected(bool connected);
    bool Connected() const { return connected_; }

    class AppServerProxy {
    public:
        explicit AppServerProxy(TNetConnection& c) : c_(c) {}
        Variant Call(const std::string& method, const std::vector<Variant>& params = {});

    private:
        TNetConnection& c_;
    };
    AppServerProxy AppServer() { return AppServerProxy(*this); }

private:
    RpcChannel& channel_;
    bool connected_ = false;
};

}  // namespace runtimepkg
