// The X clipboard (the CLIPBOARD selection). A hidden window on a connection of its own owns the selection
// while our text is the clipboard's, and one service thread answers other programs' requests for it, reads
// the clipboard by asking its owner for a conversion, and runs the callers' reads and writes in order. Texts
// larger than one piece travel incrementally (INCR) in both directions.
#include "platform/clipboard.hpp"

#include "common/text.hpp"
#include "platform/x11_connection.hpp"
#include "platform/x11_text.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace qv::platform {
namespace {

using common::Error;
using common::Expected;
using x11::latin1_to_utf8;
using x11::utf8_to_latin1;
using Clock = std::chrono::steady_clock;

// Far above any text worth sharing, but a bound on what another program can make us hold.
constexpr std::size_t kMaxReadBytes = 16 * 1024 * 1024;
// Texts above this go out incrementally; below the core request limit so every client can take a piece.
constexpr std::size_t kPieceBytes = 64 * 1024;
// An incremental transfer whose reader stops taking pieces is given up after this.
constexpr auto kTransferIdleLimit = std::chrono::seconds(10);
// Reads take these property names in turn, so an answer that arrives after its read was given up
// lands under a different name from the current one and can be told apart.
constexpr int kReadPropertyCount = 4;

// The promise must be fulfilled exactly once, because the calling thread sits in the matching
// future until then. start_read, finish_read or the clean-up at the end of run does it.
struct ReadCommand {
    std::promise<Expected<std::string>> done;
};
struct WriteCommand {
    std::string text;
    std::promise<Expected<void>> done;
};
using Command = std::variant<ReadCommand, WriteCommand>;

// Calling threads only queue commands and wait. Once start has launched the service thread, that
// thread alone makes the X calls and touches the read, ownership and transfer state, so those
// members need no lock. The destructor uses the display again only after joining the thread.
class X11Clipboard final : public Clipboard {
public:
    X11Clipboard(std::unique_ptr<x11::Connection> connection, std::chrono::milliseconds read_limit)
        : connection_(std::move(connection)), display_(connection_->display()), read_limit_(read_limit) {}

    // Also runs when start failed half way, hence the checks for a missing thread, window or
    // descriptor. The join has to come before the window and descriptor go, since the service
    // thread uses both until it ends.
    ~X11Clipboard() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        if (window_ && !connection_->lost()) {
            XDestroyWindow(display_, window_);
            XSync(display_, False);
        }
        if (wake_fd_ >= 0) close(wake_fd_);
    }

    Expected<void> start() {
        auto atom = [&](const char* name) { return XInternAtom(display_, name, False); };
        clipboard_ = atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        utf8_string_ = atom("UTF8_STRING");
        incr_ = atom("INCR");
        timestamp_property_ = atom("QV_CLIPBOARD_TIME");
        for (int i = 0; i < kReadPropertyCount; ++i) {
            read_properties_[i] = atom(("QV_CLIPBOARD_" + std::to_string(i)).c_str());
        }
        // The window is never mapped. It serves as the selection's owner and as the place where
        // other programs store their answers.
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        // Property notices drive both incremental reads and server_time. Selection events arrive
        // without being selected for.
        XSelectInput(display_, window_, PropertyChangeMask);
        if (auto synced = connection_->sync("open the clipboard"); !synced) return synced.error();
        // Non-blocking, because run reads the descriptor after every poll, also when only the X
        // socket was ready or the timeout expired. A blocking read would then hang the thread.
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd_ < 0) return Error("open the clipboard: cannot make a wake-up descriptor");
        // Set before the thread exists, so that it cannot overwrite the false that run stores when
        // it ends early.
        running_ = true;
        thread_ = std::thread([this] { run(); });
        return {};
    }

    // Blocks the caller until the service thread has an answer. The future is taken first because
    // the command, with its promise, is moved away by post.
    Expected<std::string> read_text() override {
        ReadCommand command;
        auto result = command.done.get_future();
        if (auto posted = post(std::move(command)); !posted) return posted.error();
        return result.get();
    }

    Expected<void> write_text(std::string text) override {
        WriteCommand command{std::move(text), {}};
        auto result = command.done.get_future();
        if (auto posted = post(std::move(command)); !posted) return posted.error();
        return result.get();
    }

