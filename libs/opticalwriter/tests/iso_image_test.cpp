// Tests of the recorder-free ISO exports: image streams read back by isoinfo, blkid and
// xorriso, and the in-place append checked with isoinfo against genisoimage-made images.
#include "libs/opticalwriter/opticalwriter.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <libburn/libburn.h>

#include "testing/disk_image.h"
#include "testing/file_contents.h"

namespace fs = std::filesystem;

namespace {

// Covers the two exports that work without a recorder, so no test here calls Imapi_Init. The
// stream tests drain an image stream into a file and let outside tools read it. The include tests
// edit a genisoimage-made image in place, then check volume size, extents and raw bytes. To
// provoke refusals, they patch the image at fixed offsets in the primary volume descriptor, which
// starts at byte 32768 (sector 16), and in the root directory it points to.
void WriteFile(const fs::path &p, const std::string &data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The i / 251 term makes neighbouring sectors differ: with seed 1, byte 0 is 11 and byte 2048 is
// 19, since 2048 * 31 is 0 modulo 256 and 2048 / 251 is 8.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 31 + seed * 11 + i / 251) & 0xFF);
  return s;
}

fixture::ToolRun Tool(const std::vector<std::string> &argv) { return fixture::run_tool(argv); }

// Root records with a system-use area, from the end of the root's records up to byte
// `upTo` of its (single) sector; they are valid ISO 9660 records.
void FillRoot(std::string &img, size_t upTo) {
  // Byte 32926 is the low byte of the root's extent in the volume descriptor. Reading it alone is
  // enough while the root lies below sector 256, as in these small images; extent 28 gives byte
  // 57344.
  size_t root = size_t(static_cast<unsigned char>(img[32926])) * 2048;
  size_t p = root;
  // Each record starts with its own length, and a zero length marks the end of the records.
  while (img[p] != 0)
    p += static_cast<unsigned char>(img[p]);
  for (char k = 'A'; p < root + upTo; ++k) {
    size_t len = std::min<size_t>(250, root + upTo - p);
    // The smallest record is 34 bytes (33 fixed and a one-byte name), so a shorter rest could not
    // be filled. With 260 bytes to go, 250 would leave 10; taking 210 leaves 50, which the next
    // round fills.
    if (root + upTo - p - len != 0 && root + upTo - p - len < 34)
      len -= 40;
    img[p] = static_cast<char>(len);
    // Bytes 28 to 31 hold the volume sequence number 1, first little-endian and then big-endian;
    // byte 32 is the length of the name.
    img[p + 28] = 1;
    img[p + 31] = 1;
    img[p + 32] = 2;
    img[p + 33] = 'F';
    // The changing letter gives each filler record its own name: FA, FB and so on.
    img[p + 34] = k;
    p += len;
  }
}

// Gives each test its own folder and asks isoinfo about the images, so the library's edits are
// judged by an independent reader.
class IsoImageTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fixture::have_tool("genisoimage") && fixture::have_tool("isoinfo") &&
                fixture::have_tool("xorriso") && fixture::have_tool("blkid"))
        << "genisoimage, isoinfo, xorriso and blkid are needed";
    dir_ = fixture::fresh_dir(std::string("ow_iso_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // A plain ISO 9660 image with HELLO.TXT in its root, made by genisoimage.
  fs::path BaseImage(const std::string &name = "base.iso") {
    // Each call writes the content and the image anew, so a damaged image of the same name is
    // replaced by an intact one.
    WriteFile(dir_ / "content" / "HELLO.TXT", "hello\n");
    fs::path iso = dir_ / name;
    auto r = Tool({"genisoimage", "-quiet", "-o", iso.string(), (dir_ / "content").string()});
    EXPECT_EQ(r.status, 0) << r.output;
    return iso;
  }

  // "Volume size is: N" of isoinfo.
  long VolumeSize(const fs::path &iso) {
    auto r = Tool({"isoinfo", "-d", "-i", iso.string()});
    std::smatch m;
    // An image that isoinfo cannot read gives -1, which no real volume size equals.
    if (r.status != 0 || !std::regex_search(r.output, m, std::regex("Volume size is: (\\d+)")))
      return -1;
    return std::stol(m[1]);
  }

  // Size and extent of a root entry as isoinfo lists the ISO 9660 tree; {-1, -1} if absent.
  std::pair<long, long> RootEntry(const fs::path &iso, const std::string &name) {
    auto r = Tool({"isoinfo", "-l", "-i", iso.string()});
    // The first group is the size in bytes, the second the extent in the square brackets. The
    // optional blank covers the space isoinfo may print after a name.
    std::regex line("\\s(\\d+) \\w+ +\\d+ \\d+ \\[ *(\\d+) 00\\]  " + name + " ?\\n");
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.output, m, line))
      return {-1, -1};
    return {std::stol(m[1]), std::stol(m[2])};
  }

  // Without -J isoinfo looks in the ISO 9660 tree, where the path must match the recorded name:
  // genisoimage's files need the ";1" version, the appended ones have none.
  std::string ExtractIso9660(const fs::path &iso, const std::string &path) {
    auto r = Tool({"isoinfo", "-i", iso.string(), "-x", path});
    EXPECT_EQ(r.status, 0);
    return r.output;
  }

  fs::path dir_;
};

