// A loopback HTTP/1.1 server for tests: answers each path with a canned status and body, records
// the requests, and can hold an answer back to provoke a client time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murn::testing {

// Listens on a kernel-chosen loopback port. The constructor starts one accept thread, and that
// thread gives each connection its own worker thread. A worker reads one request, records it,
// replies with the Answer set for its path, and closes the connection. answers_ and requests_ are
// shared with the test thread under mu_.
class HttpStub {
 public:
  // Reply for one path. A positive delay makes the worker sleep before sending, so a client with a
  // shorter time-out gets nothing back.
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    std::vector<std::string> headers;  // extra "Name: value" lines
  };

  HttpStub() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zero-initialised, so sin_port is 0 and bind lets the kernel pick a free port, which
    // getsockname reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so port_ is already set before any request can arrive.
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpStub() {
    // The accept thread is joined first because it is the only thread that appends to workers_;
    // after that the vector no longer grows while it is walked and joined.
    stop_ = true;
    thread_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    // A later set for the same path replaces the earlier answer for requests handled from then on.
    answers_[path] = std::move(answer);
  }
  // Raw request texts (request line, headers, body) in arrival order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll time-out lets the loop see stop_ within about that long even when no client
      // connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // One thread per connection, so a delayed answer does not hold up other requests.
      workers_.emplace_back([this, c] { handle(c); });
    }
  }

  void handle(int c) {
    std::string req;
    char buf[8192];
    // Unknown until the blank line ending the headers has arrived.
    size_t want = std::string::npos;
    while (true) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      size_t end = req.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (want == std::string::npos) {
        size_t body_len = 0;
        std::string lower;
        // The header block is lower-cased so Content-Length matches in any case. With the headers
        // ending at offset 100 and "Content-Length: 5", want becomes 100 + 4 + 5 = 109 bytes.
        for (char ch : req.substr(0, end)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t cl = lower.find("content-length:");
        if (cl != std::string::npos) body_len = std::stoul(lower.substr(cl + 15));
        want = end + 4 + body_len;
      }
      // Reading also stops above, with whatever has arrived, when the peer closes or recv fails.
      if (req.size() >= want) break;
    }
    std::string path;
    // The path is the second space-separated token, so "GET /a?b=1 HTTP/1.1" gives "/a?b=1". A
    // query string is part of the key passed to set.
    size_t sp1 = req.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    Answer a;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      auto it = answers_.find(path);
      // The answer is copied under the lock so that the sleep and the send run without holding
      // mu_.
      if (it != answers_.end()) a = it->second, found = true;
    }
    if (!found) a = Answer{404, "{\"detail\":\"Not Found\"}"};
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    // The reason phrase is always "X". The Content-Length matches the body, and Connection: close
    // fits the one request per connection.
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: " + a.content_type +
                      "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& h : a.headers) out += h + "\r\n";
    out += "\r\n" + a.body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;  // joined on destruction; touched only by the serve thread
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
};

}  // namespace murn::testing
