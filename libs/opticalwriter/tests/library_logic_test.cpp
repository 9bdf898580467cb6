// Tests of the library's recorder table, lookups, queries and error convention over scripted
// recorders, for the cases no file-backed recorder can show (media types, odd result codes).
#include "libs/opticalwriter/optical_library.h"

#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "libs/opticalwriter/error_texts.h"
#include "libs/opticalwriter/media_types.h"
#include "testing/disk_image.h"

namespace ow = opticalwriter;

namespace {

// What a scripted recorder answers.
struct Script {
  // The key that ties a recorder to its script: InitializeDiscRecorder looks for it in the list,
  // so two scripts with the same id could not be told apart. AddRecorder numbers them by position.
  std::string uniqueId;
  std::vector<std::string> paths;
  std::string product = "DVDRW X1";
  int32_t initResult = 0;
  bool supported = true;
  std::vector<int32_t> types = {6, 7};
  int32_t totalResult = 0, totalSectors = 1000;
  int32_t freeResult = 0, freeSectors = 400;
  int32_t blankResult = 0;
  bool blank = false;
  int32_t typeResult = 0, mediaType = 6;
  int32_t writeResult = 0;
  std::vector<ow::WriteProgress> reports;
  // Write stores the byte total here, which is 0 for an empty image, so a value still at -1 proves
  // that Write was not reached.
  int64_t imageBytesRead = -1;
  int32_t eraseResult = 0;
  int erases = 0;
  bool lastFull = false;
  int32_t ejectResult = 0, closeResult = 0;
  int ejects = 0, closes = 0;
};

// A recorder that answers from a script it shares with the test. It keeps a pointer, not a copy,
// so a field changed after Init shows in the next call. Apart from CancelWrite, the methods below
// InitializeDiscRecorder use that script without a null test, so an id must have matched first.
class ScriptedRecorder : public ow::Recorder {
public:
  explicit ScriptedRecorder(std::vector<std::shared_ptr<Script>> *scripts) : scripts_(scripts) {}
  // The loop has no early exit, so the last script with a matching id wins. With no match a fresh
  // recorder stays unbound and answers OPTICAL_E_FAIL; otherwise the script's own initResult
  // decides, which lets a test bind a recorder and still fail its set-up.
  int32_t InitializeDiscRecorder(const std::string &id) override {
    for (auto &s : *scripts_)
      if (s->uniqueId == id)
        s_ = s;
    return s_ ? s_->initResult : OPTICAL_E_FAIL;
  }
  int32_t GetVolumePathNames(std::vector<std::string> *p) override {
    *p = s_->paths;
    return 0;
  }
  int32_t IsRecorderSupported(bool *b) override {
    *b = s_->supported;
    return 0;
  }
  int32_t GetSupportedMediaTypes(std::vector<int32_t> *t) override {
    *t = s_->types;
    return 0;
  }
  int32_t GetProductId(std::string *p) override {
    *p = s_->product;
    return 0;
  }
  int32_t GetDevicePath(std::string *p) override {
    *p = "/dev/sr0";
    return 0;
  }
  // The number is stored even when totalResult is a failure, so a caller that used the output
  // without looking at the code would be caught. The free-sector, blank and media type queries
  // work the same way.
  int32_t GetTotalSectorsOnMedia(int32_t *n) override {
    *n = s_->totalSectors;
    return s_->totalResult;
  }
  int32_t GetFreeSectorsOnMedia(int32_t *n) override {
    *n = s_->freeSectors;
    return s_->freeResult;
  }
  int32_t GetMediaHeuristicallyBlank(bool *b) override {
    *b = s_->blank;
    return s_->blankResult;
  }
  int32_t GetCurrentPhysicalMediaType(int32_t *t) override {
    *t = s_->mediaType;
    return s_->typeResult;
  }
  int32_t Write(ow::ImageStream &image, const ow::WriteProgressFn &progress) override {
    std::vector<uint8_t> buf(1 << 16);
    int64_t total = 0;
    // Drains the image in pieces of up to 65536 bytes until read returns 0 or less; the reports
    // are replayed after that, even when writeResult is a failure.
    for (int n; (n = image.read(buf.data(), static_cast<int>(buf.size()))) > 0;)
      total += n;
    s_->imageBytesRead = total;
    for (const auto &r : s_->reports)
      progress(r);
    return s_->writeResult;
  }
  int32_t CancelWrite() override { return 0; }
  int32_t EraseMedia(bool full, const ow::EraseProgressFn &progress) override {
    ++s_->erases;
    s_->lastFull = full;
    progress(1, 2);
    return s_->eraseResult;
  }
  int32_t EjectMedia() override {
    ++s_->ejects;
    return s_->ejectResult;
  }
  int32_t CloseTray() override {
    ++s_->closes;
    return s_->closeResult;
  }

private:
  std::vector<std::shared_ptr<Script>> *scripts_;
  std::shared_ptr<Script> s_;
};

// The list the scripted disc master offers, and its own answers.
struct MasterScript {
  int32_t createResult = 0;
  int32_t supportedResult = 0;
  bool supported = true;
  int32_t countResult = 0;
  int countOverride = -2; // -2: the number of scripts
  std::vector<std::shared_ptr<Script>> recorders;
};

// Reads its MasterScript through a pointer at each call, so a test can alter the count or its
// result after Init and the library's next question gets the new answer.
class ScriptedMaster : public ow::RecorderSource {
public:
  explicit ScriptedMaster(MasterScript *m) : m_(m) {}
  int32_t IsSupportedEnvironment(bool *s) override {
    *s = m_->supported;
    return m_->supportedResult;
  }
  int32_t GetCount(int *c) override {
    *c = m_->countOverride == -2 ? static_cast<int>(m_->recorders.size()) : m_->countOverride;
    return m_->countResult;
  }
  int32_t GetUniqueId(int i, std::string *id) override {
    *id = m_->recorders[static_cast<size_t>(i)]->uniqueId;
    return 0;
  }
  int32_t CreateRecorder(std::unique_ptr<ow::Recorder> *r) override {
    *r = std::make_unique<ScriptedRecorder>(&m_->recorders);
    return 0;
  }

private:
  MasterScript *m_;
};

class LibraryTest : public ::testing::Test {
protected:
  // The id comes from the list size before the push: the first script is rec0, the second rec1.
  // The pointer returned is the one held in the list, so a test can go on changing answers through
  // it.
  std::shared_ptr<Script> AddRecorder(std::vector<std::string> paths) {
    auto s = std::make_shared<Script>();
    s->uniqueId = "rec" + std::to_string(master_.recorders.size());
    s->paths = std::move(paths);
    master_.recorders.push_back(s);
    return s;
  }

