/*
 * Checks parse_http_head, which takes a request head without its closing blank line and returns a
 * variant: an HttpHead if it can be read, or an HttpRefusal with a status code. One table holds
 * accepted heads, the other refused ones.
 */
#include "shell/headless/http_head.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

// HTTP/1.1 keeps the connection unless the Connection list contains close in whatever letter case;
// HTTP/1.0 closes it unless keep-alive is asked for. Paths come back decoded, so get%5Fx reads
// get_x.
TEST(HttpHead, ReadsTheRequestLineThePathAndTheConnectionsFate) {
    const struct {
        const char* head;
        const char* path;
        bool keep_alive;
    } cases[] = {
        {"POST /ipc/get%5Fx HTTP/1.1\r\nHost: a", "/ipc/get_x", true},
        {"GET / HTTP/1.1\r\nConnection: keep-alive, Close", "/", false},
        {"GET / HTTP/1.0", "/", false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive", "/", true},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_http_head(c.head);
        ASSERT_TRUE(std::holds_alternative<HttpHead>(parsed)) << c.head;
        const auto& head = std::get<HttpHead>(parsed);
        EXPECT_EQ(head.path, c.path) << c.head;
        EXPECT_EQ(head.keep_alive, c.keep_alive) << c.head;
    }

    // %2B decodes to a plus, and a literal plus stays one instead of becoming a space. Header
    // lookup ignores case, and blanks around the value are trimmed.
    const auto events = std::get<HttpHead>(parse_http_head("GET /events?x=1&token=a%2Bb+c HTTP/1.1\r\nOrigin:  o \t"));
    EXPECT_EQ(events.query_param("token"), "a+b+c");
    EXPECT_EQ(events.query_param("tok"), std::nullopt);
    ASSERT_NE(events.header("origin"), nullptr);
    EXPECT_EQ(*events.header("origin"), "o");
}

// Repeated headers count as duplicates whatever their case, and the Content-Length of twenty nines
// does not fit in 64 bits.
TEST(HttpHead, RefusesWhatTwoReadersCouldReadTwoWays) {
    const struct {
        const char* head;
        int status;
    } cases[] = {
        {"GET / HTTP/2.0", 505},
        {"GET  / HTTP/1.1", 400},
        {"GET http://a/ HTTP/1.1", 400},
        {"GET /%zz HTTP/1.1", 400},
        {"GET /%0 HTTP/1.1", 400},
        {"GET /a%00b HTTP/1.1", 400},
        {"GET / HTTP/1.1\r\nOrigin: a\r\nOrigin: b", 400},
        {"GET / HTTP/1.1\r\nAuthorization: Bearer a\r\nauthorization: Bearer b", 400},
        {"GET / HTTP/1.1\r\nX-A: a\x01", 400},
        {"GET / HTTP/1.1\r\nExpect: something", 417},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999", 400},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_http_head(c.head);
        ASSERT_TRUE(std::holds_alternative<HttpRefusal>(parsed)) << c.head;
        EXPECT_EQ(std::get<HttpRefusal>(parsed).status, c.status) << c.head;
    }
}

}  // namespace
}  // namespace kelvara
