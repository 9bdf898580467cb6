// The download behind the download dialog, over libcurl, and the digest check of downloads.
#include "rescueforge/builder/download_engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "platform/error.h"
#include "platform/text.h"
#include "rescueforge/builder/builder_paths.h"

namespace rescueforge {

namespace {

// Received bytes collect up to this size before they are written (the file and the log are
// written about once per 128 KiB).
constexpr size_t kReceiveBuffer = 131072;

// Fills a fixed text field of the log record. The field must hold at least 260 units: up to 259 of
// text and the closing zero. Longer text is cut, so 300 units become 259.
void put_text(char16_t *field, const std::string &utf8) {
  const std::u16string w = plat::text::utf8_to_utf16(utf8);
  const size_t n = std::min<size_t>(w.size(), 259);
  std::copy(w.begin(), w.begin() + static_cast<long>(n), field);
  field[n] = 0;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
// The static is built on the first call and its initialisation is thread-safe, so jobs on several
// threads share one curl_global_init; it has to run before the first easy handle is made.
void curl_start() { static CurlGlobal once; }

struct EasyFree {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};

// Options every request shares: HTTPS only (also for redirects), certificate checks on.
void common_options(CURL *c, const std::string &url, const DownloadOptions &o) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Below 1 byte a second for stallSeconds curl ends the transfer with a timeout, which Work
  // counts as a failed try instead of waiting forever.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, o.stallSeconds);
  // Status 400 and above become CURLE_HTTP_RETURNED_ERROR, so an error page is not stored as file
  // content; Work gives up on that code.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  if (!o.caFile.empty())
    curl_easy_setopt(c, CURLOPT_CAINFO, o.caFile.c_str());
}

} // namespace

// The curl callbacks, with access to the job.
struct DownloadCallbacks {
  static size_t header(char *data, size_t size, size_t count, void *user) {
    auto *job = static_cast<DownloadJob *>(user);
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
      job->haveRange_ = false; // a new answer (after a redirect, too)
      job->checked_ = false;
    }
    if (line.size() > 14 && plat::text::iequals_windows(line.substr(0, 14), "content-range:")) {
      // Content-Range: bytes <first>-<last>/<total>
      const auto bytes = line.find("bytes");
      if (bytes != std::string::npos) {
        try {
          job->rangeStart_ = std::stoull(line.substr(bytes + 5));
          job->haveRange_ = true;
        } catch (...) {
          job->haveRange_ = false;
        }
      }
    }
    return size * count;
  }

  // Checks the answer once, then collects the bytes in pending_. Returning 0 instead of n makes
  // curl abort with the same write error in each case, so restart_, refused_ and writeFailed_
  // carry the actual reason to Attempt and Work.
  static size_t write(char *data, size_t size, size_t count, void *user) {
    auto *job = static_cast<DownloadJob *>(user);
    const size_t n = size * count;
    if (!job->checked_) {
      // The answer's first bytes: is it the continuation that was asked for?
      curl_easy_getinfo(job->curl_, CURLINFO_RESPONSE_CODE, &job->answerCode_);
      const uint64_t held = job->record_.held;
      const bool from_start = job->answerCode_ == 200 ||
                              (job->answerCode_ == 206 && job->haveRange_ && job->rangeStart_ == 0);
      // With 500 bytes held, a 206 starting at 500 continues; a 200 sends the whole file again and
      // leads to a restart.
      const bool continues = job->answerCode_ == 206 && job->haveRange_ && job->rangeStart_ == held;
      if (held > 0 && !continues) {
        // Not the bytes from the held count: start over from byte 0.
        job->restart_ = true;
        return 0;
      }
      if (held == 0 && !from_start) {
        job->refused_ = true;
        return 0;
      }
      job->checked_ = true;
    }
    if (job->record_.held + job->pending_.size() + n > job->record_.total) {
      job->refused_ = true; // more than the size the server gave: another file
      return 0;
    }
    job->pending_.append(data, n);
    const uint64_t have = job->record_.held + job->pending_.size();
    const int percent =
        job->record_.total ? static_cast<int>(have * 100 / job->record_.total) : 100;
    if (percent != job->lastPercent_) {
      job->lastPercent_ = percent;
      if (job->events_.percent)
        job->events_.percent(percent);
    }
    if (job->events_.bytes)
      job->events_.bytes(have, job->record_.total);
    // Writes once more than 129024 bytes are pending, 2048 short of the buffer size. What remains
    // below that is written by Attempt after the transfer.
    if (job->pending_.size() + 2048 > kReceiveBuffer && !job->Flush())
      return 0;
    if (job->cancel_.load())
      return 0;
    return n;
  }

  // curl calls this also while no data arrives, so a cancel ends a silent connection too; a
  // nonzero return aborts the transfer.
  static int progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<DownloadJob *>(user)->cancel_.load() ? 1 : 0;
  }
};

