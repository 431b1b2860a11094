/*
 * Sends one HTTP or HTTPS request through WinINet and brings back status, headers and body, the
 * body either in memory or piece by piece through the caller's sink. Send and Download both end in
 * Perform, which takes the address apart, opens a connection and a request on the shared session,
 * sends, and then reads the answer in order. Where a WinINet call ends the request, Fail turns the
 * thread's last error into a NetError; FailWaiting first corrects that error for waits that ran
 * out. The session is opened by the first request and lives as long as the client.
 */
#include "platform/win32/Win32Api.h"
#include "platform/win32/WinInetClient.h"

#include <wininet.h>

#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/Text.h"
#include "platform/win32/Win32Text.h"

namespace win32 {
namespace {

// Owns one WinINet handle and closes it when the scope ends, which matters because Perform can
// throw at many points. Copying is deleted since two owners would close the same handle twice.
struct Handle {
    HINTERNET h = nullptr;
    Handle() = default;
    explicit Handle(HINTERNET v) : h(v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) InternetCloseHandle(h);
    }
};

// A code without a case of its own keeps its number, so 5 reads "error 5".
std::string Reason(DWORD error) {
    switch (error) {
        case ERROR_INTERNET_TIMEOUT:
        case 10060:  // WSAETIMEDOUT, as some versions pass it on
            return "timed out";
        case ERROR_INTERNET_CANNOT_CONNECT:
        case 10061:  // WSAECONNREFUSED
            return "connection refused or unreachable";
        case ERROR_INTERNET_NAME_NOT_RESOLVED: return "unknown host";
        case ERROR_INTERNET_CONNECTION_RESET:
        case ERROR_INTERNET_CONNECTION_ABORTED: return "connection reset";
        case ERROR_INTERNET_INVALID_URL:
        case ERROR_INTERNET_UNRECOGNIZED_SCHEME: return "invalid address";
        case ERROR_HTTP_INVALID_SERVER_RESPONSE: return "invalid answer";
        case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
        case ERROR_INTERNET_SEC_CERT_CN_INVALID:
        case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
        case ERROR_INTERNET_INVALID_CA:
        case ERROR_INTERNET_SEC_CERT_ERRORS:
        case ERROR_INTERNET_SEC_CERT_REVOKED:
        case ERROR_INTERNET_SEC_INVALID_CERT: return "TLS failure";
        default: return "error " + std::to_string(error);
    }
}

[[noreturn]] void Fail(const std::string& what, const std::string& url) {
    // Taken before the message is built, because later calls may overwrite the thread's last
    // error.
    const DWORD error = GetLastError();
    throw platform::NetError(what + " " + url + ": " + Reason(error));
}

// A wait for the server that failed. Wine's WinINet reports a receive
// time-out as an aborted connection: one that failed only once the
// time-out had passed is called what it was.
[[noreturn]] void FailWaiting(const std::string& what, const std::string& url, ULONGLONG since, DWORD timeoutMs) {
    const DWORD error = GetLastError();
    // With a time-out of 30000 ms, a connection aborted after 30010 ms is reported as "timed out",
    // one aborted after 200 ms as "connection reset".
    if ((error == ERROR_INTERNET_CONNECTION_ABORTED || error == ERROR_INTERNET_CONNECTION_RESET) &&
        GetTickCount64() - since >= timeoutMs)
        SetLastError(ERROR_INTERNET_TIMEOUT);
    Fail(what, url);
}

void SetTimeout(HINTERNET h, DWORD option, DWORD ms) { InternetSetOptionW(h, option, &ms, sizeof ms); }

}  // namespace

WinInetClient::~WinInetClient() {
    if (session_) InternetCloseHandle(session_);
}

