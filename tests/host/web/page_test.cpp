/*
 * Checks the embedded browser page as plain text, without parsing the HTML: tag counts, the order
 * of its blocks and a few required strings. The second test compares the same text byte for byte
 * with the file at QV_BROWSER_PAGE_FILE, so the two copies cannot drift apart.
 */
#include "host/web/page.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/text.hpp"

namespace qv::testing {
namespace {

// Counts matches that do not overlap, since each search resumes behind the last match: "aa" in
// "aaaa" gives 2. `part` must not be empty, or the position would never advance.
std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(BrowserPage, OneDocumentWithOneStyleOneScriptAndTheCryptoModule) {
    const std::string_view page = host::browser_page();
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
    EXPECT_TRUE(page.ends_with("</html>\n"));
    EXPECT_TRUE(common::is_valid_utf8(page));
    EXPECT_EQ(count(page, "<style"), 1u);
    EXPECT_EQ(count(page, "</style>"), 1u);
    // The open-ended "<script" matches both the bare tag and the one with type="module", hence 2.
    EXPECT_EQ(count(page, "<script"), 2u);
    EXPECT_EQ(count(page, "</script>"), 2u);
    EXPECT_LT(page.find("</style>"), page.find("<script>"));
    // The crypto bundle comes in a module script of its own, after the page's script, licences first.
    const auto module = page.find("<script type=\"module\">\n/*!\n");
    // Stops here when the block is absent: npos is the largest value, so the next comparison would
    // pass without it.
    ASSERT_NE(module, std::string_view::npos);
    EXPECT_LT(page.find("</script>"), module);
    for (std::string_view name : {"@noble/ciphers ", "@noble/curves ", "@noble/hashes "}) {
        EXPECT_LT(module, page.find(name)) << name;
        EXPECT_LT(page.find(name), page.rfind("qvScriptCrypto")) << name;
    }
    EXPECT_EQ(page.find("@PAGE_"), std::string_view::npos);
    EXPECT_NE(page.find("<title>Quorvane</title>"), std::string_view::npos);
    // The sources arrive inside their blocks.
    EXPECT_LT(page.find("<style>"), page.find("color-scheme: light dark"));
    EXPECT_LT(page.find("<script>"), page.find("'use strict';"));
    EXPECT_NE(page.find("<meta name=\"theme-color\" content=\"#0d1017\">"), std::string_view::npos);
    EXPECT_NE(page.find("<canvas id=\"screen\""), std::string_view::npos);
    // Nothing is fetched besides the page's own "info" and socket: no images, fonts or script files.
    EXPECT_EQ(count(page, "<img"), 0u);
    EXPECT_EQ(count(page, "<link"), 0u);
}

TEST(BrowserPage, BuildTreeCopyIsTheEmbeddedDocument) {
    // Binary mode keeps line endings untranslated, which the exact comparison needs.
    std::ifstream in(QV_BROWSER_PAGE_FILE, std::ios::binary);
    ASSERT_TRUE(in) << QV_BROWSER_PAGE_FILE;
    const std::string file{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(file, host::browser_page());
}

}  // namespace
}  // namespace qv::testing
