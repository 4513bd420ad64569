// A plain HTTP/1.1 client over a blocking loopback socket, for tests of the browser face: every
// byte on the wire is the test's own, so malformed and hostile requests can be made for real.
#pragma once
#include <map>
#include <string>
#include <string_view>

namespace zelvo::test {

struct Sock {
    int fd = -1;
    explicit Sock(int port);  // connects to 127.0.0.1:port; throws when nothing listens
    ~Sock();
    Sock(const Sock&) = delete;
    Sock(Sock&& o) noexcept : fd(o.fd) { o.fd = -1; }

    // False once the server has closed or reset the connection.
    bool send_all(std::string_view s);
    // Reads what arrives within ms; "" with *closed set at the end of the stream.
    std::string read_some(int ms, bool* closed = nullptr);
    // Everything until the server closes (or ms passes).
    std::string read_all(int ms = 10000);
};

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names; repeated ones joined with "\n"
    std::string body;
    bool has(const std::string& h) const { return headers.count(h) != 0; }
    std::string header(const std::string& h) const {
        auto it = headers.find(h);
        return it == headers.end() ? "" : it->second;
    }
};

// A raw response (status line, headers, body; chunked bodies joined).
Answer parse_answer(const std::string& raw);

// One request on its own connection ("Connection: close"); extra holds further header lines
// ("Name: value\r\n"). A POST or a non-empty body gets its Content-Length unless send_length is false.
Answer http_request(int port, const std::string& method, const std::string& target, const std::string& extra = {},
                    const std::string& body = {}, bool send_length = true);

}  // namespace zelvo::test