// Reads a stream to its end into a file, a sector per call as the header asks.
bool SaveStream(struct burn_source *src, const fs::path &out) {
  // The export header names the struct at global scope while libburn's C++ declarations live in
  // namespace burn, so the same object needs a cast.
  auto *s = reinterpret_cast<burn::burn_source *>(src);
  std::ofstream f(out, std::ios::binary);
  std::vector<unsigned char> buf(2048);
  for (;;) {
    // When read is null, the source delivers its data through read_xt, which takes the same
    // arguments.
    int n = s->read ? s->read(s, buf.data(), static_cast<int>(buf.size()))
                    : s->read_xt(s, buf.data(), static_cast<int>(buf.size()));
    if (n < 0)
      return false;
    if (n == 0)
      break;
    // Writes only the n bytes delivered, since a read may return less than a full sector.
    f.write(reinterpret_cast<const char *>(buf.data()), n);
  }
  // The stream belongs to the caller, who has to release it after the last read.
  burn::burn_source_free(s);
  return true;
}

TEST_F(IsoImageTest, StreamHoldsTheFilesUnderTheIsoPathsName) {
  WriteFile(dir_ / "in" / "notes.txt", "some notes\n");
  // 123457 bytes are 60 full sectors and 577 bytes, so the last sector is only partly filled.
  WriteFile(dir_ / "in" / "Payload.bin", Pattern(123457, 1));
  fs::create_directories(dir_ / "in" / "folder");
  std::string a = (dir_ / "in" / "notes.txt").string(), b = (dir_ / "in" / "Payload.bin").string(),
              c = (dir_ / "in" / "folder").string();
  const char *files[] = {a.c_str(), b.c_str(), c.c_str()};
  struct burn_source *stream = nullptr;
  // The first argument only names the volume: "rescue.media.iso" gives "rescue". The folder in the
  // list is skipped without failing the call.
  ASSERT_EQ(Imapi_CreateIsoFileStream("/out/rescue.media.iso", files, 3, 10, &stream), 1);
  ASSERT_NE(stream, nullptr);
  fs::path iso = dir_ / "made.iso";
  ASSERT_TRUE(SaveStream(stream, iso));
  EXPECT_FALSE(fs::exists("/out/rescue.media.iso")) << "the export writes no file itself";

  auto label = Tool({"blkid", "-p", "-o", "value", "-s", "LABEL", iso.string()});
  EXPECT_EQ(label.output, "rescue\n");
  fs::path out = dir_ / "x.bin";
  auto r = Tool({"xorriso", "-indev", iso.string(), "-osirrox", "on", "-extract", "/Payload.bin",
                 out.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(fixture::file_contents(out), Pattern(123457, 1));
  auto listing = Tool({"isoinfo", "-J", "-f", "-i", iso.string()});
  EXPECT_EQ(listing.output, "/Payload.bin;1\n/notes.txt;1\n");
}

TEST_F(IsoImageTest, StreamRefusesTwoFilesOfOneName) {
  WriteFile(dir_ / "a" / "same.txt", "a");
  WriteFile(dir_ / "b" / "same.txt", "b");
  std::string a = (dir_ / "a" / "same.txt").string(), b = (dir_ / "b" / "same.txt").string();
  const char *files[] = {a.c_str(), b.c_str()};
  struct burn_source *stream = nullptr;
  EXPECT_EQ(Imapi_CreateIsoFileStream("x.iso", files, 2, 0, &stream), 0);
  // After a refusal the caller's pointer is still null, so there is nothing to release.
  EXPECT_EQ(stream, nullptr);
  // A missing place for the stream, and below it a missing file list, are refused instead of being
  // dereferenced.
  EXPECT_EQ(Imapi_CreateIsoFileStream("x.iso", files, 1, 0, nullptr), 0);
  EXPECT_EQ(Imapi_CreateIsoFileStream("x.iso", nullptr, 1, 0, &stream), 0);
  // A stream given up unread is stopped and released (the sanitizers watch the rest).
  ASSERT_EQ(Imapi_CreateIsoFileStream("x.iso", files, 1, 0, &stream), 1);
  auto *s = reinterpret_cast<burn::burn_source *>(stream);
  // The cancel function exists only from version 1 of the struct on, so the version is checked
  // before the field is read.
  if (s->version >= 1 && s->cancel)
    s->cancel(s);
  burn::burn_source_free(s);
}

TEST_F(IsoImageTest, IncludeAppendsTheFileAtTheEndOfTheVolume) {
  fs::path iso = BaseImage();
  // The old volume size is also the sector where the appended data must begin.
  const long v = VolumeSize(iso);
  // Sector 16 holds the volume descriptor and sector 17 follows it, so a real image is longer than
  // 17 sectors.
  ASSERT_GT(v, 17);
  const uintmax_t sizeBefore = fs::file_size(iso);
  WriteFile(dir_ / "data" / "readme.txt", Pattern(3000, 2));
  ::chmod(iso.c_str(), 0444);

  ASSERT_EQ(Imapi_IncludeFile(iso.c_str(), (dir_ / "data" / "readme.txt").c_str()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(iso.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR) << "the read-only state is cleared";
  // Masks out the owner's bits: the image was 0444, so group and others must still have read
  // permission and nothing else.
  EXPECT_EQ(st.st_mode & 0077, 0044u) << "other permission bits stay";

  // 3000 bytes need two sectors of 2048.
  EXPECT_EQ(VolumeSize(iso), v + 2);
  // The image file may already extend past its volume, in which case the append does not have to
  // make it longer.
  EXPECT_EQ(fs::file_size(iso), std::max<uintmax_t>(sizeBefore, uintmax_t(v + 2) * 2048));
  // The name is recorded in capitals, and the data starts at the old end of the volume.
  EXPECT_EQ(RootEntry(iso, "README.TXT"), std::make_pair(3000L, v));
  EXPECT_EQ(ExtractIso9660(iso, "/README.TXT"), Pattern(3000, 2));
  EXPECT_EQ(ExtractIso9660(iso, "/HELLO.TXT;1"), "hello\n");
  // The bytes after the data up to the sector end are zeros.
  std::string image = fixture::file_contents(iso);
  // Two sectors are 4096 bytes, which leaves 1096 after the 3000 bytes of data.
  EXPECT_EQ(image.substr(size_t(v) * 2048 + 3000, 1096), std::string(1096, '\0'));

  // An odd-length name gives a record without the padding byte; an empty file takes no
  // sector and leaves the volume size.
  WriteFile(dir_ / "data" / "Notes.txt", "");
  ASSERT_EQ(Imapi_IncludeFile(iso.c_str(), (dir_ / "data" / "Notes.txt").c_str()), 1);
  // The empty file is given the current end of the volume as its extent, although it owns no
  // sector there.
  EXPECT_EQ(RootEntry(iso, "NOTES.TXT"), std::make_pair(0L, v + 2));
  EXPECT_EQ(VolumeSize(iso), v + 2);
  image = fixture::file_contents(iso);
  // The name starts 33 bytes into its record, so the length byte is at - 33. Ten name bytes and
  // one padding byte follow, which puts the next record at + 11.
  size_t at = image.find("README.TXT");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(static_cast<unsigned char>(image[at - 33]), 44u); // 33 + 10 + 1
  EXPECT_EQ(static_cast<unsigned char>(image[at + 11]), 42u); // the next record: 33 + 9
  EXPECT_EQ(image.substr(at + 11 + 33, 9), "NOTES.TXT");
}

// Every image or name the edit does not understand is refused before anything is written.
TEST_F(IsoImageTest, IncludeRefusesWhatItCannotRecordSafely) {
  WriteFile(dir_ / "data" / "file.txt", "payload");
  WriteFile(dir_ / "data" / "hello.txt", "again");
  WriteFile(dir_ / "data" / std::string(223, 'n'), "long");
  fs::create_directories(dir_ / "data" / "folder.d");
  const std::string file = (dir_ / "data" / "file.txt").string();

  struct Case {
    const char *what;
    // Left null where the path or the name is the problem and the image itself stays intact.
    std::function<void(std::string &image)> damage; // applied to the base image's bytes
    std::string source;
  };
  auto putLe32 = [](std::string &img, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      img[at + i] = static_cast<char>(v >> (8 * i));
  };
  const std::vector<Case> cases = {
      {"no folder in the path", nullptr, "file.txt"},
      {"slash only at the start", nullptr, "/file.txt"},
      {"missing source", nullptr, (dir_ / "data" / "none.txt").string()},
      {"source is a folder", nullptr, (dir_ / "data" / "folder.d").string()},
      {"name longer than 222 bytes", nullptr, (dir_ / "data" / std::string(223, 'n')).string()},
      {"name already in the root", nullptr, (dir_ / "data" / "hello.txt").string()},
      {"not an ISO image", [](std::string &img) { img.replace(32769, 5, "XXXXX"); }, file},
      {"volume size halves disagree", [](std::string &img) { img[32848 + 7] ^= 1; }, file},
      {"volume longer than the file", [](std::string &img) { img.resize(img.size() - 2048); },
       file},
      {"root extent outside the volume",
       [&](std::string &img) {
         // Both byte orders of the extent are changed to the same value, so the halves agree and
         // only the range is wrong.
         putLe32(img, 32926, 0x00FFFFFF);
         for (int i = 0; i < 4; ++i)
           img[32930 + i] = static_cast<char>(0x00FFFFFF >> (8 * (3 - i)));
       },
       file},
      {"root record whose name overruns it",
       [](std::string &img) {
         // The HELLO.TXT record, third of the root, names 240 bytes in its 44.
         size_t root = size_t(static_cast<unsigned char>(img[32926])) * 2048;
         // Adding the length of the first record reaches the second, and adding that one's length
         // reaches the third.
         size_t third = root + static_cast<unsigned char>(img[root]);
         third += static_cast<unsigned char>(img[third]);
         img[third + 32] = static_cast<char>(0xF0);
       },
       file},
      {"root record crossing its sector's end",
       [](std::string &img) {
         // The filler ends at byte 2000 and leaves 48 bytes of the sector, so a record of 60
         // cannot fit.
         FillRoot(img, 2000);
         size_t root = size_t(static_cast<unsigned char>(img[32926])) * 2048;
         img[root + 2000] = 60; // 12 bytes into the next sector
         // Gives the record a valid one-byte name, so that its length is the only thing wrong with
         // it.
         img[root + 2000 + 32] = 1;
         img[root + 2000 + 33] = 'X';
       },
       file},
      {"no room left in the root's last sector", [](std::string &img) { FillRoot(img, 2048 - 41); },
       file}, // FILE.TXT needs 42
  };
  for (const Case &c : cases) {
    // Makes an intact image for each case, so damage does not carry over to the next one.
    fs::path iso = BaseImage("case.iso");
    std::string image = fixture::file_contents(iso);
    if (c.damage) {
      c.damage(image);
      WriteFile(iso, image);
    }
    EXPECT_EQ(Imapi_IncludeFile(iso.c_str(), c.source.c_str()), 0) << c.what;
    // Comparing inside EXPECT_TRUE keeps the whole binary image out of the failure message.
    EXPECT_TRUE(fixture::file_contents(iso) == image)
        << c.what << ": the image must stay as it was";
  }
  // A missing image is refused and must not be created by opening it for writing.
  EXPECT_EQ(Imapi_IncludeFile((dir_ / "absent.iso").c_str(), file.c_str()), 0);
  EXPECT_FALSE(fs::exists(dir_ / "absent.iso"));
}

TEST_F(IsoImageTest, IncludeFillsTheRootsLastSectorToItsEnd) {
  fs::path iso = BaseImage();
  std::string image = fixture::file_contents(iso);
  // FILE.TXT needs 33 + 8 + 1 = 42 bytes, so the new record ends exactly at byte 2048. This is the
  // counterpart of the refused case above, where 41 bytes are left.
  FillRoot(image, 2048 - 42);
  WriteFile(iso, image);
  WriteFile(dir_ / "data" / "file.txt", "payload");
  ASSERT_EQ(Imapi_IncludeFile(iso.c_str(), (dir_ / "data" / "file.txt").c_str()), 1);
  EXPECT_EQ(ExtractIso9660(iso, "/FILE.TXT"), "payload");
}

TEST_F(IsoImageTest, IncludeLeavesTheJolietTreeAsItWas) {
  WriteFile(dir_ / "content" / "HELLO.TXT", "hello\n");
  fs::path iso = dir_ / "joliet.iso";
  ASSERT_EQ(
      Tool({"genisoimage", "-quiet", "-J", "-o", iso.string(), (dir_ / "content").string()}).status,
      0);
  WriteFile(dir_ / "data" / "extra.bin", Pattern(5000, 3));
  ASSERT_EQ(Imapi_IncludeFile(iso.c_str(), (dir_ / "data" / "extra.bin").c_str()), 1);
  EXPECT_EQ(ExtractIso9660(iso, "/EXTRA.BIN"), Pattern(5000, 3));
  // The Joliet tree has its own directory records, so a file appended to the ISO 9660 root does
  // not appear in this listing.
  auto joliet = Tool({"isoinfo", "-J", "-f", "-i", iso.string()});
  EXPECT_EQ(joliet.output, "/HELLO.TXT\n") << "only the ISO 9660 tree names the file";
}

} // namespace
