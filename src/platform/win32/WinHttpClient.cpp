#include "platform/win32/WinHttpClient.h"

#include "platform/Errors.h"

namespace win32 {

platform::HttpResponse WinHttpClient::Send(const platform::HttpRequest&) {
    throw platform::NetError("HTTP not available");
}

platform::HttpResponse WinHttpClient::Download(const platform::HttpRequest&, const platform::BodySink&) {
    throw platform::NetError("HTTP not available");
}

}  // namespace win32
