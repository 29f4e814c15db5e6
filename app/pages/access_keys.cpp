/*
 * Draws the page for creating, mailing, revoking and deleting access keys, and turns its clicks
 * into JSON commands for the relay. The page function runs once per frame: it takes a finished
 * reply out of `state.pending`, applies it to `KeysPageState`, then draws from that state. The
 * drawing helpers send nothing themselves; they return clicks or fill a slot, and the page acts on
 * them after the frame is drawn. `pending` holds one key command at a time, and commands started
 * from the page are refused until its reply has been applied. Notice commands take a separate
 * path.
 */
#include "app/pages/access_keys.hpp"

#include <imgui.h>

#include <algorithm>
#include <charconv>

#include "app/gui/build_info.hpp"
#include "app/gui/look.hpp"
#include "app/pages/lists.hpp"
#include "app/pages/page_frames.hpp"
#include "common/text.hpp"


namespace qv::app {

namespace {

constexpr gui::Rgba kErrorFill{52, 35, 41};
constexpr gui::Rgba kErrorStroke{138, 53, 59};
constexpr gui::Rgba kShownFill{29, 50, 46};
constexpr gui::Rgba kShownStroke{38, 118, 78};
constexpr gui::Rgba kWarnFill{71, 38, 45};
constexpr gui::Rgba kWarnText{255, 196, 198};
constexpr gui::Rgba kWarnStroke{128, 51, 57};

std::string keys_trimmed(std::string_view text) { return std::string(common::trim_ascii_space(text)); }

// An invalid number becomes null just as an empty field does, so callers must rule out
// `InvalidNumber` first; otherwise a typing error would be sent as if the field had been left
// blank.
common::Json number_or_null(const std::variant<std::monostate, std::int64_t, InvalidNumber>& n) {
    if (const auto* v = std::get_if<std::int64_t>(&n)) return *v;
    return nullptr;
}

// Sign-up is tested first, so with both sign-up and mail off only the sign-up text appears.
const char* notices_note(const NoticesFields& n) {
    if (!n.signup) return "Free keys by email are off on the server: it has no mail service key (resend.key).";
    if (!n.mail) {
        return "People can get a free key by email in the app (2 computers, 1 year). Email notices are off on the "
               "server (QV_OWNER_EMAIL).";
    }
    return "People can get a free key by email in the app (2 computers, 1 year). You also get these by email.";
}

}  // namespace

// Changes only the state and leaves saving the issued keys and opening the mail link to the
// caller, through the returned effects. `pending` is cleared before the failure test, so a failed
// command does not block the next one. After a failure the key list and the typed fields stay as
// they were.
KeysReplyEffects apply_keys_answer(KeysPageState& state, RelayAnswer answer) {
    KeysReplyEffects effects;
    state.pending.reset();
    if (const auto failure = reply_failure(answer)) {
        state.message = *failure;
        return effects;
    }
    const common::Json& reply = *answer;
    state.message.reset();
    state.loaded = true;
    // Every successful reply replaces the whole list; one without a "keys" array leaves it empty.
    state.keys.clear();
    if (const auto keys = reply.find("keys"); keys != reply.end() && keys->is_array()) {
        state.keys.assign(keys->begin(), keys->end());
    }
    const auto key = json_text(reply, "key");
    const auto id = json_text(reply, "id");
    // A reply with both a key and an id means a key was created. Its name and email come from the
    // form, so the entry must be built before the fields are cleared below.
    if (key && id) {
        IssuedKey entry{keys_trimmed(state.email), *key, keys_trimmed(state.name)};
        state.issued[*id] = entry;
        effects.save_issued = true;
        if (!entry.email.empty()) effects.mail_link = mail_access_key(entry.name, entry.email, entry.key);
        state.shown_key = ShownKey{entry.name, entry.key, entry.email};
        state.name.clear();
        state.email.clear();
        state.computers.clear();
        state.days.clear();
    }
    return effects;
}

// Starts the page afresh: half-confirmed deletes and notice actions are disarmed, so an earlier
// first click cannot count towards a confirmation now. Unlike `start_keys_command`, it sets
// `pending` without testing whether a command is already in flight.
void reload_issued_keys(KeysPageState& state, const PageServices& services) {
    state.message.reset();
    state.shown_key.reset();
    state.delete_armed.reset();
    state.armed_notice.reset();
    state.issued = load_issued_keys();
    state.pending = relay_command_thread(services, common::Json{{"cmd", "list"}});
}

// Returns false and drops the command when another is in flight, since `pending` has room for one
// reply only.
bool start_keys_command(KeysPageState& state, const PageServices& services, common::Json command) {
    if (state.pending) return false;
    state.pending = relay_command_thread(services, std::move(command));
    return true;
}

// Tells three cases apart: blank text gives `monostate`, a whole number its value, anything else
// `InvalidNumber`. For example " +7 " is trimmed to "+7", loses its sign and gives 7, while "-"
// has no digits left and "1.5" contains a dot, so both are invalid.
std::variant<std::monostate, std::int64_t, InvalidNumber> parse_optional_number(std::string_view text) {
    std::string_view t = common::trim_ascii_space(text);
    if (t.empty()) return std::monostate{};
    const bool negative = t.front() == '-';
    std::string_view digits = (t.front() == '+' || t.front() == '-') ? t.substr(1) : t;
    // The digits are checked here because `from_chars` accepts a minus sign itself: "+-5" would
    // leave "-5" after the first sign and be read as a number.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return InvalidNumber{};
    }
    // Parsed with its sign so that the most negative number fits.
    const std::string signed_text = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    // A number outside 64 bits, such as 9223372036854775808, is reported as invalid and not
    // clamped.
    if (error != std::errc() || end != signed_text.data() + signed_text.size()) return InvalidNumber{};
    return value;
}

