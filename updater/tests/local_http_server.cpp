// The tests' local HTTP server: one thread, one connection at a time, Connection: close.
#include "updater/tests/local_http_server.h"

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fixture {

namespace {

// Binds a loopback socket to a free port and answers connections on one background thread until
// the object is destroyed. The constructor starts that thread; serve() accepts a connection, and
// answer() reads the request, records it, calls the handler and writes the reply. Waits for input
// go through poll() with this interval in milliseconds, after which the loops look at stop_ again,
// so an idle thread ends soon after the destructor asks. requests_ is shared with the test's
// thread under mutex_, while the handler runs on the server thread without that lock.
constexpr int kPollMs = 50;

// Returns a bound socket that does not listen yet, or -1. sin_port stays 0, so the kernel picks a
// free port, and getsockname() then reads the choice back into addr.
int bound_socket(uint16_t *port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

const char *reason(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 404:
    return "Not Found";
  default:
    return "Status";
  }
}

void send_all(int fd, const std::string &data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the whole test process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return;
    sent += static_cast<size_t>(n);
  }
}

} // namespace

LocalHttpServer::LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = bound_socket(&port_);
  // The thread starts last, when the members it uses are ready. If binding or listening fails
  // there is no thread, and the destructor's joinable() check covers that.
  if (listen_fd_ >= 0 && ::listen(listen_fd_, 8) == 0)
    thread_ = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer() {
  stop_ = true;
  // The thread still polls listen_fd_, so it has to be joined before the descriptor is closed.
  if (thread_.joinable())
    thread_.join();
  if (listen_fd_ >= 0)
    ::close(listen_fd_);
}

std::string LocalHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> LocalHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void LocalHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0)
      continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    answer(fd);
    ::close(fd);
  }
}

void LocalHttpServer::answer(int fd) {
  std::string data;
  size_t head_end = std::string::npos;
  size_t body_length = 0;
  char buf[8192];
  // Read the head, then as much body as Content-Length says.
  while (!stop_) {
    // The 4 is the length of the blank line's "\r\n\r\n". With head_end 60 and a body of 5 bytes,
    // reading ends once 69 bytes are there.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + body_length)
      break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0)
      continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return;
    data.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string lower = data.substr(0, head_end);
      for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // 15 is the length of "content-length:"; stoul skips the blank after it and stops at the
      // line end. Without the header, body_length stays 0.
      if (size_t at = lower.find("content-length:"); at != std::string::npos)
        body_length = std::stoul(lower.substr(at + 15));
    }
  }
  if (head_end == std::string::npos)
    return;

  HttpRequest req;
  std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t sp1 = first.find(' ');
  // For "GET /dl?f=a HTTP/1.1" the blanks are at 3 and 11, so the target is the 7 characters from
  // position 4.
  size_t sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos)
      end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (size_t colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      // Leading blanks of the value are dropped, and a repeated header name keeps its last value.
      req.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = end + 2;
  }
  req.body = data.substr(head_end + 4, body_length);
  {
    // Recorded before the handler runs, so a test can see a request in requests() while its answer
    // is still held back.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(req);
  }

  HttpAnswer a = handler_(req);
  if (a.silent) {
    // Wait until the client closes or the server stops.
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0)
        return;
    }
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
  for (const auto &[name, value] : a.headers)
    out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (a.pieces <= 1) {
    send_all(fd, out + a.body);
    return;
  }
  send_all(fd, out);
  // Rounded up, so the pieces cover the body: 10 bytes in 4 pieces gives 3, 3, 3 and 1. A short
  // body can take fewer pieces, as 5 bytes in 4 go out as 2, 2 and 1.
  const size_t piece = (a.body.size() + static_cast<size_t>(a.pieces) - 1) / a.pieces;
  for (size_t at = 0; at < a.body.size() && !stop_; at += piece) {
    if (at > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(a.pause_ms));
    send_all(fd, a.body.substr(at, piece));
  }
}

// Returns 0 when no socket could be bound.
uint16_t closed_port() {
  uint16_t port = 0;
  int fd = bound_socket(&port);
  if (fd >= 0)
    ::close(fd);
  return port;
}

} // namespace fixture
