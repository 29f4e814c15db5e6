/*
 * Turns one line of JSON into a `BarState`, and a `BarCommand` into one line of JSON. Parsing
 * works from the outside in: the strict parser gives a tree, `bar_members` lines up an object's or
 * array's values at fixed positions, and small readers check them and copy them into fields. A
 * reader reports failure as false, which `parse_bar_state` turns into an error, so the caller gets
 * a whole state or none. Nothing is kept between calls.
 */
#include "app/hosting/bar_state.hpp"

#include <cstddef>
#include <initializer_list>

#include "common/strict_json.hpp"

namespace qv::app {

namespace {

using common::Json;

// The members of an object or the elements of an array, in the order of `keys`; a missing member is null
// in the pointer list, an array must have exactly one element per key.
std::optional<std::vector<const Json*>> bar_members(const Json& value, std::initializer_list<const char*> keys) {
    // The pointers lead into `value`, so the result is good only while that JSON tree is alive and
    // unchanged.
    std::vector<const Json*> out;
    if (value.is_array()) {
        if (value.size() != keys.size()) return std::nullopt;
        for (const Json& element : value) out.push_back(&element);
        return out;
    }
    if (!value.is_object()) return std::nullopt;
    for (const char* key : keys) {
        auto it = value.find(key);
        out.push_back(it == value.end() ? nullptr : &*it);
    }
    return out;
}

// Treats a key left out and an explicit null alike; the array form cannot leave a position out, so
// it needs the null.
bool bar_absent(const Json* value) { return value == nullptr || value->is_null(); }

// A missing member fails here, so a field read this way is mandatory.
template <class T>
bool bar_read(const Json* value, T& out) {
    return value != nullptr && common::read_value(*value, out) == common::FieldStatus::Ok;
}

bool bar_read_flags(const Json* value, std::array<bool, 4>& out) {
    if (value == nullptr || !value->is_array() || value->size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        // Earlier flags may already be in `out` when a later one fails; the half-filled viewer is
        // then dropped with the whole state.
        if (!(*value)[i].is_boolean()) return false;
        out[i] = (*value)[i].get<bool>();
    }
    return true;
}

bool bar_read_transfer(const Json* value, std::optional<BarTransfer>& out) {
    if (bar_absent(value)) {
        out.reset();
        return true;
    }
    if (!value->is_array() || value->size() != 4) return false;
    // Filled apart and moved over at the end, so a bad third element leaves `out` as it was.
    BarTransfer t;
    if (!bar_read(&(*value)[0], t.incoming) || !bar_read(&(*value)[1], t.name) || !bar_read(&(*value)[2], t.done) ||
        !bar_read(&(*value)[3], t.total)) {
        return false;
    }
    out = std::move(t);
    return true;
}

bool bar_read_monitor(const Json* value, std::optional<std::array<float, 4>>& out) {
    if (bar_absent(value)) {
        out.reset();
        return true;
    }
    if (!value->is_array() || value->size() != 4) return false;
    std::array<float, 4> rect{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!(*value)[i].is_number()) return false;
        rect[i] = static_cast<float>((*value)[i].get<double>());
    }
    out = rect;
    return true;
}

bool bar_read_viewer(const Json& value, BarViewer& out) {
    // The order of the keys is also the order of the array form, and the indexes into `f` below
    // count on it: a new key changes both.
    const auto m = bar_members(value, {"id", "label", "access", "since", "perms", "direct", "transfer"});
    if (!m) return false;
    const auto& f = *m;
    return bar_read(f[0], out.id) && bar_read(f[1], out.label) && bar_read(f[2], out.access) &&
           bar_read(f[3], out.since) && bar_read_flags(f[4], out.perms) && bar_read(f[5], out.direct) &&
           bar_read_transfer(f[6], out.transfer);
}

}  // namespace

common::Expected<BarState> parse_bar_state(std::string_view line) {
    auto json = common::parse_strict_json(line);
    if (!json) return json.error();
    const auto m = bar_members(*json, {"viewers", "blocked", "screen", "screens", "monitor", "now"});
    if (!m) return common::Error("not a session bar state");
    const auto& f = *m;
    BarState state;
    // An empty array passes and gives a state without viewers.
    if (f[0] == nullptr || !f[0]->is_array()) return common::Error("session bar state: bad viewers");
    for (const Json& v : *f[0]) {
        BarViewer viewer;
        if (!bar_read_viewer(v, viewer)) return common::Error("session bar state: bad viewer");
        state.viewers.push_back(std::move(viewer));
    }
    if (!bar_read(f[1], state.blocked) || !bar_read(f[2], state.screen) || !bar_read(f[3], state.screens) ||
        !bar_read_monitor(f[4], state.monitor) || !bar_read(f[5], state.now)) {
        return common::Error("session bar state: bad or missing field");
    }
    return state;
}

std::string bar_command_json(const BarCommand& command) {
    using common::OrderedJson;
    OrderedJson out;
    std::visit(
        [&out](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, bar::Disconnect>) {
                out["Disconnect"] = c.id;
            } else if constexpr (std::is_same_v<C, bar::DisconnectAll>) {
                // Assigning a string turns the whole value into that string, so an action without
                // data is written as a bare name and not as an object.
                out = "DisconnectAll";
            } else if constexpr (std::is_same_v<C, bar::Block>) {
                out["Block"] = c.pause;
            } else if constexpr (std::is_same_v<C, bar::Open>) {
                out = "Open";
            } else if constexpr (std::is_same_v<C, bar::Perms>) {
                OrderedJson flags = OrderedJson::array();
                for (bool f : c.flags) flags.push_back(f);
                out["Perms"] = OrderedJson::array({c.id, flags});
            } else {
                // Takes whatever alternative is left, which is `Screen`; a new one with an `index`
                // member would silently end up here too.
                out["Screen"] = c.index;
            }
        },
        command);
    return common::dump_compact(out);
}

}  // namespace qv::app
