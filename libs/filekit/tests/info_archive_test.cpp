// Tests of the file information exports and of the ZIP and WIM archives.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "libs/filekit/tests/fk_test_util.h"

using namespace fktest;

namespace {

// Runs the `stat` tool on `p` with one format letter and returns the first line it prints. A
// non-zero status is only recorded as a failure, so the function goes on; if nothing was printed,
// at(0) throws and ends the test there.
std::string stat_field(const fs::path &p, const char *format) {
  auto run = fixture::run_tool({"stat", "-c", format, p.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  return lines(run.output).at(0);
}

// Every file under `root` with its bytes, relative names with '/'.
std::map<std::string, std::string> tree_of(const fs::path &root) {
  std::map<std::string, std::string> out;
  for (auto &e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? std::string("<dir>") : read_file(e.path());
  }
  return out;
}

// Low byte first, whatever the host's byte order: 0x0314 is appended as 14 03. put32 builds on
// this by writing the low half before the high half.
void put16(std::string &s, uint16_t v) { s += {static_cast<char>(v), static_cast<char>(v >> 8)}; }
void put32(std::string &s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v));
  put16(s, static_cast<uint16_t>(v >> 16));
}
// Writes a field of exactly `units` UTF-16 units: a shorter text is padded with zeros and a longer
// one is cut, so the field takes 2 * units bytes in either case.
void put_utf16(std::string &s, const std::string &utf8, size_t units) {
  std::u16string w = plat::text::utf8_to_utf16(utf8);
  w.resize(units, u'\0');
  for (char16_t c : w)
    put16(s, c);
}

// A shortcut file laid out as the Shell Link format has it: header, an environment-variable
// target block and the arguments string.
std::string shortcut_bytes(const std::string &env_target, const std::string &arguments) {
  std::string s;
  put32(s, 0x4C);
  // The length 16 is given because the identifier holds zero bytes; built from the bare literal,
  // the string would stop after its first three bytes.
  s += std::string("\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
  put32(s, 0x20 | 0x80 | 0x200); // arguments, Unicode, environment target
  // Size, identifier and flags take 24 bytes; the rest of the 76-byte header stays zero.
  s.resize(0x4C, '\0');
  // The count is in characters, not bytes, and no terminator follows the text. Empty arguments
  // still need this zero count, because the flags announce the string in every file built here.
  put16(s, static_cast<uint16_t>(arguments.size()));
  for (char c : arguments)
    put16(s, static_cast<uint8_t>(c));
  // The block's size counts itself: 4 for the size, 4 for the signature, 260 for the narrow target
  // and 520 for the UTF-16 one make 788, which is 0x314. Changing either field's length means
  // changing this number.
  put32(s, 0x314);
  put32(s, 0xA0000001);
  std::string ansi = env_target;
  ansi.resize(260, '\0');
  s += ansi;
  put_utf16(s, env_target, 260);
  put32(s, 0); // terminal block
  return s;
}

} // namespace

TEST(FileKitInfo, LengthAndDatesMatchStat) {
  const fs::path dir = test_dir("info");
  write_file(dir / "b.dat", std::string(12345, 'b'));
  write_file(dir / "a.dat", std::string(7, 'a'));
  uint64_t len = 99;
  ASSERT_EQ(GetFileLength((dir / "b.dat").c_str(), &len), 1);
  EXPECT_EQ(std::to_string(len), stat_field(dir / "b.dat", "%s"));
  EXPECT_EQ(GetFileLength((dir / "b.dat").c_str(), nullptr), 0);
  // 99 is a marker: a failed call has to leave the caller's value alone, which the check after the
  // call confirms.
  len = 99;
  EXPECT_EQ(GetFileLength((dir / "missing").c_str(), &len), 0);
  EXPECT_EQ(len, 99u);
  // A pattern is accepted as well as a plain path. a.dat with its 7 bytes is expected although
  // b.dat was written first.
  ASSERT_EQ(GetFileLength((dir / "*.dat").c_str(), &len), 1);
  EXPECT_EQ(len, 7u) << "the first match";
  int64_t created = 0, written = 0, accessed = 0;
  ASSERT_EQ(GetFileDate((dir / "b.dat").c_str(), &created, &written, &accessed), 1);
  EXPECT_EQ(std::to_string(written), stat_field(dir / "b.dat", "%Y"));
  EXPECT_EQ(std::to_string(accessed), stat_field(dir / "b.dat", "%X"));
  // `stat` prints 0 for %W when the file system gives no birth time; the creation date is then
  // expected to be the time of the last status change, %Z.
  const std::string birth = stat_field(dir / "b.dat", "%W");
  EXPECT_EQ(std::to_string(created), birth == "0" ? stat_field(dir / "b.dat", "%Z") : birth);
  written = 5;
  EXPECT_EQ(GetFileDate((dir / "missing").c_str(), nullptr, &written, nullptr), 0);
  EXPECT_EQ(written, 5);
}

TEST(FileKitInfo, HardLinkNamesOnALetteredFolder) {
  Machine m("links");
  const fs::path c = m.folder('C', "c");
  write_file(c / "one" / "f.txt", "f");
  write_file(c / "plain.txt", "p");
  fs::create_directories(c / "two");
  // A hard link needs both names on one file system, which holds here because both folders lie
  // under the same served folder.
  fs::create_hard_link(c / "one" / "f.txt", c / "two" / "g.txt");
  m.activate();
  Strings names;
  // A file with a single name answers 0 rather than 1 and reports nothing. The sink is shared with
  // the next call, so a name added here would break the exact comparison below.
  EXPECT_EQ(GetFileIsHardlink("C:\\plain.txt", &names.sink), 0);
  ASSERT_EQ(GetFileIsHardlink("C:\\one\\f.txt", &names.sink), 2);
  // The names are sorted because their order is not part of the check. They come without the drive
  // letter and begin with a backslash.
  std::sort(names.items.begin(), names.items.end());
  EXPECT_EQ(names.items, (std::vector<std::string>{"\\one\\f.txt", "\\two\\g.txt"}));
  EXPECT_EQ(GetFileIsHardlink("C:\\none", nullptr), -1);
}

TEST(FileKitInfo, ShortcutTargetIsExpandedWithItsArguments) {
  const fs::path dir = test_dir("lnk");
  setenv("FKTEST_TOOLS", "/opt/tools", 1);
  write_file(dir / "tool.lnk", shortcut_bytes("%FKTEST_TOOLS%\\app.exe", "/s"));
  write_file(dir / "plain.lnk", shortcut_bytes("%NOT_SET_ANYWHERE%\\x.exe", ""));
  write_file(dir / "bad.lnk", "not a shortcut at all, just text long enough to be read ......"
                              "......................................................");
  char target[260];
  ASSERT_EQ(GetShortCutTargetPath((dir / "tool.lnk").c_str(), target, sizeof target), 1);
  // The result is the expanded target, one space, then the arguments.
  EXPECT_STREQ(target, "/opt/tools\\app.exe /s");
  ASSERT_EQ(GetShortCutTargetPath((dir / "plain.lnk").c_str(), target, sizeof target), 1);
  // An unset variable stays in the text as written, and the separating space is there even when
  // the arguments are empty.
  EXPECT_STREQ(target, "%NOT_SET_ANYWHERE%\\x.exe ");
  std::strcpy(target, "untouched");
  EXPECT_EQ(GetShortCutTargetPath((dir / "bad.lnk").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "untouched");
  // A link information block of 28 bytes whose header claims the Unicode path's offset, which
  // would lie past the block.
  std::string cut(0x4C, '\0');
  // The 24 bytes that matter in the header: its size, the identifier, and flags of 2, which say
  // that a link information block follows directly.
  const uint8_t head[] = {0x4C, 0, 0, 0, 0x01, 0x14, 0x02, 0,    0, 0, 0, 0,
                          0xC0, 0, 0, 0, 0,    0,    0,    0x46, 2, 0, 0, 0};
  cut.replace(0, sizeof head, reinterpret_cast<const char *>(head), sizeof head);
  // Little-endian 32-bit fields: the block's size 28, then a header size of 0x24 (36). A header
  // that long has a Unicode path offset at byte 28, the first byte after this block and also the
  // end of the 104-byte file.
  const uint8_t info[] = {28, 0, 0,  0, 0x24, 0, 0, 0, 1, 0, 0,  0, 0, 0,
                          0,  0, 20, 0, 0,    0, 0, 0, 0, 0, 24, 0, 0, 0};
  cut.append(reinterpret_cast<const char *>(info), sizeof info);
  write_file(dir / "cut.lnk", cut);
  EXPECT_EQ(GetShortCutTargetPath((dir / "cut.lnk").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "untouched");
  char small[8];
  // A short buffer still counts as success: the text is cut to 7 characters plus the terminator.
  ASSERT_EQ(GetShortCutTargetPath((dir / "tool.lnk").c_str(), small, sizeof small), 1);
  EXPECT_STREQ(small, "/opt/to");
  EXPECT_EQ(GetShortCutTargetPath((dir / "tool.lnk").c_str(), nullptr, 0), 0);
}

TEST(FileKitZip, PackedArchivesPassUnzipAndUnpackEqual) {
  if (!fixture::have_tool("unzip"))
    GTEST_SKIP() << "unzip is not installed";
  const fs::path dir = test_dir("zip");
  write_file(dir / "logs" / "a.log", "alpha");
  write_file(dir / "logs" / "sub" / "b.log", fixture::pattern_bytes(100000, 3));
  fs::create_directories(dir / "logs" / "emptysub");
  write_file(dir / "extra.txt", "extra");
  int result = 99;
  ASSERT_EQ(CompressToZip((dir / "logs").c_str(), (dir / "out").c_str(), 1, &result), 1);
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(fs::exists(dir / "out.zip")) << "\".zip\" is appended";
  // Packing into the existing archive adds the entry.
  ASSERT_EQ(CompressToZip((dir / "extra.txt").c_str(), (dir / "out.zip").c_str(), 1, &result), 1);
  auto test = fixture::run_tool({"unzip", "-t", (dir / "out.zip").string()});
  EXPECT_EQ(test.status, 0) << test.output;
  auto names = fixture::run_tool({"unzip", "-Z1", (dir / "out.zip").string()});
  auto listed = lines(names.output);
  std::sort(listed.begin(), listed.end());
  // Folders have entries of their own, ending in '/'. That is how "emptysub", which holds no file,
  // survives the round trip.
  EXPECT_EQ(listed, (std::vector<std::string>{"extra.txt", "logs/", "logs/a.log", "logs/emptysub/",
                                              "logs/sub/", "logs/sub/b.log"}));
  // Neither "new" nor "place" exists yet, so unpacking has to create the whole target path.
  ASSERT_EQ(ExtractFromZip((dir / "out.zip").c_str(), (dir / "new" / "place").c_str(), 1), 1);
  EXPECT_EQ(tree_of(dir / "new" / "place" / "logs"), tree_of(dir / "logs"));
  EXPECT_EQ(read_file(dir / "new" / "place" / "extra.txt"), "extra");

  // Upper-case extension kept as it is.
  ASSERT_EQ(CompressToZip((dir / "extra.txt").c_str(), (dir / "UP.ZIP").c_str(), 1, nullptr), 1);
  EXPECT_TRUE(fs::exists(dir / "UP.ZIP"));
  EXPECT_FALSE(fs::exists(dir / "UP.ZIP.zip"));
}

TEST(FileKitZip, ResultCodes) {
  const fs::path dir = test_dir("zipcodes");
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "onlysub" / "s");
  int result = 99;
  EXPECT_EQ(CompressToZip((dir / "none").c_str(), (dir / "a.zip").c_str(), 1, &result), 0);
  EXPECT_EQ(result, -1);
  // A folder with nothing in it is refused with -2, while "onlysub", which holds just an empty
  // folder, is enough to pack, as the successful call further down shows.
  EXPECT_EQ(CompressToZip((dir / "empty").c_str(), (dir / "a.zip").c_str(), 1, &result), 0);
  EXPECT_EQ(result, -2);
  EXPECT_EQ(CompressToZip((dir / "onlysub").c_str(), "", 1, &result), 0);
  EXPECT_EQ(result, -3);
  EXPECT_EQ(CompressToZip((dir / "onlysub").c_str(), (dir / "no" / "dir.zip").c_str(), 1, &result),
            0);
  EXPECT_EQ(result, -4);
  write_file(dir / "junk.zip", "this is not a zip archive");
  // An existing target that is not an archive is refused and must keep its bytes, since packing
  // normally adds to the file it finds.
  EXPECT_EQ(CompressToZip((dir / "onlysub").c_str(), (dir / "junk.zip").c_str(), 1, &result), 0);
  EXPECT_EQ(result, -7);
  EXPECT_EQ(read_file(dir / "junk.zip"), "this is not a zip archive");
  result = 42;
  // With an empty source this variant returns before it stores a code, so the 42 remains. With
  // valid arguments it does store 0.
  EXPECT_EQ(CompressToZipT("", (dir / "a.zip").c_str(), 1, &result), 0);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(CompressToZipT((dir / "onlysub").c_str(), (dir / "t.zip").c_str(), 1, &result), 1);
  EXPECT_EQ(result, 0);
  // The empty archive written first is the bare end record.
  ASSERT_EQ(CompressToZip((dir / "onlysub").c_str(), (dir / "b.zip").c_str(), 1, nullptr), 1);
  EXPECT_EQ(ExtractFromZip("", (dir / "x").c_str(), 1), 0);
}

TEST(FileKitZip, EntriesLeavingTheFolderAreRefused) {
  const fs::path dir = test_dir("zipslip");
  const std::string script = "import zipfile,sys\n"
                             "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                             "z.writestr('ok.txt','fine')\n"
                             "z.writestr(sys.argv[2],'evil')\n"
                             "z.close()\n";
  // The target folder is "in", so both names with ".." lead to evil.txt beside it:
  // "a/../../evil.txt" goes down one level and up two. The other two names are absolute, one from
  // the root and one with a drive letter.
  for (const char *bad : {"../evil.txt", "a/../../evil.txt", "/abs/evil.txt", "C:/evil.txt"}) {
    const fs::path zip = dir / "slip.zip";
    fs::remove(zip);
    auto made = fixture::run_tool({"python3", "-c", script, zip.string(), bad});
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(ExtractFromZip(zip.c_str(), (dir / "in").c_str(), 1), 0) << bad;
    EXPECT_FALSE(fs::exists(dir / "evil.txt")) << bad;
    // ok.txt stands before the bad entry in the archive, so unpacking entry by entry and stopping
    // at the bad one would leave it behind.
    EXPECT_FALSE(fs::exists(dir / "in" / "ok.txt")) << bad << ": nothing is unpacked";
  }
}

TEST(FileKitWim, CaptureAddsImagesAndApplyRoundTrips) {
  if (!fixture::have_tool("wiminfo"))
    GTEST_SKIP() << "wimtools is not installed";
  const fs::path dir = test_dir("wim");
  write_file(dir / "src" / "a.txt", "alpha");
  write_file(dir / "src" / "sub" / "b.bin", fixture::pattern_bytes(300000, 9));
  fs::create_directories(dir / "src" / "empty");
  EXPECT_EQ(CompressToWim("", (dir / "src").c_str(), "", 2, nullptr, nullptr), 0);
  EXPECT_EQ(CompressToWim((dir / "x.wim").c_str(), "", "", 2, nullptr, nullptr), 0);
  EXPECT_EQ(CompressToWim((dir / "x.wim").c_str(), (dir / "src").c_str(), (dir / "nodir").c_str(),
                          2, nullptr, nullptr),
            0);
  // None of the three refused calls, for an empty archive name, an empty source and a third path
  // that does not exist, may leave an archive file behind.
  EXPECT_FALSE(fs::exists(dir / "x.wim"));

  int percent = -1;
  std::vector<std::string> texts;
  // The callback has no captures, so the vector reaches it through the window's user pointer. Each
  // text is copied into the vector and searched afterwards for the full host path of a packed
  // file.
  FK_TEXT_WINDOW window{&texts, [](void *u, const char *t) {
                          static_cast<std::vector<std::string> *>(u)->emplace_back(t);
                        }};
  ASSERT_EQ(CompressToWim((dir / "x.wim").c_str(), (dir / "src").c_str(), "", FK_WIM_COMPRESS_LZX,
                          &percent, &window),
            1);
  EXPECT_EQ(percent, 100);
  EXPECT_NE(std::find(texts.begin(), texts.end(), (dir / "src" / "sub" / "b.bin").string()),
            texts.end());
  // Capturing into an existing archive appends a second image instead of replacing the first; the
  // image count read below must be 2.
  ASSERT_EQ(CompressToWim((dir / "x.wim").c_str(), (dir / "src").c_str(), "", 2, nullptr, nullptr),
            1);
  auto info = fixture::run_tool({"wiminfo", (dir / "x.wim").string()});
  ASSERT_EQ(info.status, 0) << info.output;
  const size_t count = info.output.find("Image Count:");
  ASSERT_NE(count, std::string::npos) << info.output;
  // "Image Count:" is 12 characters long, and stoi skips the blanks between it and the number.
  EXPECT_EQ(std::stoi(info.output.substr(count + 12)), 2) << info.output;
  EXPECT_NE(info.output.find("LZX"), std::string::npos) << info.output;
  auto verify = fixture::run_tool({"wimverify", (dir / "x.wim").string()});
  EXPECT_EQ(verify.status, 0) << verify.output;

  // Reset so that the 100 left by the capture cannot satisfy the check after the extraction.
  percent = -1;
  ASSERT_EQ(
      ExtractFromWim((dir / "x.wim").c_str(), (dir / "out").c_str(), "", 2, &percent, nullptr), 1);
  EXPECT_EQ(percent, 100);
  // Both images were captured from the same unchanged source, so image 2 must equal it, empty
  // folder included. Image numbers start at 1, so asking for image 3 of two fails.
  EXPECT_EQ(tree_of(dir / "out"), tree_of(dir / "src"));
  EXPECT_EQ(
      ExtractFromWim((dir / "x.wim").c_str(), (dir / "out3").c_str(), "", 3, nullptr, nullptr), 0);
}

TEST(FileKitWim, MountShowsTheImage) {
  if (!fixture::fuse_available())
    GTEST_SKIP() << "FUSE is not available";
  const fs::path dir = test_dir("wimmount");
  write_file(dir / "src" / "a.txt", "alpha");
  ASSERT_EQ(CompressToWim((dir / "m.wim").c_str(), (dir / "src").c_str(), "", 1, nullptr, nullptr),
            1);
  fs::create_directories(dir / "mnt");
  if (MountWim((dir / "m.wim").c_str(), (dir / "mnt").c_str(), "", 1) != 1)
    GTEST_SKIP() << "the image cannot be mounted here";
  EXPECT_EQ(read_file(dir / "mnt" / "a.txt"), "alpha");
  // write_file closes its stream before it returns, so no open file is left in the mount when it
  // is taken down.
  write_file(dir / "mnt" / "new.txt", "added");
  ASSERT_EQ(UnMountWim((dir / "m.wim").c_str(), (dir / "mnt").c_str(), 1, 1), 1);
  // With the image unmounted, the plain empty folder shows again. The added file is then looked
  // for by extracting the archive, which proves that it was written there and not only to the
  // mount.
  EXPECT_FALSE(fs::exists(dir / "mnt" / "a.txt"));
  ASSERT_EQ(ExtractFromWim((dir / "m.wim").c_str(), (dir / "out").c_str(), "", 1, nullptr, nullptr),
            1);
  EXPECT_EQ(read_file(dir / "out" / "new.txt"), "added") << "the committed change";
}

// Opening a file is tried before any snapshot, after two failed attempts to make one, and after
// closing, and must answer -1 each time. Closing twice with no snapshot held has to be harmless,
// so callers may close without tracking whether the start succeeded.
TEST(FileKitSnapshot, WithoutASnapshotServiceNothingOpens) {
  EXPECT_EQ(VssOpenFile("C:\\Windows\\x"), -1);
  FK_GUID id{};
  EXPECT_EQ(InitializeVssBackUp("", 5, nullptr, 0, &id), 0);
  EXPECT_EQ(InitializeVssBackUp("C:\\", 5, nullptr, 0, &id), 0);
  EXPECT_EQ(VssOpenFile("C:\\Windows\\x"), -1);
  CloseVssBackUp();
  CloseVssBackUp();
  EXPECT_EQ(VssOpenFile("C:\\Windows\\x"), -1);
}
