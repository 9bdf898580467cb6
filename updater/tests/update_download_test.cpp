// Tests of the download and start of the updater: names, sizes, checks, signatures, the
// silent sequence, all against a local server.
#include "updater/update_query.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "updater/tests/scout_test_support.h"

namespace fs = std::filesystem;

namespace {

// Files left under the machine's temporary folder.
size_t TempEntries(const fixture::ScoutMachine &m) {
  // Folders are counted as well as files, so a private download folder that was emptied but not
  // removed still gives 1.
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(m.temp_dir()); it != fs::end(it); ++it)
    ++n;
  return n;
}

// Units are powers of 1024 and the fraction of a byte is cut off: "1.9KB" is 1.9 * 1024 = 1945.6,
// so 1945. A leading blank, a plus sign and an exponent are accepted. Text without a usable
// positive number gives 0, and a product too large for 64 bits stops at UINT64_MAX instead of
// wrapping round.
TEST(UpdateDownloadTest, SizeTexts) {
  struct Case {
    const char *text;
    uint64_t bytes;
  } cases[] = {
      {"1.5MB", 1572864},
      {"12345678", 12345678},
      {"10KB", 10240},
      {"1.9KB", 1945},
      {".5KB", 512},
      {"2GB", 2147483648ull},
      {"1TB", 1099511627776ull},
      {"", 0},
      {"abc", 0},
      {"KB", 0},
      {"-5", 0},
      {"0.9", 0},
      {" +3e2", 300},
      {"inf", 0},
      {"0x10", 0},
      {"1KB2MB", 1024},
      {"2MB1KB", 2048}, // KB is looked for first
      {"1e30TB", UINT64_MAX},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ParseSizeText(c.text), c.bytes) << c.text;
}

