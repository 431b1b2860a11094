// The body limits that both HTTP clients apply to an answer.
#include <gtest/gtest.h>

#include "platform/Errors.h"
#include "platform/Http.h"

namespace {

// Feeds pieces of a body to BodyLimit and notes at which step it gives up: at the headers, at a
// piece, or not at all.
TEST(HttpBodyLimitTest, RefusesWhatGoesBeyondTheLimitOrTheContentLength) {
    struct Case {
        const char* name;
        // Zero means no limit of its own; a content length still binds, as in beyondItsLength,
        // where 30 + 30 passes 50 at the second piece.
        std::uint64_t max;
        std::string contentLength;  // "" for none
        // Sizes add up across pieces: 60 + 41 is 101, one more than the limit of 100, so the piece
        // at index 1 is refused.
        std::vector<std::size_t> pieces;
        int refusedAt;  // -1: headers, pieces.size(): never
    } cases[] = {
        {"withinBoth", 100, "100", {60, 40}, 2},
        {"noLimit", 0, "", {1 << 20, 1 << 20}, 2},
        {"lengthAboveTheLimit", 100, "101", {}, -1},
        {"beyondItsLength", 0, "50", {30, 30}, 1},
        {"beyondTheLimitWithoutLength", 100, "", {60, 41}, 1},
        {"badLength", 100, "12a", {}, -1},
        {"hugeLength", 0, "99999999999999999999999", {}, -1},
    };
    for (const Case& c : cases) {
        platform::HttpRequest req;
        req.url = "http://x/a.zip";
        req.maxBodyBytes = c.max;
        platform::HttpResponse headers;
        if (!c.contentLength.empty()) headers.headers["content-length"] = c.contentLength;
        // Stands for "no piece reached yet" until the loop starts, which lets the handler below
        // recognise a refusal by the constructor.
        int refusedAt = static_cast<int>(c.pieces.size());
        try {
            platform::BodyLimit limit(req, headers);
            for (std::size_t i = 0; i < c.pieces.size(); ++i) {
                // Noted before the call, so that a throw leaves the index of the refused piece.
                refusedAt = static_cast<int>(i);
                limit.OnBody(c.pieces[i]);
            }
            refusedAt = static_cast<int>(c.pieces.size());
        } catch (const platform::NetError&) {
            // Still the starting value, so the constructor threw: the headers alone were refused.
            if (refusedAt == static_cast<int>(c.pieces.size())) refusedAt = -1;
        }
        EXPECT_EQ(refusedAt, c.refusedAt) << c.name;
    }
}

}  // namespace
