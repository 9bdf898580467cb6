// Tests of the folder walks, file lists, hashing and folder comparison.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <map>

#include "libs/filekit/tests/fk_test_util.h"

using namespace fktest;

namespace {

// Takes its argument by value, so the caller's vector keeps the walk order that the depth-first
// check still needs after sorting.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Sets access and modification time alike. A failed ASSERT returns from this helper alone, so the
// calling test carries on and its date checks fail later.
void set_mtime(const fs::path &p, time_t t) {
  struct utimbuf times {
    t, t
  };
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

// Independent reference for the library's digest: md5sum prints 32 hex digits before the file
// name, and the substr keeps just those.
std::string md5sum_of(const fs::path &p) {
  auto run = fixture::run_tool({"md5sum", p.string()});
  EXPECT_EQ(run.status, 0);
  return run.output.substr(0, 32);
}

// Reads exactly 16 bytes, high half first and in lower case to match md5sum: 0xAA gives "aa", 0x0F
// gives "0f".
std::string hex(const uint8_t *d) {
  static const char *k = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i)
    s += {k[d[i] >> 4], k[d[i] & 15]};
  return s;
}

} // namespace

TEST(FileKitWalk, ListsAndCountsMatchFind) {
  const fs::path dir = test_dir("walk");
  write_file(dir / "t" / "a.txt", "12345");
  write_file(dir / "t" / "sub" / "b.TXT", std::string(1000, 'b'));
  write_file(dir / "t" / "sub" / "c.bin", "c");
  write_file(dir / "t" / "sub" / "deep" / "d.tar.gz", "dd");
  fs::create_directories(dir / "t" / "empty");
  const std::string root = (dir / "t").string();

  // The expected paths are built from the root without a slash, so a walk that doubled the
  // separator for the second form would fail here.
  for (const std::string &given : {root, root + "/"}) {
    uint64_t files = 0, folders = 0, bytes = 0;
    FILE_LIST_ITEM head{};
    GetFileCountInFolder(given.c_str(), &files, &folders, &bytes, &head, "", nullptr);
    auto listed = take_list(head);
    // %y appends a type letter to each path and -mindepth 1 leaves out the root itself. A folder
    // printed as "t/subd" becomes "t/sub/", and a file printed as "t/a.txtf" becomes "t/a.txt".
    auto found = fixture::run_tool({"find", root, "-mindepth", "1", "-printf", "%p%y\\n"});
    std::vector<std::string> expect;
    for (auto &l : lines(found.output))
      expect.push_back(l.back() == 'd' ? l.substr(0, l.size() - 1) + "/"
                                       : l.substr(0, l.size() - 1));
    EXPECT_EQ(sorted(listed), sorted(expect)) << given;
    EXPECT_EQ(files, 4u);
    EXPECT_EQ(folders, 3u);
    EXPECT_EQ(bytes, 5u + 1000 + 1 + 2);
    // Depth first: a folder's node comes before its contents.
    auto sub = std::find(listed.begin(), listed.end(), root + "/sub/");
    auto b = std::find(listed.begin(), listed.end(), root + "/sub/b.TXT");
    // A missing folder node would make sub the end iterator, which is not less than anything in
    // the list, so the check fails then too.
    EXPECT_LT(sub, b);
  }

  // Matching ignores case, takes several extensions in one string and needs the dot: "txt" finds
  // nothing. Names must be given in sorted order, because the expected list is compared without
  // being sorted.
  struct Case {
    const char *filter;
    std::vector<std::string> names;
  } cases[] = {{".txt", {"/a.txt", "/sub/b.TXT"}},
               {"*.txt", {"/a.txt", "/sub/b.TXT"}},
               {"txt", {}},
               {".gz.bin", {"/sub/c.bin", "/sub/deep/d.tar.gz"}}};
  for (const auto &k : cases) {
    uint64_t files = 0, folders = 0;
    FILE_LIST_ITEM head{};
    GetFileCountInFolder(root.c_str(), &files, &folders, nullptr, &head, k.filter, nullptr);
    std::vector<std::string> expect;
    for (auto &n : k.names)
      expect.push_back(root + n);
    EXPECT_EQ(sorted(take_list(head)), expect) << k.filter;
    EXPECT_EQ(files, k.names.size()) << k.filter;
    // With a filter set, folders are neither listed nor counted, though the walk still descends
    // into them to reach d.tar.gz.
    EXPECT_EQ(folders, 0u) << k.filter;
  }

  // A cancel flag already set leaves everything untouched.
  int cancel = 1;
  // The tree holds 4 files, so a 7 that survives shows the counter was neither reset nor filled.
  uint64_t files = 7;
  FILE_LIST_ITEM head{};
  GetFileCountInFolder(root.c_str(), &files, nullptr, nullptr, &head, "", &cancel);
  EXPECT_EQ(files, 7u);
  EXPECT_TRUE(head.next == nullptr);
}

