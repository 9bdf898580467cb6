// The update checker's one HTTP routine (libcurl): a form post or a get, its body collected as
// text or streamed to a file, with exchange codes in place of exceptions.
//
// Exchange codes (each failure logs its line through the update checker's log):
//    0 status 200 and the whole body read
//    1 connecting to the host failed: the name does not resolve or the connection is refused
//    2 the request could not be prepared
//    3 no answer within the time-out before the status line arrived (connect included)
//    4 the request failed otherwise before the status line: a broken connection, a TLS
//      failure or a certificate that fails verification
//   11 the status line could not be read
//   13 a status other than 200 (redirections are not followed)
//   21 reading the body failed, timed out, or the body grew past the client's limit
//   91 empty URL, 92 unparsable URL, 93 neither http nor https, 94 no client handle,
//   95/96/97 the connect/receive/send time-out could not be set
// Callers fold them into 51 (1-9), 52 (10-19) and 53 (20 and above), ExchangeResult.
//
// HTTPS always verifies the server's certificate chain and host name; nothing here can turn
// that off. Proxies come from the environment (http_proxy, https_proxy, no_proxy), as the
// system's own configuration. A post sends its body in the ANSI code page (CP932), unescaped,
// without a terminator. The body of a text answer is decoded from UTF-8 as a whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Told the bytes of the body received so far, each time more arrived; it runs on the thread
// that runs the exchange.
using TransferObserver = std::function<void(uint64_t received)>;

// Largest text answer collected in memory; a reply to a query is one short line.
inline constexpr uint64_t kMaxTextBody = 1u << 20;

class CHttpFormClient {
public:
  // Seconds for connecting and for any stretch, while sending or receiving, in which no byte
  // moves either way; a value outside 1..3600 leaves 60.
  void SetTimeout(int32_t seconds);
  int32_t Timeout() const { return m_Timeout; }
  // Most bytes a body may have (text or file); past it the bytes up to the limit are kept
  // and the read fails with 21.
  void SetBodyLimit(uint64_t bytes) { m_BodyLimit = bytes; }
  void SetObserver(TransferObserver observer) { m_Observer = std::move(observer); }

  // One exchange. useGet: a get with `body` as the query text ("?" and the text appended
  // unless it is empty); otherwise a post of `body` as a form. With a file path, a 200 answer's
  // body goes to that file (created anew or truncated; a file that cannot be created or
  // written is not reported here, the caller's size check finds it); without one it is decoded
  // into `response`, which is emptied first.
  int HttpFormRequest(std::string_view agent, std::string_view url, bool useGet,
                      std::string_view body, const std::string &filePath, std::string &response);

private:
  int32_t m_Timeout = 60;
  uint64_t m_BodyLimit = kMaxTextBody;
  TransferObserver m_Observer;
};

// A form post of a query; the answer becomes `reply`.
int ExchangeQuery(std::string_view url, std::string_view body, int32_t timeout, std::string &reply);
// A get of url?queryText with the body written to `filePath` (at most `maxBytes` bytes);
// `reply` stays empty. `observer`, when given, follows the body as it arrives.
int ExchangeDownload(std::string_view url, std::string_view queryText, const std::string &filePath,
                     int32_t timeout, uint64_t maxBytes, std::string &reply,
                     const TransferObserver &observer = {});

// 51, 52 or 53 for a failed exchange code (1-9, 10-19, 20 and above).
int ExchangeResult(int exchangeCode);