// A null sink means the body belongs in the response. The request handle is declared after the
// connection handle, so it is closed first on every way out, while session_ stays open for the
// next request.
platform::HttpResponse WinInetClient::Perform(const platform::HttpRequest& request, const platform::BodySink* sink) {
    if (beforeRequest) beforeRequest();
    const std::wstring url = Widen(request.url);
    // A null pointer with a non-zero length makes InternetCrackUrlW point into url instead of
    // copying. Those parts have no terminator of their own, so they are copied by length below,
    // and url must outlive them.
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!InternetCrackUrlW(url.c_str(), 0, 0, &parts)) Fail("Bad address", request.url);
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
        // The address was parsed without error, so the last error is set by hand for Fail to read.
        SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
        Fail("Bad address", request.url);
    }
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The query is split off from the path: "/a" and "?b=1" become "/a?b=1" again.
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    if (!session_) {
        session_ = InternetOpenW(L"KalBpl/1.0", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        if (!session_) Fail("Cannot start HTTP for", request.url);
    }
    Handle connection(
        InternetConnectW(session_, host.c_str(), parts.nPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    if (!connection.h) Fail("Cannot connect to", request.url);
    // Straight from the server every time, nothing kept in the cache of the
    // user's browser, and never a dialog box.
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_COOKIES |
                  INTERNET_FLAG_NO_AUTH | (secure ? INTERNET_FLAG_SECURE : 0);
    // A request with a body on a connection of its own: should the body go
    // out in a write apart from the headers, on a kept-alive connection it
    // would wait, by Nagle's rule, for the server's delayed acknowledgement
    // of the headers (40 ms and more). A request without a body is one
    // write and reuses a connection.
    if (request.body.empty()) flags |= INTERNET_FLAG_KEEP_CONNECTION;
    Handle req(HttpOpenRequestW(connection.h, Widen(request.method).c_str(), path.c_str(), L"HTTP/1.1", nullptr,
                                nullptr, flags, 0));
    if (!req.h) Fail("Cannot open a request for", request.url);
    SetTimeout(req.h, INTERNET_OPTION_CONNECT_TIMEOUT, request.connectTimeoutMs);
    // Sending is held to the receive time-out as well.
    SetTimeout(req.h, INTERNET_OPTION_SEND_TIMEOUT, request.receiveTimeoutMs);
    SetTimeout(req.h, INTERNET_OPTION_RECEIVE_TIMEOUT, request.receiveTimeoutMs);

    std::wstring headers;
    for (const auto& [name, value] : request.headers) headers += Widen(name + ": " + value + "\r\n");
    // Goes with the keep-alive flag left out above: the server too is told to close, unless the
    // caller set this header.
    if (!request.body.empty() && request.headers.count("Connection") == 0) headers += L"Connection: close\r\n";
    ULONGLONG since = GetTickCount64();
    // A header length of -1 lets WinINet measure the terminated string itself.
    if (!HttpSendRequestW(req.h, headers.empty() ? nullptr : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L),
                          request.body.empty() ? nullptr : const_cast<char*>(request.body.data()),
                          static_cast<DWORD>(request.body.size())))
        FailWaiting("No answer from", request.url, since, request.receiveTimeoutMs);

    platform::HttpResponse response;
    DWORD status = 0, size = sizeof status;
    if (!HttpQueryInfoW(req.h, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
        Fail("No status from", request.url);
    response.status = static_cast<int>(status);

    DWORD rawSize = 0;
    // Called without a buffer just to learn the size, in bytes. After the second call rawSize is
    // the length without the terminator.
    HttpQueryInfoW(req.h, HTTP_QUERY_RAW_HEADERS_CRLF, nullptr, &rawSize, nullptr);
    if (rawSize > 0) {
        std::wstring raw(rawSize / sizeof(wchar_t) + 1, L'\0');
        if (HttpQueryInfoW(req.h, HTTP_QUERY_RAW_HEADERS_CRLF, raw.data(), &rawSize, nullptr)) {
            raw.resize(rawSize / sizeof(wchar_t));
            const std::string text = Narrow(raw);
            std::size_t start = text.find("\r\n");  // after the status line
            // The last piece has no line break behind it, so end becomes npos and stops the loop.
            // Lines without a colon are skipped, and a repeated name keeps its last value.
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

    // An answer other than 200 never reaches the sink; its body is collected in the response
    // instead, so an error page is not written as the wanted file.
    const bool stream = sink && response.status == 200;
    platform::BodyLimit limit(request, response);
    std::vector<char> buffer(128 * 1024);
    for (;;) {
        DWORD read = 0;
        // Started anew for each read, so that the time-out is compared with one wait and not with
        // the whole transfer.
        since = GetTickCount64();
        if (!InternetReadFile(req.h, buffer.data(), static_cast<DWORD>(buffer.size()), &read))
            FailWaiting("Transfer cut short from", request.url, since, request.receiveTimeoutMs);
        // Success with zero bytes is how WinINet marks the end of the body.
        if (read == 0) break;
        limit.OnBody(read);
        if (stream)
            (*sink)(buffer.data(), read);
        else
            response.body.append(buffer.data(), read);
    }
    return response;
}

platform::HttpResponse WinInetClient::Send(const platform::HttpRequest& request) { return Perform(request, nullptr); }

platform::HttpResponse WinInetClient::Download(const platform::HttpRequest& request, const platform::BodySink& sink) {
    return Perform(request, &sink);
}

}  // namespace win32