DownloadJob::DownloadJob(std::string url, std::string folder, DownloadOptions options,
                         DownloadEvents events)
    : url_(std::move(url)), folder_(std::move(folder)), options_(std::move(options)),
      events_(std::move(events)) {}

DownloadJob::~DownloadJob() {
  Cancel();
  if (worker_.joinable())
    worker_.join();
}

std::string DownloadJob::LogPath() const {
  return WithTrailingSeparator(folder_) + kDownloadLogName;
}

void DownloadJob::Cancel() { cancel_ = true; }

std::string DownloadJob::FailureText() const {
  std::lock_guard lock(failureMutex_);
  return failure_;
}

// Keeps the first reason, which is closest to the cause: a cancel noted after a write error does
// not replace it. The lock is needed as the worker writes while another thread may read.
void DownloadJob::Fail(const std::string &text) {
  std::lock_guard lock(failureMutex_);
  if (failure_.empty())
    failure_ = text;
}

// Opens the target and the optional log, asks for the size, then hands over to the worker. Each
// refusal goes both to `why` and to FailureText.
DownloadJob::Begin DownloadJob::Start(std::string *why) {
  auto refuse = [&](const std::string &text) {
    if (why)
      *why = text;
    Fail(text);
    return Begin::Failed;
  };
  const auto slash = url_.rfind('/');
  const std::string name = slash == std::string::npos ? "" : url_.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos)
    return refuse("the address " + url_ + " names no file");
  targetPath_ = WithTrailingSeparator(folder_) + name;
  auto host = BuilderHostPath(targetPath_, plat::fs::Access::Write);
  if (!host)
    return refuse("the file " + targetPath_ + " cannot be reached");
  hostTarget_ = host->string();
  std::error_code ec;
  std::filesystem::remove(hostTarget_, ec);
  auto file = plat::File::open(hostTarget_, plat::FileAccess::Replace);
  if (!file)
    return refuse("the file " + targetPath_ + " cannot be opened");
  file_ = std::move(*file);
  if (options_.keepLog) {
    auto log = BuilderHostPath(LogPath(), plat::fs::Access::Write);
    if (!log)
      return refuse("the download log cannot be reached");
    hostLog_ = log->string();
    std::filesystem::remove(hostLog_, ec);
    auto logFile = plat::File::open(hostLog_, plat::FileAccess::CreateNew);
    if (!logFile)
      return refuse("the download log cannot be made");
    log_ = std::move(*logFile);
  }
  // The size.
  curl_start();
  std::unique_ptr<CURL, EasyFree> c(curl_easy_init());
  curl_off_t length = -1;
  CURLcode rc = CURLE_FAILED_INIT;
  if (c) {
    common_options(c.get(), url_, options_);
    // Asks for the headers alone. A missing Content-Length leaves length at -1, and without a size
    // the download cannot be bounded or judged complete.
    curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
    rc = curl_easy_perform(c.get());
    if (rc == CURLE_OK)
      curl_easy_getinfo(c.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  }
  if (rc != CURLE_OK || length < 0) {
    if (log_.is_open()) {
      (void)log_.close();
      std::filesystem::remove(hostLog_, ec);
    }
    return refuse(rc != CURLE_OK ? std::string("the size query failed: ") + curl_easy_strerror(rc)
                                 : "the server gave no size");
  }
  record_.total = static_cast<uint64_t>(length);
  put_text(record_.url, url_);
  put_text(record_.target, targetPath_);
  record_.segmentStart = record_.held = 0;
  record_.segmentEnd = record_.total;
  if (log_.is_open() && !WriteLog())
    return refuse("the download log cannot be written");
  // An empty file needs no transfer: no worker starts, the done event is not raised and Wait
  // returns 1 at once.
  if (record_.total == 0) {
    result_ = 1;
    return Begin::Complete;
  }
  worker_ = std::thread([this] { Work(); });
  return Begin::Running;
}

bool DownloadJob::WriteLog() {
  return !log_.is_open() ||
         log_.write_at(0, {reinterpret_cast<const uint8_t *>(&record_), sizeof record_}).ok();
}

bool DownloadJob::Flush() {
  if (pending_.empty())
    return true;
  // The order is data, then held, then log, so the log does not count bytes the file has yet to
  // receive.
  if (!file_
           .write_at(record_.held,
                     {reinterpret_cast<const uint8_t *>(pending_.data()), pending_.size()})
           .ok()) {
    writeFailed_ = true;
    Fail("writing the file " + targetPath_ + " failed");
    return false;
  }
  record_.held += pending_.size();
  pending_.clear();
  if (!WriteLog()) {
    writeFailed_ = true;
    Fail("writing the download log failed");
    return false;
  }
  return true;
}