bool key_email_acceptable(std::string_view e) {
    if (e.empty()) return true;
    if (e.size() > 254) return false;
    // The bytes are read as unsigned; as negative chars, the bytes of non-ASCII letters would fall
    // below 0x20 and be refused. They pass here and are judged as whole characters in the next
    // loop.
    for (unsigned char c : e) {
        if (c < 0x20 || c == 0x7F || c == ' ' || c == '&' || c == '?' || (c >= '\t' && c <= '\r')) return false;
    }
    // Other white space and control characters outside ASCII.
    for (char32_t c : common::utf8_to_u32(e)) {
        if (common::is_unicode_space(c) || (c >= 0x80 && c < 0xA0)) return false;
    }
    const std::size_t at = e.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    return e.find('.', at + 1) != std::string_view::npos;
}

// Gives either the command or the message to show. The email is checked before the numbers, so its
// message wins when both are wrong.
std::variant<common::Json, std::string> new_key_command(const KeysPageState& state) {
    const auto computers = parse_optional_number(state.computers);
    const auto days = parse_optional_number(state.days);
    if (!key_email_acceptable(common::trim_ascii_space(state.email))) return std::string("That does not look like an email address.");
    if (std::holds_alternative<InvalidNumber>(computers) || std::holds_alternative<InvalidNumber>(days)) {
        return std::string("Computers and days must be whole numbers (or empty).");
    }
    // The email is checked but left out of the command, so it stays on this computer. With
    // computers " 3 " and days empty, the command carries 3 and null.
    return common::Json{{"cmd", "add"},
                        {"name", keys_trimmed(state.name)},
                        {"computers", number_or_null(computers)},
                        {"days", number_or_null(days)}};
}

// Works byte by byte, so a character outside ASCII becomes several escapes: a space gives "%20",
// "é" in UTF-8 gives "%C3%A9". The unsigned type keeps `c >> 4` within 0 to 15, the valid range of
// `kHex`.
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string mail_access_key(std::string_view name, std::string_view email, std::string_view key) {
    std::string body = "Hi " + std::string(name) + ",\n\nhere is your Quorvane access key:\n\n    " + std::string(key) +
                       "\n\n1. Download Quorvane: " + std::string(product_page_address()) +
                       "\n2. Open it, go to Settings > Server > Access key, paste the key and click \"Save and "
                       "reconnect\".\n\nThe key is personal, please keep it to yourself.\n";
    std::string to = percent_encode(common::trim_ascii_space(email));
    for (std::size_t at = to.find("%40"); at != std::string::npos; at = to.find("%40", at + 1)) to.replace(at, 3, "@");
    return "mailto:" + to + "?subject=" + percent_encode("Your Quorvane access key") + "&body=" + percent_encode(body);
}

