// Tests of the HTTP exchange against a local server: the request as sent, codes, limits, TLS.
#include "updater/http_form.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/disk_image.h"
#include "updater/tests/local_http_server.h"
#include "updater/tests/scout_test_support.h"

namespace fs = std::filesystem;
using fixture::HttpAnswer;
using fixture::HttpRequest;
using fixture::LocalHttpServer;

namespace {

// Checks both directions of the encoding: the form leaves in CP932 and the answer comes back as
// UTF-8. The expected body splits its literal after \xC5 because the hex escape would otherwise
// swallow the following "1" as one more digit.
TEST(HttpFormTest, PostSendsTheFormInCp932AndDecodesTheAnswer) {
  fixture::ScoutMachine machine("http_post");
  // 4095 ASCII bytes and then a three-byte character across the 4096-byte boundary.
  const std::string answer = std::string(4095, 'x') + "情;Respcode=0;";
  // The handler holds `answer` by reference, so the text must be declared before the server and
  // outlive it.
  LocalHttpServer server([&](const HttpRequest &) { return HttpAnswer{200, answer}; });
  std::string reply = "stale";
  EXPECT_EQ(ExchangeQuery(server.url("/AutoUpdater/Updater.asp"),
                          "Proctype=3&Pname=Duplora&Pversion=版1&a=b", 5, reply),
            0);
  EXPECT_EQ(reply, answer);
  auto requests = server.requests();
  // An ASSERT, since the next line indexes the first request and must not run on an empty list.
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest &r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/AutoUpdater/Updater.asp");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-www-form-urlencoded");
  // The two kinds of exchange send different agent texts: a post sends this one, a download
  // "HTTP/1.1", as the next test checks.
  EXPECT_EQ(r.headers.at("user-agent"), "Content-Type: application/x-www-form-urlencoded");
  // "版" in CP932, no escaping, no terminator.
  EXPECT_EQ(r.body, "Proctype=3&Pname=Duplora&Pversion=\x94\xC5"
                    "1&a=b");
}

TEST(HttpFormTest, GetAppendsTheQueryTextOnlyWhenThereIsOne) {
  fixture::ScoutMachine machine("http_get");
  LocalHttpServer server([](const HttpRequest &) { return HttpAnswer{200, "body"}; });
  const std::string file = (machine.dir() / "got.bin").string();
  std::string reply = "stale";
  EXPECT_EQ(ExchangeDownload(server.url("/dl/get.asp"), "", file, 5, 100, reply), 0);
  EXPECT_EQ(ExchangeDownload(server.url("/dl/get.asp"), "f=Update.exe&k=1", file, 5, 100, reply),
            0);
  // The URL already has a query, so the text is expected to join it with '&' instead of a second
  // '?', giving "/dl/get.asp?v=2&f=U.exe&".
  EXPECT_EQ(ExchangeDownload(server.url("/dl/get.asp?v=2"), "f=U.exe&", file, 5, 100, reply), 0);
  // `reply` began as "stale", so this shows that a download empties it although the body goes to
  // the file.
  EXPECT_EQ(reply, "");
  // Three downloads wrote to the same path; a single "body" shows that each one starts the file
  // anew instead of appending.
  EXPECT_EQ(fixture::read_file(file), "body");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/dl/get.asp");
  EXPECT_EQ(requests[1].target, "/dl/get.asp?f=Update.exe&k=1");
  EXPECT_EQ(requests[2].target, "/dl/get.asp?v=2&f=U.exe&");
  EXPECT_EQ(requests[1].headers.at("user-agent"), "HTTP/1.1");
}

