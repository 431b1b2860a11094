#pragma once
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

private:
    platform::HttpResponse Perform(const platform::HttpRequest& request, const platform::BodySink* sink);
};

}  // namespace win32
