// Tests of the copy, folder and drive-letter exports.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "libs/filekit/tests/fk_test_util.h"
#include "platform/letters.h"

#include <nlohmann/json.hpp>

using namespace fktest;

namespace {

// Every file under `root` as relative paths with '/', sorted, as find lists them.
std::vector<std::string> find_files(const fs::path &root) {
  // An outside tool lists the tree, so the check does not lean on the code under test. %P prints
  // paths relative to the root, and -mindepth 1 leaves the root itself out.
  auto run = fixture::run_tool({"find", root.string(), "-mindepth", "1", "-printf", "%P\\n"});
  EXPECT_EQ(run.status, 0) << run.output;
  auto out = lines(run.output);
  // find lists in directory order, which differs between file systems. Sorted, a folder comes
  // before its contents, as "keep" before "keep/c.LOG".
  std::sort(out.begin(), out.end());
  return out;
}

// Records what a copy reports. The control block holds this object's own address, so a Progress
// must not be copied or moved once made.
struct Progress {
  std::vector<int> positions;
  int low = -1, high = -1;
  FK_PROGRESS_CTRL ctrl{
      this,
      [](void *u, int lo, int hi) {
        static_cast<Progress *>(u)->low = lo;
        static_cast<Progress *>(u)->high = hi;
      },
      [](void *u, int pos) { static_cast<Progress *>(u)->positions.push_back(pos); }};
};

} // namespace

TEST(FileKitCopy, CopyFilesBetweenLetteredFolders) {
  Machine m("copy");
  const fs::path c = m.folder('C', "c"), d = m.folder('D', "d");
  write_file(c / "a" / "b.txt", "bee");
  write_file(c / "data" / "sub" / "f.txt", "eff");
  fs::create_directories(d / "x");
  m.activate();
  // The target is an existing folder, so the file goes into it under its own name.
  ASSERT_EQ(CopyFiles("C:\\a\\b.txt", "D:\\x", 1, 0, nullptr), 1);
  EXPECT_EQ(read_file(d / "x" / "b.txt"), "bee");
  // A folder source copies its contents into the target.
  ASSERT_EQ(CopyFiles("C:\\data", "D:\\flat", 1, 0, nullptr), 1);
  EXPECT_EQ(read_file(d / "flat" / "sub" / "f.txt"), "eff");
  EXPECT_EQ(CopyFiles("C:\\nothing", "D:\\x", 1, 0, nullptr), 0);
  EXPECT_EQ(CopyFiles("", "D:\\x", 1, 0, nullptr), 0);
}

TEST(FileKitCopy, CopyFilesExKeepsFolderNameOrFullPath) {
  Machine m("copyex");
  const fs::path c = m.folder('C', "c"), d = m.folder('D', "d");
  write_file(c / "data" / "sub" / "f.txt", "eff");
  m.activate();
  int code = 99;
  // The fifth argument keeps the source folder's name under the target; the sixth, used in the
  // next two calls, keeps the full path below the drive.
  ASSERT_EQ(CopyFilesEx("C:\\data", "D:\\backup", 1, 0, 1, 0, 0, &code, nullptr), 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(d / "backup" / "data" / "sub" / "f.txt"), "eff");
  // Each result is removed before the next call, which would otherwise pass on the file an earlier
  // one left.
  fs::remove_all(d / "backup");
  ASSERT_EQ(CopyFilesEx("C:\\data", "D:\\backup", 1, 0, 0, 1, 0, &code, nullptr), 1);
  EXPECT_EQ(read_file(d / "backup" / "data" / "sub" / "f.txt"), "eff");
  fs::remove_all(d / "backup");
  // For C:\data both switches give the same tree, as it sits at the root of the drive. A single
  // file two folders deep tells them apart: its parents data and sub must reappear in the backup.
  ASSERT_EQ(CopyFilesEx("C:\\data\\sub\\f.txt", "D:\\backup", 1, 0, 0, 1, 0, &code, nullptr), 1);
  EXPECT_EQ(read_file(d / "backup" / "data" / "sub" / "f.txt"), "eff");

  // An empty source or target gives -2, and a source that does not exist gives -3.
  struct Case {
    const char *from, *to;
    int code;
  } cases[] = {{"", "D:\\x", -2}, {"C:\\data", "", -2}, {"C:\\missing", "D:\\x", -3}};
  for (const auto &k : cases) {
    // Reset to a value that no case expects, so a code left over from the previous round cannot
    // pass.
    code = 99;
    EXPECT_EQ(CopyFilesEx(k.from, k.to, 1, 0, 0, 0, 0, &code, nullptr), 0) << k.from;
    EXPECT_EQ(code, k.code) << k.from;
  }
}

