#pragma once
#include <functional>

#include "platform/Http.h"

namespace win32 {

// HTTP over WinINet. (WinHTTP, under Wine, receives a body 8 KiB per read
// of the socket and tops out near 150 MB/s; WinINet reads into the caller's
// buffer and keeps up with the disk.)
class WinInetClient : public platform::HttpClient {
public:
    WinInetClient() = default;
    ~WinInetClient() override;
    WinInetClient(const WinInetClient&) = delete;
    WinInetClient& operator=(const WinInetClient&) = delete;

    platform::HttpResponse Send(const platform::HttpRequest& request) override;
    platform::HttpResponse Download(const platform::HttpRequest& request, const platform::BodySink& sink) override;

    // Called before each request, while nothing waits yet (the program
    // paints its window there).
    std::function<void()> beforeRequest;

private:
    platform::HttpResponse Perform(const platform::HttpRequest& request, const platform::BodySink* sink);

    // One internet session for every request, so that its connections are
    // pooled (an HINTERNET, opened on first use).
    void* session_ = nullptr;
};

}  // namespace win32
