/*
 * Keeps a shared record of the relay's notices current and prepares its entries for drawing.
 * Polls, single refreshes and notice actions all end in `fetch_notices`, which asks the relay
 * without the lock and then swaps the new fields in under it. Work started from the window runs on
 * detached threads that own copies of the state pointer and the services. The mutex is not
 * recursive, so each locked block must close before `fetch_notices` is called. The drawing and
 * filtering functions take plain values and never touch the shared state.
 */
#include "app/pages/notices.hpp"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "app/gui/look.hpp"
#include "common/config.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace qv::app {

namespace {

std::shared_ptr<spdlog::logger> notices_log() { return common::component_logger("quorvane::notices"); }

// `wake` is optional; without it the new data shows at the next frame drawn for another reason.
void repaint(const PageServices& services) {
    if (services.wake) services.wake();
}

}  // namespace

// The length test also turns away an empty key, for which `all_of` alone would return true. The
// cast matters because `isxdigit` is undefined for negative char values.
bool register_key_qualifies(std::string_view key) {
    const std::string_view t = common::trim_ascii_space(key);
    return t.size() >= 16 &&
           std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

void fetch_notices(NoticesState& state, const PageServices& services) {
    if (!register_key_qualifies(common::load_relay_config().register_key)) {
        std::lock_guard lock(state.mutex);
        // Assigning through the base class replaces the data members and leaves the mutex, which
        // cannot be assigned, in place.
        static_cast<NoticesFields&>(state) = NoticesFields{};
        return;
    }
    // A missing service becomes an ordinary error, so it takes the same path as a failed request.
    const RelayAnswer answer = services.key ? services.key(common::Json{{"cmd", "events"}})
                                            : RelayAnswer(common::Error("no relay service"));
    if (!answer) {
        notices_log()->debug("notices: {}", answer.error().full_text());
        return;
    }
    const common::Json& reply = *answer;
    // The relay answered but refused. The error is logged as JSON, as null when the reply has
    // none, and the record keeps its last good contents.
    if (reply_failure(answer)) {
        common::Json error = nullptr;
        if (reply.is_object() && reply.contains("error")) error = reply["error"];
        notices_log()->debug("notices: {}", error.dump());
        return;
    }
    // The new record is built in a local, so the lock is held only for the final swap. A missing
    // or mistyped `events` member gives an empty list.
    NoticesFields fresh;
    if (const auto events = reply.find("events"); events != reply.end() && events->is_array()) {
        fresh.events.assign(events->begin(), events->end());
    }
    fresh.unseen = json_count(reply, "unseen").value_or(0);
    // Only a real boolean true counts; testing the type first keeps `get` from throwing on other
    // types.
    auto flag = [&](const char* member) {
        const auto it = reply.find(member);
        return it != reply.end() && it->is_boolean() && it->get<bool>();
    };
    fresh.mail = flag("mail");
    fresh.signup = flag("signup");
    fresh.loaded = true;
    fresh.busy = false;
    std::lock_guard lock(state.mutex);
    // The message comes from the last notice action, not from this reply, so it is carried over;
    // otherwise the next poll would wipe the failure off the screen.
    fresh.message = state.message;
    static_cast<NoticesFields&>(state) = std::move(fresh);
}

// Never returns and sleeps on the calling thread, so it needs a thread of its own, unlike
// `refresh_notices_thread`, which starts one.
void notices_poller_thread(std::shared_ptr<NoticesState> state, PageServices services, std::chrono::milliseconds first,
                           std::chrono::milliseconds every) {
    std::this_thread::sleep_for(first);
    for (;;) {
        fetch_notices(*state, services);
        repaint(services);
        std::this_thread::sleep_for(every);
    }
}

void refresh_notices_thread(std::shared_ptr<NoticesState> state, PageServices services) {
    std::thread([state = std::move(state), services = std::move(services)] {
        fetch_notices(*state, services);
        repaint(services);
    }).detach();
}

// Storing the outcome before the fetch lets the fetch carry the message into the new record.
void run_server_command(const common::Json& command, const std::shared_ptr<NoticesState>& state,
                        const PageServices& services) {
    const RelayAnswer answer = services.key ? services.key(command) : RelayAnswer(common::Error("no relay service"));
    {
        std::lock_guard lock(state->mutex);
        state->message = reply_failure(answer);
    }
    fetch_notices(*state, services);
    {
        std::lock_guard lock(state->mutex);
        // A failed fetch leaves the record untouched, `busy` included, so the flag is cleared here
        // whatever the fetch did.
        state->busy = false;
    }
    repaint(services);
}

// `busy` is set before the thread starts, so the window sees it from its next copy on. The thread
// is detached and may outlive the caller's references, hence the captures by value.
void start_notice_command(common::Json command, const std::shared_ptr<NoticesState>& state,
                          const PageServices& services) {
    {
        std::lock_guard lock(state->mutex);
        state->busy = true;
        state->message.reset();
    }
    std::thread([command = std::move(command), state, services] { run_server_command(command, state, services); })
        .detach();
}

// The local marks take effect at once; the next successful fetch replaces them with the server's
// own flags.
void mark_notices_seen(const std::shared_ptr<NoticesState>& state, const PageServices& services) {
    {
        std::lock_guard lock(state->mutex);
        state->unseen = 0;
        for (common::Json& event : state->events) {
            if (event.is_object()) event["seen"] = true;
        }
    }
    send_events_seen_thread(services);
}

void send_events_seen_thread(PageServices services) {
    std::thread([services = std::move(services)] {
        const RelayAnswer answer = services.key ? services.key(common::Json{{"cmd", "events_seen"}})
                                                : RelayAnswer(common::Error("no relay service"));
        if (!answer) notices_log()->warn("could not mark the server's notices read: {}", answer.error().full_text());
    }).detach();
}

// `time_text`, `text` and the like are read one by one with fallbacks, so one bad member does not
// spoil the rest of the row.
NoticeView notice_view(const common::Json& notice) {
    NoticeView v;
    v.id = json_count(notice, "id").value_or(0);
    v.time_text = json_text(notice, "time").value_or("") + " UTC";
    v.text = json_text(notice, "text").value_or("");
    v.done = json_text(notice, "done").value_or("");
    v.action = json_text(notice, "action").value_or("");
    // Comparing optionals makes a missing kind simply unequal, with no value to unwrap.
    v.warning = json_text(notice, "kind") == std::optional<std::string>("warning");
    if (notice.is_object()) {
        if (const auto key = notice.find("key"); key != notice.end()) v.key = *key;
        const auto seen = notice.find("seen");
        // Only an explicit true counts as seen. An entry that is not an object skips this block
        // and keeps the default, unseen.
        v.unseen = !(seen != notice.end() && seen->is_boolean() && seen->get<bool>());
    }
    return v;
}

// A warning takes precedence over "new" and keeps its badge after it has been read. `SameLine`
// puts the time next to the badge.
void notice_row_badge(const NoticeView& notice) {
    if (notice.warning) {
        gui::tag_chip("warning", gui::palette::red);
        ImGui::SameLine();
    } else if (notice.unseen) {
        gui::tag_chip("new", gui::palette::accent);
        ImGui::SameLine();
    }
    notice_text_line(notice.time_text);
}

// ImGui applies the item spacing when the label is submitted, so the label has to sit between push
// and pop.
void notice_text_line(std::string_view text) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
    gui::label(text, 12, gui::palette::muted);
    ImGui::PopStyleVar();
}