TEST(FileKitWalk, ExtendedWalkFiltersByDateAndSizeAndFillsRows) {
  const fs::path dir = test_dir("walkex");
  // The sizes sit around the KiB steps: 1023 is 0 whole KiB, 1024 and 2047 are 1, 3000 is 2.
  write_file(dir / "t" / "a", std::string(1023, 'a'));
  write_file(dir / "t" / "b", std::string(1024, 'b'));
  write_file(dir / "t" / "c", std::string(2047, 'c'));
  write_file(dir / "t" / "d", std::string(3000, 'd'));
  set_mtime(dir / "t" / "a", 1704067200 + 3600 * 5 + 60 * 7); // 2024-01-01 05:07 UTC
  set_mtime(dir / "t" / "b", 1706745600);                     // 2024-02-01
  set_mtime(dir / "t" / "c", 1709251200);                     // 2024-03-01
  set_mtime(dir / "t" / "d", 1711929600);                     // 2024-04-01
  const std::string root = (dir / "t").string();
  // Stands in for a list control. ctrl stores this as the user pointer passed back to the
  // callbacks, so the object must not be copied or moved after construction.
  struct Rows {
    std::vector<std::vector<std::string>> rows;
    FK_LIST_CTRL ctrl{this,
                      [](void *u) { return static_cast<int>(static_cast<Rows *>(u)->rows.size()); },
                      [](void *u, int row, const char *text) {
                        auto &r = static_cast<Rows *>(u)->rows;
                        // A new row gets all three cells at once, since the column callback uses
                        // at(), which throws for a cell that does not exist.
                        r.insert(r.begin() + row, {text, "", ""});
                        return row;
                      },
                      [](void *u, int row, int col, const char *text) {
                        static_cast<Rows *>(u)->rows.at(row).at(col) = text;
                      }};
  } rows;
  const FK_DATETIME none{};
  uint64_t files = 0, bytes = 0;
  // Size mode 1 keeps files equal to the limit in whole KiB: 1500 / 1024 is 1, so b and c pass
  // while a (0) and d (2) drop out.
  GetFileCountInFolderEx(root.c_str(), &files, nullptr, &bytes, nullptr, "", nullptr, none, none, 0,
                         1500, 1, &rows.ctrl);
  EXPECT_EQ(files, 2u) << "1024 and 2047 bytes are the same KiB as 1500";
  EXPECT_EQ(bytes, 1023u + 1024 + 2047 + 3000) << "the total counts dropped files too";
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[0], (std::vector<std::string>{root + "/b", "2024/02/01 00:00", "1 KB"}));
  // 2047 bytes show as 1 KB because the size is rounded down, not to the nearest.
  EXPECT_EQ(rows.rows[1][2], "1 KB");

  // The count callback reports rows.size(), so rows left from the first walk would spoil the count
  // of four.
  rows.rows.clear();
  files = bytes = 0;
  GetFileCountInFolderEx(root.c_str(), &files, nullptr, &bytes, nullptr, "", nullptr, none, none, 0,
                         0, 0, &rows.ctrl);
  ASSERT_EQ(rows.rows.size(), 4u);
  EXPECT_EQ(rows.rows[0],
            (std::vector<std::string>{root + "/a", "2024/01/01 05:07", "1023 バイト"}));

  // Mode 1 tests both bounds, 2 the lower and 3 the upper. Bounds are inclusive: b and c lie
  // exactly on those of the first case and both count. An unknown mode such as 9 filters nothing.
  struct Case {
    FK_DATETIME from, to;
    int mode;
    uint64_t files;
  } cases[] = {{{2024, 2, 1, 0, 0, 0}, {2024, 3, 1, 0, 0, 0}, 1, 2},
               {{2024, 2, 1, 12, 0, 0}, {2024, 3, 1, 0, 0, 0}, 1, 1}, // b's date is before noon
               {{2024, 3, 1, 0, 0, 0}, none, 2, 2},
               {none, {2024, 1, 31, 0, 0, 0}, 3, 1},
               {{2024, 2, 30, 0, 0, 0}, none, 2, 4}, // not a date: no test
               {{2024, 3, 1, 0, 0, 0}, none, 9, 4}};
  for (const auto &k : cases) {
    files = 0;
    GetFileCountInFolderEx(root.c_str(), &files, nullptr, nullptr, nullptr, "", nullptr, k.from,
                           k.to, k.mode, 0, 0, nullptr);
    EXPECT_EQ(files, k.files) << "mode " << k.mode << " from " << k.from.month << "/" << k.from.day;
  }
}

