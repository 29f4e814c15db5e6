#include "host/approval/pending.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qv::host {
namespace {

using Clock = std::chrono::steady_clock;

struct AnswerSlot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<PendingAnswer> answer;
    bool closed = false;  // the sending side went away without an answer
};

// The sending side of one question's answer channel; dropping it unanswered ends the wait.
class AnswerSender {
public:
    explicit AnswerSender(std::shared_ptr<AnswerSlot> slot) : slot_(std::move(slot)) {}
    AnswerSender(AnswerSender&&) noexcept = default;
    AnswerSender& operator=(AnswerSender&& other) noexcept {
        close();
        slot_ = std::move(other.slot_);
        return *this;
    }
    ~AnswerSender() { close(); }

    void send(PendingAnswer answer) {
        if (!slot_) return;
        {
            std::lock_guard lock(slot_->mutex);
            slot_->answer = answer;
        }
        slot_->cv.notify_all();
        slot_.reset();
    }

private:
    void close() {
        if (!slot_) return;
        {
            std::lock_guard lock(slot_->mutex);
            slot_->closed = true;
        }
        slot_->cv.notify_all();
        slot_.reset();
    }

    std::shared_ptr<AnswerSlot> slot_;
};

struct PendingRequest {
    AnswerSender sender;
    PendingQuestion request;
    Clock::time_point deadline;
    std::uint64_t id = 0;
};

std::mutex queue_mutex;
std::vector<PendingRequest> queue;  // posting order
std::atomic<std::uint64_t> next_id{1};
std::atomic<std::uint64_t> change_count{0};

std::mutex seam_mutex;
std::function<Clock::time_point()> test_clock;
std::optional<std::chrono::milliseconds> wait_cap;

Clock::time_point now() {
    std::lock_guard lock(seam_mutex);
    return test_clock ? test_clock() : Clock::now();
}

std::chrono::milliseconds real_wait(std::uint32_t seconds) {
    std::chrono::milliseconds wait = std::chrono::seconds(seconds);
    std::lock_guard lock(seam_mutex);
    return wait_cap ? std::min(wait, *wait_cap) : wait;
}

}  // namespace

std::optional<PendingAnswer> ask_app_user(PendingQuestion request, std::uint32_t seconds) {
    auto slot = std::make_shared<AnswerSlot>();
    const std::uint64_t id = next_id.fetch_add(1);
    {
        std::lock_guard lock(queue_mutex);
        queue.push_back(PendingRequest{AnswerSender(slot), std::move(request), now() + std::chrono::seconds(seconds), id});
    }
    change_count.fetch_add(1);

    std::optional<PendingAnswer> answer;
    {
        std::unique_lock lock(slot->mutex);
        slot->cv.wait_for(lock, real_wait(seconds), [&] { return slot->answer.has_value() || slot->closed; });
        answer = slot->answer;
    }

    std::vector<PendingRequest> removed;
    {
        std::lock_guard lock(queue_mutex);
        for (auto it = queue.begin(); it != queue.end();) {
            if (it->id == id) {
                removed.push_back(std::move(*it));
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    return answer;
}

std::vector<PendingView> pending_requests() {
    std::vector<PendingRequest> expired;
    std::vector<PendingView> views;
    {
        std::lock_guard lock(queue_mutex);
        const auto t = now();
        for (auto it = queue.begin(); it != queue.end();) {
            if (it->deadline <= t) {
                expired.push_back(std::move(*it));
                it = queue.erase(it);
            } else {
                views.push_back(PendingView{it->request, it->deadline, it->id});
                ++it;
            }
        }
    }
    return views;
}

bool answer_pending_request(std::uint64_t id, PendingAnswer answer) {
    std::optional<PendingRequest> taken;
    {
        std::lock_guard lock(queue_mutex);
        auto it = std::find_if(queue.begin(), queue.end(), [id](const PendingRequest& r) { return r.id == id; });
        if (it == queue.end()) return false;
        taken.emplace(std::move(*it));
        queue.erase(it);
    }
    taken->sender.send(answer);
    return true;
}

std::uint64_t pending_change_count() { return change_count.load(); }

bool granted(const std::optional<PendingAnswer>& answer, AnswerKind kind) {
    return answer && answer->kind == kind && answer->value == 1;
}

ApprovalDecision approval_from_answer(const std::optional<PendingAnswer>& answer, bool known_device, bool can_block) {
    if (!answer || answer->kind != AnswerKind::Approval || answer->value > 4) return ApprovalDecision::Deny;
    const auto decision = static_cast<ApprovalDecision>(answer->value);
    if (decision == ApprovalDecision::Block && !can_block) return ApprovalDecision::Deny;
    if (known_device && (decision == ApprovalDecision::Trust || decision == ApprovalDecision::Mine)) {
        return ApprovalDecision::AllowOnce;
    }
    return decision;
}

void reset_pending_for_tests() {
    std::vector<PendingRequest> dropped;
    {
        std::lock_guard lock(queue_mutex);
        dropped.swap(queue);
    }
    next_id = 1;
    change_count = 0;
}

void set_pending_clock_for_tests(std::function<Clock::time_point()> clock) {
    std::lock_guard lock(seam_mutex);
    test_clock = std::move(clock);
}

void set_pending_wait_cap_for_tests(std::optional<std::chrono::milliseconds> cap) {
    std::lock_guard lock(seam_mutex);
    wait_cap = cap;
}

}  // namespace qv::host
