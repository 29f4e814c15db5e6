// The session bar's state lines and command lines, the bar process's input reader, and its frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/hosting/bar_state.hpp"
#include "app/hosting/session_bar.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

using app::BarCommand;
using app::BarState;
using app::BarTransfer;
using app::BarViewer;
namespace bar = app::bar;

// The same viewer as in bar_full_state(), as text. The two have to be changed together, or the
// accepted lines no longer compare equal.
constexpr const char* kBarViewerObject =
    R"({"id":17,"label":"Ann's laptop","access":"trusted","since":100,"perms":[true,false,true,true],)"
    R"("direct":true,"transfer":[true,"a.txt",5,10]})";

// The parsed counterpart of the full lines below. It fills each optional part and uses different
// numbers, so that two swapped fields would show.
BarState bar_full_state() {
    BarState s;
    BarViewer v;
    v.id = 17;
    v.label = "Ann's laptop";
    v.access = "trusted";
    v.since = 100;
    v.perms = {true, false, true, true};
    v.direct = true;
    v.transfer = BarTransfer{true, "a.txt", 5, 10};
    s.viewers.push_back(v);
    s.blocked = false;
    s.screen = 2;
    s.screens = 3;
    // A screen to the left of the main one, hence the negative start. A float holds 1920.5
    // exactly, so the state can be compared with ==.
    s.monitor = std::array<float, 4>{-1920.f, 0.f, 1920.5f, 1080.f};
    s.now = 160;
    return s;
}

// Leaves screen and screens at their defaults. The lines compared with it say 1 for both, so it
// also relies on those defaults being 1.
BarState bar_empty_state(bool blocked, std::uint64_t now) {
    BarState s;
    s.blocked = blocked;
    s.now = now;
    return s;
}

// A line with the state it must give, or none if it must be refused. The line is a std::string
// because several are put together from shared parts.
struct BarLineCase {
    const char* name;
    std::string line;
    std::optional<BarState> expected;  // none: the line is refused
};

