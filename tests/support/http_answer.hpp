// Test support: one HTTP answer read from a raw socket, as the web server's tests see it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>

namespace qv::testing {

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Reads one answer: the head, then as many body bytes as its content-length says (none after a 101).
inline Answer read_answer(boost::asio::ip::tcp::socket& s, bool head_request = false) {
    std::string data;
    char buf[4096];
    boost::system::error_code ec;
    while (data.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        data.append(buf, n);
    }
    Answer a;
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    std::string head = data.substr(0, end);
    a.body = data.substr(end + 4);
    a.status = std::atoi(head.substr(9, 3).c_str());
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        const auto next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            a.headers[name] = line.substr(colon + 2);
        }
        pos = next;
    }
    std::size_t length = 0;
    if (auto it = a.headers.find("content-length"); it != a.headers.end()) length = std::stoul(it->second);
    if (head_request || a.status == 101) return a;
    while (a.body.size() < length) {
        const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        a.body.append(buf, n);
    }
    return a;
}

}  // namespace qv::testing
