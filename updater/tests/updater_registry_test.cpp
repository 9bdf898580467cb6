// Tests of the update checker's settings: value rules, per-user writes, the slash splitter.
#include "updater/updater_registry.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "updater/tests/scout_test_support.h"

using namespace plat::registry;

namespace {

// The same path is used below both roots: the settings are read from the machine's part, the
// inquiry date is kept in the user's part.
constexpr const char *kPath = "SOFTWARE\\Pellucor\\Duplora\\AUTOUPDATER";

// Gives the raw bytes as the registry holds them: two per unit, with a zero unit at the end.
// Leaving out the terminator makes a damaged value for the rules below.
std::vector<uint8_t> Utf16(const std::string &text, bool terminator = true) {
  auto bytes = plat::text::utf8_to_utf16le(text);
  if (terminator)
    bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Each row stores a single value, so the other two columns show the defaults: empty texts and 60
// seconds. A value that breaks a rule counts as absent and is not cut or repaired. The limit of
// 255 characters makes 512 bytes with the terminator; 256 characters would need 514.
TEST(UpdaterRegistryTest, MachineValuesFollowTheStringAndNumberRules) {
  struct Case {
    const char *what;
    const char *name;
    uint32_t type;
    std::vector<uint8_t> data;
    std::string url;      // expected RESPONSEURL
    int32_t timeout;      // expected RESPONSETIMEOUT
    std::string argument; // expected UPDATEARGUMENT
  } cases[] = {
      {"plain URL", "RESPONSEURL", kRegSz, Utf16("https://u.example/AutoUpdater/Updater.asp"),
       "https://u.example/AutoUpdater/Updater.asp", 60, ""},
      {"expandable, kept unexpanded", "UPDATEARGUMENT", kRegExpandSz, Utf16("/q %TEMP%"), "", 60,
       "/q %TEMP%"},
      {"255 characters fit", "RESPONSEURL", kRegSz, Utf16(std::string(255, 'u')),
       std::string(255, 'u'), 60, ""},
      {"256 characters do not", "RESPONSEURL", kRegSz, Utf16(std::string(256, 'u')), "", 60, ""},
      {"no terminator", "RESPONSEURL", kRegSz, Utf16("http://x", false), "", 60, ""},
      {"odd byte count", "RESPONSEURL", kRegSz, {'h', 0, 't', 0, 0}, "", 60, ""},
      {"zero bytes", "UPDATEARGUMENT", kRegSz, {}, "", 60, ""},
      {"binary type", "RESPONSEURL", kRegBinary, Utf16("http://x"), "", 60, ""},
      {"time-out as text", "RESPONSETIMEOUT", kRegSz, Utf16("30"), "", 60, ""},
      {"time-out 0", "RESPONSETIMEOUT", kRegDword, {0, 0, 0, 0}, "", 60, ""},
      {"time-out 5", "RESPONSETIMEOUT", kRegDword, {5, 0, 0, 0}, "", 5, ""},
  };
  for (const auto &c : cases) {
    // Each case gets a machine of its own, since the defaults expected in a row would not appear
    // if a value of an earlier row were still stored.
    fixture::ScoutMachine machine(std::string("reg_") + c.what);
    auto key = Key::create(Root::LocalMachine, kPath);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->set_value(c.name, c.type, c.data).ok());
    CUpdaterRegistry settings;
    // The product name is part of the key's path, so it has to be set before the settings are
    // loaded.
    settings.SetProduct("Duplora");
    settings.LoadMachineSettings();
    EXPECT_EQ(settings.ResponseUrl(), c.url) << c.what;
    EXPECT_EQ(settings.ResponseTimeout(), c.timeout) << c.what;
    EXPECT_EQ(settings.UpdateArgument(), c.argument) << c.what;
  }
}

TEST(UpdaterRegistryTest, KeyLookupAndThePublicKeysLargerRoom) {
  fixture::ScoutMachine machine("reg_lookup");
  // With its first and last line this text has 653 characters, far past the 255 allowed for the
  // other texts. It must come back whole, line breaks included.
  const std::string pem =
      "-----BEGIN PUBLIC KEY-----\n" + std::string(600, 'A') + "\n-----END PUBLIC KEY-----\n";
  machine.set_settings("http://127.0.0.1/AutoUpdater/Updater.asp", 7, "/S", pem);

  CUpdaterRegistry settings;
  settings.SetProduct("duplora"); // key names compare without regard to case
  settings.LoadMachineSettings();
  EXPECT_EQ(settings.ResponseUrl(), "http://127.0.0.1/AutoUpdater/Updater.asp");
  EXPECT_EQ(settings.ResponseTimeout(), 7);
  EXPECT_EQ(settings.UpdateArgument(), "/S");
  EXPECT_EQ(settings.UpdatePublicKey(), pem);

  CUpdaterRegistry none;
  // Without a product there is no key to read, and loading simply leaves the defaults in place.
  none.SetProduct("");
  none.LoadMachineSettings();
  EXPECT_EQ(none.ResponseUrl(), "");
  EXPECT_EQ(none.ResponseTimeout(), 60);
  CUpdaterRegistry other;
  // A product that has no key gets empty values and nothing of what is stored for Duplora.
  other.SetProduct("HealthView");
  other.LoadMachineSettings();
  EXPECT_EQ(other.ResponseUrl(), "");
  EXPECT_EQ(other.UpdatePublicKey(), "");
}

TEST(UpdaterRegistryTest, UserValueWriteMakesTheMissingLevels) {
  fixture::ScoutMachine machine("reg_user");
  CUpdaterRegistry settings;
  settings.SetProduct("Duplora");
  // Reading before anything was written gives an empty text and no error, even with the whole path
  // missing.
  EXPECT_EQ(settings.ReadUserValue("InquiryDate"), "");
  settings.WriteUserValue("InquiryDate", "2025/02/18");
  EXPECT_EQ(settings.ReadUserValue("InquiryDate"), "2025/02/18");

  // Every level made on the way got an empty REG_SZ default value of one zero unit.
  for (const char *path : {"SOFTWARE\\Pellucor", "SOFTWARE\\Pellucor\\Duplora", kPath}) {
    auto key = Key::open(Root::CurrentUser, path);
    ASSERT_TRUE(key.ok()) << path;
    auto def = key->query_value("");
    ASSERT_TRUE(def.ok()) << path;
    EXPECT_EQ(def->type, kRegSz);
    // The default value is two zero bytes, an empty text with its terminator, and not a value of
    // zero length.
    EXPECT_EQ(def->data, (std::vector<uint8_t>{0, 0})) << path;
  }
  auto stored = Key::open(Root::CurrentUser, kPath)->query_value("InquiryDate");
  ASSERT_TRUE(stored.ok());
  // Compares the stored bytes too, because reading back through the same class would not notice an
  // error made alike in writing and reading.
  EXPECT_EQ(stored->data, Utf16("2025/02/18"));

  // A second product under the existing maker key adds only its own two levels.
  CUpdaterRegistry health;
  health.SetProduct("HealthView");
  health.WriteUserValue("InquiryDate", "2025/03/01");
  EXPECT_EQ(health.ReadUserValue("InquiryDate"), "2025/03/01");
  // Each product has its own date, so writing the second must leave the first as it was.
  EXPECT_EQ(settings.ReadUserValue("InquiryDate"), "2025/02/18");
}

// In "2025//02" the first slash ends "2025"; the character after it is taken unseen into the next
// piece, which becomes "/02". Text without a slash that separates gives no pieces at all, not one
// piece with the whole text.
TEST(UpdaterRegistryTest, SplitBySlash) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"2025/02/18", {"2025", "02", "18"}},
      {"2025/2/8", {"2025", "2", "8"}},
      {"20250218", {}},
      {"", {}},
      {"/2025/02", {"/2025", "02"}}, // a leading '/' ends nothing
      {"2025//02", {"2025", "/02"}}, // the character after a separator is never one
      {"2025/02/", {"2025", "02"}},  // an empty rest is not a piece
      {"a/", {"a"}},
  };
  for (const auto &c : cases) {
    // The old entry shows that the result list is emptied first, also when the text yields
    // nothing.
    std::vector<std::string> pieces = {"stale"};
    SplitBySlash(c.text, pieces);
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }
}

} // namespace
