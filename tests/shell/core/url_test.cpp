#include "shell/core/url.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

TEST(UrlParser, PartsOfNonSpecialUrls) {
    auto url = parse_url("Kelvara-Time+x.1://us%40er:pw@Host.Example:0080/a/./b/../c%2e/%2E%2e/d?q=1 2#f g");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "kelvara-time+x.1");
    EXPECT_EQ(url->host, "Host.Example");  // opaque hosts keep their case
    EXPECT_EQ(url->port, 80);
    EXPECT_EQ(url->path, "/a/d");
    EXPECT_EQ(url->query, "q=1%202");
    EXPECT_EQ(url->fragment, "f%20g");

    url = parse_url("x:Opaque Path?");
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->opaque_path);
    EXPECT_EQ(url->path, "Opaque Path");
    EXPECT_EQ(url->host, std::nullopt);
    EXPECT_EQ(url->query, "");

    url = parse_url("x://h\xC3\xA9/\xC3\xA9");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "h%C3%A9");
    EXPECT_EQ(url->path, "/%C3%A9");

    EXPECT_FALSE(parse_url("http://example.com"));  // special schemes are not parsed here
    EXPECT_EQ(url_scheme(" HTTPS://example.com"), "https");
    EXPECT_EQ(url_scheme("-x:y"), std::nullopt);
}

TEST(UrlParser, FormEncodedPairs) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(form_urlencoded_pairs("a=1&&b&c=x=y&d=%41%zz%4&e+f=g+h"),
              (std::vector<P>{{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"d", "A%zz%4"}, {"e f", "g h"}}));
    EXPECT_TRUE(form_urlencoded_pairs("").empty());
}

}  // namespace
}  // namespace kelvara
