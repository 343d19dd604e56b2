// Whether a page's Origin is the server's own: the same host and port as the request's Host.
#include "websockets/origin.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* description;
    const char* origin;
    const char* host;
    bool same;
};

const Case kCases[] = {
    {"host and port equal", "http://127.0.0.1:8080", "127.0.0.1:8080", true},
    {"host names compare without case", "http://Camera.local:8080", "camera.LOCAL:8080", true},
    {"default port of http on both sides", "http://camera.local", "camera.local", true},
    {"default port written on one side", "http://camera.local:80", "camera.local", true},
    {"https defaults to 443", "https://camera.local", "camera.local:443", true},
    {"https's default is not http's", "https://camera.local", "camera.local:80", false},
    {"another port", "http://127.0.0.1:8081", "127.0.0.1:8080", false},
    {"another host", "http://evil.example:8080", "127.0.0.1:8080", false},
    {"a host that only begins like it", "http://127.0.0.1.evil.example:8080", "127.0.0.1:8080", false},
    {"IPv6 literals", "http://[::1]:8080", "[::1]:8080", true},
    {"IPv6 literal without a port", "http://[::1]", "[::1]:80", true},
    {"origin \"null\" (a sandboxed page or a file)", "null", "127.0.0.1:8080", false},
    {"an origin with a path is no origin", "http://127.0.0.1:8080/x", "127.0.0.1:8080", false},
    {"user info is no part of an origin", "http://a@127.0.0.1:8080", "127.0.0.1:8080", false},
    {"a port that is no number", "http://127.0.0.1:80a", "127.0.0.1:80a", false},
    {"no Host header", "http://127.0.0.1:8080", nullptr, false},
    {"an empty Host", "http://127.0.0.1:8080", "", false},
};

TEST(Origin, SameOriginComparesHostAndPort)
{
    for (const Case& c : kCases)
        EXPECT_EQ(qoru::sameOrigin(c.origin, c.host), c.same) << c.description;
}

} // namespace