TEST(FileKitCopy, CopyFilesExAsksBeforeReplacing) {
  Machine m("copyask");
  const fs::path c = m.folder('C', "c"), d = m.folder('D', "d");
  write_file(c / "f.txt", "new");
  write_file(d / "f.txt", "old");
  // The three answers match the same file name and are used up in order, one for each of the calls
  // below.
  m.write_answers(R"([{"match": "f.txt", "answer": "no"}, {"match": "f.txt", "answer": "cancel"},
                      {"match": "f.txt", "answer": "yes"}])");
  m.activate();
  int code = 0;
  // The third argument is 0 here, against 1 in the tests above, and the existing file brings up
  // the question. The answer "no" gives 183, the Windows code for a file that already exists.
  EXPECT_EQ(CopyFilesEx("C:\\f.txt", "D:\\", 0, 0, 0, 0, 1 << 20, &code, nullptr), 0);
  EXPECT_EQ(code, 183);
  EXPECT_EQ(read_file(d / "f.txt"), "old");
  // Cancelling is told apart from skipping by the code alone, -1 against 183; both return 0 and
  // leave the old file in place.
  EXPECT_EQ(CopyFilesEx("C:\\f.txt", "D:\\", 0, 0, 0, 0, 1 << 20, &code, nullptr), 0);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(read_file(d / "f.txt"), "old");
  EXPECT_EQ(CopyFilesEx("C:\\f.txt", "D:\\", 0, 0, 0, 0, 1 << 20, &code, nullptr), 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(d / "f.txt"), "new");
  // Nothing is left beside the target under a temporary name.
  EXPECT_EQ(find_files(d), std::vector<std::string>{"f.txt"});
  // Each question named its three choices by what they do.
  std::ifstream log(m.dir() / "run" / "prompts.log");
  int asked = 0;
  // The count goes up in the loop header, once per line read. An empty or missing log would skip
  // every check in the body, which is why the total is tested afterwards.
  for (std::string line; std::getline(log, line); ++asked) {
    const auto q = nlohmann::json::parse(line);
    EXPECT_EQ(q["caption"], "ファイルの置換またはスキップ");
    EXPECT_EQ(q["text"], "宛先には既に \"f.txt\" という名前のファイルが存在します");
    // The null default turns a missing "labels" entry into a failed comparison and not an
    // exception.
    EXPECT_EQ(q.value("labels", nlohmann::json()),
              nlohmann::json({"ファイルを置き換える(&R)", "ファイルは置き換えずスキップする(&S)",
                              "コピーをキャンセルする(&C)"}));
  }
  EXPECT_EQ(asked, 3);
}

