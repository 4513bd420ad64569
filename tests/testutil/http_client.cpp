/*
 * A small blocking HTTP client for tests that talk to a server on the loopback address. A request
 * opens its own socket, sends everything, collects raw bytes until the peer closes or time runs
 * out, and only then parses them. Parsing works on the complete text, so an answer without a full
 * header block comes back as a default Answer.
 */
#include "testutil/http_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace zelvo::test {

Sock::Sock(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    // Sends small writes at once instead of letting the kernel hold them back to merge them.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Sock::~Sock() {
    if (fd >= 0) ::close(fd);
}

bool Sock::send_all(std::string_view s) {
    while (!s.empty()) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into a false return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(size_t(n));
    }
    return true;
}

// An empty result means either a timeout or the end of the connection; only closed tells them
// apart, and a receive error counts as closed too.
std::string Sock::read_some(int ms, bool* closed) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
        if (closed) *closed = true;
        return {};
    }
    return std::string(buf, size_t(n));
}

std::string Sock::read_all(int ms) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < end) out += read_some(100, &closed);
    return out;
}

namespace {
std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char above 127 can be.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

Answer parse_answer(const std::string& raw) {
    Answer a;
    size_t head_end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || head_end == std::string::npos) return a;
    // "HTTP/1.1 " takes nine characters, so the code is characters 9 to 11; the size check above
    // guarantees they exist.
    a.status = std::stoi(raw.substr(9, 3));
    size_t pos = raw.find("\r\n") + 2;
    while (pos < head_end) {
        size_t eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        size_t colon = line.find(':');
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        std::string& slot = a.headers[lower(line.substr(0, colon))];
        // Repeated headers, such as two Set-Cookie lines, share one entry with their values
        // separated by a newline.
        slot += (slot.empty() ? "" : "\n") + v;
        pos = eol + 2;
    }
    std::string body = raw.substr(head_end + 4);
    if (lower(a.header("transfer-encoding")) == "chunked") {
        size_t p = 0;
        while (p < body.size()) {
            size_t eol = body.find("\r\n", p);
            if (eol == std::string::npos) break;
            size_t n = std::stoul(body.substr(p, eol - p), nullptr, 16);
            if (n == 0) break;
            a.body += body.substr(eol + 2, n);
            // Skips the size line, the data and its closing CRLF. For "5\r\nhello\r\n0\r\n\r\n",
            // eol is 1 and p becomes 10, where the final "0" chunk ends the loop.
            p = eol + 2 + n + 2;
        }
    } else {
        a.body = std::move(body);
    }
    return a;
}

Answer http_request(int port, const std::string& method, const std::string& target, const std::string& extra,
                    const std::string& body, bool send_length) {
    Sock s(port);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n" + extra;
    // A POST with an empty body still announces length 0. With send_length false the header is
    // left out even when a body follows.
    if (send_length && (method == "POST" || !body.empty())) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    s.send_all(req + "\r\n" + body);
    return parse_answer(s.read_all());
}

}  // namespace zelvo::test
