// The download behind the boot image builder's download dialog: one file over HTTPS into a
// folder on a worker thread of its own, continued after a broken connection from the first
// byte not held yet, with the download log ("download.log", one DownloadRecord) kept beside
// the file when asked; and the digest check a downloaded kit must pass before it is used.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/file.h"

namespace rescueforge {

#pragma pack(push, 1)
// The record of one download, the whole content of "download.log". Little-endian.
struct DownloadRecord {
  uint64_t total;         // 0: total size in bytes (from the size query)
  char16_t url[260];      // 8: UTF-16, zero-terminated
  char16_t target[260];   // 528: UTF-16, zero-terminated
  uint64_t segmentStart;  // 1048: first byte of this download
  uint64_t segmentEnd;    // 1056: the total size
  uint64_t held;          // 1064: next byte to ask for, file position of the next write
  uint32_t reserved;      // 1072: 0
  uint64_t receiveRef;    // 1076: no meaning in the file (0)
  uint64_t readRef;       // 1084: no meaning in the file (0)
  uint8_t reserved2[120]; // 1092: 0
};
#pragma pack(pop)
static_assert(sizeof(DownloadRecord) == 1212);
static_assert(offsetof(DownloadRecord, segmentStart) == 1048);
static_assert(offsetof(DownloadRecord, held) == 1064);
static_assert(offsetof(DownloadRecord, reserved2) == 1092);

// The download log's name inside the folder.
inline constexpr const char *kDownloadLogName = "download.log";

struct DownloadOptions {
  bool keepLog = true;
  // Certificates to trust instead of the system's (tests); empty: the system's.
  std::string caFile;
  // Failures (connection tries, broken or short answers) the whole download may spend.
  int failureBudget = 10;
  // Pause after a broken answer before the next try, in milliseconds.
  unsigned retryPauseMs = 2000;
  // Seconds without a byte after which an answer counts as broken.
  long stallSeconds = 60;
};

// What the worker reports, on its own thread: the whole-number percentage when it changes,
// the bytes held (with those still to be written) after every received block, and the end.
struct DownloadEvents {
  std::function<void(int percent)> percent;
  std::function<void(uint64_t held, uint64_t total)> bytes;
  std::function<void(int result)> done;
};

// One download. Only HTTPS addresses are fetched, also after a redirect. A resume asks for the
// bytes from the held count and takes the answer only when it is 206 and starts exactly there;
// a 200 answer (or a range that starts elsewhere) makes the download start over from byte 0,
// so the file never mixes two answers. A failed write to the file or the log ends the download
// as failed. The destructor stops the worker and waits for it before anything it uses goes.
class DownloadJob {
public:
  enum class Begin { Failed, Complete, Running };

  // `folder` is a builder path ending with a separator; the file is named after the text
  // after the address's last '/'.
  DownloadJob(std::string url, std::string folder, DownloadOptions options, DownloadEvents events);
  ~DownloadJob();
  DownloadJob(const DownloadJob &) = delete;
  DownloadJob &operator=(const DownloadJob &) = delete;

  // Opens the target afresh (an old file of that name is deleted), creates the log when asked,
  // asks the server for the size and starts the worker. Complete when the size is 0 (nothing to
  // fetch); Failed with `why` set (and the log taken away) when the file or the log cannot be
  // made or the size cannot be had.
  Begin Start(std::string *why = nullptr);
  // Asks the worker to stop; it stops at the next received block or wait.
  void Cancel();
  bool Cancelled() const { return cancel_.load(); }
  // Waits for the worker: 1 the whole file is held, 0 failed or cancelled.
  int Wait();
  // Why the download failed, once Wait() answered 0.
  std::string FailureText() const;

  const std::string &TargetPath() const { return targetPath_; }
  std::string LogPath() const;
  const DownloadRecord &Record() const { return record_; }

private:
  void Work();
  // One request from the held count; the curl code or -1 when this attempt must start over.
  int Attempt();
  bool Flush();
  bool WriteLog();
  void Fail(const std::string &text);
  friend struct DownloadCallbacks;

  std::string url_, folder_, targetPath_, hostTarget_, hostLog_;
  DownloadOptions options_;
  DownloadEvents events_;
  DownloadRecord record_{};
  void *curl_ = nullptr; // the request under way, for the callbacks
  plat::File file_, log_;
  std::string pending_;
  int lastPercent_ = 0;
  int result_ = 0;
  bool writeFailed_ = false, restart_ = false, refused_ = false;
  long answerCode_ = 0;
  uint64_t rangeStart_ = 0;
  bool haveRange_ = false, checked_ = false;
  mutable std::mutex failureMutex_;
  std::string failure_;
  std::atomic<bool> cancel_{false};
  std::thread worker_;
};

// Whether the server of the HTTPS address `url` can be reached now: a connection (and its TLS
// handshake, with the certificate checks of a download) is made and closed again without a
// request. 1 reachable; 0 otherwise (no name, no route, refused, a certificate not trusted).
int CheckConnection(const std::string &url, const DownloadOptions &options = {});

// Whether the file's SHA-256 equals `expectedSha256` (64 hexadecimal digits, either case). A
// downloaded kit is used only then: an empty digest (none set in the settings) is refused too.
// 1 matches; 0 otherwise, with `why` saying which: no digest set, the file unreadable, or a
// different digest.
int CheckDownloadDigest(const std::string &file, const std::string &expectedSha256,
                        std::string *why = nullptr);

} // namespace rescueforge
