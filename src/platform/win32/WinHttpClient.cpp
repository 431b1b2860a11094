#include "platform/win32/Win32Api.h"
#include "platform/win32/WinHttpClient.h"

#include <winhttp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/Text.h"
#include "platform/win32/Win32Text.h"

namespace win32 {
namespace {

struct Handle {
    HINTERNET h = nullptr;
    Handle() = default;
    explicit Handle(HINTERNET v) : h(v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) WinHttpCloseHandle(h);
    }
};

std::string Reason(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_TIMEOUT:
        case 10060:  // WSAETIMEDOUT, as some WinHTTP versions pass it on
            return "timed out";
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case 10061:  // WSAECONNREFUSED
            return "connection refused or unreachable";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "unknown host";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset";
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "invalid address";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid answer";
        case ERROR_WINHTTP_SECURE_FAILURE: return "TLS failure";
        default: return "error " + std::to_string(error);
    }
}

// An IPv4 address in dotted form, or an IPv6 one (the only hosts with a colon).
bool IsAddress(const std::wstring& host) {
    if (host.empty()) return false;
    if (host.find(L':') != std::wstring::npos) return true;
    int dots = 0;
    for (const wchar_t c : host) {
        if (c == L'.')
            ++dots;
        else if (c < L'0' || c > L'9')
            return false;
    }
    return dots == 3;
}

[[noreturn]] void Fail(const std::string& what, const std::string& url) {
    const DWORD error = GetLastError();
    throw platform::NetError(what + " " + url + ": " + Reason(error));
}

}  // namespace

platform::HttpResponse WinHttpClient::Perform(const platform::HttpRequest& request, const platform::BodySink* sink) {
    if (beforeRequest) beforeRequest();
    const std::wstring url = Widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) Fail("Bad address", request.url);
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    Handle session(WinHttpOpen(L"KalBpl/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.h) Fail("Cannot start HTTP for", request.url);
    const int connect = static_cast<int>(request.connectTimeoutMs);
    const int receive = static_cast<int>(request.receiveTimeoutMs);
    // A name is looked up within the connect time-out. An address needs no
    // look-up, and no time-out for it: under Wine a time-out runs the look-up
    // on a pool thread that stays, about a megabyte each.
    const int resolve = IsAddress(host) ? 0 : connect;
    WinHttpSetTimeouts(session.h, resolve, connect, receive, receive);
    Handle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
    if (!connection.h) Fail("Cannot connect to", request.url);
    Handle req(WinHttpOpenRequest(connection.h, Widen(request.method).c_str(), path.c_str(), nullptr,
                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!req.h) Fail("Cannot open a request for", request.url);
    WinHttpSetTimeouts(req.h, resolve, connect, receive, receive);
    // The wait for the answer's headers has a time-out of its own (90 s by default).
    DWORD headersTimeout = request.receiveTimeoutMs;
    WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headersTimeout, sizeof headersTimeout);

    // Every request on a connection of its own. On a kept-alive connection
    // a small write waits, by Nagle's rule, for the peer's delayed
    // acknowledgement of the one before (40 ms and more): WinHTTP writes a
    // request's headers and its body apart, and a server may do the same
    // with its answer. A fresh connection is acknowledged at once, and on the
    // store's network its set-up costs far less than such a wait.
    DWORD feature = WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
    std::wstring headers;
    for (const auto& [name, value] : request.headers) headers += Widen(name + ": " + value + "\r\n");
    if (!WinHttpSendRequest(req.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L),
                            request.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data()),
                            static_cast<DWORD>(request.body.size()), static_cast<DWORD>(request.body.size()), 0))
        Fail("Cannot send the request to", request.url);
    if (!WinHttpReceiveResponse(req.h, nullptr)) Fail("No answer from", request.url);

    platform::HttpResponse response;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
        Fail("No status from", request.url);
    response.status = static_cast<int>(status);

    DWORD rawSize = 0;
    WinHttpQueryHeaders(req.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &rawSize, WINHTTP_NO_HEADER_INDEX);
    if (rawSize > 0) {
        std::wstring raw(rawSize / sizeof(wchar_t) + 1, L'\0');
        if (WinHttpQueryHeaders(req.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                &rawSize, WINHTTP_NO_HEADER_INDEX)) {
            raw.resize(rawSize / sizeof(wchar_t));
            const std::string text = Narrow(raw);
            std::size_t start = text.find("\r\n");  // after the status line
            while (start != std::string::npos) {
                start += 2;
                const std::size_t end = text.find("\r\n", start);
                const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
                if (const auto colon = line.find(':'); colon != std::string::npos)
                    response.headers[platform::AsciiLower(platform::Trim(line.substr(0, colon)))] =
                        platform::Trim(line.substr(colon + 1));
                start = end;
            }
        }
    }

    const bool stream = sink && response.status == 200;
    platform::BodyLimit limit(request, response);
    std::vector<char> buffer(readSize > 0 ? readSize : kReadSize);
    for (;;) {
        DWORD want = static_cast<DWORD>(buffer.size());
        if (askAvailable) {
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(req.h, &available)) Fail("Transfer cut short from", request.url);
            if (available == 0) break;
            want = std::min(want, available);
        }
        DWORD read = 0;
        if (!WinHttpReadData(req.h, buffer.data(), want, &read)) Fail("Transfer cut short from", request.url);
        if (read == 0) break;
        limit.OnBody(read);
        if (stream)
            (*sink)(buffer.data(), read);
        else
            response.body.append(buffer.data(), read);
    }
    return response;
}

platform::HttpResponse WinHttpClient::Send(const platform::HttpRequest& request) { return Perform(request, nullptr); }

platform::HttpResponse WinHttpClient::Download(const platform::HttpRequest& request, const platform::BodySink& sink) {
    return Perform(request, &sink);
}

}  // namespace win32
