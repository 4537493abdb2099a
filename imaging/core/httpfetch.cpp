/*
 * Fetches one URL over plain HTTP/1.1 with blocking sockets. The address is split into host, port
 * and path, resolved, and connected to the first address that accepts. One GET with Connection:
 * close is sent, and the response is read until the server closes. The whole response is held in
 * memory; then the status line, chunked encoding and Content-Length are applied in that order.
 * Socket and AddrInfo release the descriptor and the address list on every return path.
 */
#include "httpfetch.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pixmill {

namespace {

class Socket {
public:
    explicit Socket(int fd) : Fd(fd) {}
    ~Socket()
    {
        if (Fd >= 0)
            close(Fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // Public, and reassigned after a successful connect, so the destructor closes whichever
    // descriptor was kept.
    int Fd;
};

struct AddrInfo {
    addrinfo* List = nullptr;
    ~AddrInfo()
    {
        if (List)
            freeaddrinfo(List);
    }
};

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool SendAll(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE. A zero or failed send, including
        // a timeout, returns false.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Decodes a chunked body in place; false when it is malformed.
bool Dechunk(std::vector<uint8_t>& raw)
{
    std::vector<uint8_t> out;
    size_t pos = 0;
    for (;;) {
        size_t eol = pos;
        while (eol + 1 < raw.size() && !(raw[eol] == '\r' && raw[eol + 1] == '\n'))
            ++eol;
        if (eol + 1 >= raw.size())
            return false;
        const std::string line(raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(eol));
        char* end = nullptr;
        // strtoull stops at the first non-hex character, so chunk extensions after ';' are
        // ignored. Trailers after the zero chunk are dropped.
        const unsigned long long size = std::strtoull(line.c_str(), &end, 16);
        if (end == line.c_str())
            return false;
        pos = eol + 2;
        if (size == 0)
            break;
        // pos never passes raw.size() here, so the subtraction cannot wrap.
        if (size > raw.size() - pos)
            return false;
        out.insert(out.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + size));
        // Skips the CRLF after the data without checking it. Example: "5 CRLF hello CRLF 0 CRLF
        // CRLF" reads size 5 with pos at 3, copies "hello", moves pos to 10, and the zero line
        // then ends the body.
        pos += size + 2;
        if (pos > raw.size())
            return false;
    }
    raw = std::move(out);
    return true;
}

}  // namespace

bool HttpGet(const std::string& url, std::vector<uint8_t>& body, std::string& error)
{
    body.clear();
    if (Lower(url.substr(0, 7)) != "http://") {
        error = "only http:// addresses are supported";
        return false;
    }
    const std::string rest = url.substr(7);
    const size_t slash = rest.find('/');
    std::string hostPort = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string port = "80";
    // A colon splits off the port only when no ']' appears, which keeps the colons of a bracketed
    // IPv6 literal inside the host.
    if (const size_t colon = hostPort.rfind(':'); colon != std::string::npos && hostPort.find(']') == std::string::npos) {
        port = hostPort.substr(colon + 1);
        hostPort.resize(colon);
    }
    std::string host = hostPort;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Control characters would let an address inject header lines.
    for (unsigned char c : url)
        if (c < 0x21 || c == 0x7F) {
            error = "invalid address";
            return false;
        }
    if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
        error = "invalid address";
        return false;
    }

    addrinfo hints{};
    // Any address family is accepted; only stream sockets are requested.
    hints.ai_socktype = SOCK_STREAM;
    AddrInfo ai;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &ai.List) != 0 || !ai.List) {
        error = "cannot resolve " + host;
        return false;
    }
    Socket sock(-1);
    for (addrinfo* p = ai.List; p; p = p->ai_next) {
        const int fd = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (fd < 0)
            continue;
        // The 30-second limits apply to each send and receive call, not to the whole transfer.
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(fd, p->ai_addr, p->ai_addrlen) == 0) {
            sock.Fd = fd;
            break;
        }
        close(fd);
    }
    if (sock.Fd < 0) {
        error = "cannot connect to " + host;
        return false;
    }
    // Connection: close lets the read loop treat the server closing the connection as the end of
    // the response.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + hostPort +
                                "\r\nUser-Agent: PixmillStudio\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    if (!SendAll(sock.Fd, request)) {
        error = "cannot send the request";
        return false;
    }
    std::vector<uint8_t> raw;
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = recv(sock.Fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            error = "connection failed";
            return false;
        }
        if (n == 0)
            break;
        raw.insert(raw.end(), chunk, chunk + n);
        // Allows 64 KiB beyond the body limit to leave room for the headers; the body alone is
        // checked exactly further down.
        if (static_cast<int64_t>(raw.size()) > HttpMaxBody + 65536) {
            error = "response too large";
            return false;
        }
    }
    static const uint8_t sep[] = {'\r', '\n', '\r', '\n'};
    const auto headerEnd = std::search(raw.begin(), raw.end(), sep, sep + 4);
    if (headerEnd == raw.end()) {
        error = "malformed response";
        return false;
    }
    const std::string headers = Lower(std::string(raw.begin(), headerEnd));
    // The status code is taken as the three characters after the first space. Anything but 200,
    // redirects included, fails with the raw status line as the message.
    if (headers.compare(0, 5, "http/") != 0 || headers.find(' ') == std::string::npos ||
        headers.compare(headers.find(' ') + 1, 3, "200") != 0) {
        error = "server answered: " + std::string(raw.begin(), std::find(raw.begin(), headerEnd, '\r'));
        return false;
    }
    body.assign(headerEnd + 4, raw.end());
    if (headers.find("transfer-encoding: chunked") != std::string::npos && !Dechunk(body)) {
        error = "malformed chunked response";
        return false;
    }
    // Content-Length is applied after dechunking: it trims extra bytes, or rejects a body shorter
    // than it states.
    if (const size_t cl = headers.find("content-length:"); cl != std::string::npos) {
        const unsigned long long len = std::strtoull(headers.c_str() + cl + 15, nullptr, 10);
        if (len > body.size()) {
            error = "response truncated";
            return false;
        }
        body.resize(len);
    }
    if (static_cast<int64_t>(body.size()) > HttpMaxBody) {
        error = "response too large";
        return false;
    }
    return true;
}

}  // namespace pixmill
