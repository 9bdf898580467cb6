// The update checker's per-product settings: the machine values under HKLM and the per-user
// value under HKCU, both at "SOFTWARE\Pellucor\<product>\AUTOUPDATER".
//
// Machine values (written by the product's installer):
//   RESPONSEURL      REG_SZ/REG_EXPAND_SZ  update endpoint every query is posted to; no
//                                           built-in endpoint: absent leaves it empty and
//                                           every query then fails its check
//   RESPONSETIMEOUT  REG_DWORD             seconds for connecting, sending and receiving; 60
//                                           when absent, 0 or of another type
//   UPDATEARGUMENT   REG_SZ/REG_EXPAND_SZ  arguments handed to the downloaded updater
//   UPDATEPUBLICKEY  REG_SZ/REG_EXPAND_SZ  PEM public key of the publisher whose signature a
//                                           downloaded updater must carry before it is run;
//                                           absent: no download is ever run
// Per-user value: InquiryDate (REG_SZ, "%4d/%02d/%02d"), the day the user chose not to update.
//
// String rule (the endpoint, the argument and user values): only REG_SZ and REG_EXPAND_SZ
// count, unexpanded; the data must fit a buffer of 256 UTF-16 units (terminator included),
// have an even byte count and end with a 0 unit, or the value counts as absent; zero bytes
// give an empty text. The public key follows the same rule with room for 16384 units, as a
// PEM key is longer than any of the others. An absent or unusable value leaves the field at
// its initial value; nothing is logged here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

// Room of the string values' read buffer, in UTF-16 units with the terminator.
inline constexpr size_t kRegTextUnits = 256;
inline constexpr size_t kRegPublicKeyUnits = 16384;

// A REG_SZ or REG_EXPAND_SZ value read by the rule above with a buffer of `units` UTF-16 units;
// nullopt when it is missing or unusable.
std::optional<std::string> ReadRegistryText(const plat::registry::Key &key, std::string_view name,
                                            size_t units = kRegTextUnits);

class CUpdaterRegistry {
public:
  // Sets the product's key level; callers set it before anything else.
  void SetProduct(std::string_view productCode) { m_ProductCode = productCode; }

  // Reads the machine values from HKLM into the fields; reads nothing for an empty product
  // code or a key that cannot be opened.
  void LoadMachineSettings();

  // A per-user string value by the rule above; empty when the key or the value is missing or
  // unusable.
  std::string ReadUserValue(std::string_view name) const;

  // Writes a REG_SZ per-user value, creating the missing key levels (each new key gets an empty
  // default value). A failure leaves the registry as it was and is not reported.
  void WriteUserValue(std::string_view name, std::string_view text) const;

  // "SOFTWARE\Pellucor\<product>\AUTOUPDATER".
  std::string KeyPath() const;

  const std::string &ResponseUrl() const { return m_ResponseUrl; }
  int32_t ResponseTimeout() const { return m_ResponseTimeout; }
  const std::string &UpdateArgument() const { return m_UpdateArgument; }
  const std::string &UpdatePublicKey() const { return m_UpdatePublicKey; }

private:
  std::string m_Root = "SOFTWARE";
  std::string m_Maker = "Pellucor";
  std::string m_ProductCode;
  std::string m_Subkey = "AUTOUPDATER";
  std::string m_ResponseUrl;
  int32_t m_ResponseTimeout = 60;
  std::string m_UpdateArgument;
  std::string m_UpdatePublicKey;
};

// The pieces of a text between '/' characters: a '/' ends a piece only when the piece is not
// empty, and the character right after it always joins the next piece; the rest after the last
// separator counts only when at least one separator was found, so a text without '/' gives no
// pieces. "2025/02/18" gives 2025, 02 and 18.
void SplitBySlash(std::string_view text, std::vector<std::string> &pieces);
