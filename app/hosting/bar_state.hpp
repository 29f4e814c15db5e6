// The session bar's two records: the state it shows (`BarState`, one JSON text per input line in the bar
// process) and the actions chosen on it (`BarCommand`, one compact JSON text per output line).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace qv::app {

struct BarTransfer {
    bool incoming = false;  // the computer receives
    std::string name;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    friend bool operator==(const BarTransfer&, const BarTransfer&) = default;
};

struct BarViewer {
    std::uint64_t id = 0;
    std::string label;
    std::string access;  // "allowed once", "trusted" or "your device"
    std::uint64_t since = 0;
    std::array<bool, 4> perms{};  // control, sound, files, clipboard
    bool direct = false;
    std::optional<BarTransfer> transfer;
    friend bool operator==(const BarViewer&, const BarViewer&) = default;
};

struct BarState {
    std::vector<BarViewer> viewers;
    bool blocked = false;
    std::uint64_t screen = 1;   // counted from 1
    std::uint64_t screens = 1;
    std::optional<std::array<float, 4>> monitor;  // x, y, width, height in physical pixels
    std::uint64_t now = 0;                        // Unix seconds
    friend bool operator==(const BarState&, const BarState&) = default;
};

namespace bar {
struct Disconnect {
    std::uint64_t id = 0;
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
struct DisconnectAll {
    friend bool operator==(const DisconnectAll&, const DisconnectAll&) = default;
};
struct Block {
    bool pause = false;
    friend bool operator==(const Block&, const Block&) = default;
};
struct Open {
    friend bool operator==(const Open&, const Open&) = default;
};
struct Perms {
    std::uint64_t id = 0;
    std::array<bool, 4> flags{};
    friend bool operator==(const Perms&, const Perms&) = default;
};
struct Screen {
    std::uint64_t index = 0;  // counted from 0
    friend bool operator==(const Screen&, const Screen&) = default;
};
}  // namespace bar

using BarCommand = std::variant<bar::Disconnect, bar::DisconnectAll, bar::Block, bar::Open, bar::Perms, bar::Screen>;

// One input line (without its line end) as a state: one strict JSON value (a key given twice anywhere refuses
// it), an object with the keys in any order (unknown ones skipped) or an array of the six values in order;
// each viewer likewise, with its seven values. "monitor" and a viewer's "transfer" may be absent or null;
// "perms" and "monitor" have exactly four elements, "transfer" is null or exactly four; the unsigned fields
// take non-negative integers only.
common::Expected<BarState> parse_bar_state(std::string_view line);

// Compact JSON without spaces: "Open", {"Disconnect":17}, {"Perms":[17,[true,false,true,true]]}.
std::string bar_command_json(const BarCommand& command);

}  // namespace qv::app
