// A private network namespace for a test: a veth pair with 10.99.0.1/24 on one end, both ends up, and a
// default route through it, so that programs started inside find a routable local address and can reach
// each other on it. Made and removed with `ip netns`; needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/test_process.hpp"

namespace qv::testing {

class NetNamespace {
public:
    static constexpr const char* address = "10.99.0.1";

    NetNamespace() {
        static std::atomic<int> counter{0};
        name_ = "qvtest-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        ip_ = find_program("ip");
        if (ip_.empty()) {
            error_ = "the ip program (iproute2) is not installed";
            return;
        }
        if (!run({ip_, "netns", "add", name_})) {
            error_ = "cannot make a network namespace with `ip netns add` (root needed): " + last_;
            return;
        }
        made_ = true;
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "set", "lo", "up"},
            {"ip", "link", "add", "qva", "type", "veth", "peer", "name", "qvb"},
            {"ip", "addr", "add", std::string(address) + "/24", "dev", "qva"},
            {"ip", "link", "set", "qva", "up"},
            {"ip", "link", "set", "qvb", "up"},
            {"ip", "route", "add", "default", "via", "10.99.0.2", "dev", "qva"},
        };
        for (const auto& step : steps) {
            std::vector<std::string> argv = {ip_, "netns", "exec", name_, ip_};
            argv.insert(argv.end(), step.begin() + 1, step.end());
            if (!run(argv)) {
                error_ = "cannot set up the namespace's veth pair: " + last_;
                return;
            }
        }
    }
    ~NetNamespace() {
        if (made_) run({ip_, "netns", "del", name_});
    }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& name() const { return name_; }
    // Empty when the namespace is ready.
    const std::string& error() const { return error_; }

    // The command line that runs `argv` inside the namespace.
    std::vector<std::string> inside(std::vector<std::string> argv) const {
        std::vector<std::string> out = {ip_, "netns", "exec", name_};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

private:
    bool run(const std::vector<std::string>& argv) {
        const RunResult result = run_program(argv);
        last_ = "exit status " + std::to_string(result.status);
        return result.status == 0;
    }

    std::string name_;
    std::string ip_;
    std::string error_;
    std::string last_;
    bool made_ = false;
};

// Moves the calling thread into a namespace until it goes, then back to where it was; the threads and
// programs it starts meanwhile are born inside. `error()` is empty once inside.
class ThreadInNamespace {
public:
    explicit ThreadInNamespace(const NetNamespace& ns) {
        own_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (target < 0) {
            error_ = "cannot open the namespace";
            return;
        }
        entered_ = setns(target, CLONE_NEWNET) == 0;
        if (!entered_) error_ = "cannot enter the namespace";
        close(target);
    }
    ~ThreadInNamespace() {
        if (entered_) setns(own_, CLONE_NEWNET);
        if (own_ >= 0) close(own_);
    }
    ThreadInNamespace(const ThreadInNamespace&) = delete;
    ThreadInNamespace& operator=(const ThreadInNamespace&) = delete;

    const std::string& error() const { return error_; }

private:
    int own_ = -1;
    bool entered_ = false;
    std::string error_;
};

}  // namespace qv::testing
