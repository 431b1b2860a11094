#pragma once
#include <cstddef>
#include <functional>

#include "platform/Http.h"

namespace win32 {

// HTTP over WinHTTP.
class WinHttpClient : public platform::HttpClient {
public:
    platform::HttpResponse Send(const platform::HttpRequest& request) override;
    platform::HttpResponse Download(const platform::HttpRequest& request, const platform::BodySink& sink) override;

    // Called before each request, while nothing waits yet (the program
    // paints its window there).
    std::function<void()> beforeRequest;

    // How a body is read: into a buffer of readSize bytes, or, with
    // askAvailable, as much as WinHttpQueryDataAvailable says is there (at
    // most readSize). The read-rate probe compares the ways.
    static constexpr std::size_t kReadSize = 64 * 1024;
    std::size_t readSize = kReadSize;
    bool askAvailable = false;

private:
    platform::HttpResponse Perform(const platform::HttpRequest& request, const platform::BodySink* sink);
};

}  // namespace win32
