// The session or connection on whose behalf the host asks the person at the computer. Its owner marks it
// as left when the session or connection ends; a question asked for it is then withdrawn at once instead
// of holding the operator (and every question behind it) until its deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace qv::host {

class Asker {
public:
    // Present until leave() is called on it or on a copy (copies share one presence).
    Asker();

    // The session or connection has ended; wakes every question waiting for it. Later calls do nothing.
    void leave() const;
    bool left() const;

    // Calls its wake-up once when the asker leaves, until dropped; dropping it waits for a wake-up that is
    // running at that moment.
    class Watch {
    public:
        Watch() = default;
        Watch(Watch&& other) noexcept;
        Watch& operator=(Watch&& other) noexcept;
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch();

    private:
        friend class Asker;
        struct State;
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    // `wake` runs on the thread that calls leave(), or here at once when the asker has already left. It must
    // not take a lock that is held where a Watch is made or dropped.
    [[nodiscard]] Watch on_leave(std::function<void()> wake) const;

private:
    std::shared_ptr<Watch::State> state_;
};

}  // namespace qv::host
