// The Access keys page: where a relay server's owner hands out access keys, manages those issued and
// answers the server's notices. Its record lives as long as the window; replies to its one command in flight
// are applied by `apply_keys_answer`, a reducer the page calls once the answer is there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/gui/ui_context.hpp"
#include "app/pages/notices.hpp"
#include "app/pages/relay_jobs.hpp"
#include "app/recents/issued_keys.hpp"
#include "common/strict_json.hpp"

namespace qv::app {

struct ShownKey {
    std::string name;
    std::string key;
    std::string email;
};

struct KeysPageState {
    std::optional<RelayAnswerReceiver> pending;  // the one command whose answer the page awaits
    std::vector<common::Json> keys;
    std::string name;
    std::string email;
    std::string computers;
    std::string days;
    std::optional<std::string> message;
    std::optional<ShownKey> shown_key;
    std::optional<std::string> delete_armed;  // the key id that offers "Delete for good"
    IssuedKeys issued;
    bool loaded = false;
    std::optional<std::uint64_t> armed_notice;  // the notice whose block or revoke waits for its second click
};

inline constexpr std::chrono::milliseconds kKeysRepaint{150};

// What a reply asks of the world beyond the record: issued_keys.json written, a mail program opened.
struct KeysReplyEffects {
    bool save_issued = false;
    std::optional<std::string> mail_link;
};
KeysReplyEffects apply_keys_answer(KeysPageState& state, RelayAnswer answer);

// Clears the passing results, reloads issued_keys.json and starts {"cmd":"list"} (an earlier answer is lost).
void reload_issued_keys(KeysPageState& state, const PageServices& services);
// Starts a command when the page is idle; false (and nothing sent) while another runs.
bool start_keys_command(KeysPageState& state, const PageServices& services, common::Json command);

struct InvalidNumber {};
// Trimmed: empty is none; else an optional sign and digits that fit a signed 64-bit number.
std::variant<std::monostate, std::int64_t, InvalidNumber> parse_optional_number(std::string_view text);
// The new-key form's e-mail rule, on the trimmed text (empty passes).
bool key_email_acceptable(std::string_view trimmed);
// The form's outcome: the "add" command, or the message that stops it.
std::variant<common::Json, std::string> new_key_command(const KeysPageState& state);

std::string percent_encode(std::string_view text);
std::string mail_access_key(std::string_view name, std::string_view email, std::string_view key);

// The page, each frame.
void access_keys_page(gui::UiContext& ui, KeysPageState& state, const std::shared_ptr<NoticesState>& notices,
                      const PageServices& services);

// Its pieces. Each reports what was clicked; the page carries it out.
struct ShareClicks {
    bool email = false;
    bool copy = false;
};
ShareClicks share_access_key_ui(std::string_view id);
std::optional<common::Json> create_key_button(std::string_view title, std::string_view hint, KeysPageState& state);
void new_key_fields(KeysPageState& state, float width);
// "Done" clears the slot; the share buttons' clicks come back.
ShareClicks new_key_card(const ShownKey& shown, std::optional<ShownKey>& slot);
void keys_page_message(std::string_view message);
// The content of a key row's menu: at most one command into `slot`.
void access_key_menu(std::string_view status, const std::string& id, std::optional<common::Json>& slot,
                     std::optional<std::string>& delete_armed);

// One notice's row: its head, text, and its action or outcome; a chosen command goes into `slot`.
void notice_actions(const NoticeView& notice, bool busy, std::optional<std::uint64_t>& armed,
                    std::optional<common::Json>& slot);
// The action's button, once or twice; true when the command should run.
bool confirm_twice(const std::string& text, const std::string& hover, bool twice, bool enabled, std::uint64_t id,
                   std::optional<std::uint64_t>& armed);

}  // namespace qv::app
