// The update checker's HTTP exchange over libcurl: URL check, request, status and body.
#include "updater/http_form.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "platform/text.h"
#include "updater/easy_log.h"

namespace {

// Performs one HTTP exchange at a time over libcurl and turns its outcome into a numeric code, 0
// for success, logging the failures it detects. HttpFormRequest checks the URL, sets up a handle,
// and lets the callbacks fill a Transfer that lives on its stack while curl_easy_perform runs.
// Afterwards it judges the status line, then the status, then the body, in that order.
// ExchangeQuery posts a form and returns text, ExchangeDownload sends a GET and writes to a file,
// and ExchangeResult folds failure codes into three groups.
constexpr const char *kFormHeader = "Content-Type: application/x-www-form-urlencoded";

struct CurlFree {
  void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
struct UrlFree {
  void operator()(CURLU *u) const { curl_url_cleanup(u); }
};
struct ListFree {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
struct FileClose {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

// What one exchange has seen of the answer so far.
struct Transfer {
  CURL *handle = nullptr;
  const std::string *filePath = nullptr; // null: collect the body as text
  // Closed when the Transfer goes out of scope, so buffered bytes are flushed by the time
  // HttpFormRequest returns.
  std::unique_ptr<std::FILE, FileClose> file;
  bool fileTried = false;
  std::string collected;
  uint64_t bytes = 0;
  uint64_t limit = 0;
  bool statusSeen = false;
  bool overLimit = false;
  // The idle watch: no byte moving in either direction for `idle` ends the exchange.
  std::chrono::steady_clock::duration idle{};
  std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
  bool timedOut = false;
  const TransferObserver *observer = nullptr;

