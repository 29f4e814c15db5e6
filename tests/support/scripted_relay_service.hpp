// The relay service as the pages meet it, in memory: each command is recorded and answered from a script
// (a reply, or a failure text) in order by command name, the last one again once the script is used up; unscripted commands fail with "no script". Thread-safe,
// since the pages run their commands on threads of their own; `hold` keeps answers back until released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/pages/relay_jobs.hpp"

namespace qv::testing {

class ScriptedRelayService {
public:
    void answer(const std::string& cmd, app::RelayAnswer a) {
        std::lock_guard lock(mutex_);
        script_[cmd].push_back(std::move(a));
    }
    void reply(const std::string& cmd, const std::string& json) { answer(cmd, common::Json::parse(json)); }
    void fail(const std::string& cmd, const std::string& text) { answer(cmd, common::Error(text)); }
    void hold(bool on) {
        std::lock_guard lock(mutex_);
        held_ = on;
        changed_.notify_all();
    }

    std::vector<common::Json> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<std::string> sent_cmds() const {
        std::vector<std::string> out;
        for (const auto& c : sent()) out.push_back(c.value("cmd", ""));
        return out;
    }
    // Waits (up to 20 s) until `n` commands have been answered.
    bool wait_answered(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return answered_ >= n; });
    }

    app::RelayAnswer run(const common::Json& command) {
        std::unique_lock lock(mutex_);
        sent_.push_back(command);
        changed_.wait(lock, [&] { return !held_; });
        app::RelayAnswer out = common::Error("no script");
        const std::string cmd = command.value("cmd", "");
        auto it = script_.find(cmd);
        if (it != script_.end() && !it->second.empty()) {
            out = it->second.front();
            it->second.pop_front();
            last_.insert_or_assign(cmd, out);
        } else if (auto l = last_.find(cmd); l != last_.end()) {
            out = l->second;
        }
        ++answered_;
        changed_.notify_all();
        return out;
    }

    // Services whose key and free-key commands both come here; wake-ups and opened addresses are counted.
    struct Recorded {
        std::mutex mutex;
        int wakes = 0;
        std::vector<std::string> opened;
    };
    static app::PageServices services(const std::shared_ptr<ScriptedRelayService>& relay,
                                      const std::shared_ptr<Recorded>& recorded) {
        app::PageServices s;
        s.key = [relay](const common::Json& c) { return relay->run(c); };
        s.free_key = s.key;
        s.wake = [recorded] {
            std::lock_guard lock(recorded->mutex);
            ++recorded->wakes;
        };
        s.open_url = [recorded](const std::string& url) {
            std::lock_guard lock(recorded->mutex);
            recorded->opened.push_back(url);
        };
        return s;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::deque<app::RelayAnswer>> script_;
    std::map<std::string, app::RelayAnswer> last_;  // once its script is used up, a command gets its last answer again
    std::vector<common::Json> sent_;
    std::size_t answered_ = 0;
    bool held_ = false;
};

}  // namespace qv::testing
