#pragma once
#include "platform/Http.h"

namespace win32 {

// HTTP over WinHTTP.
class WinHttpClient : public platform::HttpClient {
public:
    platform::HttpResponse Send(const platform::HttpRequest& request) override;
    platform::HttpResponse Download(const platform::HttpRequest& request, const platform::BodySink& sink) override;
};

}  // namespace win32