  long Status() const {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  // The answer file is made once the status is known to be 200, even for an empty body.
  void OpenFile() {
    if (fileTried || !filePath)
      return;
    // Set before opening, because a second "wb" open would empty what earlier body pieces wrote.
    fileTried = true;
    file.reset(std::fopen(filePath->c_str(), "wb"));
  }
};

size_t OnHeader(char *data, size_t size, size_t count, void *user) {
  auto *t = static_cast<Transfer *>(user);
  const size_t n = size * count;
  // Only the status line starts this way. Seeing it separates an exchange that got an answer from
  // one that failed while connecting or sending.
  if (n >= 5 && std::string_view(data, 5) == "HTTP/")
    t->statusSeen = true;
  return n;
}

size_t OnBody(char *data, size_t size, size_t count, void *user) {
  auto *t = static_cast<Transfer *>(user);
  const size_t n = size * count;
  // Returning less than n makes libcurl stop with a write error, so the caller must look at the
  // status before the curl result.
  if (t->Status() != 200)
    return 0; // the body of another status is not read
  // Past the limit the bytes up to it are kept, so the caller sees a body that is too long,
  // and the exchange ends.
  const uint64_t room = t->limit - t->bytes;
  // bytes never passes limit, so the unsigned subtraction above cannot wrap. With a limit of 10
  // and pieces of 8 and 5 bytes, the second piece keeps 2, bytes becomes 10 and the exchange
  // stops; a body of exactly 10 passes.
  const size_t keep = n > room ? static_cast<size_t>(room) : n;
  t->bytes += keep;
  if (t->filePath) {
    t->OpenFile();
    if (t->file && keep > 0)
      (void)std::fwrite(data, 1, keep, t->file.get());
  } else {
    t->collected.append(data, keep);
  }
  if (keep < n) {
    t->overLimit = true;
    return 0;
  }
  return n;
}

// libcurl calls this about once a second even when nothing moves, which is what lets an idle
// connection be noticed. A nonzero return aborts the transfer.
int OnProgress(void *user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto *t = static_cast<Transfer *>(user);
  const auto now = std::chrono::steady_clock::now();
  if (down != t->lastDown || up != t->lastUp) {
    // The observer hears only of a 200 answer, and gets the count of body bytes kept rather than
    // libcurl's own download figure.
    if (down > t->lastDown && t->observer && *t->observer && t->Status() == 200)
      (*t->observer)(t->bytes);
    t->lastDown = down;
    t->lastUp = up;
    t->lastMove = now;
    return 0;
  }
  if (now - t->lastMove < t->idle)
    return 0;
  t->timedOut = true;
  return 1;
}

void EnsureCurlReady() {
  // Global initialisation must happen once per process; call_once also makes a concurrent first
  // caller wait until it is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL to request; 92 or 93 (logged) when it cannot be used.
int PrepareUrl(std::string_view url, bool useGet, std::string_view queryText,
               std::unique_ptr<CURLU, UrlFree> &parsed) {
  parsed.reset(curl_url());
  const std::string text(url);
  // The flag lets schemes unknown to libcurl parse, so they reach the scheme check below and give
  // 93 instead of 92.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    LogAnsi("【失敗】URL解析に失敗");
    return 92;
  }
  char *scheme = nullptr;
  bool web = false;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    const std::string_view s(scheme);
    web = s == "http" || s == "https";
  }
  // The string view s points into this buffer, so it may be freed only after web has been decided.
  curl_free(scheme);
  if (!web) {
    LogAnsi("【失敗】HTTPでもHTTPSでもない(%s)", text.c_str());
    return 93;
  }
  if (!useGet || queryText.empty())
    return 0;
  // The query text joins the URL unescaped; a text that no URL can hold (blanks, control
  // characters) makes the URL unparsable rather than reaching the request line.
  char *query = nullptr;
  const bool hasQuery = curl_url_get(parsed.get(), CURLUPART_QUERY, &query, 0) == CURLUE_OK;
  curl_free(query);
  std::string full = text;
  // A fragment would swallow anything appended after it, so it is cut first. "/a?x=1#top" with the
  // text "b=2" becomes "/a?x=1&b=2", and "/a#top" becomes "/a?b=2".
  if (const size_t hash = full.find('#'); hash != std::string::npos)
    full.resize(hash);
  full += hasQuery ? "&" : "?";
  full += queryText;
  if (curl_url_set(parsed.get(), CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    LogAnsi("【失敗】URL解析に失敗");
    return 92;
  }
  return 0;
}

void LogSendFailure(CURLcode rc, const char *detail) {
  LogAnsi("%s : %d", "［警告］HTTP要求送信に失敗　エラーコード：", static_cast<int>(rc));
  if (detail && *detail)
    LogAnsi("［警告］%s", detail);
  LogAnsi("【失敗】==HTTP要求送信に失敗==");
}

} // namespace

void CHttpFormClient::SetTimeout(int32_t seconds) {
  // Out-of-range values fall back to 60 instead of being clamped: 3600 is kept, while 0 and 3601
  // both give 60.
  m_Timeout = (seconds >= 1 && seconds <= 3600) ? seconds : 60;
}

// For a GET, body is the query text joined to the URL; for a POST it is the form. response is
// emptied first and filled only on success with an empty filePath, so after a failure it is empty.
int CHttpFormClient::HttpFormRequest(std::string_view agent, std::string_view url, bool useGet,
                                     std::string_view body, const std::string &filePath,
                                     std::string &response) {
  response.clear();
  if (url.empty()) {
    LogAnsi("【失敗】URLが不正(Url.length=0)");
    return 91;
  }
  std::unique_ptr<CURLU, UrlFree> parsed;
  if (int code = PrepareUrl(url, useGet, body, parsed); code != 0)
    return code;

  EnsureCurlReady();
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) {
    LogAnsi("【失敗】==WinINetの初期化に失敗==");
    return 94;
  }
  CURL *h = handle.get();
  const std::string agentText(agent);
  // Keeps libcurl from using signals for its time-outs, which does not work in multi-threaded
  // programs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agentText.c_str());

