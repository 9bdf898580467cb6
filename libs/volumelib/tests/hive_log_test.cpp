// Replay of transaction logs into dirty hive images: newer entries applied, anything that
// cannot be replayed refused with the image unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "hive_test_util.h"
#include "image_host.h"
#include "libs/volumelib/hive_engine.h"
#include "testing/gtest_helpers.h"

namespace {

using hivetest::Bytes;
using hivetest::LogEntry;

// Copies the bytes in host order, which matches the hive's little-endian fields on a little-endian
// machine. The caller keeps at + 4 within b.
uint32_t u32(const Bytes &b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The tests work with three states of one hive: clean, after1 with Select\Current set to 2, and
// after2 with Tcpip's Start in ControlSet002 set to 4 as well. Logs are built from the pages that
// differ between two states, so the right outcome of a replay is known beforehand.
class HiveLog : public ::testing::Test {
protected:
  voltest::HostScope host;
  Bytes clean, after1, after2;
  uint32_t seq = 0, bins = 0;

  void SetUp() override {
    std::string why;
    bool skip = false;
    clean = hivetest::make_hive("logbase", "HKEY_LOCAL_MACHINE\\SYSTEM", hivetest::system_reg(),
                                &why, &skip);
    DUPLORA_NEED(!clean.empty(), why, skip);
    // Log entries below are numbered relative to this primary sequence number; seq + 1 is the
    // first one the primary lacks.
    seq = u32(clean, 4);
    bins = u32(clean, 0x28);
    // What the logs hold: two later states of the same hive, made by edits of the engine.
    after1 = edit(clean, "\\Select", "Current", 2);
    after2 = edit(after1, "\\ControlSet002\\Services\\Tcpip", "Start", 4);
  }

  // Edits a copy in the vector's own buffer, so from stays as it was and the size cannot change.
  // Both edited values are existing dwords, replaced by four new bytes.
  Bytes edit(const Bytes &from, const char *key, const char *name, uint32_t value) {
    Bytes b = from;
    hive_image *h = hive_open(b.data(), static_cast<uint32_t>(b.size()));
    EXPECT_EQ(hive_set_value(h, key, name, kRegDword, &value, 4), 1);
    hive_close(h);
    return b;
  }

  // The primary as a crash left it: the old bins, the sequence numbers apart.
  Bytes dirty() const {
    Bytes d = clean;
    // With seq at 5 the fields become 6 and 5: a write was begun and not finished. set_sequences
    // renews the checksum too, so the base block itself is still valid.
    hivetest::set_sequences(d, seq + 1, seq);
    return d;
  }

  // A failed export leaves the map empty, and two empty maps compare equal. The expectation in
  // here is what reports such a failure.
  static std::map<std::string, std::string> exported(const Bytes &b) {
    std::map<std::string, std::string> keys;
    std::string out;
    EXPECT_TRUE(hivetest::export_hive(b, &keys, &out)) << out;
    return keys;
  }

  // An empty log is passed as null with length zero. The tests rely on three results: 1 for a
  // replay, 0 for nothing to do, -1 for a refusal.
  static int recover(Bytes &image, const Bytes &log1, const Bytes &log2 = {}) {
    return hive_recover(image.data(), static_cast<uint32_t>(image.size()),
                        log1.empty() ? nullptr : log1.data(), static_cast<uint32_t>(log1.size()),
                        log2.empty() ? nullptr : log2.data(), static_cast<uint32_t>(log2.size()));
  }
};

TEST_F(HiveLog, NewerEntriesAreReplayedFromBothLogs) {
  Bytes image = dirty();
  // .LOG1 holds an old entry (already in the primary) and the first new one; .LOG2 the next.
  Bytes log1 =
      hivetest::make_log(image, {LogEntry{seq, bins, hivetest::changed_pages(clean, clean)},
                                 LogEntry{seq + 1, bins, hivetest::changed_pages(clean, after1)}});
  // These pages are the difference from after1, so changes made outside them have to come from
  // log1 first.
  Bytes log2 =
      hivetest::make_log(image, {LogEntry{seq + 2, bins, hivetest::changed_pages(after1, after2)}});
  ASSERT_EQ(recover(image, log1, log2), 1);
  EXPECT_EQ(u32(image, 4), seq + 2);
  EXPECT_EQ(u32(image, 8), seq + 2);
  EXPECT_EQ(u32(image, 0x1FC), hivetest::checksum_of(image));
  // The comparison starts behind the base block, whose sequence numbers rightly differ from those
  // of after2.
  EXPECT_TRUE(std::equal(image.begin() + 4096, image.end(), after2.begin() + 4096));
  EXPECT_EQ(exported(image), exported(after2));
  EXPECT_TRUE(hivetest::hivexsh_clean(image));
}

TEST_F(HiveLog, OldFormatDirtyVectorIsReplayed) {
  Bytes image = dirty();
  // The old format has one sequence number for the whole log, so both edits arrive in a single
  // step and the hive ends at seq + 1.
  Bytes log1 = hivetest::make_old_log(image, seq + 1, hivetest::changed_pages(clean, after2));
  ASSERT_EQ(recover(image, log1), 1);
  EXPECT_EQ(u32(image, 4), seq + 1);
  EXPECT_EQ(u32(image, 8), seq + 1);
  EXPECT_EQ(exported(image), exported(after2));
  // A log of another time stamp belongs to another state of the hive: refused.
  Bytes other = dirty();
  Bytes stale = hivetest::make_old_log(other, seq + 1, hivetest::changed_pages(clean, after2));
  stale[0x0C] ^= 1;
  // Renews the checksum after the time stamp was altered, so the refusal cannot come from a wrong
  // checksum.
  hivetest::set_sequences(stale, seq + 1, seq + 1);
  Bytes before = other;
  EXPECT_EQ(recover(other, stale), -1);
  EXPECT_EQ(other, before);
}

TEST_F(HiveLog, DamagedPrimaryBaseBlockComesFromTheLog) {
  Bytes image = dirty();
  // Built before the damage below: make_log copies the first 512 bytes of the image, and that copy
  // keeps a right checksum.
  Bytes log1 =
      hivetest::make_log(image, {LogEntry{seq + 1, bins, hivetest::changed_pages(clean, after1)}});
  image[0x30] ^= 0x55; // checksum no longer right
  ASSERT_EQ(recover(image, log1), 1);
  EXPECT_EQ(exported(image), exported(after1));
  EXPECT_EQ(u32(image, 0x1C), 0u); // a primary file again
}

TEST_F(HiveLog, WhatCannotBeReplayedIsRefusedUntouched) {
  struct Case {
    const char *what;
    std::function<void(Bytes &image, Bytes &log1)> make;
  } cases[] = {
      {"no log", [&](Bytes &, Bytes &log) { log.clear(); }},
      {"only entries the primary already holds",
       [&](Bytes &image, Bytes &log) {
         log = hivetest::make_log(image,
                                  {LogEntry{seq, bins, hivetest::changed_pages(clean, after1)}});
       }},
      {"a damaged entry",
       [&](Bytes &image, Bytes &log) {
         log = hivetest::make_log(
             image, {LogEntry{seq + 1, bins, hivetest::changed_pages(clean, after1)}});
         // This is byte 660 of the log: 512 of base block, 40 of entry header, 8 for one page
         // descriptor, then 100 into the first page.
         log[512 + 40 + 8 + 100] ^= 1; // a page byte: hash-1 no longer holds
       }},
      {"bins beyond the file",
       [&](Bytes &image, Bytes &log) {
         log = hivetest::make_log(image, {LogEntry{seq + 1, bins + 4096, {}}});
       }},
      {"a gap in the sequence",
       [&](Bytes &image, Bytes &log) {
         log = hivetest::make_log(
             image, {LogEntry{seq + 2, bins, hivetest::changed_pages(clean, after1)}});
         (void)image;
       }},
      {"bins the log leaves broken",
       [&](Bytes &image, Bytes &log) {
         Bytes broken = after1;
         // Overwrites the signature of the first bin. The entry is hashed afterwards, so its
         // hashes hold and the refusal must come from checking the resulting bins.
         std::memcpy(broken.data() + 4096, "junk", 4);
         log = hivetest::make_log(
             image, {LogEntry{seq + 1, bins, hivetest::changed_pages(clean, broken)}});
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = dirty();
    Bytes log1;
    c.make(image, log1);
    // Taken after make has run, so that whatever a case does to the image is part of the expected
    // state.
    Bytes before = image;
    EXPECT_EQ(recover(image, log1), -1);
    EXPECT_EQ(image, before);
  }
}

TEST_F(HiveLog, CleanHiveIgnoresItsLogs) {
  Bytes image = clean;
  Bytes log1 =
      hivetest::make_log(image, {LogEntry{seq + 1, bins, hivetest::changed_pages(clean, after1)}});
  // The two sequence numbers are equal, so the primary counts as complete and even a valid entry
  // numbered seq + 1 is left alone.
  EXPECT_EQ(recover(image, log1), 0);
  EXPECT_EQ(image, clean);
}

} // namespace
