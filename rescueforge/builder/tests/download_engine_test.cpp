// Tests of the download engine against an HTTPS server the test starts on 127.0.0.1: a whole
// download with its log, a connection broken in the middle and continued with a range, a server
// that answers a resume with 200 (the download starts over), a range from the wrong place,
// cancelling, refusals; and the digest check of downloaded files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "rescueforge/builder/download_engine.h"
#include "rescueforge/builder/tests/https_test_server.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"

namespace {

namespace stdfs = std::filesystem;
using namespace rescueforge;

// Drives DownloadJob against a local HTTPS server whose URL path picks the behaviour, and checks
// the saved file, the job's result and the requests the server logged. The fixture starts a new
// server for each test and builds the expected body from the server's own byte formula. A test
// constructs a job, calls Start and then Wait, which gives 1 for a finished download and 0 for a
// cancelled one. The size also fixes the break point: the server drops the connection after half
// the body, so a resume asks from byte 300000.
constexpr int kSize = 600000;

class Download : public ::testing::Test {
protected:
  void SetUp() override {
    if (!rftest::HttpsTestServer::Available())
      GTEST_SKIP() << "python3 or openssl missing";
    dir_ = fixture::fresh_dir("download");
    const std::string why = server_.Start(dir_, kSize);
    ASSERT_TRUE(why.empty()) << why;
    port_ = server_.Port();
    // The downloads get a folder of their own, apart from the server's script, certificate and
    // request log in dir_.
    stdfs::create_directories(dir_ / "w");
    // The expected body.
    expected_.resize(kSize);
    for (int i = 0; i < kSize; ++i)
      expected_[static_cast<size_t>(i)] = rftest::HttpsServerByte(i);
  }
  std::string url(const std::string &mode) const { return server_.Url(mode); }
  // The server's certificate is self-signed, so it has to be named as the CA to be accepted. The
  // short pause keeps the tests that retry quick.
  DownloadOptions options() const {
    DownloadOptions o;
    o.caFile = server_.CaFile();
    o.retryPauseMs = 10;
    return o;
  }
  // The name kit.exe comes from the last part of the URL.
  std::string file() const {
    std::ifstream in(dir_ / "w/kit.exe", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string requests() const { return server_.Requests(); }
  std::string folder() const { return (dir_ / "w").string() + "/"; }
  stdfs::path dir_;
  rftest::HttpsTestServer server_;
  int port_ = 0;
  std::string expected_;
};

TEST_F(Download, WholeFileWithItsLogAndProgress) {
  // The old file is 10 bytes longer than the body, so a file merely overwritten from the start
  // would keep a tail and fail the comparison.
  std::ofstream(dir_ / "w/kit.exe") << std::string(kSize + 10, 'x'); // an old file goes first
  // Atomic because the callbacks may run on the job's worker thread. They are declared before the
  // job, which holds references to them, and so outlive it.
  std::atomic<int> last_percent{0}, done{-1};
  std::atomic<uint64_t> last_bytes{0};
  DownloadJob job(url("full"), folder(), options(),
                  {[&](int p) { last_percent = p; },
                   [&](uint64_t held, uint64_t total) {
                     EXPECT_EQ(total, uint64_t(kSize));
                     last_bytes = held;
                   },
                   [&](int r) { done = r; }});
  std::string why;
  ASSERT_EQ(job.Start(&why), DownloadJob::Begin::Running) << why;
  EXPECT_EQ(job.Wait(), 1) << job.FailureText();
  // Read straight after Wait, so the last callback has to have run by the time Wait returns.
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(last_percent.load(), 100);
  EXPECT_EQ(last_bytes.load(), uint64_t(kSize));
  EXPECT_EQ(file(), expected_);
  std::ifstream log(dir_ / "w/download.log", std::ios::binary);
  DownloadRecord r{};
  log.read(reinterpret_cast<char *>(&r), sizeof r);
  // gcount tells how many bytes the log really gave, so a log shorter than the record is caught
  // before its fields are read.
  ASSERT_EQ(log.gcount(), 1212);
  EXPECT_EQ(r.total, uint64_t(kSize));
  EXPECT_EQ(r.held, uint64_t(kSize));
  EXPECT_EQ(r.segmentEnd, uint64_t(kSize));
  // The record keeps the URL in UTF-16 units, hence the u'h' for the first letter of https.
  EXPECT_EQ(r.url[0], u'h');
}

TEST_F(Download, BrokenConnectionContinuesFromTheHeldByte) {
  DownloadJob job(url("break"), folder(), options(), {});
  ASSERT_EQ(job.Start(), DownloadJob::Begin::Running);
  EXPECT_EQ(job.Wait(), 1) << job.FailureText();
  EXPECT_EQ(file(), expected_);
  const std::string log = requests();
  // The first GET delivers bytes 0 to 299999 and is cut off, so the next one has to ask from
  // 300000.
  EXPECT_NE(log.find("GET /break/kit.exe bytes=300000-"), std::string::npos) << log;
}

TEST_F(Download, AResumeAnsweredWith200OrAWrongRangeStartsOver) {
  // In norange the resume is answered with all 600000 bytes, which added to the 300000 held would
  // make 900000. In badrange the answer starts at 299900, so appending it would repeat 100 bytes.
  // Both have to end with the exact body.
  for (const char *mode : {"norange", "badrange"}) {
    DownloadJob job(url(mode), folder(), options(), {});
    ASSERT_EQ(job.Start(), DownloadJob::Begin::Running) << mode;
    EXPECT_EQ(job.Wait(), 1) << mode << ": " << job.FailureText();
    EXPECT_EQ(file(), expected_) << mode;
    EXPECT_EQ(job.Record().held, uint64_t(kSize));
  }
  // badrange: after the refused range the download asked again from the start.
  const std::string log = requests();
  EXPECT_NE(log.find("GET /badrange/kit.exe bytes=300000-"), std::string::npos) << log;
  // The server logs "-" for a request without a Range header. The first and last such line differ
  // only if there were at least two, which means a second request from the start.
  EXPECT_NE(log.rfind("GET /badrange/kit.exe -"), log.find("GET /badrange/kit.exe -")) << log;
}

TEST_F(Download, CancelStopsAndJoinsTheWorker) {
  std::atomic<bool> started{false};
  auto job = std::make_unique<DownloadJob>(
      url("slow"), folder(), options(),
      DownloadEvents{{}, [&](uint64_t, uint64_t) { started = true; }, {}});
  ASSERT_EQ(job->Start(), DownloadJob::Begin::Running);
  // Waits up to 400 x 10 ms = 4 s for the first progress report, so that Cancel meets a running
  // transfer. The slow body takes about 7 s: 147 pieces of at most 4096 bytes, 50 ms apart.
  for (int i = 0; i < 400 && !started; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  job->Cancel();
  EXPECT_EQ(job->Wait(), 0);
  EXPECT_TRUE(job->Cancelled());
  // The partial file stays on disk after a cancel; file_size would throw if it were gone.
  EXPECT_LT(stdfs::file_size(dir_ / "w/kit.exe"), uint64_t(kSize));
  // A job destroyed while its worker runs stops and joins it first.
  job = std::make_unique<DownloadJob>(url("slow"), folder(), options(), DownloadEvents{});
  ASSERT_EQ(job->Start(), DownloadJob::Begin::Running);
  job.reset();
}

TEST_F(Download, RefusalsEndTheDownload) {
  struct Row {
    std::string url;
    const char *why;
  };
  // The first row speaks plain HTTP to a TLS port; the second has a path with no last part to name
  // the file. Both fail inside Start.
  const std::vector<Row> rows = {
      {"http://127.0.0.1:" + std::to_string(port_) + "/full/kit.exe", "size query failed"},
      {"https://127.0.0.1:" + std::to_string(port_) + "/", "names no file"},
  };
  for (const auto &row : rows) {
    DownloadJob job(row.url, folder(), options(), {});
    std::string why;
    EXPECT_EQ(job.Start(&why), DownloadJob::Begin::Failed) << row.url;
    EXPECT_NE(why.find(row.why), std::string::npos) << why;
  }
  // Looked at before the next job, so it speaks for the two rows above alone.
  EXPECT_FALSE(stdfs::exists(dir_ / "w/download.log"));
  // A server whose certificate is not trusted is refused too.
  DownloadOptions untrusted = options();
  untrusted.caFile.clear();
  DownloadJob job(url("full"), folder(), untrusted, {});
  EXPECT_EQ(job.Start(), DownloadJob::Begin::Failed);
}

TEST(DownloadDigest, UsedOnlyWhenTheSettingsDigestMatches) {
  const auto dir = fixture::fresh_dir("digest");
  std::ofstream(dir / "kit.exe") << "kit";
  const std::string file = (dir / "kit.exe").string();
  const std::string sha = fixture::sha256_file(dir / "kit.exe");
  std::string why;
  EXPECT_EQ(CheckDownloadDigest(file, sha, &why), 1) << why;
  // Digests are compared without regard to the case of their hex digits.
  std::string upper = sha;
  for (auto &c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(CheckDownloadDigest(file, upper), 1);
  // An empty digest refuses the file; it does not mean that the check is skipped.
  EXPECT_EQ(CheckDownloadDigest(file, "", &why), 0);
  EXPECT_NE(why.find("no SHA-256 digest"), std::string::npos);
  EXPECT_EQ(CheckDownloadDigest(file, std::string(64, '0'), &why), 0);
  EXPECT_NE(why.find("not the one the settings hold"), std::string::npos);
  // A file that cannot be read gives 0 like a mismatch, even with a good digest.
  EXPECT_EQ(CheckDownloadDigest((dir / "none").string(), sha, &why), 0);
}

} // namespace