TEST(HttpFormTest, FailuresGiveTheirCodesAndFoldIntoResults) {
  fixture::ScoutMachine machine("http_codes");
  // Each path picks one failure. "/silent" sets the last member of its answer so that no status
  // line arrives within the time-out, which the table expects as code 3.
  LocalHttpServer server([](const HttpRequest &r) {
    if (r.target == "/moved")
      return HttpAnswer{302, "", {{"Location", "/elsewhere"}}};
    if (r.target == "/missing")
      return HttpAnswer{404, "not here"};
    if (r.target == "/silent")
      return HttpAnswer{200, "", {}, true};
    return HttpAnswer{200, "Respcode=0;"};
  });
  // Nothing listens on this port, so the connection is refused and gives code 1 rather than a
  // time-out.
  const std::string closed = "http://127.0.0.1:" + std::to_string(fixture::closed_port()) + "/";
  struct Case {
    std::string url;
    int code;
    int result;
    const char *log;
  } cases[] = {
      {"", 91, 53, "【失敗】URLが不正(Url.length=0)"},
      {"not a url", 92, 53, "【失敗】URL解析に失敗"},
      {"ftp://127.0.0.1/AutoUpdater", 93, 53, "【失敗】HTTPでもHTTPSでもない(ftp://"},
      {closed, 1, 51, "【失敗】==HTTP接続に失敗=="},
      {server.url("/moved"), 13, 52, "【失敗】==ステータスコードがOKでない== : 302"},
      {server.url("/missing"), 13, 52, "【失敗】==ステータスコードがOKでない== : 404"},
      {server.url("/silent"), 3, 51, "［警告］HTTP要求送信 タイムアウト"},
  };
  for (const auto &c : cases) {
    std::string reply = "stale";
    // The time-out of one second keeps the wait for "/silent" short.
    const int code = ExchangeQuery(c.url, "Proctype=0", 1, reply);
    EXPECT_EQ(code, c.code) << c.url;
    EXPECT_EQ(ExchangeResult(code), c.result) << c.url;
    EXPECT_EQ(reply, "") << c.url;
    // The count must be exactly 1, so each row needs a log text of its own. The two rows with code
    // 13 differ by the status in the text, 302 and 404.
    EXPECT_EQ(machine.count_log(c.log), 1) << c.url;
  }
  // Neither the ftp URL nor the unparsable ones reached any server; the redirection was not
  // followed.
  for (const auto &r : server.requests())
    EXPECT_NE(r.target, "/elsewhere");
  // Only "/moved", "/missing" and "/silent" reach this server; the other four rows fail before a
  // request can be sent to it.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpFormTest, TimeoutStaysInItsRange) {
  struct Case {
    int32_t given;
    int32_t used;
  } cases[] = {{0, 60}, {-5, 60}, {7200, 60}, {3601, 60}, {1, 1}, {3600, 3600}};
  // A new client for each row keeps a value accepted earlier from hiding whether a rejected one
  // leaves 60. The rows 3600 and 3601 sit on either side of the upper bound.
  for (const auto &c : cases) {
    CHttpFormClient client;
    client.SetTimeout(c.given);
    EXPECT_EQ(client.Timeout(), c.used) << c.given;
  }
}

TEST(HttpFormTest, BodiesAreBoundedAndOtherStatusesLeaveTheFileAlone) {
  fixture::ScoutMachine machine("http_limits");
  // 3000 bytes exceed both limits used below, 1001 for the file and 100 for the text.
  const std::string big(3000, 'b');
  LocalHttpServer server([&](const HttpRequest &r) {
    if (r.target.find("missing") != std::string::npos)
      return HttpAnswer{404, "error page"};
    return HttpAnswer{200, big};
  });
  // The cases share this path and build on each other: first the cut body, then "previous", which
  // the 404 must keep and the empty answer must replace.
  const std::string file = (machine.dir() / "update.bin").string();
  std::string reply;
  // A body past the limit ends the read with 21; the file keeps the bytes up to the limit.
  EXPECT_EQ(ExchangeDownload(server.url("/dl"), "f=a&", file, 5, 1001, reply), 21);
  EXPECT_EQ(fixture::read_file(file), std::string(1001, 'b'));
  EXPECT_EQ(machine.count_log("【失敗】==HTTP File Read Fail=="), 1);

  // A 404 does not create or truncate the file.
  fixture::write_file(file, "previous");
  // The limit is far above the size of the error page, so only the status can end this exchange,
  // with 13.
  EXPECT_EQ(ExchangeDownload(server.url("/missing"), "", file, 5, 1u << 20, reply), 13);
  EXPECT_EQ(fixture::read_file(file), "previous");

  // An empty 200 body still makes the file, empty.
  LocalHttpServer empty([](const HttpRequest &) { return HttpAnswer{200, ""}; });
  EXPECT_EQ(ExchangeDownload(empty.url("/dl"), "", file, 5, 10, reply), 0);
  EXPECT_TRUE(fs::exists(file));
  // The file held "previous" before, so a size of 0 proves that it was truncated although no body
  // byte arrived.
  EXPECT_EQ(fs::file_size(file), 0u);

  // A text answer is held in memory only up to its limit.
  CHttpFormClient client;
  // An empty file path selects the text answer. Unlike the file, which keeps its first 1001 bytes,
  // the reply stays empty when the limit is passed.
  client.SetBodyLimit(100);
  EXPECT_EQ(client.HttpFormRequest("agent", server.url("/q"), false, "", "", reply), 21);
  EXPECT_EQ(reply, "");
}