void notice_count_heading(std::size_t count) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
    gui::label("While you were away", 18, gui::palette::text, gui::FontStyle::Strong);
    gui::label("Your server has " + std::to_string(count) + " new notice(s).", gui::kBodySize, gui::palette::text,
               gui::FontStyle::Regular, true);
    ImGui::PopStyleVar();
}

std::string away_notice_line(const common::Json& notice) {
    const std::string text = json_text(notice, "text").value_or("");
    return json_text(notice, "kind") == std::optional<std::string>("warning") ? "\u26A0 " + text : text;
}

// The heading gives the full count, so eight notices read as "8 new notice(s)" above five lines.
void away_notices(const std::vector<common::Json>& chosen) {
    notice_count_heading(chosen.size());
    for (std::size_t i = 0; i < chosen.size() && i < 5; ++i) {
        gui::label(away_notice_line(chosen[i]), gui::kBodySize, gui::palette::text, gui::FontStyle::Regular, true);
    }
}

// Order is kept, and the limit itself is excluded: with `shown_upto` 7 an unseen notice 8 is
// returned and 7 is not. A `seen` member that is not a boolean counts as unseen.
std::vector<common::Json> notices_after(const std::vector<common::Json>& events, std::uint64_t shown_upto) {
    std::vector<common::Json> out;
    for (const common::Json& event : events) {
        if (!event.is_object()) continue;
        const auto seen = event.find("seen");
        if (seen != event.end() && seen->is_boolean() && seen->get<bool>()) continue;
        const auto id = json_count(event, "id");
        if (id && *id > shown_upto) out.push_back(event);
    }
    return out;
}

}  // namespace qv::app
