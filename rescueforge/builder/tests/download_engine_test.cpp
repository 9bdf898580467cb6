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
#include "testing/disk_image.h"
#include "testing/file_digest.h"

namespace {

namespace stdfs = std::filesystem;
using namespace rescueforge;

// The server: GET and HEAD of /<mode>/<name>, the body a fixed pattern of `size` bytes. The
// first GET of a path in the modes break, norange and badrange sends half the body and drops
// the connection. Ranges are honoured except in norange (always 200 with the whole body) and
// badrange (206 from 100 bytes before the asked start). /slow/ sends slowly. Each request
// line and its Range header go to the log file.
constexpr const char *kServer = R"PY(
import http.server, ssl, sys, threading, time
cert, key, portfile, logfile, size = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
body = bytes((i * 7 + i // 251) & 0xFF for i in range(size))
seen = {}
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def note(self):
        with lock, open(logfile, 'a') as f:
            f.write('%s %s %s\n' % (self.command, self.path, self.headers.get('Range', '-')))
    def do_HEAD(self):
        self.note()
        self.send_response(200)
        self.send_header('Content-Length', str(size))
        self.end_headers()
    def do_GET(self):
        self.note()
        mode = self.path.split('/')[1]
        with lock:
            first = self.path not in seen
            seen[self.path] = True
        start = 0
        rng = self.headers.get('Range')
        if rng and mode != 'norange':
            start = int(rng.split('=')[1].split('-')[0])
            if mode == 'badrange':
                start = max(0, start - 100)
        part = body[start:]
        if start or (rng and mode != 'norange'):
            self.send_response(206)
            self.send_header('Content-Range', 'bytes %d-%d/%d' % (start, size - 1, size))
        else:
            self.send_response(200)
        self.send_header('Content-Length', str(len(part)))
        self.end_headers()
        if mode == 'slow':
            for i in range(0, len(part), 4096):
                self.wfile.write(part[i:i+4096]); self.wfile.flush(); time.sleep(0.05)
            return
        if first and mode in ('break', 'norange', 'badrange'):
            self.wfile.write(part[:len(part) // 2]); self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(part)
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
open(portfile + '.tmp', 'w').write(str(srv.server_address[1]))
import os; os.rename(portfile + '.tmp', portfile)
srv.serve_forever()
)PY";

constexpr int kSize = 600000;

class Download : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fixture::have_tool("python3") || !fixture::have_tool("openssl"))
      GTEST_SKIP() << "python3 or openssl missing";
    dir_ = fixture::fresh_dir("download");
    std::ofstream(dir_ / "server.py") << kServer;
    auto cert = fixture::run_tool(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
         (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()});
    ASSERT_EQ(cert.status, 0) << cert.output;
    auto server = plat::Process::start("python3",
                                       {(dir_ / "server.py").string(), (dir_ / "cert.pem").string(),
                                        (dir_ / "key.pem").string(), (dir_ / "port").string(),
                                        (dir_ / "requests.log").string(), std::to_string(kSize)});
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    for (int i = 0; i < 200 && !stdfs::exists(dir_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream(dir_ / "port") >> port_;
    ASSERT_GT(port_, 0);
    stdfs::create_directories(dir_ / "w");
    // The expected body.
    expected_.resize(kSize);
    for (int i = 0; i < kSize; ++i)
      expected_[static_cast<size_t>(i)] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  }
  void TearDown() override {
    if (server_.valid()) {
      (void)server_.kill();
      (void)server_.wait(5000);
    }
  }
  std::string url(const std::string &mode) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + mode + "/kit.exe";
  }
  DownloadOptions options() const {
    DownloadOptions o;
    o.caFile = (dir_ / "cert.pem").string();
    o.retryPauseMs = 10;
    return o;
  }
  std::string file() const {
    std::ifstream in(dir_ / "w/kit.exe", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string requests() const {
    std::ifstream in(dir_ / "requests.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string folder() const { return (dir_ / "w").string() + "/"; }
  stdfs::path dir_;
  plat::Process server_;
  int port_ = 0;
  std::string expected_;
};

TEST_F(Download, WholeFileWithItsLogAndProgress) {
  std::ofstream(dir_ / "w/kit.exe") << std::string(kSize + 10, 'x'); // an old file goes first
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
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(last_percent.load(), 100);
  EXPECT_EQ(last_bytes.load(), uint64_t(kSize));
  EXPECT_EQ(file(), expected_);
  std::ifstream log(dir_ / "w/download.log", std::ios::binary);
  DownloadRecord r{};
  log.read(reinterpret_cast<char *>(&r), sizeof r);
  ASSERT_EQ(log.gcount(), 1212);
  EXPECT_EQ(r.total, uint64_t(kSize));
  EXPECT_EQ(r.held, uint64_t(kSize));
  EXPECT_EQ(r.segmentEnd, uint64_t(kSize));
  EXPECT_EQ(r.url[0], u'h');
}

TEST_F(Download, BrokenConnectionContinuesFromTheHeldByte) {
  DownloadJob job(url("break"), folder(), options(), {});
  ASSERT_EQ(job.Start(), DownloadJob::Begin::Running);
  EXPECT_EQ(job.Wait(), 1) << job.FailureText();
  EXPECT_EQ(file(), expected_);
  const std::string log = requests();
  EXPECT_NE(log.find("GET /break/kit.exe bytes=300000-"), std::string::npos) << log;
}

TEST_F(Download, AResumeAnsweredWith200OrAWrongRangeStartsOver) {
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
  EXPECT_NE(log.rfind("GET /badrange/kit.exe -"), log.find("GET /badrange/kit.exe -")) << log;
}

TEST_F(Download, CancelStopsAndJoinsTheWorker) {
  std::atomic<bool> started{false};
  auto job = std::make_unique<DownloadJob>(
      url("slow"), folder(), options(),
      DownloadEvents{{}, [&](uint64_t, uint64_t) { started = true; }, {}});
  ASSERT_EQ(job->Start(), DownloadJob::Begin::Running);
  for (int i = 0; i < 400 && !started; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  job->Cancel();
  EXPECT_EQ(job->Wait(), 0);
  EXPECT_TRUE(job->Cancelled());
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
  std::string upper = sha;
  for (auto &c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(CheckDownloadDigest(file, upper), 1);
  EXPECT_EQ(CheckDownloadDigest(file, "", &why), 0);
  EXPECT_NE(why.find("no SHA-256 digest"), std::string::npos);
  EXPECT_EQ(CheckDownloadDigest(file, std::string(64, '0'), &why), 0);
  EXPECT_NE(why.find("not the one the settings hold"), std::string::npos);
  EXPECT_EQ(CheckDownloadDigest((dir / "none").string(), sha, &why), 0);
}

} // namespace
