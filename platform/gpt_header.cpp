// The seal of a GPT header, checked the same way by every table reader.
#include "platform/gpt_header.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "platform/bytes.h"
#include "platform/crc32.h"

namespace plat {

namespace {

constexpr char kSignature[] = "EFI PART";

bool SignatureMatches(const uint8_t *p, GptSignature signature) {
  switch (signature) {
  case GptSignature::kExact:
    return std::memcmp(p, kSignature, 8) == 0;
  case GptSignature::kAnyCase:
    for (size_t i = 0; i < 8; ++i) {
      if (std::toupper(p[i]) != kSignature[i])
        return false;
    }
    return true;
  case GptSignature::kUnchecked:
    return true;
  }
  return false;
}

} // namespace

bool gpt_header_sealed(std::span<const uint8_t> header, GptSignature signature) {
  if (header.size() < kGptMinHeaderSize || !SignatureMatches(header.data(), signature))
    return false;
  const uint32_t size = le32(header.data() + 12);
  if (size < kGptMinHeaderSize || size > header.size())
    return false;
  std::vector<uint8_t> copy(header.begin(), header.begin() + size);
  std::memset(copy.data() + 16, 0, 4);
  return crc32(copy) == le32(header.data() + 16);
}

} // namespace plat