// A line gives a complete state or nothing: one bad value deep in a viewer refuses the whole line,
// so the bar never shows a half-read state.
TEST(BarStateLines, ReadOrRefuseAsAWhole) {
    const std::string viewers = std::string("[") + kBarViewerObject + "]";
    // The part after the viewers, shared by the lines that differ only in a viewer's transfer. It
    // begins at a key, so whoever uses it adds the comma and the closing brace.
    const std::string tail = R"("blocked":false,"screen":2,"screens":3,"monitor":[-1920,0,1920.5,1080],"now":160)";
    const std::string full = R"({"viewers":)" + viewers + "," + tail + "}";
    // The full state without its one optional viewer part, for the lines where the transfer is
    // absent or null; no_monitor below does the same for the monitor.
    BarState no_transfer = bar_full_state();
    no_transfer.viewers[0].transfer.reset();
    BarState no_monitor = bar_full_state();
    no_monitor.monitor.reset();
    // The largest 64-bit number, 2^64 - 1. One more is among the refused lines, where it must not
    // wrap round to 0.
    BarState big = bar_empty_state(false, 18446744073709551615ull);

    // Accepted lines first, refused ones after the gap. An object may have its keys in a free
    // order and carry unknown ones, but a repeated known key is refused. An array goes by
    // position, so its count must fit exactly: six values for the state, seven for a viewer, with
    // null for an absent part. Only the transfer and the monitor may be left out or null. Whole
    // numbers take no sign, point or fraction, so even 1.0 is refused for a screen, while the
    // monitor takes decimals.
    const std::vector<BarLineCase> cases = {
        {"object form", full, bar_full_state()},
        {"keys in another order", R"({"now":160,"monitor":[-1920,0,1920.5,1080],"screens":3,"screen":2,"blocked":false,"viewers":)" + viewers + "}", bar_full_state()},
        {"array form of both",
         R"([[[17,"Ann's laptop","trusted",100,[true,false,true,true],true,[true,"a.txt",5,10]]],false,2,3,[-1920,0,1920.5,1080],160])",
         bar_full_state()},
        {"array form with nulls", "[[],true,1,1,null,0]", bar_empty_state(true, 0)},
        {"monitor absent", R"({"viewers":[],"blocked":false,"screen":1,"screens":1,"now":0})", bar_empty_state(false, 0)},
        {"monitor null", R"({"viewers":)" + viewers + R"(,"blocked":false,"screen":2,"screens":3,"monitor":null,"now":160})", no_monitor},
        {"unknown keys skipped", R"({"x":{"y":[1]},"viewers":[],"blocked":false,"screen":1,"screens":1,"now":0,"z":null})", bar_empty_state(false, 0)},
        {"transfer absent", R"({"viewers":[{"id":17,"label":"Ann's laptop","access":"trusted","since":100,"perms":[true,false,true,true],"direct":true}],)" + tail + "}", no_transfer},
        {"transfer null", R"({"viewers":[{"id":17,"label":"Ann's laptop","access":"trusted","since":100,"perms":[true,false,true,true],"direct":true,"transfer":null}],)" + tail + "}", no_transfer},
        {"largest unsigned", R"({"viewers":[],"blocked":false,"screen":1,"screens":1,"now":18446744073709551615})", big},
        {"spaces around", "  {\"viewers\" : [ ], \"blocked\":false,\"screen\":1,\"screens\":1,\"now\":0}  ", bar_empty_state(false, 0)},

        {"empty line", "", std::nullopt},
        {"a lone carriage return", "\r", std::nullopt},
        {"not JSON", "hello", std::nullopt},
        {"trailing text", R"({"viewers":[],"blocked":false,"screen":1,"screens":1,"now":0} x)", std::nullopt},
        {"a number", "1", std::nullopt},
        {"now missing", R"({"viewers":[],"blocked":false,"screen":1,"screens":1})", std::nullopt},
        {"viewers missing", R"({"blocked":false,"screen":1,"screens":1,"now":0})", std::nullopt},
        {"viewers null", R"({"viewers":null,"blocked":false,"screen":1,"screens":1,"now":0})", std::nullopt},
        {"repeated key", R"({"viewers":[],"blocked":false,"screen":1,"screen":1,"screens":1,"now":0})", std::nullopt},
        {"repeated key in a viewer", R"({"viewers":[{"id":1,"id":1,"label":"a","access":"trusted","since":1,"perms":[true,true,true,true],"direct":false}],"blocked":false,"screen":1,"screens":1,"now":0})", std::nullopt},
        {"five values in the array form", "[[],true,1,1,0]", std::nullopt},
        {"seven values in the array form", "[[],true,1,1,null,0,0]", std::nullopt},
        {"a viewer of six values", R"([[[17,"a","trusted",100,[true,false,true,true],true]],false,1,1,null,0])", std::nullopt},
        {"perms of three", R"({"viewers":[{"id":1,"label":"a","access":"trusted","since":1,"perms":[true,true,true],"direct":false}],"blocked":false,"screen":1,"screens":1,"now":0})", std::nullopt},
        {"perms of five", R"({"viewers":[{"id":1,"label":"a","access":"trusted","since":1,"perms":[true,true,true,true,true],"direct":false}],"blocked":false,"screen":1,"screens":1,"now":0})", std::nullopt},
        {"a perm as a number", R"({"viewers":[{"id":1,"label":"a","access":"trusted","since":1,"perms":[1,true,true,true],"direct":false}],"blocked":false,"screen":1,"screens":1,"now":0})", std::nullopt},
        {"transfer of three", R"({"viewers":[{"id":1,"label":"a","access":"trusted","since":1,"perms":[true,true,true,true],"direct":false,"transfer":[true,"a",1]}],"blocked":false,"screen":1,"screens":1,"now":0})", std::nullopt},
        {"transfer with negative bytes", R"({"viewers":[{"id":1,"label":"a","access":"trusted","since":1,"perms":[true,true,true,true],"direct":false,"transfer":[true,"a",-1,2]}],"blocked":false,"screen":1,"screens":1,"now":0})", std::nullopt},
        {"label a number", R"({"viewers":[{"id":1,"label":2,"access":"trusted","since":1,"perms":[true,true,true,true],"direct":false}],"blocked":false,"screen":1,"screens":1,"now":0})", std::nullopt},
        {"monitor of three", R"({"viewers":[],"blocked":false,"screen":1,"screens":1,"monitor":[0,0,1920],"now":0})", std::nullopt},
        {"monitor with a text", R"({"viewers":[],"blocked":false,"screen":1,"screens":1,"monitor":[0,0,1920,"1080"],"now":0})", std::nullopt},
        {"negative screen", R"({"viewers":[],"blocked":false,"screen":-1,"screens":1,"now":0})", std::nullopt},
        {"whole number written as a decimal", R"({"viewers":[],"blocked":false,"screen":1.0,"screens":1,"now":0})", std::nullopt},
        {"fraction", R"({"viewers":[],"blocked":false,"screen":1,"screens":1,"now":1.5})", std::nullopt},
        {"beyond 64 bits", R"({"viewers":[],"blocked":false,"screen":1,"screens":1,"now":18446744073709551616})", std::nullopt},
        {"blocked as a number", R"({"viewers":[],"blocked":0,"screen":1,"screens":1,"now":0})", std::nullopt},
    };
    for (const BarLineCase& c : cases) {
        const auto state = app::parse_bar_state(c.line);
        if (c.expected) {
            // Must be an ASSERT, as the next line reads the state. It prints the parser's own
            // error and ends the whole table, not just this case.
            ASSERT_TRUE(state) << c.name << ": " << state.error().full_text();
            EXPECT_EQ(*state, *c.expected) << c.name;
        } else {
            EXPECT_FALSE(state) << c.name;
        }
    }
}

// A command without data is a bare JSON string; one with data is an object with the command's name
// as its only key. Perms packs the id and the four flags into one array. The largest id has to
// keep all its digits, which it would lose on the way through a double.
TEST(BarCommandLines, EachVariantIsOneCompactText) {
    const std::vector<std::pair<BarCommand, std::string>> cases = {
        {bar::Disconnect{17}, R"({"Disconnect":17})"},
        {bar::Disconnect{18446744073709551615ull}, R"({"Disconnect":18446744073709551615})"},
        {bar::DisconnectAll{}, R"("DisconnectAll")"},
        {bar::Block{true}, R"({"Block":true})"},
        {bar::Block{false}, R"({"Block":false})"},
        {bar::Open{}, R"("Open")"},
        {bar::Perms{17, {true, false, true, true}}, R"({"Perms":[17,[true,false,true,true]]})"},
        {bar::Screen{1}, R"({"Screen":1})"},
    };
    for (const auto& [command, line] : cases) EXPECT_EQ(app::bar_command_json(command), line);
}

// Reads `input` as the bar process's standard input would be read.
std::optional<BarState> bar_read_all(const std::string& input) {
    app::BarSlot slot;
    // The stream reads straight from the string's memory, so input must outlive it. The cast only
    // fits the parameter type: opened with "r", the stream does not write.
    std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    // An empty input may be refused by fmemopen, as its size is 0. That gives the same result as
    // an input without a valid line.
    if (in == nullptr) return std::nullopt;
    app::bar_read_input(in, slot);
    std::fclose(in);
    // The reader has come back, so this is the state that was left at the end of the input, not
    // one from the middle.
    return slot.get();
}

TEST(BarInput, KeepsTheNewestValidLine) {
    const std::string a = R"({"viewers":[],"blocked":false,"screen":1,"screens":1,"now":5})";
    const std::string b = R"({"viewers":[],"blocked":true,"screen":1,"screens":1,"now":6})";
    EXPECT_EQ(bar_read_all(""), std::nullopt);
    // Neither a broken line, a lone carriage return nor an empty line puts anything into the slot.
    EXPECT_EQ(bar_read_all("garbage\n\r\n\n"), std::nullopt);
    EXPECT_EQ(bar_read_all(a + "\r\n"), bar_read_all(a + "\n"));
    // Needed next to the comparison above, which two empty results would pass as well.
    EXPECT_EQ(bar_read_all(a + "\r\n"), bar_empty_state(false, 5));
    // Lines that are not a state leave the one before.
    EXPECT_EQ(bar_read_all(a + "\n" + "garbage\n\r\n\n" + R"({"viewers":[]})" + "\n"), bar_empty_state(false, 5));
    // A last line without its line end still counts.
    EXPECT_EQ(bar_read_all(a + "\n" + b), bar_empty_state(true, 6));
    // Bytes that are not UTF-8 end the input: the line after them is never read.
    EXPECT_EQ(bar_read_all(a + "\n\"\xff\"\n" + b + "\n"), bar_empty_state(false, 5));
}

// The output of the frames, read back from a temporary file.
std::string bar_written(std::FILE* out) {
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buffer[256];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
    return text;
}

TEST(BarProcessFrame, DrawsNothingAndWritesNothingBeforeTheFirstState) {
    UiHarness ui(700, 46);
    auto slot = std::make_shared<app::BarSlot>();
    std::vector<BarState> drawn;
    // Stands in for the drawing: it notes the state it was given and returns the same three
    // commands at each call, so the output tells whether it was called.
    auto bar_app = app::create_bar_app(slot, [&](app::gui::UiContext&, const BarState& s) {
        drawn.push_back(s);
        return std::vector<BarCommand>{bar::Open{}, bar::Screen{1}, bar::Perms{7, {true, false, true, true}}};
    });
    // A temporary file that goes away when it is closed. It takes the place of the bar's normal
    // output, so the command lines can be read back.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    bar_app->out = out;
    ui.draw = [&](app::gui::UiContext& c) { app::bar_process_update(*bar_app, c); };

    // The slot is still empty: the drawing is not called and no command goes out. The frame only
    // asks to be run again in 500 ms, so that it looks into the slot again without any input.
    ui.frame();
    EXPECT_TRUE(drawn.empty());
    EXPECT_EQ(bar_written(out), "");
    EXPECT_EQ(ui.redraws, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)}));

    // Set directly, in place of the reader that fills the slot from the input.
    slot->set(bar_empty_state(true, 9));
    ui.frame();
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0], bar_empty_state(true, 9));
    // The commands of one frame go out in the order returned, each on a line of its own, the last
    // one ended too.
    EXPECT_EQ(bar_written(out), "\"Open\"\n{\"Screen\":1}\n{\"Perms\":[7,[true,false,true,true]]}\n");
    EXPECT_EQ(app::bar_clear_color(), (app::gui::Rgba{21, 24, 30, 255}));
    std::fclose(out);
}

}  // namespace
}  // namespace qv::testing