private:
    // The one read in progress. Both the UTF-8 attempt and the Latin-1 retry use the same record,
    // so the caller's promise survives the change of target.
    struct Read {
        ReadCommand command;
        Atom target = None;
        Atom property = None;
        bool incremental = false;
        // Type of the latest non-empty piece. If the sender ends without sending any, this stays
        // None and decode reports that there is no text.
        Atom type = None;
        std::string data;
        Clock::time_point deadline;
    };

    // One outgoing incremental answer, identified by requestor and property together, so one
    // window can receive several at once through different properties.
    struct Transfer {
        Window requestor = None;
        Atom property = None;
        Atom type = None;
        // Shared with or independent of owned_, so a transfer can finish with its text even after
        // the clipboard has been replaced or lost.
        std::shared_ptr<const std::string> data;
        std::size_t offset = 0;
        Clock::time_point last_activity;
    };

    // The check of running_ and the push happen under one lock, and run clears running_ and
    // empties the inbox under the same lock. A command is therefore either refused here or
    // answered there, and no caller waits forever.
    Expected<void> post(Command command) {
        {
            std::lock_guard lock(mutex_);
            if (!running_) return Error(end_reason_);
            inbox_.push_back(std::move(command));
        }
        wake();
        return {};
    }

    // Several wakes before the service thread looks simply add up in the eventfd counter. That is
    // enough, because one pass empties the whole inbox.
    void wake() {
        if (wake_fd_ < 0) return;
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
    }

    // Each pass collects new commands, starts what it can, expires old work, handles the waiting X
    // events and then sleeps until the socket, a wake or the nearest deadline. After the loop it
    // fails everything still unanswered.
    void run() {
        std::deque<Command> queue;
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
                while (!inbox_.empty()) {
                    queue.push_back(std::move(inbox_.front()));
                    inbox_.pop_front();
                }
            }
            // Commands stop being taken while a read is in flight, which keeps them in order: a
            // write queued behind a read cannot change the clipboard before that read is answered.
            // A read that start_read can answer at once leaves read_ empty, so the loop goes
            // straight on.
            while (!queue.empty() && !read_ && !connection_->lost()) {
                Command command = std::move(queue.front());
                queue.pop_front();
                if (auto* w = std::get_if<WriteCommand>(&command)) {
                    w->done.set_value(take_clipboard(std::move(w->text)));
                } else {
                    start_read(std::move(std::get<ReadCommand>(command)));
                }
            }
            check_deadlines();
            // Events may already sit in Xlib's own queue, for example those server_time passed
            // over, and poll on the socket would not report them. The queue has to be emptied
            // before sleeping.
            while (!connection_->lost() && XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            if (connection_->lost()) break;
            // Requests of ours and of other programs for windows that are gone leave errors we do not need.
            connection_->clear_errors();
            // An event just handled may have finished the read that held the queue back. Sleeping
            // now could leave the next command waiting with nothing due to wake the thread.
            if (!queue.empty() && !read_) continue;

            // Stays -1, meaning wait without limit, unless a read or transfer has a deadline.
            int timeout = -1;
            auto now = Clock::now();
            auto consider = [&](Clock::time_point at) {
                // Rounded up so that the thread does not wake just short of the deadline and spin:
                // 0.4 ms left becomes 1, not 0. A deadline already past is clamped to 0, and one
                // 90 s away to 60,000 ms, after which the loop just computes again.
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
                int bounded = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
                timeout = timeout < 0 ? bounded : std::min(timeout, bounded);
            };
            if (read_) consider(read_->deadline);
            for (const Transfer& t : transfers_) consider(t.last_activity + kTransferIdleLimit);
            pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            poll(fds, 2, timeout);
            std::uint64_t count = 0;
            // Resets the counter to zero; otherwise poll would keep returning at once. With no
            // wake pending the read fails harmlessly and the result is ignored.
            [[maybe_unused]] auto drained = ::read(wake_fd_, &count, sizeof count);
        }

        std::string why = connection_->lost() ? "the X display connection was lost" : "the clipboard is closed";
        {
            // Commands posted since the last pass are collected in the same locked step that
            // closes the inbox, then failed below together with the current read and the older
            // queue.
            std::lock_guard lock(mutex_);
            running_ = false;
            end_reason_ = why;
            while (!inbox_.empty()) {
                queue.push_back(std::move(inbox_.front()));
                inbox_.pop_front();
            }
        }
        if (read_) read_->command.done.set_value(Error(why));
        read_.reset();
        for (Command& command : queue) {
            if (auto* w = std::get_if<WriteCommand>(&command)) {
                w->done.set_value(Error(why));
            } else {
                std::get<ReadCommand>(command).done.set_value(Error(why));
            }
        }
    }

    // --- reading ---

    void start_read(ReadCommand command) {
        // This is a round trip, so the connection may turn out to be lost here. That is checked
        // before the owner is looked at, as None would otherwise be reported as an empty
        // clipboard.
        Window owner = XGetSelectionOwner(display_, clipboard_);
        if (connection_->lost()) {
            command.done.set_value(Error("the X display connection was lost"));
            return;
        }
        if (owner == None) {
            command.done.set_value(Error("the clipboard is empty"));
            return;
        }
        // Our own text is answered from memory, with no conversion through the server.
        if (owner == window_ && owned_) {
            command.done.set_value(std::string(*owned_));
            return;
        }
        read_.emplace(Read{});
        read_->command = std::move(command);
        request_conversion(utf8_string_);
    }

    // Needs read_ to be set. Every request gets the next property and a full new deadline, so a
    // read that falls back from UTF-8 to Latin-1 may wait up to read_limit_ twice. From index 3
    // the count wraps to 0.
    void request_conversion(Atom target) {
        next_property_ = (next_property_ + 1) % kReadPropertyCount;
        read_->target = target;
        read_->property = read_properties_[next_property_];
        read_->deadline = Clock::now() + read_limit_;
        // Removes whatever a late answer to an older request may have left under this name, so it
        // cannot be taken for the new one.
        XDeleteProperty(display_, window_, read_->property);
        XConvertSelection(display_, clipboard_, target, read_->property, window_, CurrentTime);
        XFlush(display_);
    }

    // Answers the caller and frees read_, which lets run start the next command. read_ must be set
    // on entry and must not be used after the call.
    void finish_read(Expected<std::string> result) {
        if (read_->incremental) XDeleteProperty(display_, window_, read_->property);
        read_->command.done.set_value(std::move(result));
        read_.reset();
    }

    // Takes the property's value off our window (deleting it, which asks an incremental sender for more).
    struct Property {
        Atom type = None;
        std::string bytes;
        bool too_large = false;
    };
    std::optional<Property> take_property(Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // The request length counts 32-bit units: 16 MiB / 4 = 4,194,304. Bytes are left over,
        // making `after` non-zero, only when the value exceeds 16 MiB.
        long longs = static_cast<long>(kMaxReadBytes / 4);
        if (XGetWindowProperty(display_, window_, property, 0, longs, True, AnyPropertyType, &type, &format, &items,
                               &after, &data) != Success) {
            return std::nullopt;
        }
        Property result;
        result.type = type;
        result.too_large = after > 0;
        // Text comes as 8-bit items. An INCR announcement has 32-bit items, so its bytes stay
        // empty and only its type is passed on.
        if (data && format == 8) result.bytes.assign(reinterpret_cast<const char*>(data), items);
        if (data) XFree(data);
        // The server deletes on reading only when the whole value was fetched, so an oversized one
        // has to be removed separately.
        if (result.too_large) XDeleteProperty(display_, window_, property);
        return result;
    }

    // Goes by the type the owner actually stored, not by the target that was asked for, as the two
    // may differ.
    Expected<std::string> decode(Atom type, std::string bytes) {
        if (type == utf8_string_) {
            if (!common::is_valid_utf8(bytes)) return Error("the clipboard text is not valid UTF-8");
            return bytes;
        }
        if (type == XA_STRING) return latin1_to_utf8(bytes);
        return Error("the clipboard holds no text");
    }

    void on_selection_notify(const XSelectionEvent& event) {
        // During an incremental read, progress comes through property notices alone, so further
        // selection notices are ignored.
        if (!read_ || read_->incremental || event.requestor != window_ || event.selection != clipboard_) return;
        // No property means the owner refused the conversion. A refused UTF-8 request is tried
        // once more as STRING; a refusal of that ends the read.
        if (event.property == None) {
            if (event.target != read_->target) return;  // a late answer to an earlier request
            if (read_->target == utf8_string_) {
                request_conversion(XA_STRING);
            } else {
                finish_read(Error("the clipboard holds no text"));
            }
            return;
        }
        // Drops late answers: if a read using QV_CLIPBOARD_1 timed out and the current one uses
        // QV_CLIPBOARD_2, a notice naming the first is not for us.
        if (event.property != read_->property) return;
        std::optional<Property> value = take_property(read_->property);
        if (!value) return finish_read(Error("cannot read the clipboard's answer"));
        if (value->too_large) return finish_read(Error("the clipboard text is too large"));
        if (value->type == incr_) {
            // Deleting the INCR property (done above) asks the owner for the first piece.
            read_->incremental = true;
            read_->deadline = Clock::now() + read_limit_;
            return;
        }
        finish_read(decode(value->type, std::move(value->bytes)));
    }

    // Sees every property change on our window, including our own deletions and the timestamp
    // property, hence the filter. The notice for the INCR announcement itself comes before the
    // selection notice, while `incremental` is still false, and so is not taken for a piece.
    void on_incremental_piece(const XPropertyEvent& event) {
        if (!read_ || !read_->incremental || event.atom != read_->property || event.state != PropertyNewValue) {
            return;
        }
        std::optional<Property> value = take_property(read_->property);
        if (!value) return finish_read(Error("cannot read the clipboard's answer"));
        // An empty piece is the sender's end mark. Only now is the text decoded, because a UTF-8
        // character may be split between two pieces.
        if (value->bytes.empty() && !value->too_large) {
            return finish_read(decode(read_->type, std::move(read_->data)));
        }
        // The limit applies to the sum: 10 MiB held plus a 7 MiB piece exceeds 16 MiB and ends the
        // read, though each part alone would fit.
        if (value->too_large || read_->data.size() + value->bytes.size() > kMaxReadBytes) {
            return finish_read(Error("the clipboard text is too large"));
        }
        read_->type = value->type;
        read_->data += value->bytes;
        // Every piece renews the deadline, so read_limit_ bounds the silence between pieces and
        // not the length of the whole read.
        read_->deadline = Clock::now() + read_limit_;
    }

    // --- owning ---

    Expected<void> take_clipboard(std::string text) {
        auto time = server_time();
        if (!time) return time.error().context("cannot take the clipboard");
        XSetSelectionOwner(display_, clipboard_, window_, *time);
        // Setting the owner reports no result, and the server ignores a request older than the
        // last change of ownership, so the outcome has to be asked for. owned_ and owned_time_
        // change only after this succeeds.
        if (XGetSelectionOwner(display_, clipboard_) != window_) {
            return Error("cannot take the clipboard: another program holds it");
        }
        owned_ = std::make_shared<const std::string>(std::move(text));
        owned_time_ = *time;
        return {};
    }

    // The server's current time, learnt from the notice of a change to our own window.
    Expected<Time> server_time() {
        // Appending zero bytes leaves the property's content alone but still produces a
        // PropertyNotify, which carries the server's time.
        XChangeProperty(display_, window_, timestamp_property_, timestamp_property_, 8, PropModeAppend, nullptr, 0);
        XFlush(display_);
        auto deadline = Clock::now() + std::chrono::seconds(5);
        // Xlib takes a plain function pointer, so the lambda captures nothing and gets the object
        // through `arg`. It runs inside Xlib and must not call Xlib itself.
        auto matches = [](Display*, XEvent* event, XPointer arg) -> Bool {
            auto* self = reinterpret_cast<X11Clipboard*>(arg);
            return event->type == PropertyNotify && event->xproperty.window == self->window_ &&
                   event->xproperty.atom == self->timestamp_property_;
        };
        while (!connection_->lost()) {
            XEvent event;
            // Removes only the matching event and never waits. Other events stay queued in order
            // for the loop in run.
            if (XCheckIfEvent(display_, &event, matches, reinterpret_cast<XPointer>(this))) {
                return event.xproperty.time;
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(left));
        }
        return Error(connection_->lost() ? "the X display connection was lost" : "the X server did not answer");
    }

    // Every request gets a reply. A reply whose property is still None tells the requestor that
    // the conversion was refused.
    void on_selection_request(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display_;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // Clients from before the conventions name no property: the target stands for it.
        Atom property = request.property == None ? request.target : request.property;
        // A request stamped before we became owner is refused: with owned_time_ 5000, one at 4990
        // fails, while 5000 and CurrentTime pass.
        bool ours = owned_ && request.selection == clipboard_ && request.owner == window_ &&
                    (request.time == CurrentTime || request.time >= owned_time_);
        if (ours && request.target == targets_) {
            // Xlib expects 32-bit items as an array of longs, even where long has 64 bits. Atom is
            // an unsigned long, so the array fits as it is.
            Atom offered[] = {targets_, utf8_string_, XA_STRING};
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), 3);
            reply.property = property;
        } else if (ours && (request.target == utf8_string_ || request.target == XA_STRING)) {
            std::shared_ptr<const std::string> data =
                request.target == utf8_string_ ? owned_ : std::make_shared<const std::string>(utf8_to_latin1(*owned_));
            // Decided on the converted size: 65,536 bytes still go out in one piece, 65,537 start
            // a transfer. Either way the property is written before the reply is sent, since the
            // requestor reads it on receiving the reply.
            if (data->size() > kPieceBytes) {
                start_transfer(request.requestor, property, request.target, std::move(data));
            } else {
                XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
            }
            reply.property = property;
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    void start_transfer(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> data) {
        // A repeated request for the same window and property replaces the earlier transfer;
        // otherwise one deletion would match two records.
        std::erase_if(transfers_,
                      [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
        // Must come before the INCR value is stored, or the reader's deletion of it could go
        // unnoticed and the transfer would never begin.
        XSelectInput(display_, requestor, PropertyChangeMask);
        long size = static_cast<long>(data->size());
        XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers_.push_back(Transfer{requestor, property, type, std::move(data), 0, Clock::now()});
    }

    void on_transfer_progress(const XPropertyEvent& event) {
        // Our own writes raise notices too. Only a deletion means that the reader has taken the
        // last value and wants another.
        if (event.state != PropertyDelete) return;
        auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
            return t.requestor == event.window && t.property == event.atom;
        });
        if (it == transfers_.end()) return;
        // For 150,000 bytes the successive lengths are 65,536, 65,536, 18,928 and finally 0.
        std::size_t length = std::min(kPieceBytes, it->data->size() - it->offset);
        XChangeProperty(display_, it->requestor, it->property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                        static_cast<int>(length));
        it->offset += length;
        it->last_activity = Clock::now();
        // The empty piece ends the transfer.
        if (length == 0) end_transfer(it);
        XFlush(display_);
    }

    // Invalidates iterators into transfers_, and the requestor is copied out first because it is
    // needed after the erase. The window's notices stay selected while another transfer to it is
    // running.
    void end_transfer(std::vector<Transfer>::iterator it) {
        Window requestor = it->requestor;
        transfers_.erase(it);
        bool others = std::any_of(transfers_.begin(), transfers_.end(),
                                  [&](const Transfer& t) { return t.requestor == requestor; });
        if (!others) XSelectInput(display_, requestor, NoEventMask);
    }

    void check_deadlines() {
        auto now = Clock::now();
        if (read_ && now >= read_->deadline) {
            finish_read(Error(read_->incremental ? "the clipboard's owner stopped sending"
                                                 : "the clipboard's owner did not answer in time"));
        }
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            if (now - it->last_activity >= kTransferIdleLimit) {
                end_transfer(it);
                // The erase inside end_transfer made `it` invalid, so the scan restarts. It ends
                // because each restart follows the removal of one transfer.
                it = transfers_.begin();
            } else {
                ++it;
            }
        }
    }

    void handle(const XEvent& event) {
        switch (event.type) {
        case SelectionRequest:
            on_selection_request(event.xselectionrequest);
            break;
        case SelectionNotify:
            on_selection_notify(event.xselection);
            break;
        case SelectionClear:
            // Transfers under way hold their own reference to the text and are not cut short.
            if (event.xselectionclear.selection == clipboard_) owned_.reset();
            break;
        case PropertyNotify:
            // Changes on our window belong to reading; those on any other window come from
            // requestors that start_transfer is watching.
            if (event.xproperty.window == window_) {
                on_incremental_piece(event.xproperty);
            } else {
                on_transfer_progress(event.xproperty);
            }
            break;
        default:
            break;
        }
    }

    // Declared before display_ because the constructor fills display_ from it, and members are
    // initialised in declaration order.
    std::unique_ptr<x11::Connection> connection_;
    Display* display_;
    std::chrono::milliseconds read_limit_;
    Window window_ = None;
    // Set before the thread starts and closed after it is joined, so wake can use it without the
    // lock.
    int wake_fd_ = -1;
    Atom clipboard_ = None, targets_ = None, utf8_string_ = None, incr_ = None, timestamp_property_ = None;
    Atom read_properties_[kReadPropertyCount] = {};
    int next_property_ = 0;

    // Guards stopping_, running_, end_reason_ and inbox_, the state that calling threads share
    // with the service thread.
    std::mutex mutex_;
    bool stopping_ = false;
    bool running_ = false;
    std::string end_reason_ = "the clipboard is closed";
    std::deque<Command> inbox_;
    std::thread thread_;

    // Owned by the service thread.
    std::optional<Read> read_;
    // Null while we hold no clipboard text; requests from other programs are then refused.
    std::shared_ptr<const std::string> owned_;
    Time owned_time_ = CurrentTime;
    std::vector<Transfer> transfers_;
};

}  // namespace

// The read limit applies to each answer or piece awaited. If start fails, the half-built clipboard
// is destroyed on return and its destructor releases what had been made.
Expected<std::unique_ptr<Clipboard>> open_clipboard(const std::string& display_name,
                                                    std::chrono::milliseconds read_limit) {
    auto connection = x11::Connection::open(display_name);
    if (!connection) return connection.error();
    auto clipboard = std::make_unique<X11Clipboard>(std::move(*connection), read_limit);
    if (auto started = clipboard->start(); !started) return started.error();
    return std::unique_ptr<Clipboard>(std::move(clipboard));
}

}  // namespace qv::platform
