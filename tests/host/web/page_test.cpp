#include "host/web/page.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/text.hpp"

namespace qv::testing {
namespace {

std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(BrowserPage, OneDocumentWithOneStyleAndOneScript) {
    const std::string_view page = host::browser_page();
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
    EXPECT_TRUE(page.ends_with("</html>\n"));
    EXPECT_TRUE(common::is_valid_utf8(page));
    EXPECT_EQ(count(page, "<style"), 1u);
    EXPECT_EQ(count(page, "</style>"), 1u);
    EXPECT_EQ(count(page, "<script"), 1u);
    EXPECT_EQ(count(page, "</script>"), 1u);
    EXPECT_LT(page.find("</style>"), page.find("<script>"));
    EXPECT_EQ(page.find("@PAGE_"), std::string_view::npos);
    EXPECT_NE(page.find("<title>Quorvane</title>"), std::string_view::npos);
    // The sources arrive inside their blocks.
    EXPECT_LT(page.find("<style>"), page.find("background: #0d1017"));
    EXPECT_LT(page.find("<script>"), page.find("'use strict';"));
    // Placeholder until the viewer arrives.
    EXPECT_NE(page.find("The browser viewer is not available on this computer yet."), std::string_view::npos);
}

TEST(BrowserPage, BuildTreeCopyIsTheEmbeddedDocument) {
    std::ifstream in(QV_BROWSER_PAGE_FILE, std::ios::binary);
    ASSERT_TRUE(in) << QV_BROWSER_PAGE_FILE;
    const std::string file{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(file, host::browser_page());
}

}  // namespace
}  // namespace qv::testing
