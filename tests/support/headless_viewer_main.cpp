// headless_viewer: the viewer without a window, for tests. Connects to host:port with a password or a
// device token, prints each new status text on a line of its own, and after the given seconds (or when the
// session ends) the number of pictures it took, how long before the end the last one came, the longest
// round trip it saw, and how long it took to leave once it ended the session.
//   headless_viewer <host:port> [--password P] [--token T] [--seconds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/net/connection.hpp"
#include "platform/webrtc_engine.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: headless_viewer <host:port> [--password P] [--token T] [--seconds N]\n");
        return 2;
    }
    qv::app::ConnectRequest request;
    request.target = argv[1];
    double seconds = 10;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--password") {
            request.password = argv[i + 1];
        } else if (flag == "--token") {
            request.device_token = std::string(argv[i + 1]);
        } else if (flag == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    auto session = qv::app::start_connection(std::move(request));
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string last_status;
    std::uint64_t pictures = 0;
    auto last_picture = std::chrono::steady_clock::now();
    std::uint32_t round_trip = 0;
    bool finished = false;
    while (std::chrono::steady_clock::now() < end && !finished) {
        {
            auto s = session->shared->lock();
            if (s->status_text != last_status) {
                last_status = s->status_text;
                std::printf("%s\n", last_status.c_str());
                std::fflush(stdout);
            }
            if (s->latest_image) {
                ++pictures;
                last_picture = std::chrono::steady_clock::now();
                s->latest_image.reset();
            }
            round_trip = std::max(round_trip, s->round_trip_ms);
            finished = s->finished;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto quiet_for =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_picture);
    const auto leaving = std::chrono::steady_clock::now();
    qv::app::end_viewer_session(*session);
    session.reset();
    // A direct path's stack is taken down on its own loop a moment after the session ends; the program
    // waits for that instead of leaving its threads running into the exit.
    qv::platform::stop_webrtc_loop();
    const auto left_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - leaving);
    std::printf("pictures: %llu\nlast picture: %lld ms before the end\nround trip: %u ms\nleft after: %lld ms\n",
                static_cast<unsigned long long>(pictures), static_cast<long long>(quiet_for.count()), round_trip,
                static_cast<long long>(left_after.count()));
    return finished ? 1 : 0;
}
