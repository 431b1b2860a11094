/*
 * Runs a small HTTP server on the loopback address that serves files below a root and misbehaves
 * on request. One thread accepts connections and answers them one at a time, one request each,
 * then closes them. A rule, given the path and the number of earlier requests for it, can force a
 * status, ignore the range or cut the body. The mutex guards the rule and the list of requests,
 * which tests touch from their own thread.
 */
#include "origin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kt {

Origin::Origin(std::filesystem::path root) : root_(std::move(root)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0)
        throw std::runtime_error("origin: cannot listen");
    // The port was left at zero, so the system chose one and it has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
}

// The thread is joined before the listener closes, so loop() never polls a closed descriptor.
Origin::~Origin() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

// answer() calls the rule with the mutex held, so a rule should not call requests() or set_rule().
void Origin::set_rule(std::function<OriginRule(const std::string&, int)> rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
}

std::vector<OriginRequest> Origin::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void Origin::loop() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_ when nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        answer(fd);
        ::close(fd);
    }
}

namespace {

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a client that has left
// from killing the process with SIGPIPE.
void send_all(int fd, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        default: return "Status";
    }
}

}  // namespace

void Origin::answer(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // A client silent for 2 s is dropped and leaves no entry in requests_.
        if (::poll(&p, 1, 2000) <= 0) return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
    }
    OriginRequest req;
    std::istringstream lines(head);
    std::getline(lines, req.line);
    if (!req.line.empty() && req.line.back() == '\r') req.line.pop_back();
    // "GET /doc HTTP/1.1" gives "/doc", the text between the first and last space.
    const size_t sp1 = req.line.find(' '), sp2 = req.line.rfind(' ');
    req.path = req.line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::string l; std::getline(lines, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        std::string name = l.substr(0, l.find(':'));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "range") req.range = l.substr(l.find(':') + 2);
    }
    OriginRule rule;
    {
        std::lock_guard lock(mutex_);
        int nth = 0;
        // Counted before this request is added, so the first one gets 0.
        for (const auto& r : requests_) nth += r.path == req.path;
        requests_.push_back(req);
        if (rule_) rule = rule_(req.path, nth);
    }
    std::string local = req.path;
    if (local.rfind("http://", 0) == 0) local = local.substr(local.find('/', 7));  // through a proxy
    std::string body;
    int status = rule.status;
    if (status == 0) {
        std::ifstream in(root_ / local.substr(1), std::ios::binary);
        if (in && std::filesystem::is_regular_file(root_ / local.substr(1))) {
            body.assign(std::istreambuf_iterator<char>(in), {});
            status = 200;
        } else {
            status = 404;
        }
    }
    std::string extra;
    if (status == 200 && !req.range.empty() && !rule.ignore_range && req.range.rfind("bytes=", 0) == 0) {
        // The number ends at the dash, so "bytes=5000-" gives 5000.
        const size_t from = std::stoul(req.range.substr(6));
        if (from >= body.size()) {
            status = 416;
            extra = "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n";
            body.clear();
        } else {
            status = 206;
            extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                    std::to_string(body.size()) + "\r\n";
            body = body.substr(from);
        }
    }
    if (status != 200 && status != 206 && body.empty()) body = "no";
    // Content-Length states the full body even when a cut follows: with "the body" cut after 3, it
    // says 8 and 3 are sent, which is how a client can tell.
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n");
    // Applied after the range, so a cut counts from the first byte of the part asked for.
    const std::string part = body.substr(0, std::min(body.size(), rule.cut_after));
    send_all(fd, part);
    sent_ += part.size();
}

}  // namespace kt