// `id` must differ between the places that draw these buttons in one window, because their labels
// are the same and ImGui tells widgets apart by id.
ShareClicks share_access_key_ui(std::string_view id) {
    ShareClicks clicks;
    ImGui::PushID(std::string(id).c_str());
    clicks.email = gui::show_button(gui::secondary_button("Email\u2026")).clicked;
    gui::hover_text("Opens your email program with the key and instructions");
    ImGui::SameLine();
    clicks.copy = gui::show_button(gui::secondary_button("Copy")).clicked;
    ImGui::PopID();
    return clicks;
}

void new_key_fields(KeysPageState& state, float width) {
    // The horizontal gap of 10 is what `create_key_button` counts on when it subtracts 30 for the
    // three gaps between four fields.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, ImGui::GetStyle().ItemSpacing.y));
    gui::text_field(state.name, "Name, e.g. Ali", width);
    ImGui::SameLine();
    gui::text_field(state.email, "Email", width);
    gui::hover_text("Opens an email to this address with the key; kept only on this computer");
    ImGui::SameLine();
    gui::text_field(state.computers, "Computers: any", width);
    gui::hover_text("How many computers may use this key (empty: no limit)");
    ImGui::SameLine();
    gui::text_field(state.days, "Days: forever", width);
    gui::hover_text("How many days the key works (empty: no expiry)");
    ImGui::PopStyleVar();
}

// Returns a command only in the frame of a click with valid fields; otherwise the reason goes to
// `state.message`. The fields are not cleared here but when the reply brings the new key, so a
// refused command keeps what was typed.
std::optional<common::Json> create_key_button(std::string_view title, std::string_view hint, KeysPageState& state) {
    gui::label(title, 16, gui::palette::text, gui::FontStyle::Strong);
    gui::hint_text_str(hint);
    gap(6);
    // With 830 available, each field gets (830 - 30) * 0.25 - 20 = 180. With 400 the result would
    // be 72.5, so the minimum of 80 applies and the row may run wider than the space.
    const float width = std::max((ImGui::GetContentRegionAvail().x - 30) * 0.25f - 20, 80.0f);
    new_key_fields(state, width);
    gap(6);
    const bool enabled = !state.pending && !common::trim_ascii_space(state.name).empty();
    if (!gui::show_button(gui::primary_button("Create key"), enabled).clicked) return std::nullopt;
    auto command = new_key_command(state);
    if (auto* message = std::get_if<std::string>(&command)) {
        state.message = *message;
        return std::nullopt;
    }
    return std::get<common::Json>(std::move(command));
}

ShareClicks new_key_card(const ShownKey& shown, std::optional<ShownKey>& slot) {
    ShareClicks clicks;
    gui::label("Key for " + shown.name, gui::kBodySize, gui::palette::text);
    gui::label(shown.key, 17, gui::palette::text, gui::FontStyle::Mono);
    if (!shown.email.empty()) {
        gui::label("An email to " + shown.email + " was opened in your email program; check it and press Send.",
                   gui::kBodySize, gui::palette::muted, gui::FontStyle::Regular, true);
    }
    // The row of buttons shown once with the key.
    clicks = share_access_key_ui("shown");
    ImGui::SameLine();
    // Emptying the slot ends the display of the card, so a caller that still needs the key in this
    // frame must hold its own copy.
    if (gui::show_button(gui::secondary_button("Done")).clicked) slot.reset();
    return clicks;
}

void keys_page_message(std::string_view message) {
    framed("message", FrameLook{kErrorFill, kErrorStroke, 10, 12, 10},
           [&] { gui::label(message, gui::kBodySize, gui::palette::text, gui::FontStyle::Regular, true); });
}

