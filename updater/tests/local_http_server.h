// A small HTTP/1.1 server on 127.0.0.1 for the update checker's tests: each request is
// recorded and answered by the test's handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fixture {

struct HttpRequest {
  std::string method;
  std::string target;                         // path and query as sent
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
};

struct HttpAnswer {
  HttpAnswer(int status_ = 200, std::string body_ = {},
             std::vector<std::pair<std::string, std::string>> headers_ = {}, bool silent_ = false)
      : status(status_), body(std::move(body_)), headers(std::move(headers_)), silent(silent_) {}

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Keep the connection open and send nothing until the client gives up.
  bool silent = false;
  // The body goes out in this many pieces with a pause after each but the last, as a slow
  // line delivers a large file.
  int pieces = 1;
  int pause_ms = 0;
};

class LocalHttpServer {
public:
  using Handler = std::function<HttpAnswer(const HttpRequest &)>;

  explicit LocalHttpServer(Handler handler);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer &) = delete;
  LocalHttpServer &operator=(const LocalHttpServer &) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(std::string_view path) const;
  std::vector<HttpRequest> requests() const;

private:
  void serve();
  void answer(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound and released at once).
uint16_t closed_port();

} // namespace fixture