int DownloadJob::Attempt() {
  std::unique_ptr<CURL, EasyFree> c(curl_easy_init());
  if (!c)
    return CURLE_FAILED_INIT;
  curl_ = c.get();
  common_options(c.get(), url_, options_);
  const std::string range = std::to_string(record_.held) + "-";
  if (record_.held > 0)
    curl_easy_setopt(c.get(), CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, &DownloadCallbacks::header);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &DownloadCallbacks::write);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, &DownloadCallbacks::progress);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, this);
  // These flags describe one answer and start afresh for each try; writeFailed_ is left out
  // because it ends the whole job.
  checked_ = haveRange_ = restart_ = refused_ = false;
  pending_.clear();
  const CURLcode rc = curl_easy_perform(c.get());
  curl_ = nullptr;
  if (restart_)
    return -1;
  // What arrived before the break is kept: the next try asks from there.
  if (!writeFailed_ && !refused_)
    Flush();
  pending_.clear();
  return rc;
}

// Repeats Attempt until the file is whole, the job is cancelled, a failure is final or the budget
// is used up. The flags are tested before rc, since an abort by the write callback looks alike to
// curl whatever the reason.
void DownloadJob::Work() {
  int budget = options_.failureBudget;
  int result = 0;
  while (!cancel_.load()) {
    const int rc = Attempt();
    if (cancel_.load())
      break;
    if (writeFailed_)
      break;
    if (refused_) {
      Fail("the server's answer was not the file that was asked for");
      break;
    }
    if (rc == -1) {
      // Start over: the held bytes are dropped, the file emptied.
      record_.held = record_.segmentStart = 0;
      if (!file_.truncate(0).ok() || !WriteLog()) {
        Fail("the file " + targetPath_ + " could not be started over");
        break;
      }
      // Restarts use the same budget but no pause, so a server that ignores ranges cannot keep the
      // loop going forever.
      if (--budget <= 0) {
        Fail("the server did not continue the download");
        break;
      }
      continue;
    }
    // Completion goes by the byte count and not by rc: a connection that breaks after the last
    // byte still succeeds, while a clean but short answer is tried again.
    if (record_.held == record_.total) {
      result = 1;
      break;
    }
    // Trying again would not be expected to change these outcomes, so they end the job without
    // touching the budget.
    if (rc == CURLE_HTTP_RETURNED_ERROR || rc == CURLE_UNSUPPORTED_PROTOCOL ||
        rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE) {
      Fail(std::string("the request was refused: ") +
           curl_easy_strerror(static_cast<CURLcode>(rc)));
      break;
    }
    // With a budget of 3 the third failure ends the job, so there are two further tries.
    if (--budget <= 0) {
      Fail("the download broke off too often");
      break;
    }
    // A short or broken answer: a pause, then the rest from the held count.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.retryPauseMs);
    while (!cancel_.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (cancel_.load() && result == 0)
    Fail("the download was cancelled");
  // Success stands only after the data is synced; for a job that failed already the outcome of the
  // sync is ignored.
  if (!file_.sync().ok() && result == 1) {
    Fail("the file " + targetPath_ + " could not be written out");
    result = 0;
  }
  // Set before the event. `done` runs on the worker thread, so it must not call Wait, which would
  // join the thread with itself.
  result_ = result;
  if (events_.done)
    events_.done(result);
}

int DownloadJob::Wait() {
  if (worker_.joinable())
    worker_.join();
  return result_;
}

int CheckConnection(const std::string &url, const DownloadOptions &options) {
  curl_start();
  std::unique_ptr<CURL, EasyFree> c(curl_easy_init());
  if (!c)
    return 0;
  common_options(c.get(), url, options);
  // Connects and completes the TLS handshake without sending a request, so a certificate that
  // fails the check also gives 0.
  curl_easy_setopt(c.get(), CURLOPT_CONNECT_ONLY, 1L);
  return curl_easy_perform(c.get()) == CURLE_OK ? 1 : 0;
}

int CheckDownloadDigest(const std::string &file, const std::string &expectedSha256,
                        std::string *why) {
  auto refuse = [&](const std::string &text) {
    if (why)
      *why = text;
    return 0;
  };
  if (expectedSha256.empty())
    return refuse("no SHA-256 digest of " + file +
                  " is set in the settings, so the downloaded file is not used");
  auto host = BuilderHostPath(file, plat::fs::Access::Read);
  std::ifstream in(host ? host->string() : std::string(), std::ios::binary);
  if (!host || !in)
    return refuse("the file " + file + " cannot be read");
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return refuse("the digest cannot be computed");
  std::vector<char> buf(1 << 20);
  // The last block is usually short: read then fails but gcount still holds its bytes. At 2.5 MiB,
  // two full reads are followed by one of 0.5 MiB, and the next finds 0 and ends.
  while (in.read(buf.data(), static_cast<long>(buf.size())) || in.gcount() > 0)
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  // Tells a read error from the normal end of the file, which sets no bad bit; otherwise the
  // digest of a cut file would be compared.
  if (in.bad())
    return refuse("the file " + file + " cannot be read");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  if (!plat::text::iequals_windows(hex, expectedSha256))
    return refuse("the SHA-256 digest of " + file + " is " + hex +
                  ", not the one the settings hold; the file is not used");
  return 1;
}

} // namespace rescueforge