namespace {

// The colour is popped under the same condition as it was pushed, which keeps ImGui's style stack
// balanced. `keep_open` stops the click from closing the menu, as a first step of two needs.
bool menu_entry(const char* text, std::optional<gui::Rgba> colour, bool keep_open) {
    if (colour) ImGui::PushStyleColor(ImGuiCol_Text, gui::to_vec4(*colour));
    const bool clicked = ImGui::Selectable(text, false, keep_open ? ImGuiSelectableFlags_DontClosePopups : 0);
    if (colour) ImGui::PopStyleColor();
    gui::DrawnItem item = gui::last_item_record("menu_item", text);
    item.clicked = clicked;
    item.colour = colour;
    gui::record(item);
    return clicked;
}

}  // namespace

// Any status other than "revoked" is offered Revoke. Deleting takes two clicks: the first stores
// the id in `delete_armed` and leaves the menu open, and from the next frame the red entry stands
// in its place. Only one id is held, so arming another key disarms the first.
void access_key_menu(std::string_view status, const std::string& id, std::optional<common::Json>& slot,
                     std::optional<std::string>& delete_armed) {
    if (status != "revoked") {
        if (menu_entry("Revoke", std::nullopt, false)) slot = common::Json{{"cmd", "revoke"}, {"id", id}};
        gui::hover_text("Its computers go offline within seconds");
    } else if (menu_entry("Restore", std::nullopt, false)) {
        slot = common::Json{{"cmd", "restore"}, {"id", id}};
    }
    if (delete_armed == id) {
        if (menu_entry("Delete for good", gui::palette::red, false)) {
            slot = common::Json{{"cmd", "delete"}, {"id", id}};
            delete_armed.reset();
        }
    } else if (menu_entry("Delete\u2026", std::nullopt, true)) {
        delete_armed = id;
    }
}

// Returns true only in the frame in which the action should run. Without `twice` one click is
// enough; with it, the first click stores `id` in `armed` and the next frame draws the confirm and
// cancel buttons instead. One notice can be armed at a time.
bool confirm_twice(const std::string& text, const std::string& hover, bool twice, bool enabled, std::uint64_t id,
                   std::optional<std::uint64_t>& armed) {
    // ImGui takes an int here, so the id is cut to 31 bits and stays non-negative. The arming test
    // below compares the full id.
    ImGui::PushID(static_cast<int>(id & 0x7fffffff));
    bool run = false;
    if (!twice) {
        run = gui::show_button(gui::secondary_button(text), enabled).clicked;
        gui::hover_text(hover);
    } else if (armed != id) {
        if (gui::show_button(gui::make_button(text, kWarnFill, kWarnText, gui::Stroke{1, kWarnStroke}), enabled).clicked) {
            armed = id;
        }
        gui::hover_text(hover);
    } else {
        run = gui::show_button(gui::make_button("Click again to confirm", gui::palette::red, gui::palette::white, {}),
                               enabled)
                  .clicked;
        ImGui::SameLine();
        // Cancel ignores `enabled`, so the user can back out while a command is in flight.
        if (gui::show_button(gui::secondary_button("Cancel")).clicked) armed.reset();
    }
    ImGui::PopID();
    if (run) armed.reset();
    return run;
}