TEST(HttpFormTest, QueryTextCannotReachTheRequestLine) {
  fixture::ScoutMachine machine("http_inject");
  LocalHttpServer server([](const HttpRequest &) { return HttpAnswer{200, "x"}; });
  std::string reply;
  const std::string file = (machine.dir() / "x.bin").string();
  // One text each for a line break, a blank and a control character. Unescaped, the first would
  // end the request line and start a header of its own, so the exchange must refuse it with 92,
  // before sending.
  for (const char *text : {"f=a&\r\nX-Injected: 1", "f=a b&", "f=\x01&"}) {
    EXPECT_EQ(ExchangeDownload(server.url("/dl"), text, file, 5, 100, reply), 92) << text;
  }
  // Checked after the loop, so it covers all three texts: the code alone would not show that
  // nothing was sent.
  EXPECT_TRUE(server.requests().empty());
}

// An HTTPS server with a self-signed certificate: the exchange is refused at verification.
TEST(HttpFormTest, HttpsCertificateIsVerified) {
  fixture::ScoutMachine machine("http_tls");
  if (!fixture::have_tool("openssl") || !fixture::have_tool("python3"))
    GTEST_SKIP() << "openssl or python3 missing";
  const fs::path cert = machine.dir() / "cert.pem";
  const fs::path key = machine.dir() / "key.pem";
  // The certificate signs itself, so its chain leads to no known authority and verification has to
  // fail even though the server runs normally.
  ASSERT_EQ(fixture::run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                               "-keyout", key.string(), "-out", cert.string(), "-days", "1",
                               "-subj", "/CN=127.0.0.1"})
                .status,
            0);
  const fs::path port_file = machine.dir() / "port";
  // Port 0 lets the system choose a free port, which the script reports through a file. It writes
  // a temporary file and then renames it, so the waiting test never reads a half-written number.
  const std::string script = R"(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = b"Respcode=1;"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
open(sys.argv[3] + ".tmp", "w").write(str(srv.server_address[1]))
import os
os.rename(sys.argv[3] + ".tmp", sys.argv[3])
srv.serve_forever()
)";
  // With "-c" the script's own arguments start at sys.argv[1]: the certificate, the key and the
  // port file, in this order.
  auto server = plat::Process::start(
      "python3", {"-c", script, cert.string(), key.string(), port_file.string()});
  ASSERT_TRUE(server.ok());
  // Waits at most 200 × 50 ms = 10 s for the port file; the ASSERT below ends the test if the
  // server never came up.
  for (int i = 0; i < 200 && !fs::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(port_file));
  const std::string url = "https://127.0.0.1:" + fixture::read_file(port_file) + "/q";

  std::string reply;
  // The code is 4 and not 1, because the connection itself succeeds and only the TLS handshake
  // fails. Had the certificate been accepted, the reply would be the script's "Respcode=1;".
  EXPECT_EQ(ExchangeQuery(url, "Proctype=0", 5, reply), 4);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(machine.count_log("【失敗】==HTTP要求送信に失敗=="), 1);
  // The log must also name the reason, so that another failure with code 4 cannot pass for a
  // refused certificate.
  EXPECT_EQ(machine.count_log("certificate"), 1);
  (void)server->kill();
  (void)server->wait();
}

} // namespace
