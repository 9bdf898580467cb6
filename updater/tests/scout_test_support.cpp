// Test support for the update checker: machine scope, settings, signing key, Base64.
#include "updater/tests/scout_test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"
#include "updater/easy_log.h"

namespace fs = std::filesystem;

namespace fixture {

namespace {

// Builds the surroundings the update checker's tests run in: a temporary machine folder, key pairs
// and signatures made by the openssl tool, and an update server on top of LocalHttpServer.
// ScoutMachine redirects the process through environment variables and puts the old values back
// when it goes, so its life must enclose the code under test. ScoutKeyTest creates one per test
// and supplies the signing key. UpdateServer::answer() runs on the HTTP server's thread, so the
// reply and the pace a test may change meanwhile are behind a mutex or atomic.
std::optional<std::string> getenv_copy(const char *name) {
  const char *v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A variable that was not set before is removed again, since an empty value is not the same as
// none.
void restore_env(const char *name, const std::optional<std::string> &value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

// Both tool runs are judged together: if the private key was not made, exporting the public half
// fails too, and the result is nullopt.
std::optional<SigningKey> make_key(const std::string &name) {
  if (!have_tool("openssl"))
    return std::nullopt;
  fs::path dir = fresh_dir("scout_key_" + name);
  SigningKey key;
  key.private_pem = dir / "private.pem";
  fs::path pub = dir / "public.pem";
  auto made = run_tool({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", key.private_pem.string()});
  auto exported = run_tool(
      {"openssl", "pkey", "-in", key.private_pem.string(), "-pubout", "-out", pub.string()});
  if (made.status != 0 || exported.status != 0)
    return std::nullopt;
  key.public_pem = read_file(pub);
  return key;
}

} // namespace

// The old environment values are saved in the initializer list, before the body overwrites them.
ScoutMachine::ScoutMachine(const std::string &name)
    : dir_(fresh_dir("scout_" + name)), old_machine_(getenv_copy("DUPLORA_MACHINE")),
      old_tmpdir_(getenv_copy("TMPDIR")) {
  fs::create_directories(dir_ / "sysroot" / "Windows" / "System32");
  fs::create_directories(log_dir());
  fs::create_directories(temp_dir());
  plat::Machine machine;
  plat::VolumeSpec c;
  c.letter = 'C';
  c.folder = dir_ / "sysroot";
  machine.volumes.push_back(c);
  auto written = write_machine_folder(dir_, machine);
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().text());
  setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
  setenv("TMPDIR", temp_dir().c_str(), 1);
  // Comes after the machine folder is written and the variables are set, and before the registry
  // key below is created, so that key belongs to the new machine.
  plat::reset_machine();
  plat::registry::set_admin_override(true);
  SetLogFolder(log_dir().string());
  // Programs started on the machine log there too.
  auto product = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                             "SOFTWARE\\Pellucor\\Duplora");
  EXPECT_TRUE(product.ok() && product->set_string("Log_Path", log_dir().string()).ok());
}

ScoutMachine::~ScoutMachine() {
  plat::registry::set_admin_override(std::nullopt);
  restore_env("DUPLORA_MACHINE", old_machine_);
  restore_env("TMPDIR", old_tmpdir_);
  // Last, so that the machine is looked up again under the restored variables.
  plat::reset_machine();
}

std::vector<std::string> ScoutMachine::log_lines() const {
  std::vector<std::string> lines;
  std::error_code ec;
  // With the error code a missing log folder gives no lines instead of an exception.
  for (const auto &entry : fs::directory_iterator(log_dir(), ec)) {
    auto text = plat::text::cp932_to_utf8(read_file(entry.path()));
    std::string all = text ? *text : std::string();
    size_t start = 0;
    // "a\r\nb\r\n" gives "a" and "b" with no empty line at the end; a last line without its line
    // end is still taken.
    while (start < all.size()) {
      size_t end = all.find("\r\n", start);
      if (end == std::string::npos)
        end = all.size();
      lines.push_back(all.substr(start, end - start));
      start = end + 2;
    }
  }
  return lines;
}

// Counts lines, so a fragment that occurs twice in one line adds 1.
int ScoutMachine::count_log(std::string_view fragment) const {
  int n = 0;
  for (const auto &line : log_lines())
    if (line.find(fragment) != std::string::npos)
      ++n;
  return n;
}

// A nullopt leaves a value already in the registry untouched, so a second call can change some
// settings and keep the rest.
void ScoutMachine::set_settings(std::optional<std::string> url, std::optional<uint32_t> timeout,
                                std::optional<std::string> argument,
                                std::optional<std::string> public_key) const {
  using namespace plat::registry;
  auto key = Key::create(Root::LocalMachine, "SOFTWARE\\Pellucor\\Duplora\\AUTOUPDATER");
  ASSERT_TRUE(key.ok());
  if (url) {
    ASSERT_TRUE(key->set_string("RESPONSEURL", *url).ok());
  }
  if (timeout) {
    ASSERT_TRUE(key->set_dword("RESPONSETIMEOUT", *timeout).ok());
  }
  if (argument) {
    ASSERT_TRUE(key->set_string("UPDATEARGUMENT", *argument).ok());
  }
  if (public_key) {
    ASSERT_TRUE(key->set_string("UPDATEPUBLICKEY", *public_key).ok());
  }
}

// The static is filled on the first call, and a failure is kept as well. The pointer stays valid
// until the process ends.
const SigningKey *test_key() {
  static const std::optional<SigningKey> key = make_key("main");
  return key ? &*key : nullptr;
}

const SigningKey *other_key() {
  static const std::optional<SigningKey> key = make_key("other");
  return key ? &*key : nullptr;
}

bool sign_file(const SigningKey &key, const fs::path &file, const fs::path &signature) {
  auto r = run_tool({"openssl", "dgst", "-sha256", "-sign", key.private_pem.string(), "-out",
                     signature.string(), file.string()});
  return r.status == 0;
}

std::string base64(std::string_view bytes) {
  // Four characters per three bytes started, plus one for the NUL that EVP_EncodeBlock() adds: 5
  // bytes need 4 * 2 + 1 = 9. The resize below cuts the NUL off again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {

// The value of a request's "f=" query parameter.
std::string file_parameter(const std::string &target) {
  const size_t q = target.find('?');
  if (q == std::string::npos)
    return {};
  for (size_t at = q + 1; at < target.size();) {
    size_t end = target.find('&', at);
    if (end == std::string::npos)
      end = target.size();
    // Compared at the start of a parameter, so "pdf=x" does not match. "/dl?k=1&f=Update.sh" gives
    // "Update.sh", taken as sent without percent-decoding.
    if (target.compare(at, 2, "f=") == 0)
      return target.substr(at + 2, end - at - 2);
    at = end + 1;
  }
  return {};
}

} // namespace

// server_ is declared last in the class: its thread can call answer() at once, so the other
// members must exist before it and outlive it.
UpdateServer::UpdateServer(std::string name, std::string file, std::optional<std::string> signature)
    : name_(std::move(name)), file_(std::move(file)), signature_(std::move(signature)),
      server_([this](const HttpRequest &r) { return answer(r); }) {}

void UpdateServer::set_reply(std::string reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply_ = std::move(reply);
}

std::string UpdateServer::reply() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reply_;
}

// A POST gets the reply whatever its path. The pace applies to the file alone; the signature goes
// out in one piece.
HttpAnswer UpdateServer::answer(const HttpRequest &r) const {
  if (r.method == "POST")
    return HttpAnswer{200, reply()};
  const std::string wanted = file_parameter(r.target);
  if (wanted == name_ + ".sig")
    return signature_ ? HttpAnswer{200, *signature_} : HttpAnswer{404, "none"};
  if (wanted == name_) {
    HttpAnswer file{200, file_};
    file.pieces = pieces_;
    file.pause_ms = pause_ms_;
    return file;
  }
  return HttpAnswer{404, "none"};
}

// The shell's ">" empties the marker first, so it holds the arguments of the latest run, joined by
// blanks.
std::string updater_script(const fs::path &marker, int code) {
  return "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\nexit " + std::to_string(code) + "\n";
}

void ScoutKeyTest::SetUp() {
  key_ = test_key();
  // GTEST_SKIP() returns from here with machine_ still null, so a derived SetUp() has to check
  // IsSkipped() before going on.
  if (!key_)
    GTEST_SKIP() << "openssl tool missing";
  machine_ = std::make_unique<ScoutMachine>(
      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  marker_ = machine_->dir() / "ran.txt";
}

// A file that cannot be opened reads as an empty string; binary mode keeps "\r\n" and signature
// bytes as they are.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Replaces the content of an existing file.
void write_file(const fs::path &path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

} // namespace fixture
