/*
 * Finds the configuration folder, reads and writes files in full, loads the password settings and
 * makes access codes. Loading settings chains the other helpers: folder, file text, strict JSON,
 * then a type check of each value. Reading and parsing report failure as an empty optional without
 * a reason, which the loader turns into default settings, while writing returns the system's error
 * text.
 */
#include "host/config_shim.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "common/random.hpp"
#include "common/text.hpp"

namespace qv::host::configdeps {

// Takes HOME first, then USERPROFILE, then the temporary folder, skipping a variable that is unset
// or not valid UTF-8. A failure to create the folder is ignored here and shows when a file in it
// is opened.
std::filesystem::path config_dir() {
    std::filesystem::path base;
    const char* home = std::getenv("HOME");
    const char* profile = std::getenv("USERPROFILE");
    if (home && common::is_valid_utf8(std::string_view(home))) {
        base = home;
    } else if (profile && common::is_valid_utf8(std::string_view(profile))) {
        base = profile;
    } else {
        std::error_code ec;
        base = std::filesystem::temp_directory_path(ec);
    }
    auto dir = base / ".config/quorvane";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

common::Expected<void> write_config_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return common::Error(std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return common::Error(std::strerror(err));
        }
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        done += static_cast<std::size_t>(n);
    }
    // Success is reported only after the system has been asked to put the data on disk.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return common::Error(std::strerror(err));
    }
    if (::close(fd) != 0) return common::Error(std::strerror(errno));
    return {};
}

std::optional<std::string> read_file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = ss.str();
    if (!common::is_valid_utf8(std::string_view(text))) return std::nullopt;
    return text;
}

std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
    // The JSON library skips a byte-order mark by itself, so it has to be refused here.
    if (!common::is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // One set of names per open object, innermost last. {"a":1,"b":{"a":2}} passes because the two
    // "a" lie in different sets; {"a":1,"a":2} is refused. The library alone would accept the
    // repeated key.
    std::vector<std::set<std::string>> keys;
    bool doubled = false;
    auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (ev == E::object_start) keys.emplace_back();
        if (ev == E::object_end && !keys.empty()) keys.pop_back();
        if (ev == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) doubled = true;
        return true;
    };
    // The last argument turns exceptions off; a syntax error gives a discarded value instead.
    nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), cb, false);
    if (j.is_discarded() || doubled) return std::nullopt;
    return j;
}

PasswordSettings load_password_settings() {
    PasswordSettings s;
    auto text = read_file_text(config_dir() / "settings.json");
    if (!text) return s;
    auto j = parse_strict_json(*text);
    if (!j || !j->is_object()) return s;
    if (auto it = j->find("fixed_password"); it != j->end()) {
        if (!it->is_boolean()) return {};
        s.fixed_password = it->get<bool>();
    }
    if (auto it = j->find("password_change"); it != j->end()) {
        // One value of the wrong type drops all settings: with fixed_password true and
        // password_change 5, the result is false and an empty text.
        if (!it->is_string()) return {};
        s.password_change = it->get<std::string>();
    }
    return s;
}

std::string make_access_code() {
    static constexpr char kAlphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
    std::string code;
    for (int i = 0; i < 10; ++i) {
        if (i == 5) code.push_back('-');
        // The alphabet has 23 letters (no i, l or o) and the digits 2 to 9, 31 in all; a larger
        // bound would reach the array's terminating NUL. The code is 11 characters long with its
        // dash.
        code.push_back(kAlphabet[common::random_below(31)]);
    }
    return code;
}

}  // namespace qv::host::configdeps
