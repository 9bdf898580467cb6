// An HTTPS server on 127.0.0.1 for the download tests, started by the test with python3 and a
// certificate made with openssl for that address.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/process.h"
#include "testing/disk_image.h"

namespace rftest {

// The server: GET and HEAD of /<mode>/<name>, the body a fixed pattern of `size` bytes. The
// first GET of a path in the modes break, norange and badrange sends half the body and drops
// the connection. Ranges are honoured except in norange (always 200 with the whole body) and
// badrange (206 from 100 bytes before the asked start). /slow/ sends slowly. Each request
// line and its Range header go to the log file. /missing/ answers 404.
inline constexpr const char *kHttpsServer = R"PY(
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
        if self.path.split('/')[1] == 'missing':
            self.send_error(404); return
        self.send_response(200)
        self.send_header('Content-Length', str(size))
        self.end_headers()
    def do_GET(self):
        self.note()
        mode = self.path.split('/')[1]
        if mode == 'missing':
            self.send_error(404); return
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

// The byte at offset `i` of every body the server sends.
inline char HttpsServerByte(long long i) { return static_cast<char>((i * 7 + i / 251) & 0xFF); }

class HttpsTestServer {
public:
  HttpsTestServer() = default;
  HttpsTestServer(const HttpsTestServer &) = delete;
  HttpsTestServer &operator=(const HttpsTestServer &) = delete;
  ~HttpsTestServer() { Stop(); }

  static bool Available() { return fixture::have_tool("python3") && fixture::have_tool("openssl"); }

  // Writes the script and the certificate into `dir` and starts the server for bodies of
  // `size` bytes. Empty on success, else why not.
  std::string Start(const std::filesystem::path &dir, int size) {
    dir_ = dir;
    std::ofstream(dir_ / "server.py") << kHttpsServer;
    auto cert = fixture::run_tool(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
         (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()});
    if (cert.status != 0)
      return cert.output;
    auto server = plat::Process::start("python3",
                                       {(dir_ / "server.py").string(), (dir_ / "cert.pem").string(),
                                        (dir_ / "key.pem").string(), (dir_ / "port").string(),
                                        (dir_ / "requests.log").string(), std::to_string(size)});
    if (!server)
      return server.error().text();
    server_ = std::move(*server);
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream(dir_ / "port") >> port_;
    return port_ > 0 ? std::string() : std::string("the server did not start");
  }
  void Stop() {
    if (server_.valid()) {
      (void)server_.kill();
      (void)server_.wait(5000);
    }
  }
  int Port() const { return port_; }
  std::string Url(const std::string &mode, const std::string &name = "kit.exe") const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + mode + "/" + name;
  }
  // The certificate to trust.
  std::string CaFile() const { return (dir_ / "cert.pem").string(); }
  // The request lines so far.
  std::string Requests() const {
    std::ifstream in(dir_ / "requests.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

private:
  std::filesystem::path dir_;
  plat::Process server_;
  int port_ = 0;
};

} // namespace rftest