// Blanks and tabs separate words and quotes hold one together without becoming part of it. A
// doubled quote inside quotes stands for one quote character, and an empty pair of quotes still
// makes a word, the empty one. No shell takes part, so ';' is an ordinary character.
TEST(UpdateDownloadTest, ArgumentWords) {
  struct Case {
    const char *text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"/S /q", {"/S", "/q"}},
      {"/D=\"C:\\Program Files\\X\" -v", {"/D=C:\\Program Files\\X", "-v"}},
      {"\"\"", {""}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"a;rm -rf x", {"a;rm", "-rf", "x"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(SplitArguments(c.text), c.words) << c.text;
}

// The name is taken from the download code only when an '&' follows it; with '&' in front of "f="
// there is no name. Names holding a slash, a backslash, a control character or just ".." are
// dropped as a whole, not repaired, and the path is then the bare folder.
TEST(UpdateDownloadTest, DownloadPathIsAPrivateFolderAndAPlainName) {
  fixture::ScoutMachine machine("dl_path");
  struct Case {
    const char *code;
    const char *name; // "" : the path is the folder itself
  } cases[] = {
      {"f=Update.exe&k=1", "Update.exe"},
      {"k=1&f=Update.exe", ""},
      {"xUpdate.exe&k=1", "Update.exe"},
      {"f=&k=1", ""},
      {"f=../evil.exe&", ""},
      {"f=a/b.exe&", ""},
      {"f=a\\b.exe&", ""},
      {"f=..&", ""},
      {"f=a\tb&", ""},
      {"", ""},
  };
  // Kept across all cases, so a folder handed out a second time by any later query is noticed.
  std::set<fs::path> folders;
  for (const auto &c : cases) {
    CUpdateQuery q;
    const fs::path path = q.MakeDownloadPath(c.code);
    // Without a name the path is already the folder. Sorting that out here lets the checks below
    // serve both kinds of row.
    const fs::path folder = *c.name ? path.parent_path() : path;
    EXPECT_EQ(folder.parent_path(), machine.temp_dir()) << c.code;
    if (*c.name) {
      EXPECT_EQ(path.filename(), c.name) << c.code;
    }
    // The folder must exist by the time the path is returned. ASSERT ends the test if it does not,
    // since the mode bits would then mean nothing.
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << c.code;
    // The mask drops the file type bits and leaves the permissions: 0700 lets the owner in and
    // nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.code;
    EXPECT_TRUE(folders.insert(folder).second) << "folder used twice: " << folder;
  }
}

// The announced size has to match to the byte: 1.5KB is 1536, the length of the content.
TEST(UpdateDownloadTest, DownloadFetchesFileAndSignature) {
  fixture::ScoutMachine machine("dl_good");
  const std::string content(1536, 'u');
  fixture::UpdateServer server("Update.exe", content, std::string("signature"));
  CUpdateQuery q;
  // The value of Downloadcode has '=' and '&' of its own. It must come through parsing whole,
  // because it becomes the query string of the download address.
  ASSERT_TRUE(q.ParseReply("Respcode=1;Downloadsize=1.5KB;Downloadurl=" +
                           server.url("/dl/get.asp") + ";Downloadcode=f=Update.exe&k=1;"));
  EXPECT_EQ(q.DownloadForDialog(), kDownloadDone);
  const fs::path file = q.DownloadedFile();
  EXPECT_EQ(file.filename(), "Update.exe");
  // Two levels up, because the file lies in a private folder and only that folder lies directly in
  // the temporary one.
  EXPECT_EQ(file.parent_path().parent_path(), machine.temp_dir());
  EXPECT_EQ(fixture::read_file(file), content);
  EXPECT_EQ(fixture::read_file(file.string() + ".sig"), "signature");
  auto requests = server.requests();
  // The program is fetched first and its signature second. For the signature ".sig" goes onto the
  // name inside the code, before the '&', so the rest of the code stays as the server gave it.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/dl/get.asp?f=Update.exe&k=1");
  EXPECT_EQ(requests[1].target, "/dl/get.asp?f=Update.exe.sig&k=1");
  EXPECT_EQ(machine.count_log("「情報」ダウンロードを完了しました。"), 1);
}

// A download is read at most one byte past the announced size, which is enough to know it is too
// long: with 1000 announced the log says 1001, and with no size, taken as 0, it says 1. An
// announced 2KB is 2048 and so does not match the 2000 bytes served.
TEST(UpdateDownloadTest, DownloadFailuresLeaveNothingBehind) {
  fixture::ScoutMachine machine("dl_fail");
  fixture::UpdateServer server("Update.exe", std::string(2000, 'u'), std::nullopt);
  const std::string url = server.url("/dl/get.asp");
  // Here requests is the number this case adds, and a null log means that no log line is checked.
  // The row without room expects 0 requests, so the space is checked before anything is fetched;
  // its 99999999TB exceeds 64 bits and counts as the largest value.
  struct Case {
    const char *what;
    std::string reply;
    int result;
    size_t requests;
    const char *log;
  } cases[] = {
      {"size differs", "Downloadsize=2001;Downloadcode=f=Update.exe&k=1", kDownloadWrongSize, 1,
       "【失敗】ダウンロードファイルサイズが一致しません。 : 2000"},
      {"whole kilobytes", "Downloadsize=2KB;Downloadcode=f=Update.exe&k=1", kDownloadWrongSize, 1,
       "【失敗】ダウンロードファイルサイズが一致しません。 : 2000"},
      {"no size", "Downloadsize=;Downloadcode=f=Update.exe&k=1", kDownloadWrongSize, 1,
       "【失敗】ダウンロードファイルサイズが一致しません。 : 1"},
      {"longer than announced", "Downloadsize=1000;Downloadcode=f=Update.exe&k=1",
       kDownloadWrongSize, 1, "【失敗】ダウンロードファイルサイズが一致しません。 : 1001"},
      {"no name", "Downloadsize=2000;Downloadcode=k=1&f=Update.exe", kDownloadMissing, 1,
       "【失敗】ファイルをダウンロードできませんでした。 : 1"},
      {"not served", "Downloadsize=2000;Downloadcode=f=Other.exe&k=1", 52, 1,
       "【失敗】ネットワーク接続エラー : 13"},
      {"no room", "Downloadsize=99999999TB;Downloadcode=f=Update.exe&k=1", kDownloadNoSpace, 0,
       "【失敗】ダウンロードに必要なHDDの容量が足りません。必要容量 : 99999999TB"},
      {"no update", "Respcode=0;Downloadsize=2000;Downloadcode=f=Update.exe&k=1", kDownloadDone, 0,
       nullptr},
      {"nothing named", "Downloadsize=2000;Downloadcode=;", kDownloadDone, 0,
       "［警告］ダウンロード情報がありません。"},
  };
  // The one server keeps its request list through all cases, so the expected number has to be a
  // running total.
  size_t sent = 0;
  for (const auto &c : cases) {
    // Several rows expect the same log line, for example the one ending in 2000. The count is
    // therefore taken before the download and compared with one more afterwards.
    const int logged = c.log ? machine.count_log(c.log) : 0;
    CUpdateQuery q;
    // Items of the case come after the common ones and the last of equal names wins. That is how
    // the "no update" row turns Respcode=1 into 0.
    ASSERT_TRUE(q.ParseReply("Respcode=1;Downloadurl=" + url + ";" + c.reply + ";"));
    EXPECT_EQ(q.DownloadUpdate(), c.result) << c.what;
    // After a failure no path is kept, so a later step has nothing to start.
    EXPECT_EQ(q.DownloadedFile(), "") << c.what;
    sent += c.requests;
    EXPECT_EQ(server.requests().size(), sent) << c.what;
    if (c.log) {
      EXPECT_EQ(machine.count_log(c.log), logged + 1) << c.what;
    }
    // The query object is still alive here, so the clean-up has to happen in DownloadUpdate itself
    // and not in a destructor. The private folder must be gone too, not just the file in it.
    EXPECT_EQ(TempEntries(machine), 0u) << c.what;
  }
}

// Updaters here are scripts that write their arguments to marker_, so the marker tells both
// whether a program ran and what it was given. The key pair, the marker path and the machine come
// from the base fixture.
class RunUpdaterTest : public fixture::ScoutKeyTest {
protected:
  void SetUp() override {
    // The base goes first because machine_, used below, is set up there.
    fixture::ScoutKeyTest::SetUp();
    // A skip inside the base's SetUp only leaves that function. Without this check the code below
    // would go on with a fixture that is not set up.
    if (IsSkipped())
      return;
    folder_ = machine_->temp_dir() / "UpdateScout-test";
    fs::create_directories(folder_);
  }
  // The environment belongs to the whole process. Clearing it here also covers a test that an
  // ASSERT ended early, so no later test finds this interpreter.
  void TearDown() override { unsetenv("ComSpec"); }

  // Writes an updater under `name`, signed by `signer` unless that is null.
  fs::path Updater(const std::string &name, const fixture::SigningKey *signer, int code = 0) {
    fs::path path = folder_ / name;
    fixture::write_file(path, fixture::updater_script(marker_, code));
    if (signer) {
      // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
      // function that returns a path.
      EXPECT_TRUE(fixture::sign_file(*signer, path, path.string() + ".sig"));
    }
    return path;
  }

  // The public key is all RunUpdater needs besides its arguments, so no reply has to be parsed
  // first.
  CUpdateQuery Query() const {
    CUpdateQuery q;
    q.SetPublicKey(key_->public_pem);
    return q;
  }

  // Stands in the temporary folder in place of the private folder a real download would make. Each
  // signature lies beside its program under the same name plus ".sig".
  fs::path folder_;
};

TEST_F(RunUpdaterTest, SignedUpdaterRunsWithItsArguments) {
  CUpdateQuery q = Query();
  // With wait the call returns after the program has ended, so the marker can be read straight
  // away. The marker joins the words with blanks, which is why the quotes no longer appear in it.
  EXPECT_TRUE(q.RunUpdater(Updater("Update.exe", key_), "/S \"a b\"", true));
  EXPECT_EQ(fixture::read_file(marker_), "/S a b\n");

  // With wait, an exit code other than 0 is a failure.
  fs::path failing = Updater("Failing.exe", key_, 3);
  EXPECT_FALSE(q.RunUpdater(failing.string(), "", true));

  // Update.ZIP is no ".zip": it runs as a program.
  EXPECT_TRUE(q.RunUpdater(Updater("Update.ZIP", key_), "zip?", true));
  // This run also changes the marker from the bare line end left by the failing updater to "zip?".
  // Only then can the bare line end awaited below be the mark of the last start.
  EXPECT_EQ(fixture::read_file(marker_), "zip?\n");

  // Without wait, starting is enough. The updater then runs on its own: the test waits for
  // its mark, so no other run's mark is read while it still writes.
  EXPECT_TRUE(q.RunUpdater(failing.string(), "", false));
  // Waits 1000 times 10 ms at most, about ten seconds. If the mark never comes, the check after
  // the loop fails and the test does not hang.
  for (int i = 0; i < 1000 && fixture::read_file(marker_) != "\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fixture::read_file(marker_), "\n");
}

// Apart from the empty path, every file here would leave a marker if it were started. Waiting is
// switched on, so a missing marker is final and not merely early.
TEST_F(RunUpdaterTest, NothingUnverifiedIsStarted) {
  const fs::path unsigned_ = Updater("Unsigned.exe", nullptr);
  const fs::path foreign = Updater("Foreign.exe", fixture::other_key());
  const fs::path changed = Updater("Changed.exe", key_);
  // Rewriting the program leaves the old signature beside it. The added line is a script comment,
  // so the file would still run and only the signature tells the difference.
  fixture::write_file(changed, fixture::updater_script(marker_) + "# changed after signing\n");
  const fs::path signed_ = Updater("Update.exe", key_);
  struct Case {
    const char *what;
    fs::path path;
    // Each row brings its own key, because a properly signed file must be refused too when no key
    // is configured.
    std::string key;
  } cases[] = {
      {"no signature", unsigned_, key_->public_pem},
      {"another publisher", foreign, key_->public_pem},
      {"changed after signing", changed, key_->public_pem},
      {"no key configured", signed_, ""},
      {"nothing downloaded", "", key_->public_pem},
  };
  for (const auto &c : cases) {
    CUpdateQuery q;
    q.SetPublicKey(c.key);
    EXPECT_FALSE(q.RunUpdater(c.path.string(), "", true)) << c.what;
    // One marker serves all rows and is not removed between them, so a single wrong start would
    // show in every later row as well.
    EXPECT_FALSE(fs::exists(marker_)) << c.what;
  }
  // One line for each of the five rows, the empty path included.
  EXPECT_EQ(machine_->count_log("【失敗】アップデータの署名を確認できないため実行しません。"), 5);
}

// A ".zip" is passed to the program named by ComSpec as /C, the path and the arguments. The
// interpreter here is a script that records what it receives.
TEST_F(RunUpdaterTest, ArchiveGoesToTheCommandInterpreterOnlyWhenSigned) {
  const fs::path interpreter = machine_->dir() / "interp.sh";
  fixture::write_file(interpreter, fixture::updater_script(marker_));
  // The script is started directly through its path, which needs the execute permission.
  fs::permissions(interpreter, fs::perms::owner_all);
  const fs::path archive = folder_ / "Update.zip";
  fixture::write_file(archive, "PK not really");

  CUpdateQuery q = Query();
  setenv("ComSpec", interpreter.c_str(), 1);
  EXPECT_FALSE(q.RunUpdater(archive.string(), "/S", true)); // no signature yet
  EXPECT_FALSE(fs::exists(marker_));

  // The same query object is used before and after signing, so the signature must be looked at
  // anew on each call and an earlier refusal must not stick.
  ASSERT_TRUE(fixture::sign_file(*key_, archive, archive.string() + ".sig"));
  EXPECT_TRUE(q.RunUpdater(archive.string(), "/S", true));
  EXPECT_EQ(fixture::read_file(marker_), "/C " + archive.string() + " /S\n");

  unsetenv("ComSpec");
  // The signature still holds, so this failure comes from the start itself: without ComSpec there
  // is no program name.
  EXPECT_FALSE(q.RunUpdater(archive.string(), "/S", true));
  EXPECT_EQ(machine_->count_log("【失敗】プロセスの実行に失敗しました。エラーコード : 87"), 1);
  // The command that failed is logged as a command line that reads back into its arguments.
  EXPECT_FALSE(q.RunUpdater(archive.string(), "/S \"a b\"", true));
  // The missing program name shows as an empty pair of quotes, and the word holding a blank is
  // quoted again, so that the logged line splits into the same words.
  EXPECT_EQ(machine_->count_log(" 実行コマンド : \"\" /C " + archive.string() + " /S \"a b\""), 1);
}

// A result of 1 stands for an updater that ran as well as for a reply without an update, so only
// the marker tells the two apart. Respcode must be exactly "1" for a download: "10" and "1" with a
// line end run nothing, although the latter reads as the number 1.
TEST_F(RunUpdaterTest, SilentSequenceResults) {
  const fs::path signedUpdater = Updater("Update.sh", key_);
  // The signed file is read back as bytes, so the server sends exactly what was signed and the
  // announced size is its true length.
  const std::string program = fixture::read_file(signedUpdater);
  const std::string signature = fixture::read_file(signedUpdater.string() + ".sig");
  const std::string size = std::to_string(program.size());
  struct Case {
    const char *what;
    std::string reply; // followed by the download items unless it is "Respcode=1" alone
    bool signatureServed;
    int result;
    bool ran;
  } cases[] = {
      {"update run", "Respcode=1;Downloadsize=" + size, true, 1, true},
      {"unsigned update", "Respcode=1;Downloadsize=" + size, false, kSilentRunFailed, false},
      {"wrong size", "Respcode=1;Downloadsize=1", true, kSilentDownloadFailed, false},
      {"no update", "Respcode=0;Downloadsize=" + size, true, 1, false},
      {"code 10 is no update", "Respcode=10;Downloadsize=" + size, true, 1, false},
      {"1 with a line end", "Respcode=1\r\n;Downloadsize=" + size, true, 1, false},
      {"server error", "Respcode=11;Downloadsize=" + size, true, 10, false},
      {"unusable reply", "Respcode=1", true, 51, false},
  };
  for (const auto &c : cases) {
    // A marker left by an earlier case would make the next one look as if its updater had run.
    fs::remove(marker_);
    fixture::UpdateServer server("Update.sh", program,
                                 c.signatureServed ? std::optional<std::string>(signature)
                                                   : std::nullopt);
    std::string reply = c.reply;
    // The bare "Respcode=1" must stay without any ';', because that is what makes the reply
    // unusable. The other replies gain their separators here.
    if (c.reply != "Respcode=1")
      reply += ";Downloadurl=" + server.url("/dl") + ";Downloadcode=f=Update.sh&k=9";
    server.set_reply(reply);
    // The key comes from Query(). The product, version, system, bitness and address set next are
    // what the query's own check demands; without them it would end before sending anything.
    CUpdateQuery q = Query();
    q.SetProductCode("Duplora");
    q.SetVersion("3.0");
    q.SetSystemCode("0");
    q.SetBitness("96");
    q.SetUrl(server.url("/AutoUpdater/Updater.asp"));
    q.SetTimeout(5);
    q.SetUpdateArgument("/silent");
    EXPECT_EQ(q.QueryDownloadRun(), c.result) << c.what;
    EXPECT_EQ(fs::exists(marker_), c.ran) << c.what;
    if (c.ran) {
      // Reading the marker directly is possible because the silent sequence waits for the updater
      // to end.
      EXPECT_EQ(fixture::read_file(marker_), "/silent\n");
    }
  }
  // A query that fails its check sends nothing and ends with 0; kind 0 ends after the query.
  CUpdateQuery invalid = Query();
  EXPECT_EQ(invalid.QueryDownloadRun(), 0);
  fixture::UpdateServer server("Update.sh", program, signature);
  server.set_reply("Respcode=1;");
  CUpdateQuery bare = Query();
  // Kind 0 needs only an address to pass the check, so no product fields are set.
  bare.SetProcType(0);
  bare.SetUrl(server.url("/q"));
  EXPECT_EQ(bare.QueryDownloadRun(), 0);
  // The reply said 1, yet the query is the only request: no download followed.
  EXPECT_EQ(server.requests().size(), 1u);
}

} // namespace