TEST(FileKitCopy, CopyFilesMultiExCodes) {
  const fs::path dir = test_dir("multi");
  write_file(dir / "src" / "a.txt", "a");
  write_file(dir / "src" / "tree" / "b.txt", "b");
  const std::string a = (dir / "src" / "a.txt").string(), tree = (dir / "src" / "tree").string(),
                    missing = (dir / "nope").string(), to = (dir / "out").string();
  const char *list[] = {a.c_str(), missing.c_str(), tree.c_str()};
  int code = 99;
  // Three kinds of bad input have codes of their own: -1 for no list, -2 for a count of zero, and
  // -7 when no listed source exists.
  EXPECT_EQ(CopyFilesMultiEx(nullptr, 1, to.c_str(), 1, 0, 0, 0, &code, nullptr), 0);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(CopyFilesMultiEx(list, 0, to.c_str(), 1, 0, 0, 0, &code, nullptr), 0);
  EXPECT_EQ(code, -2);
  const char *only_missing[] = {missing.c_str()};
  EXPECT_EQ(CopyFilesMultiEx(only_missing, 1, to.c_str(), 1, 0, 0, 0, &code, nullptr), 0);
  EXPECT_EQ(code, -7);
  // The list still names the missing path, yet the call succeeds with code 0, so a missing source
  // is passed over while others exist. The folder arrives under its own name, tree.
  ASSERT_EQ(CopyFilesMultiEx(list, 3, to.c_str(), 1, 0, 1, 0, &code, nullptr), 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(find_files(dir / "out"), (std::vector<std::string>{"a.txt", "tree", "tree/b.txt"}));
}

TEST(FileKitCopy, NoneShellCopiesFilteredFilesWithProgress) {
  const fs::path dir = test_dir("noneshell");
  write_file(dir / "src" / "a.log", std::string(3 << 20, 'a'));
  write_file(dir / "src" / "b.TXT", "b");
  write_file(dir / "src" / "keep" / "c.LOG", "c");
  write_file(dir / "src" / "skip" / "d.dat", "d");
  const std::string src = (dir / "src").string(), dst = (dir / "dst").string();
  Progress p;
  // The filter ignores case, so c.LOG is copied as well. The folder skip holds no match and must
  // not be made in the target.
  ASSERT_EQ(CopyFilesNoneShell(src.c_str(), dst.c_str(), nullptr, &p.ctrl, ".log"), 1);
  EXPECT_EQ(find_files(dir / "dst"), (std::vector<std::string>{"a.log", "keep", "keep/c.LOG"}));
  EXPECT_EQ(read_file(dir / "dst" / "a.log"), read_file(dir / "src" / "a.log"));
  // The range is 0 to 100, so positions are percentages: one MiB of the three done is 33, the
  // value looked for below.
  EXPECT_EQ(p.low, 0);
  EXPECT_EQ(p.high, 100);
  // Each file starts the bar at 0 (also one the filter then drops); a copied one ends at 100.
  EXPECT_NE(std::find(p.positions.begin(), p.positions.end(), 100), p.positions.end());
  // Chunks of the 3 MiB file show in between.
  EXPECT_NE(std::find(p.positions.begin(), p.positions.end(), 33), p.positions.end());

  // Without a filter every folder is made, and the whole tree copied.
  const std::string all = (dir / "all").string();
  // The target exists already here, while the filtered run above had to make its own.
  fs::create_directories(dir / "all");
  ASSERT_EQ(CopyFilesNoneShell(src.c_str(), all.c_str(), nullptr, nullptr, ""), 1);
  EXPECT_EQ(find_files(dir / "all"), find_files(dir / "src"));
}

TEST(FileKitCopy, NoneShellCancelLeavesNoFileUnderItsName) {
  const fs::path dir = test_dir("cancel");
  write_file(dir / "big.bin", std::string(4 << 20, 'z'));
  fs::create_directories(dir / "out");
  write_file(dir / "out" / "big.bin", "previous");
  // The flag is up before the call, so nothing may be replaced: the earlier file keeps its
  // content, and the listing shows that no partial file stays beside it.
  int cancel = 1;
  EXPECT_EQ(
      CopyFilesNoneShell((dir / "big.bin").c_str(), (dir / "out").c_str(), &cancel, nullptr, ""),
      0);
  EXPECT_EQ(read_file(dir / "out" / "big.bin"), "previous");
  EXPECT_EQ(find_files(dir / "out"), std::vector<std::string>{"big.bin"});

  // Cancelled from another thread while the copy runs: stopped at a chunk boundary.
  std::atomic<int> chunks{0};
  // A plain int, since that is what the export takes. The callback writes it through atomic_ref so
  // that the store is atomic all the same.
  int flag = 0;
  struct Ctx {
    std::atomic<int> *chunks;
    int *flag;
  } ctx{&chunks, &flag};
  // Position 0 is ignored because it comes before any data. The first position above 0 raises the
  // flag, so the stop falls in the middle of the 4 MiB file, and the counter keeps the store to a
  // single time.
  FK_PROGRESS_CTRL stopper{&ctx, nullptr, [](void *u, int pos) {
                             auto *c = static_cast<Ctx *>(u);
                             if (pos > 0 && ++*c->chunks == 1)
                               std::atomic_ref<int>(*c->flag).store(1);
                           }};
  EXPECT_EQ(
      CopyFilesNoneShell((dir / "big.bin").c_str(), (dir / "out").c_str(), &flag, &stopper, ""), 0);
  // Some data had been copied by then, so the old content can survive only if the new bytes were
  // gathered somewhere other than the final name.
  EXPECT_EQ(read_file(dir / "out" / "big.bin"), "previous");
}

// The copy runs as root into folders others may write to: a link planted under the name a
// partial copy once took (known beforehand: the process number) is neither followed nor used.
TEST(FileKitCopy, APlantedLinkUnderThePartialNameIsNotFollowed) {
  const fs::path dir = test_dir("planted");
  write_file(dir / "a.txt", "new content");
  write_file(dir / "victim", "precious");
  fs::create_directories(dir / "out");
  // The library runs inside this process, so getpid gives the number it would see itself.
  fs::create_symlink(dir / "victim", dir / "out" / (".a.txt.fkpart" + std::to_string(::getpid())));
  ASSERT_EQ(
      CopyFilesNoneShell((dir / "a.txt").c_str(), (dir / "out").c_str(), nullptr, nullptr, ""), 1);
  // The copy must arrive, the file behind the link must be unchanged, and the link must still be a
  // link, which shows it was neither written through nor replaced.
  EXPECT_EQ(read_file(dir / "out" / "a.txt"), "new content");
  EXPECT_EQ(read_file(dir / "victim"), "precious");
  EXPECT_TRUE(fs::is_symlink(dir / "out" / (".a.txt.fkpart" + std::to_string(::getpid()))));
}

TEST(FileKitFolders, CreateAndDeleteFolders) {
  Machine m("folders");
  const fs::path d = m.folder('D', "d");
  write_file(d / "file", "f");
  m.activate();
  ASSERT_EQ(CreateFolders("D:\\a\\b\\c"), 1);
  EXPECT_TRUE(fs::is_directory(d / "a" / "b" / "c"));
  EXPECT_EQ(CreateFolders("D:\\a\\b\\c"), 1) << "an existing folder";
  // A bare name without a drive or parent folder is refused.
  EXPECT_EQ(CreateFolders("nothing"), 0);
  EXPECT_EQ(CreateFolders("D:\\file\\sub"), 0) << "a file stands in the way";
  // Only folders are deleted: a plain file is refused and must still exist afterwards.
  EXPECT_EQ(DeleteFolders("D:\\file", 1, nullptr), 0);
  EXPECT_TRUE(fs::exists(d / "file"));
  EXPECT_EQ(DeleteFolders("D:\\", 1, nullptr), 0) << "a volume root";
  ASSERT_EQ(DeleteFolders("D:\\a", 1, nullptr), 1);
  EXPECT_FALSE(fs::exists(d / "a"));
  // The folder is already gone, and deleting it again counts as a failure.
  EXPECT_EQ(DeleteFolders("D:\\a", 1, nullptr), 0);
}

TEST(FileKitFolders, ChangeDriveLetterMovesAVolume) {
  Machine m("letters");
  fixture::VolumeContent c;
  c.kind = fixture::FsKind::Fat32;
  c.entries = {fixture::file_entry("x.txt", "x")};
  DUPLORA_ASSERT_FIXTURE(m.volume('F', c, 40));
  m.activate();
  ASSERT_EQ(ChangeDriveLetter('F', 'K'), 1);
  // The library has its own copy of the platform layer. This resets the test's copy, so that the
  // lookups below load the machine afresh and see the letter change.
  plat::reset_machine();
  EXPECT_FALSE(plat::letters::volume_of_letter('F').ok());
  EXPECT_TRUE(plat::letters::volume_of_letter('K').ok());
  EXPECT_EQ(ChangeDriveLetter('Q', 'R'), 0) << "no volume has Q";
}

// Links in a folder that the library lists and then reads: copies, archives and the file
// queries of a wildcard name read the volume's own files the links name, never the host's.
TEST(FileKitLinks, ListedLinksAreReadOnTheirVolume) {
  Machine m("links");
  const fs::path c = m.folder('C', "c");
  const fs::path victim = m.dir() / "victim.txt";
  write_file(victim, "host secret");
  write_file(c / "src" / "a.txt", "inside");
  // The relative target resolves to src/a.txt, on the volume. The link made below holds an
  // absolute path of the host outside the folder that serves as C.
  fs::create_symlink("a.txt", c / "src" / "in.lnk");
  fs::create_directories(c / "bad");
  fs::create_symlink(victim, c / "bad" / "out.lnk");
  // Lengthens the host file from 11 bytes to 4000, a size easy to recognise if a query should
  // report it.
  ASSERT_EQ(::truncate(victim.c_str(), 4000), 0);
  m.activate();
  // A link whose target lies on the volume copies as that file.
  ASSERT_EQ(CopyFiles("C:\\src", "C:\\copy", 1, 0, nullptr), 1);
  EXPECT_EQ(read_file(c / "copy" / "in.lnk"), "inside");
  // One leading out names nothing on the volume: the copy fails and holds no host byte.
  EXPECT_EQ(CopyFiles("C:\\bad", "C:\\copy2", 1, 0, nullptr), 0);
  EXPECT_FALSE(fs::exists(c / "copy2" / "out.lnk"));
  int result = 0;
  EXPECT_EQ(CompressToZip("C:\\bad", "C:\\bad.zip", 1, &result), 0);
  ASSERT_EQ(CompressToZip("C:\\src", "C:\\src.zip", 1, &result), 1);
  // The archive contents are checked only where unzip is installed; the results of CompressToZip
  // are checked regardless.
  if (fixture::have_tool("unzip")) {
    auto in = fixture::run_tool({"unzip", "-p", (c / "src.zip").string(), "src/in.lnk"});
    EXPECT_EQ(in.output, "inside");
    // This also passes if the failed call left no archive, since there is then no entry to list.
    auto bad = fixture::run_tool({"unzip", "-l", (c / "bad.zip").string()});
    EXPECT_EQ(bad.output.find("out.lnk"), std::string::npos) << bad.output;
  }
  uint64_t length = 0;
  // The wildcard makes the library find the link by listing the folder, a different route from
  // being given its name.
  EXPECT_EQ(GetFileLength("C:\\bad\\out*", &length), 0) << length;
  int64_t written = 0;
  EXPECT_EQ(GetFileDate("C:\\bad\\out*", nullptr, &written, nullptr), 0);
  ASSERT_EQ(GetFileLength("C:\\src\\in*", &length), 1);
  // Six is the length of "inside". The link's own text, "a.txt", would give 5, so the size is that
  // of the file it names.
  EXPECT_EQ(length, 6u);
  // The host file must come through all the calls above with its size unchanged.
  EXPECT_EQ(fs::file_size(victim), 4000u);
}
