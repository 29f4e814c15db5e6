// Test support: a connected pair of TCP sockets on 127.0.0.1 and a way to run coroutines to completion.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace qv::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct LoopbackPair {
    asio::io_context io;
    tcp::socket left{io};
    tcp::socket right{io};

    LoopbackPair() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        left.connect(acceptor.local_endpoint());
        right = acceptor.accept();
    }

    // Runs one coroutine on the pair's context until it finishes and returns its result.
    template <class T>
    T run(asio::awaitable<T> task) {
        auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
        io.restart();
        io.run();
        return fut.get();
    }

    // Runs two coroutines concurrently (e.g. the two ends of a conversation) and returns both results.
    template <class A, class B>
    std::pair<A, B> run_both(asio::awaitable<A> a, asio::awaitable<B> b) {
        auto fa = asio::co_spawn(io, std::move(a), asio::use_future);
        auto fb = asio::co_spawn(io, std::move(b), asio::use_future);
        io.restart();
        io.run();
        return {fa.get(), fb.get()};
    }
};

}  // namespace qv::testing
