// Every text the app's windows show must draw: each code point of each string in the window code is either
// a glyph of the fonts or a symbol of the icon table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/gui/fonts.hpp"
#include "tests/support/ui_harness.hpp"
#include "common/text.hpp"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// The bytes of every ordinary string literal of a C++ source (escapes resolved), lines of preprocessor
// directives and comments left out.
std::vector<std::string> string_literals(const std::string& source) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = source.size();
    // Stays true through leading spaces and tabs, so an indented directive is still recognised and
    // the quoted path of an include never counts as a text.
    bool line_start = true;
    while (i < n) {
        const char c = source[i];
        // Stops at the newline without taking it, so the branch below sees it and marks the next
        // line's start.
        if (line_start && c == '#') {
            while (i < n && source[i] != '\n') ++i;
            continue;
        }
        if (c == '\n') {
            line_start = true;
            ++i;
            continue;
        }
        if (c != ' ' && c != '\t') line_start = false;
        if (c == '/' && i + 1 < n && source[i + 1] == '/') {
            while (i < n && source[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && source[i + 1] == '*') {
            // The search starts behind both opening characters, so the star of the opening cannot
            // also close the comment. With no closing mark the scan ends at n.
            i = source.find("*/", i + 2);
            i = i == std::string::npos ? n : i + 2;
            continue;
        }
        if (c == '\'') {  // character literal
            // Character literals are skipped so that a quote mark inside one does not open a
            // string. A backslash takes two characters, which keeps '\'' from ending at its
            // escaped quote.
            ++i;
            while (i < n && source[i] != '\'') i += source[i] == '\\' ? 2 : 1;
            ++i;
            continue;
        }
        if (c != '"') {
            ++i;
            continue;
        }
        std::string text;
        ++i;
        while (i < n && source[i] != '"') {
            if (source[i] != '\\') {
                text.push_back(source[i++]);
                continue;
            }
            const char e = source[i + 1];
            i += 2;
            if (e == 'x') {
                std::size_t used = 0;
                // At most two hex digits are read, and used says how many there were. The source
                // text \xE2\x80\xA6 becomes the bytes E2 80 A6, which later decode as one code
                // point.
                const int v = std::stoi(source.substr(i, 2), &used, 16);
                text.push_back(static_cast<char>(v));
                i += used;
            } else if (e == 'u' || e == 'U') {
                const std::size_t len = e == 'u' ? 4 : 8;
                common::append_utf8(text, static_cast<char32_t>(std::stoul(source.substr(i, len), nullptr, 16)));
                i += len;
            } else if (e == 'n') {
                text.push_back('\n');
            } else if (e == 't') {
                text.push_back('\t');
            } else {
                text.push_back(e);
            }
        }
        ++i;
        out.push_back(text);
    }
    return out;
}

// Reads the sources instead of drawn frames, so a text that appears only in a rare state is
// checked too.
TEST(GlyphCoverage, EveryCodePointOfTheWindowTextsDraws) {
    const char* root = std::getenv("QV_TEST_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    UiHarness harness;  // makes the fonts current
    // Each text has to draw in both the default and the Strong style, since the check does not
    // know which one a window uses.
    const ImFont* fonts[] = {app::gui::app_font(14.5f), app::gui::app_font(14.5f, app::gui::FontStyle::Strong)};
    std::size_t files = 0, texts = 0;
    for (const char* tree : {"app/gui", "app/viewer", "app/shell", "app/pages", "app/recents"}) {
        const fs::path dir = fs::path(root) / tree;
        // A missing folder is passed over; the lower bounds at the end keep the test from
        // succeeding when almost nothing was read.
        if (!fs::exists(dir)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            const auto ext = entry.path().extension();
            if (ext != ".cpp" && ext != ".hpp") continue;
            ++files;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            for (const std::string& text : string_literals(source)) {
                ++texts;
                for (char32_t c : app::gui::utf8_code_points(text)) {
                    for (const ImFont* font : fonts) {
                        // EXPECT lets the scan go on after a failure, so one run reports each
                        // missing symbol with its file, code point and text.
                        EXPECT_TRUE(app::gui::is_drawable(font, c))
                            << entry.path().filename() << ": U+" << std::hex << static_cast<std::uint32_t>(c)
                            << " in \"" << text << "\"";
                    }
                }
            }
        }
    }
    EXPECT_GT(files, 3u);
    EXPECT_GT(texts, 50u);
}

TEST(GlyphCoverage, SymbolsTheFontsLackArePaintedByTheIconTable) {
    UiHarness harness;
    const ImFont* font = app::gui::app_font(14.5f);
    // Beyond the toolkit's 16-bit glyphs: only the table can draw them.
    for (char32_t c : {U'\U0001F5A5', U'\U0001F50A', U'\U0001F507', U'\U0001F4C1', U'\U0001F4C4', U'\U0001F512'}) {
        // The icon table is asked directly here, while the next check looks for a symbol behind an
        // ordinary letter, so a text needs icons even if it does not begin with one.
        EXPECT_TRUE(app::gui::has_icon(c));
        EXPECT_TRUE(app::gui::needs_icons(font, std::string("x") + "\xF0\x9F\x96\xA5"));
    }
    // A symbol nobody draws is caught.
    EXPECT_FALSE(app::gui::is_drawable(font, U'\U0001F600'));
    // A painted icon is as wide as the text is high.
    const ImVec2 plain = app::gui::text_size(font, 14, "Screen");
    // The two strings differ only in the leading icon, so at size 14 the extra width must be
    // exactly 14.
    const ImVec2 with_icon = app::gui::text_size(font, 14, "\xF0\x9F\x96\xA5Screen");
    EXPECT_FLOAT_EQ(with_icon.x - plain.x, 14);
}

}  // namespace
}  // namespace qv::testing