void notice_actions(const NoticeView& notice, bool busy, std::optional<std::uint64_t>& armed,
                    std::optional<common::Json>& slot) {
    const ImVec2 head = ImGui::GetCursorScreenPos();
    notice_row_badge(notice);
    // Starts the text at least 20 below the top of the row, or lower if the badge already moved
    // the cursor further: from a top of 100, a cursor at 112 moves to 120 and one at 131 stays.
    ImGui::SetCursorScreenPos(ImVec2(head.x, std::max(ImGui::GetCursorScreenPos().y, head.y + 20)));
    gui::label(notice.text, gui::kBodySize, gui::palette::text, gui::FontStyle::Regular, true);
    // A notice that has been dealt with shows its outcome in place of a button, so its action is
    // not offered again.
    if (!notice.done.empty()) {
        gui::label(notice.done, gui::kBodySize, gui::palette::green, gui::FontStyle::Regular, true);
        return;
    }
    const std::uint64_t id = notice.id;
    // Allowing more keys runs on one click; blocking and revoking need a second. An action with
    // another name draws no button. Each command carries the notice's id as "event".
    if (notice.action == "more") {
        if (confirm_twice("Allow 25 more today", "More free keys today; tomorrow the normal limit applies again", false,
                          !busy, id, armed)) {
            slot = common::Json{{"cmd", "more"}, {"event", id}};
        }
    } else if (notice.action == "block") {
        if (confirm_twice("Block this address for 30 days",
                          "It can no longer connect, sign up or reach any computer through your server", true, !busy, id,
                          armed)) {
            slot = common::Json{{"cmd", "block"}, {"event", id}};
        }
    } else if (notice.action == "revoke") {
        if (confirm_twice("Revoke this key", "Its computers go offline; you can restore it in the list below", true,
                          !busy, id, armed)) {
            slot = common::Json{{"cmd", "revoke"}, {"id", notice.key}, {"event", id}};
        }
    }
}

void access_keys_page(gui::UiContext& ui, KeysPageState& state, const std::shared_ptr<NoticesState>& notices,
                      const PageServices& services) {
    gui::page_header("Access keys",
                     "A key makes someone's computer reachable through your server. Connecting to a computer never "
                     "needs one.");
    // Notices.
    const NoticesFields copy = notices->copy();
    // Notices are drawn from one snapshot taken this frame, and nothing is shown until they have
    // loaded. The choice is collected inside the frame and carried out after it.
    if (copy.loaded) {
        NoticesListResult chosen;
        framed("notices card", card_look(), [&] { chosen = notices_list("Notices", notices_note(copy), copy, state.armed_notice); });
        gap(12);
        if (chosen.command) start_notice_command(std::move(*chosen.command), notices, services);
        if (chosen.mark_all_read) mark_notices_seen(notices, services);
    }
    // The reply of the command in flight.
    if (state.pending) {
        // Taken before the cards are drawn, so that the new list and key already appear in this
        // frame. With no answer yet, the page is drawn from the old state.
        if (auto answer = take_answer(*state.pending)) {
            const KeysReplyEffects effects = apply_keys_answer(state, std::move(*answer));
            if (effects.save_issued) save_issued_keys(state.issued);
            if (effects.mail_link && services.open_url) services.open_url(*effects.mail_link);
        }
    }
    // Tested again because applying the reply clears `pending`. While one is still awaited, the
    // page asks to be redrawn so that the answer is picked up without user input.
    if (state.pending) ui.request_redraw(kKeysRepaint);
    if (state.message) {
        keys_page_message(*state.message);
        gap(10);
    }
    if (state.shown_key) {
        // A copy, because Done empties `state.shown_key` while the lines below still read the key.
        const ShownKey shown = *state.shown_key;
        ShareClicks clicks;
        framed("new key shown", FrameLook{kShownFill, kShownStroke, 14, 18, 18},
               [&] { clicks = new_key_card(shown, state.shown_key); });
        // These buttons also appear for a key without an email; the link then starts with
        // "mailto:?subject=" and names no recipient.
        if (clicks.email && services.open_url) services.open_url(mail_access_key(shown.name, shown.email, shown.key));
        if (clicks.copy) ui.set_clipboard(shown.key);
        gap(10);
    }
    std::optional<common::Json> add;
    framed("new key", card_look(), [&] { add = create_key_button("New key", "Name is required; the rest is optional.", state); });
    // The create button is disabled while a command is pending, so a command that gets here is not
    // refused.
    if (add) start_keys_command(state, services, std::move(*add));
    gap(12);
    KeysListResult list;
    framed("keys", card_look(), [&] { list = access_keys_list(state); });
    if (list.refresh) start_keys_command(state, services, common::Json{{"cmd", "list"}});
    // A row's command while another runs is dropped, not queued.
    if (list.command) (void)start_keys_command(state, services, std::move(*list.command));
    if (list.open_url && services.open_url) services.open_url(*list.open_url);
    if (list.copy) ui.set_clipboard(*list.copy);
}

}  // namespace qv::app
