// libFuzzer target for the update server's reply: its ";"-separated name and value pairs, the
// Base64 update description and the size texts.
#include <cstdint>
#include <string_view>

#include "updater/update_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view reply(reinterpret_cast<const char *>(data), size);
  CUpdateQuery query;
  if (query.ParseReply(reply)) {
    (void)DecimalValue(query.Downloadcode());
    (void)DecodeUpInfo(query.UpdateDescription());
  }
  (void)DecodeUpInfo(reply);
  (void)DecimalValue(reply);
  (void)ParseSizeText(reply);
  return 0;
}
