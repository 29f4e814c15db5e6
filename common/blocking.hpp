// Runs blocking work (disk, a person's answer, costly key derivation) on a thread pool and hands its result
// back to the awaiting coroutine, on that coroutine's own executor, so that the runtime's worker threads
// never block.
//
// The result is an `Expected`: the function's own `Expected<X>` as it is, any other result R as
// `Expected<R>`. An exception thrown by the function becomes an error value. The awaiting coroutine may be
// cancelled (for instance as the losing side of `a || b`): it then gets an error at once, while the
// function runs to its end on the pool and its result is dropped.
#pragma once

#include "common/async_waits.hpp"
#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace qv::common {

namespace detail {

template <class R>
struct AsExpected {
    using type = Expected<R>;
};
template <class X>
struct AsExpected<Expected<X>> {
    using type = Expected<X>;
};

template <class Fn>
using BlockingResult = typename AsExpected<std::invoke_result_t<Fn&>>::type;

template <class Fn>
BlockingResult<Fn> invoke_blocking(Fn& fn) noexcept {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
            std::invoke(fn);
            return {};
        } else {
            return std::invoke(fn);
        }
    } catch (const std::exception& e) {
        return Error("blocking task failed", Error(e.what()));
    } catch (...) {
        return Error("blocking task failed");
    }
}

}  // namespace detail

// With g++ 12, never write a capturing lambda inside the `co_await` expression (see common/waker.hpp):
//     auto list = [path] { return list_folder(path); };
//     auto listing = co_await run_blocking(pool, std::move(list));
//
// `pool`: an execution context or executor (e.g. an asio::thread_pool) that outlives the call.
// Errors: "blocking task failed" (with the exception's text as cause), "blocking task did not run" (the
// pool dropped it unrun), "blocking task cancelled" (the awaiting coroutine was cancelled).
template <class Pool, class Fn>
asio::awaitable<detail::BlockingResult<Fn>> run_blocking(Pool& pool, Fn fn) {
    using Result = detail::BlockingResult<Fn>;
    auto [sender, receiver] = make_oneshot<Result>();
    asio::post(
        pool, [sender = std::move(sender), fn = std::move(fn)]() mutable { sender.send(detail::invoke_blocking(fn)); });
    OneShotRecv<Result> outcome = co_await recv(receiver);
    switch (outcome.status) {
    case OneShotStatus::Value:
        co_return std::move(*outcome.value);
    case OneShotStatus::Closed:
        co_return Error("blocking task did not run");
    case OneShotStatus::Empty:
        break;
    }
    co_return Error("blocking task cancelled");
}

}  // namespace qv::common