  std::filesystem::path fs_;
  MasterScript master_;
  // The factory captures this and looks at master_ on each call. A negative createResult leaves
  // *out alone, as a failed creation would. Members are destroyed in reverse order, so lib_ goes
  // before the master_ its sources point into.
  ow::OpticalLibrary lib_{[this](std::unique_ptr<ow::RecorderSource> *out) {
    if (master_.createResult >= 0)
      *out = std::make_unique<ScriptedMaster>(&master_);
    return master_.createResult;
  }};
};

// The top bit is set, so the value is negative as int32_t and counts as a failure, while the
// message texts show it as 0xc0aa0210.
constexpr int32_t kSomeFailure = static_cast<int32_t>(0xC0AA0210u);

TEST_F(LibraryTest, NameJoinsMountPointsAndLettersAreExact) {
  // The product text ends in a blank that the expected name lacks, and the two paths are joined by
  // a comma with the backslash gone from the last one alone.
  AddRecorder({"D:\\", "E:\\"})->product = "DVDRW X1 ";
  ASSERT_EQ(lib_.Init(), 1);
  std::string name;
  ASSERT_EQ(lib_.GetDeviceName(0, &name), 1);
  EXPECT_EQ(name, "DVDRW X1 (D:\\,E:)");
  EXPECT_EQ(lib_.FindRecorderByLetter(u'D'), 0);
  EXPECT_EQ(lib_.FindRecorderByLetter(u'E'), 0);
  EXPECT_EQ(lib_.FindRecorderByLetter(u'd'), -1);
  int blank = 7;
  EXPECT_EQ(lib_.GetMediaIsBlank(u'd', &blank), 0);
  EXPECT_EQ(blank, 7) << "an unknown letter must not touch the outputs";
}

TEST_F(LibraryTest, RecorderThatFailsSetUpLeavesAGapInTheTable) {
  AddRecorder({"D:\\"});
  // The count still comes out as 3, because the failed recorder keeps its index: slot 1 refuses a
  // name and F: stays at slot 2 instead of moving down.
  AddRecorder({"E:\\"})->initResult = kSomeFailure;
  AddRecorder({"F:\\"})->product = "BD X2";
  ASSERT_EQ(lib_.Init(), 1);
  int count = 0;
  ASSERT_EQ(lib_.GetDeviceCount(&count), 1);
  EXPECT_EQ(count, 3);
  std::string name;
  EXPECT_EQ(lib_.GetDeviceName(0, &name), 1);
  EXPECT_EQ(lib_.GetDeviceName(1, &name), 0);
  EXPECT_EQ(lib_.GetDeviceName(-1, &name), 0);
  ASSERT_EQ(lib_.GetDeviceName(2, &name), 1);
  EXPECT_EQ(name, "BD X2 (F:)");
  EXPECT_EQ(lib_.FindRecorderByLetter(u'E'), -1);
}

TEST_F(LibraryTest, RecorderThatWritesNothingIsLeftOut) {
  AddRecorder({"D:\\"})->supported = false;
  ASSERT_EQ(lib_.Init(), 1);
  std::string name;
  EXPECT_EQ(lib_.GetDeviceName(0, &name), 0);
}

TEST_F(LibraryTest, EmptyProductIdFailsTheNameWithTheCodeOnly) {
  auto r = AddRecorder({"D:\\"});
  // Blanks alone are expected to trim to nothing. The product query itself succeeds, which is why
  // the error code ends as 0 although the name call fails, while the message is still the one from
  // the blank query.
  r->product = "   ";
  ASSERT_EQ(lib_.Init(), 1);
  // An earlier failure's text stays; only the code follows the name call.
  int blank = 0;
  r->blankResult = kSomeFailure;
  ASSERT_EQ(lib_.GetMediaIsBlank(u'D', &blank), 0);
  std::string name;
  EXPECT_EQ(lib_.GetDeviceName(0, &name), 0);
  EXPECT_EQ(lib_.GetErrorCode(), 0);
  EXPECT_EQ(lib_.GetErrorMessage(), ow::NumberedText(14, kSomeFailure));
}

// Every step of the enumeration has its own text and code.
TEST_F(LibraryTest, InitFailuresSetTheirNumberedTexts) {
  struct Case {
    int32_t create = 0, supportedResult = 0, countResult = 0;
    bool supported = true;
    int text;
    int32_t code;
  };
  const int32_t f = kSomeFailure;
  const Case cases[] = {
      {f, 0, 0, true, 25, f},
      {0, f, 0, true, 26, f},
      {0, 1, 0, false, 27, 1}, // a negative answer keeps the query's success code
      {0, 0, f, true, 28, f},
  };
  for (const Case &c : cases) {
    // A fresh master takes away the previous case's failure. lib_ is kept, so each case also has
    // to replace the error left by the one before; the assignment reuses the same object, so the
    // factory's pointer stays good.
    master_ = MasterScript();
    AddRecorder({"D:\\"});
    master_.createResult = c.create;
    master_.supportedResult = c.supportedResult;
    master_.supported = c.supported;
    master_.countResult = c.countResult;
    EXPECT_EQ(lib_.Init(), 0) << "text " << c.text;
    EXPECT_EQ(lib_.GetErrorCode(), c.code) << "text " << c.text;
    EXPECT_EQ(lib_.GetErrorMessage(), ow::NumberedText(c.text, c.code)) << "text " << c.text;
  }
  EXPECT_EQ(ow::NumberedText(27), "書き込み可能なドライブが接続されていません(27)");
}

TEST_F(LibraryTest, DeviceCountBeforeInitAndWhenTheListFails) {
  int count = 5;
  EXPECT_EQ(lib_.GetDeviceCount(&count), 0);
  EXPECT_EQ(count, -1);
  AddRecorder({"D:\\"});
  ASSERT_EQ(lib_.Init(), 1);
  // Failing the count after a good Init shows that GetDeviceCount asks the source again instead of
  // returning a remembered number.
  master_.countResult = kSomeFailure;
  EXPECT_EQ(lib_.GetDeviceCount(&count), 0);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(lib_.GetErrorCode(), kSomeFailure);
  EXPECT_EQ(lib_.GetErrorMessage(), "デバイスの準備ができませんでした(29) - Error:0xc0aa0210");
  master_.countResult = 0;
  master_.countOverride = -1;
  EXPECT_EQ(lib_.GetDeviceCount(&count), 0);
  EXPECT_EQ(count, -1);
}

TEST_F(LibraryTest, DiskInfoToleratesAFailedCapacityQuery) {
  auto r = AddRecorder({"D:\\"});
  r->freeResult = kSomeFailure;
  ASSERT_EQ(lib_.Init(), 1);
  uint64_t freeBytes = 0, totalBytes = 0;
  int blank = -1;
  ASSERT_EQ(lib_.GetDiskInfo(u'D', &freeBytes, &totalBytes, &blank), 1);
  // The script stored 400 free sectors along with the failure code; UINT64_MAX shows that number
  // was ignored and marks the size as unknown, while the total is still 1000 * 2048 = 2048000
  // bytes.
  EXPECT_EQ(freeBytes, UINT64_MAX);
  EXPECT_EQ(totalBytes, 1000u * 2048u);
  EXPECT_EQ(blank, 0);
  // Each output may be left out.
  EXPECT_EQ(lib_.GetDiskInfo(u'D', nullptr, nullptr, nullptr), 1);
  // A failed blank query fails the call with text 14.
  r->blankResult = kSomeFailure;
  EXPECT_EQ(lib_.GetDiskInfo(u'D', nullptr, &totalBytes, &blank), 0);
  EXPECT_EQ(lib_.GetErrorMessage(), ow::NumberedText(14, kSomeFailure));
}

TEST_F(LibraryTest, UndeterminedBlankStateCountsAsNotBlank) {
  auto r = AddRecorder({"D:\\"});
  r->blankResult = OPTICAL_E_BLANK_UNDETERMINED;
  // With the stored flag true, the expected 0 must come from the result code.
  r->blank = true;
  r->mediaType = 19;
  ASSERT_EQ(lib_.Init(), 1);
  int blank = -1;
  ASSERT_EQ(lib_.GetMediaIsBlank(u'D', &blank), 1);
  EXPECT_EQ(blank, 0);
  int writable = -1;
  ASSERT_EQ(lib_.GetIsWritable(u'D', &writable), 1);
  EXPECT_EQ(writable, 1) << "it goes on to the media type test (BD-RE is rewritable)";
}

TEST_F(LibraryTest, WritableMeansBlankOrRewritable) {
  struct Case {
    int32_t type;
    bool blank;
    int writable;
  };
  const Case cases[] = {
      {6, true, 1},   // blank DVD+R
      {6, false, 0},  // written DVD+R
      {5, false, 0},  // written DVD-RAM does not count as rewritable
      {19, false, 1}, // written BD-RE
      {3, false, 1},  {7, false, 1}, {10, false, 1}, {13, false, 1}, {0, false, 0},
  };
  auto r = AddRecorder({"D:\\"});
  ASSERT_EQ(lib_.Init(), 1);
  // The script changes between calls without a new Init, so the medium has to be asked about each
  // time.
  for (const Case &c : cases) {
    r->mediaType = c.type;
    r->blank = c.blank;
    int writable = -1;
    ASSERT_EQ(lib_.GetIsWritable(u'D', &writable), 1);
    EXPECT_EQ(writable, c.writable) << "type " << c.type << " blank " << c.blank;
  }
  r->blankResult = kSomeFailure;
  int writable = -1;
  EXPECT_EQ(lib_.GetIsWritable(u'D', &writable), 0);
  EXPECT_EQ(lib_.GetErrorMessage(), ow::NumberedText(14, kSomeFailure));
  EXPECT_EQ(lib_.GetIsWritable(u'D', nullptr), 0);
}

TEST_F(LibraryTest, SupportedTypesAreNamedInOrder) {
  AddRecorder({"D:\\"})->types = {2, 5, 19, 0, 25};
  ASSERT_EQ(lib_.Init(), 1);
  std::string text;
  ASSERT_EQ(lib_.GetAllSupperType(u'D', &text), 1);
  EXPECT_EQ(text, "CD-R, DVD-RAM, BD-RE, Unknown Media Type, Unknown Media Type");
  master_.recorders[0]->types.clear();
  ASSERT_EQ(lib_.Init(), 1);
  ASSERT_EQ(lib_.GetAllSupperType(u'D', &text), 1);
  EXPECT_EQ(text, "");
}

TEST_F(LibraryTest, TrayMovesReportOnlyTheirCode) {
  auto r = AddRecorder({"D:\\"});
  ASSERT_EQ(lib_.Init(), 1);
  EXPECT_EQ(lib_.MoveMedium(u'D', 5), 1);
  EXPECT_EQ(r->ejects, 1);
  EXPECT_EQ(lib_.MoveMedium(u'D', 0), 1);
  EXPECT_EQ(r->closes, 1);
  r->ejectResult = 1; // a success code with information still fails a tray move
  EXPECT_EQ(lib_.MoveMedium(u'D', 1), 0);
  EXPECT_EQ(lib_.GetErrorCode(), 1);
  EXPECT_EQ(lib_.GetErrorMessage(), "");
}

TEST_F(LibraryTest, EraseAsksFullOrQuickAndEjectsOnlyOnSuccess) {
  auto r = AddRecorder({"D:\\"});
  ASSERT_EQ(lib_.Init(), 1);
  // Mode 2 reaches the recorder as a full erase and mode 0 as a quick one; the disc is ejected
  // after the good erase.
  ASSERT_EQ(lib_.DiscBlanker(u'D', 2), 1);
  EXPECT_TRUE(r->lastFull);
  EXPECT_EQ(r->ejects, 1);
  ASSERT_EQ(lib_.DiscBlanker(u'D', 0), 1);
  EXPECT_FALSE(r->lastFull);
  r->ejectResult = kSomeFailure; // not reported after a good erase
  EXPECT_EQ(lib_.DiscBlanker(u'D', 0), 1);
  r->eraseResult = kSomeFailure;
  r->ejects = 0;
  EXPECT_EQ(lib_.DiscBlanker(u'D', 1), 0);
  EXPECT_EQ(r->ejects, 0);
  EXPECT_EQ(lib_.GetErrorCode(), kSomeFailure);
  EXPECT_EQ(lib_.GetErrorMessage(), "デバイスの準備ができませんでした(21) - Error:0xc0aa0210");
  EXPECT_EQ(lib_.DiscBlanker(u'Q', 1), 0);
  EXPECT_EQ(r->erases, 4);
}

TEST_F(LibraryTest, InitEmptiesTheVolumeLabel) {
  AddRecorder({"D:\\"});
  lib_.SetVolumeLabel("RESCUE");
  EXPECT_EQ(lib_.GetVolumeLabel(), "RESCUE");
  // Init fails at the creation of the source here, so the label has to be emptied regardless of
  // that failure.
  master_.createResult = kSomeFailure;
  EXPECT_EQ(lib_.Init(), 0);
  EXPECT_EQ(lib_.GetVolumeLabel(), "");
}

// The callback sees only what the action carries, whatever the recorder reported.
std::vector<std::pair<int, BurnStatusInfo>> g_seen;
// The callback signature has no context argument, so the calls are gathered in a global that a
// test must clear before burning.
void Record(int action, BurnStatusInfo info) { g_seen.emplace_back(action, info); }

TEST_F(LibraryTest, BurnPassesProgressFilteredByAction) {
  fs_ = fixture::fresh_dir("ow_logic_burn");
  std::ofstream(fs_ / "x.txt") << "payload";
  auto r = AddRecorder({"D:\\"});
  ow::WriteProgress full;
  full.values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (int action : {2, 4, 5, 6}) {
    full.action = action;
    r->reports.push_back(full);
  }
  r->writeResult = 1; // success with information
  ASSERT_EQ(lib_.Init(), 1);
  g_seen.clear();
  lib_.SetBurnStatusCallback(Record);
  ASSERT_EQ(lib_.BurnEx(u'D', {(fs_ / "x.txt").string()}), 1);
  // Unhooked here, so the failing burn at the end adds nothing to g_seen.
  lib_.SetBurnStatusCallback(nullptr);
  // An ISO 9660 image begins with a system area of 16 sectors, 16 * 2048 = 32768 bytes, so a
  // larger total means more than that leading area was read.
  EXPECT_GT(r->imageBytesRead, 16 * 2048) << "the recorder must get a whole ISO image";
  ASSERT_EQ(g_seen.size(), 4u);
  auto values = [](const BurnStatusInfo &i) {
    return std::vector<int32_t>{i.elapsedTime,     i.remainingTime,     i.expectedTime,
                                i.startLba,        i.sectorCount,       i.lastReadLba,
                                i.lastWrittenLba,  i.totalSystemBuffer, i.usedSystemBuffer,
                                i.freeSystemBuffer};
  };
  EXPECT_EQ(values(g_seen[0].second), std::vector<int32_t>(10, 0)); // initialising hardware
  EXPECT_EQ(values(g_seen[1].second), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // Action 5 keeps the three time fields and has the other seven zeroed; action 4 above carries
  // all ten, and actions 2 and 6 carry none.
  EXPECT_EQ(values(g_seen[2].second), (std::vector<int32_t>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(values(g_seen[3].second), std::vector<int32_t>(10, 0));

  r->writeResult = OPTICAL_E_WRITE_FAILED;
  EXPECT_EQ(lib_.BurnEx(u'D', {(fs_ / "x.txt").string()}), 0);
  EXPECT_EQ(lib_.GetErrorCode(), OPTICAL_E_WRITE_FAILED);
  EXPECT_EQ(lib_.GetErrorMessage(), "デバイスの準備ができませんでした(16) - Error:0xc0aa0410");
}

TEST_F(LibraryTest, UnopenableIsoFileFailsWithTheEntryTextAsItStands) {
  fs_ = fixture::fresh_dir("ow_logic_iso");
  auto r = AddRecorder({"D:\\"});
  ASSERT_EQ(lib_.Init(), 1);
  r->imageBytesRead = -1;
  EXPECT_EQ(lib_.BurnEx(u'D', {(fs_ / "missing.ISO").string()}), 0);
  EXPECT_EQ(r->imageBytesRead, -1) << "nothing may be written";
  EXPECT_EQ(lib_.GetErrorCode(), static_cast<int32_t>(0x80070002u)); // file not found
  EXPECT_EQ(lib_.GetErrorMessage(), "");
}

TEST(MediaTypes, NamesAndRewritableCodes) {
  EXPECT_EQ(ow::MediaTypeName(0), "Unknown Media Type");
  EXPECT_EQ(ow::MediaTypeName(20), "Unknown Media Type");
  EXPECT_EQ(ow::MediaTypeName(-3), "Unknown Media Type");
  EXPECT_EQ(ow::MediaTypeName(1), "CD-ROM or CD-R/RW");
  EXPECT_EQ(ow::MediaTypeName(12), "random-access writes");
  EXPECT_EQ(ow::MediaTypeName(19), "BD-RE");
  std::vector<int> rewritable;
  for (int code = -1; code <= 21; ++code)
    if (ow::IsRewritableMediaType(code))
      rewritable.push_back(code);
  EXPECT_EQ(rewritable, (std::vector<int>{3, 7, 10, 13, 19}));
  EXPECT_EQ(ow::MediaTypeFromProfile(0x1B), 6);  // DVD+R
  EXPECT_EQ(ow::MediaTypeFromProfile(0x43), 19); // BD-RE
  EXPECT_EQ(ow::MediaTypeFromProfile(0xFFFF), 0);
}

TEST(CopyText, RefusesABufferWithoutRoomForTheZero) {
  // Eight bytes hold seven letters and the zero. abcdefg needs 8 and fits; abcdefgh needs 9, so it
  // is refused, the buffer is emptied, and len still reports 8 for a caller that wants to size a
  // larger buffer.
  char buf[8] = "xxxxxxx";
  int len = -1;
  EXPECT_EQ(ow::CopyText("abcdefg", buf, sizeof buf, &len), 1);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(len, 7);
  EXPECT_EQ(ow::CopyText("abcdefgh", buf, sizeof buf, &len), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(len, 8);
  EXPECT_EQ(ow::CopyText("a", nullptr, 10, &len), 0);
}

} // namespace