TEST(FileKitWalk, ExistenceAndKindOfPaths) {
  const fs::path dir = test_dir("kind");
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "onlysub" / "sub");
  write_file(dir / "f", "f");
  EXPECT_EQ(IsFileExistsInFolder((dir / "empty").c_str()), 0);
  // A subfolder alone counts as content. CompressToZip refuses a folder unless this call returns
  // 1, so the result decides whether such a tree can be packed.
  EXPECT_EQ(IsFileExistsInFolder((dir / "onlysub").c_str()), 1);
  EXPECT_EQ(IsFileExistsInFolder((dir / "missing").c_str()), 0);
  EXPECT_EQ(GetPathIsFileOrFolder((dir / "empty").c_str()), 2);
  EXPECT_EQ(GetPathIsFileOrFolder((dir / "f").c_str()), 1);
  EXPECT_EQ(GetPathIsFileOrFolder((dir / "missing").c_str()), -1);
}

TEST(FileKitHash, Md5MatchesMd5sum) {
  const fs::path dir = test_dir("hash");
  write_file(dir / "empty", "");
  write_file(dir / "big", fixture::pattern_bytes(200000, 7));
  write_file(dir / "other", fixture::pattern_bytes(200000, 8));
  for (const char *name : {"empty", "big", "other"}) {
    uint8_t digest[16];
    ASSERT_EQ(GetFileHash((dir / name).c_str(), digest, FK_CALG_MD5), 1) << name;
    EXPECT_EQ(hex(digest), md5sum_of(dir / name)) << name;
  }
  uint8_t digest[16];
  // Filled with a non-zero pattern so that the zeros expected below must have been written by the
  // failing call.
  std::fill(digest, digest + 16, 0xAA);
  EXPECT_EQ(GetFileHash((dir / "big").c_str(), digest, 0x8004), 0) << "SHA-1 does not fit";
  EXPECT_EQ(hex(digest), std::string(32, '0'));
  EXPECT_EQ(CompareFileHash((dir / "empty").c_str(), (dir / "empty").c_str(), FK_CALG_MD5), 0);
  // Both files have the same length, so the difference has to come from their bytes.
  EXPECT_EQ(CompareFileHash((dir / "big").c_str(), (dir / "other").c_str(), FK_CALG_MD5), 1);
  EXPECT_EQ(CompareFileHash((dir / "big").c_str(), (dir / "none").c_str(), FK_CALG_MD5), -1);
}

TEST(FileKitHash, CompareFolderReportsEachDifference) {
  const fs::path dir = test_dir("cmp");
  const fs::path a = dir / "a", b = dir / "b";
  for (const auto &side : {a, b}) {
    write_file(side / "same.txt", "same");
    write_file(side / "sub" / "x.txt", "xx");
  }
  // Same length on both sides, and given the same time below, so that nothing but a digest can
  // tell them apart.
  write_file(a / "content.txt", "abcd");
  write_file(b / "content.txt", "abce");
  write_file(a / "longer.txt", "long");
  write_file(b / "longer.txt", "longer");
  write_file(a / "onlyfirst.txt", "1");
  write_file(b / "onlysecond.txt", "2");
  const time_t t = 1700000000;
  // Runs after all files are written, because creating an entry changes its folder's modification
  // time.
  for (const auto &p : {a / "same.txt", b / "same.txt", a / "sub" / "x.txt", b / "sub" / "x.txt",
                        a / "content.txt", b / "content.txt", a / "sub", a, b})
    set_mtime(p, t);
  // The first side is newer here, which yields 0x10; for sub it is older, which yields 0x20.
  set_mtime(a / "longer.txt", t + 10);
  set_mtime(b / "longer.txt", t);
  set_mtime(b / "sub", t + 5);

  // take_list fills flags in step with the paths, so index i pairs them. The map then makes the
  // result independent of the order of the list.
  auto compare = [&](int both, int digests) {
    FILE_LIST_ITEM head{};
    CompareFolder(a.c_str(), b.c_str(), &head, both, digests);
    std::vector<uint32_t> flags;
    auto paths = take_list(head, &flags);
    std::map<std::string, uint32_t> out;
    for (size_t i = 0; i < paths.size(); ++i)
      out[paths[i]] = flags[i];
    return out;
  };
  // The flags add up: 0x110 for longer.txt is 0x100 for the differing size plus 0x10 for the newer
  // first side. content.txt is absent without digests, and onlysecond.txt without the both switch.
  const std::map<std::string, uint32_t> plain = {
      {"/longer.txt", 0x110}, {"/onlyfirst.txt", 0x1}, {"/sub/", 0x20}};
  EXPECT_EQ(compare(0, 0), plain);
  auto with = plain;
  with["/content.txt"] = 0x1000;
  // A differing digest adds 0x1000 to the bits already set, 0x110 becoming 0x1110, rather than
  // replacing them.
  with["/longer.txt"] = 0x1110;
  with["/onlysecond.txt"] = 0x2;
  EXPECT_EQ(compare(1, 1), with);

  FILE_LIST_ITEM head{};
  CompareFolder(a.c_str(), a.c_str(), &head, 1, 1);
  EXPECT_TRUE(head.next == nullptr) << "identical trees";
  CompareFolder((a / "same.txt").c_str(), b.c_str(), &head, 1, 1);
  EXPECT_TRUE(head.next == nullptr) << "a file is not compared";
}
