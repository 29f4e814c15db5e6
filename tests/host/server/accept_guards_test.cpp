// What the accept loop takes as a passing error, and the per-address count of connections still in
// their handshake.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <cerrno>
#include <cstring>

#include "host/lib/listener.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

TEST(AcceptErrors, ShortagesAndVanishedConnectionsPassOthersEndTheLoop) {
    const struct {
        int value;
        bool temporary;
    } cases[] = {
        {EMFILE, true},   {ENFILE, true},       {ENOBUFS, true}, {ENOMEM, true},  {ECONNABORTED, true}, {EPROTO, true},
        {ENETDOWN, true}, {EHOSTUNREACH, true}, {EBADF, false},  {EINVAL, false}, {ENOTSOCK, false},    {EFAULT, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accept_error_is_temporary(boost::system::error_code(c.value, boost::system::system_category())),
                  c.temporary)
            << std::strerror(c.value);
    }
    EXPECT_FALSE(accept_error_is_temporary(boost::asio::error::operation_aborted));
    EXPECT_FALSE(accept_error_is_temporary(boost::asio::error::eof));
}

TEST(HandshakeGate, EachAddressHasAFewPlacesOfItsOwn) {
    auto gate = HandshakeGate::make(2);
    auto a1 = gate->try_enter("10.0.0.1");
    auto a2 = gate->try_enter("10.0.0.1");
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(gate->try_enter("10.0.0.1"));
    auto b1 = gate->try_enter("10.0.0.2");
    EXPECT_TRUE(b1);
    EXPECT_EQ(gate->count("10.0.0.1"), 2u);

    // A place goes back once, whether released by hand, at its end or both.
    a1->release();
    a1->release();
    EXPECT_EQ(gate->count("10.0.0.1"), 1u);
    a1.reset();
    EXPECT_EQ(gate->count("10.0.0.1"), 1u);
    auto a3 = gate->try_enter("10.0.0.1");
    EXPECT_TRUE(a3);
    std::optional<HandshakeGate::Place> moved(std::move(*a3));
    a3.reset();
    EXPECT_EQ(gate->count("10.0.0.1"), 2u);
    moved.reset();
    a2.reset();
    EXPECT_EQ(gate->count("10.0.0.1"), 0u);
    EXPECT_EQ(gate->count("10.0.0.2"), 1u);
}

}  // namespace
}  // namespace qv::testing
