// Test support for the update checker: a machine folder with its log and temporary folder,
// the product's settings, a signing key made by the openssl tool, and Base64 by libcrypto.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "updater/tests/local_http_server.h"

namespace fixture {

// A machine folder with a C: folder and a registry that holds only the product "Duplora"'s
// Log_Path: the update checker's log, in this process and in programs started on the machine,
// goes to <dir>/log, and the user's temporary folder (TMPDIR) is <dir>/tmp for the scope's
// life.
class ScoutMachine {
public:
  explicit ScoutMachine(const std::string &name);
  ~ScoutMachine();
  ScoutMachine(const ScoutMachine &) = delete;
  ScoutMachine &operator=(const ScoutMachine &) = delete;

  const std::filesystem::path &dir() const { return dir_; }
  std::filesystem::path log_dir() const { return dir_ / "log"; }
  std::filesystem::path temp_dir() const { return dir_ / "tmp"; }

  // Every line of the log files, read from CP932, without line ends.
  std::vector<std::string> log_lines() const;
  // How many log lines contain the fragment.
  int count_log(std::string_view fragment) const;

  // Writes the HKLM settings of the product "Duplora" (values left out when nullopt).
  void set_settings(std::optional<std::string> url, std::optional<uint32_t> timeout = 1,
                    std::optional<std::string> argument = std::nullopt,
                    std::optional<std::string> public_key = std::nullopt) const;

private:
  std::filesystem::path dir_;
  std::optional<std::string> old_machine_;
  std::optional<std::string> old_tmpdir_;
};

// An RSA-2048 key pair made once per test process with the openssl tool.
struct SigningKey {
  std::filesystem::path private_pem;
  std::string public_pem;
};
// nullptr when the openssl tool is missing (tests then skip).
const SigningKey *test_key();
// A second, unrelated key pair.
const SigningKey *other_key();

// Writes the detached signature of `file` to `signature` with `openssl dgst -sha256 -sign`.
bool sign_file(const SigningKey &key, const std::filesystem::path &file,
               const std::filesystem::path &signature);

// Base64 of the bytes, standard alphabet with padding.
std::string base64(std::string_view bytes);

// An update server: a query post gets reply(); a get whose "f=" parameter is `name` gets the
// file, one for `name`.sig gets the signature (404 when there is none); anything else 404.
class UpdateServer {
public:
  UpdateServer(std::string name, std::string file, std::optional<std::string> signature);

  void set_reply(std::string reply);
  std::string reply() const;
  // The file goes out in `pieces` with `pause_ms` between them (a slow download).
  void set_pace(int pieces, int pause_ms) {
    pieces_ = pieces;
    pause_ms_ = pause_ms;
  }
  std::string url(std::string_view path) const { return server_.url(path); }
  std::vector<HttpRequest> requests() const { return server_.requests(); }

private:
  HttpAnswer answer(const HttpRequest &r) const;

  std::string name_;
  std::string file_;
  std::optional<std::string> signature_;
  mutable std::mutex mutex_;
  std::string reply_;
  std::atomic<int> pieces_{1};
  std::atomic<int> pause_ms_{0};
  LocalHttpServer server_;
};

// An updater program for the tests: a script that writes its arguments to `marker` and exits
// with `code`.
std::string updater_script(const std::filesystem::path &marker, int code = 0);

// A test on its own ScoutMachine (named after the test) with the test signing key; skips when
// the openssl tool is missing. marker_ is where the test updater scripts write.
class ScoutKeyTest : public ::testing::Test {
protected:
  void SetUp() override;

  const SigningKey *key_ = nullptr;
  std::unique_ptr<ScoutMachine> machine_;
  std::filesystem::path marker_;
};

std::string read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, std::string_view data);

} // namespace fixture
