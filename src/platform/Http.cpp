/*
 * Enforces a response's body limits in two stages: the constructor checks the declared length
 * before any piece is counted, then OnBody checks the running total with each piece.
 */
#include "platform/Http.h"

#include "platform/Errors.h"

namespace platform {

BodyLimit::BodyLimit(const HttpRequest& request, const HttpResponse& headers)
    : url_(request.url), max_(request.maxBodyBytes) {
    const std::string length = headers.Header("content-length");
    if (!length.empty()) {
        std::uint64_t v = 0;
        for (const char c : length) {
            // The bound is tested before multiplying: for the largest v let through,
            // 1844674407370955160, v * 10 + 9 still fits in 64 bits.
            if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) throw NetError("Bad Content-Length from " + url_);
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        length_ = v;
        if (max_ && v > max_)
            throw NetError("Answer of " + std::to_string(v) + " bytes refused (at most " + std::to_string(max_) +
                           "): " + url_);
    }
}

void BodyLimit::OnBody(std::size_t size) {
    received_ += size;
    if (length_ && received_ > *length_) throw NetError("Answer longer than its Content-Length: " + url_);
    if (max_ && received_ > max_) throw NetError("Answer beyond " + std::to_string(max_) + " bytes refused: " + url_);
}

}  // namespace platform
