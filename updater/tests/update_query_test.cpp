// Tests of the update query: the form, its check, reply analysis, UpInfo, result codes.
#include "updater/update_query.h"

#include <gtest/gtest.h>

#include "updater/tests/local_http_server.h"
#include "updater/tests/scout_test_support.h"

using fixture::HttpAnswer;
using fixture::HttpRequest;
using fixture::LocalHttpServer;

namespace {

// Sets every field that the check demands and leaves the kind at its default, 3. A test can then
// spoil one field, such as passing an empty address, and get exactly that one complaint.
CUpdateQuery FilledQuery(const std::string &url) {
  CUpdateQuery q;
  q.SetProductCode("Duplora");
  q.SetVersion("3.0.1");
  q.SetSystemCode("0");
  q.SetBitness("96");
  q.SetUrl(url);
  q.SetTimeout(5);
  return q;
}

// The body has a fixed order of items, and UpInfo is added at its end only when a description is
// wanted. The check collects its complaints, one per line, and does not stop at the first.
TEST(UpdateQueryTest, BodyAndCheck) {
  CUpdateQuery q = FilledQuery("http://127.0.0.1/");
  EXPECT_EQ(q.BuildRequestBody(), "Proctype=3&Pname=Duplora&Pversion=3.0.1&Pos=0&Pbit=96");
  q.SetWantDescription(true);
  q.SetVersion("1&x=2"); // values go in unescaped
  EXPECT_EQ(q.BuildRequestBody(),
            "Proctype=3&Pname=Duplora&Pversion=1&x=2&Pos=0&Pbit=96&UpInfo=yes");
  EXPECT_EQ(q.ValidateQuery(), "");
  q.SetProcType(0);
  // Kind 0 leaves out the product items but keeps the wish for a description.
  EXPECT_EQ(q.BuildRequestBody(), "Proctype=0&UpInfo=yes");

  CUpdateQuery empty;
  EXPECT_EQ(empty.ValidateQuery(), "Pname が空です。\nPversion が空です。\nProductOS が空です。\n"
                                   "ProductBit が空です。\n送信先URL が空です。\n");
  empty.SetProcType(0);
  EXPECT_EQ(empty.ValidateQuery(), "送信先URL が空です。\n");
  // Kind 2 is refused as out of range. The product fields are still empty here, but they are not
  // complained about for such a kind.
  empty.SetProcType(2);
  empty.SetUrl("http://x/");
  EXPECT_EQ(empty.ValidateQuery(), "Proctype が範囲外です。\n");
}

// A reply needs at least one ';' to be accepted, while its last item may go without. An item is
// cut at its first '=', so "Message=a=b" gives "a=b", and an item without '=' is its own value.
// Names are matched by how they begin and with regard to case, and a later item replaces an
// earlier one.
TEST(UpdateQueryTest, ReplyItems) {
  struct Case {
    std::string reply;
    bool ok;
    std::string respcode, message, size, url, code;
  } cases[] = {
      {"Respcode=0", false, "", "", "", "", ""},
      {"", false, "", "", "", "", ""},
      {"Respcode=0;", true, "0", "", "", "", ""},
      {"Respcode=1;Message=m;Downloadsize=1.5MB;Downloadurl=http://h/d.asp;"
       "Downloadcode=f=Update.exe&k=2",
       true, "1", "m", "1.5MB", "http://h/d.asp", "f=Update.exe&k=2"},
      {"RespcodeX=5;", true, "5", "", "", "", ""},
      {"Respcode=1;Respcode=23;other=1;respcode=9", true, "23", "", "", "", ""},
      {"Respcode;Message=a=b", true, "Respcode", "a=b", "", "", ""},
  };
  for (const auto &c : cases) {
    // A fresh object per case, so the empty fields expected after a refused reply are not hidden
    // by values of the case before.
    CUpdateQuery q;
    EXPECT_EQ(q.ParseReply(c.reply), c.ok) << c.reply;
    EXPECT_EQ(q.Respcode(), c.respcode) << c.reply;
    EXPECT_EQ(q.Message(), c.message) << c.reply;
    EXPECT_EQ(q.Downloadsize(), c.size) << c.reply;
    EXPECT_EQ(q.Downloadurl(), c.url) << c.reply;
    EXPECT_EQ(q.Downloadcode(), c.code) << c.reply;
  }
}

TEST(UpdateQueryTest, UpInfoDecoding) {
  const std::string page = "https://www.pellucor.example/更新情報/3.1";
  const std::string encoded = fixture::base64(page);
  // The breaks fall after 10 and 20 characters, neither a multiple of 4, or in the middle of a
  // group of four. A decoder that handled each line by itself would get this wrong.
  std::string broken =
      encoded.substr(0, 10) + "\r\n" + encoded.substr(10, 10) + "\n" + encoded.substr(20);
  // The text ends at the first zero byte, and what CP932 cannot hold or UTF-8 does not allow
  // becomes '?'. Decoding keeps what came before a foreign character: "YWJj-" still gives "abc".
  struct Case {
    const char *what;
    std::string value;
    std::string description;
  } cases[] = {
      {"standard", encoded, page},
      {"broken into lines", broken, page},
      {"empty", "", ""},
      {"starts with =", "=" + encoded, ""},
      {"URL-safe alphabet stops at -", fixture::base64("abc") + "-" + fixture::base64("def"),
       "abc"},
      {"URL-safe alphabet stops at _", fixture::base64("abc") + "_" + fixture::base64("def"),
       "abc"},
      {"zero byte ends the text", fixture::base64(std::string("ab\0cd", 5)), "ab"},
      {"a character CP932 lacks", fixture::base64("caf\xC3\xA9"), "caf?"},
      {"malformed UTF-8", fixture::base64("a\xFF"), "a?"},
  };
  for (const auto &c : cases) {
    // Checked twice, once directly and once through a whole reply, so that the parser is also
    // shown to pass on line breaks and '=' inside the value.
    EXPECT_EQ(DecodeUpInfo(c.value), c.description) << c.what;
    CUpdateQuery q;
    ASSERT_TRUE(q.ParseReply("Respcode=1;UpInfo=" + c.value + ";"));
    EXPECT_EQ(q.UpdateDescription(), c.description) << c.what;
  }
  // Decoding stops at the character before '=': "YWJj" is "abc", "YWI=" is "ab".
  EXPECT_EQ(DecodeUpInfo("YWI="), "ab");
  // Two characters carry 12 bits, which is one whole byte; the 4 bits left over are dropped.
  EXPECT_EQ(DecodeUpInfo("YQ=="), "a");
}

TEST(UpdateQueryTest, QueryResults) {
  fixture::ScoutMachine machine("query_results");
  std::string answer;
  int status = 200;
  // The handler captures by reference, so one server gives each case its own answer. The variables
  // must be set before the query is sent.
  LocalHttpServer server([&](const HttpRequest &) { return HttpAnswer{status, answer}; });
  // Respcode is read as a number from its leading digits, so " 1x" counts as 1. Status 302 gives
  // 52 although its body would be a good reply, so the status is judged before the text.
  struct Case {
    std::string reply;
    int status;
    int result;
    int failureLines; // "【失敗】問合せエラー" lines
  } cases[] = {
      {"Respcode=1;Downloadsize=10;", 200, 1, 0},
      {"Respcode=0;", 200, 0, 0},
      {"Respcode=10;", 200, 10, 0},
      {"Respcode=2;", 200, 2, 2},
      {"Respcode=91;", 200, 91, 2},
      {"Respcode= 1x;", 200, 1, 0},
      {"Respcode=0", 200, kReplyUnusable, 0},
      {"", 200, kReplyUnusable, 0},
      {"Respcode=1;", 302, 52, 0},
  };
  // The log goes on growing through the loop, so the expected count is a sum: codes 2 and 91 add
  // two lines each, the other rows none.
  int lines = 0;
  for (const auto &c : cases) {
    answer = c.reply;
    status = c.status;
    CUpdateQuery q = FilledQuery(server.url("/AutoUpdater/Updater.asp"));
    EXPECT_EQ(q.QueryUpdate(), c.result) << c.reply;
    lines += c.failureLines;
    EXPECT_EQ(machine.count_log("【失敗】問合せエラー"), lines) << c.reply;
  }
  EXPECT_EQ(machine.count_log("【失敗】アップデータの問合せ結果取得 失敗"), 2);
  EXPECT_EQ(machine.count_log(
                "【失敗】アップデータの問合せ 失敗。URL(" + server.url("/AutoUpdater/Updater.asp") +
                "):Ref(Proctype=3&Pname=Duplora&Pversion=3.0.1&Pos=0&Pbit=96):Code(13)"),
            1);

  // A query that fails its check sends nothing.
  const size_t sent = server.requests().size();
  // Everything but the address is filled, so the address is the only thing the check can object
  // to.
  CUpdateQuery noUrl = FilledQuery("");
  EXPECT_EQ(noUrl.QueryUpdate(), kQueryInvalid);
  EXPECT_EQ(server.requests().size(), sent);
  EXPECT_EQ(machine.count_log("送信先URL が空です。"), 1);
}

TEST(UpdateQueryTest, CodeTextsAndNumbers) {
  EXPECT_EQ(GetCodeText(0), "更新データはありません。「閉じる」ボタンを押して終了してください。");
  EXPECT_EQ(GetCodeText(23), "本製品は更新対象外です。");
  EXPECT_EQ(GetCodeText(51), GetCodeText(151));
  EXPECT_EQ(GetCodeText(53), "ＷＥＢページの読み込みまたはダウンロードができません。サポートに問合"
                             "せをしてください。");
  EXPECT_EQ(GetCodeText(103), "ダウンロードに失敗しました。ダウンロードファイルのサイズが一致しませ"
                              "ん。");
  // Codes without a text of their own, negative ones included, share one general text and do not
  // give an empty string.
  for (int other : {2, 10, 54, 990, 992, -1})
    EXPECT_EQ(GetCodeText(other), "その他のエラー") << other;

  // Reading skips leading blanks, takes a sign and stops at the first character that is no digit.
  // Without any digit the value is 0, and numbers beyond 32 bits stop at the nearest limit.
  struct Case {
    const char *text;
    int32_t value;
  } cases[] = {{"1", 1},
               {" \t+12x", 12},
               {"-7", -7},
               {"", 0},
               {"x1", 0},
               {"1\r\n", 1},
               {"99999999999", INT32_MAX},
               {"-99999999999", INT32_MIN}};
  for (const auto &c : cases)
    EXPECT_EQ(DecimalValue(c.text), c.value) << c.text;
}

} // namespace