  Transfer t;
  t.handle = h;
  t.idle = std::chrono::seconds(m_Timeout);
  if (curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_Timeout)) != CURLE_OK) {
    LogAnsi("【失敗】==InternetSetOption(INTERNET_OPTION_CONNECT_TIMEOUT)に失敗==");
    return 95;
  }
  // Sending and receiving share one watch: no byte moving either way for the whole time-out
  // ends the exchange.
  if (curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t) != CURLE_OK) {
    LogAnsi("【失敗】==受信タイムアウトの設定に失敗==");
    return 96;
  }
  // Progress calls are off by default; without this the idle watch would never run.
  if (curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) != CURLE_OK) {
    LogAnsi("【失敗】==送信タイムアウトの設定に失敗==");
    return 97;
  }

  std::unique_ptr<curl_slist, ListFree> headers;
  std::string postData;
  // libcurl borrows the URL handle instead of copying it. parsed is declared before handle, so it
  // is destroyed after it.
  CURLcode setup = curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  if (setup == CURLE_OK)
    setup = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; its 3xx status ends up as code 13.
  if (setup == CURLE_OK)
    setup = curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl's defaults already verify; they are stated so no later change can drop them.
  if (setup == CURLE_OK)
    setup = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  if (setup == CURLE_OK)
    setup = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (setup == CURLE_OK && !useGet) {
    // The form goes in the ANSI code page, as it is, without a terminator.
    if (!Utf8ToAnsi(body, postData))
      postData = plat::text::utf16_to_utf8(plat::text::utf8_to_utf16(body));
    headers.reset(curl_slist_append(nullptr, kFormHeader));
    // An empty "Expect:" removes the header libcurl may add to larger posts, so the form is sent
    // without waiting for a 100 answer.
    if (headers)
      curl_slist_append(headers.get(), "Expect:");
    setup = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (setup == CURLE_OK)
      setup = curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (setup == CURLE_OK)
      setup = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(postData.size()));
    // libcurl keeps only the pointer, so postData must stay alive and unchanged until the transfer
    // ends.
    if (setup == CURLE_OK)
      setup = curl_easy_setopt(h, CURLOPT_POSTFIELDS, postData.c_str());
  } else if (setup == CURLE_OK) {
    setup = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (setup != CURLE_OK || (!useGet && !headers)) {
    LogAnsi("【失敗】==HTTP接続を開くに失敗==");
    return 2;
  }

  t.filePath = filePath.empty() ? nullptr : &filePath;
  t.limit = m_BodyLimit;
  t.observer = &m_Observer;
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  // Restarts the idle clock, so time spent on setup does not count against the transfer.
  t.lastMove = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(h);
  // An abort by the idle watch is renamed so that it shares the time-out branch with libcurl's own
  // connect time-out; both give 3 when no status line came.
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.timedOut)
    rc = CURLE_OPERATION_TIMEDOUT;
  const long status = t.Status();
  if (!t.statusSeen) {
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      LogAnsi("［警告］HTTP要求送信 タイムアウト");
      LogAnsi("【失敗】==HTTP要求送信に失敗==");
      return 3;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      LogAnsi("【失敗】==HTTP接続に失敗==");
      return 1;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      LogAnsi("【失敗】==HTTP Request Status Code Fail==");
      return 11;
    default:
      LogSendFailure(rc, detail);
      return 4;
    }
  }
  if (status <= 0) {
    LogAnsi("【失敗】==HTTP Request Status Code Fail==");
    return 11;
  }
  // Must precede the check of rc: OnBody refuses the body of such an answer, so rc is an error too
  // and would turn 13 into 21.
  if (status != 200) {
    LogAnsi("%s : %d", "【失敗】==ステータスコードがOKでない==", static_cast<int>(status));
    return 13;
  }
  // Also reached when the idle watch fires after a 200 status. Bytes already written to the answer
  // file stay there.
  if (rc != CURLE_OK || t.overLimit) {
    LogAnsi("【失敗】==HTTP File Read Fail==");
    return 21;
  }
  // OnBody is not called for an empty body, so the file is created here; after a body with data
  // the call does nothing.
  if (t.filePath)
    t.OpenFile();
  else
    response = plat::text::utf16_to_utf8(plat::text::utf8_to_utf16(t.collected));
  return 0;
}

int ExchangeQuery(std::string_view url, std::string_view body, int32_t timeout,
                  std::string &reply) {
  CHttpFormClient client;
  client.SetTimeout(timeout);
  return client.HttpFormRequest(kFormHeader, url, false, body, std::string(), reply);
}

int ExchangeDownload(std::string_view url, std::string_view queryText, const std::string &filePath,
                     int32_t timeout, uint64_t maxBytes, std::string &reply,
                     const TransferObserver &observer) {
  CHttpFormClient client;
  client.SetTimeout(timeout);
  client.SetBodyLimit(maxBytes);
  client.SetObserver(observer);
  std::string ignored;
  int code = client.HttpFormRequest("HTTP/1.1", url, true, queryText, filePath, ignored);
  // The answer goes to the file, so reply is emptied whatever the code.
  reply.clear();
  return code;
}

// Meant for failure codes, as 0 would give 51 as well. For example 3 gives 51, 13 gives 52, and 21
// and the setup codes 91 to 97 give 53.
int ExchangeResult(int exchangeCode) {
  if (exchangeCode < 10)
    return 51;
  if (exchangeCode < 20)
    return 52;
  return 53;
}
