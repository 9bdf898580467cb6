// The update query: request body and its check, reply analysis, UpInfo decoding, code texts.
#include "updater/update_query.h"

#include <array>
#include <climits>
#include <exception>
#include <utility>

#include "platform/text.h"
#include "updater/easy_log.h"
#include "updater/http_form.h"

namespace {

// Builds the posted form, sends it and boils the answer down to one number that GetCodeText can
// put into words. QueryUpdate drives the sequence: ValidateQuery decides whether anything is sent,
// BuildRequestBody makes the body, ExchangeQuery posts it, ParseReply spreads the answer over the
// reply fields, and DecimalValue turns the response code into the result. The query settings must
// therefore be in place before QueryUpdate, and the reply fields are read after it. The free
// functions hold no state.
constexpr size_t kReplyLogChars = 255;

// At most the first `count` characters of a UTF-8 text.
std::string FirstChars(std::string_view text, size_t count) {
  size_t pos = 0;
  // Counts lead bytes and swallows the continuation bytes (10xxxxxx) that follow each, so the cut
  // never lands inside a multi-byte character and the log gets whole Japanese characters.
  for (size_t n = 0; pos < text.size() && n < count; ++n) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
      ++pos;
  }
  return std::string(text.substr(0, pos));
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  // Also the answer for '=', which makes padding end the decoding.
  return -1;
}

} // namespace

int32_t DecimalValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // The cap is one above INT32_MAX so that a negative text can still reach INT32_MIN:
    // "-99999999999" gives -2147483648, while the positive form is cut to 2147483647 at the
    // return.
    if (value > static_cast<int64_t>(INT32_MAX) + 1)
      value = static_cast<int64_t>(INT32_MAX) + 1; // stays clamped, never overflows
  }
  if (negative)
    return static_cast<int32_t>(-value);
  return static_cast<int32_t>(std::min<int64_t>(value, INT32_MAX));
}

std::string DecodeUpInfo(std::string_view value) {
  if (value.empty() || value[0] == '=')
    return {};
  std::string bytes;
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r' || c == '\n')
      continue;
    const int v = Base64Value(c);
    if (v < 0)
      break;
    // Bits already emitted stay in the upper part and are finally shifted out; only the lowest
    // `held` bits are still pending. "QUI=" gives 16, 20, 8: after two characters 12 bits are
    // held, 'A' goes out and 4 remain; the third makes 10, 'B' goes out, and the 2 left over are
    // dropped.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes += static_cast<char>((bits >> held) & 0xFF);
    }
    if (i + 1 < value.size() && value[i + 1] == '=')
      break;
  }
  // Without a zero byte find gives npos, so the minimum keeps the full length.
  bytes.resize(std::min(bytes.size(), bytes.find('\0')));
  const std::string utf8 = plat::text::utf16_to_utf8(plat::text::utf8_to_utf16(bytes));
  std::string ansi;
  // When the text cannot be converted to the ANSI code page or back, the UTF-8 form is returned
  // instead of losing the description.
  if (!Utf8ToAnsi(utf8, ansi))
    return utf8;
  auto back = plat::text::cp932_to_utf8(ansi);
  return back ? *back : utf8;
}

std::string CUpdateQuery::ValidateQuery() const {
  std::string problems;
  if (m_ProcType != 0 && m_ProcType != 3)
    problems += "Proctype が範囲外です。\n";
  // Kind 0 sends no product fields, so only kind 3 has to have them; the URL is needed by both.
  // Problems add up, so one log entry names them all.
  if (m_ProcType == 3) {
    if (m_ProductCode.empty())
      problems += "Pname が空です。\n";
    if (m_Version.empty())
      problems += "Pversion が空です。\n";
    if (m_SystemCode.empty())
      problems += "ProductOS が空です。\n";
    if (m_Bitness.empty())
      problems += "ProductBit が空です。\n";
  }
  if (m_Url.empty())
    problems += "送信先URL が空です。\n";
  return problems;
}

std::string CUpdateQuery::BuildRequestBody() const {
  std::string body = "Proctype=" + std::to_string(m_ProcType);
  if (m_ProcType == 3)
    body += "&Pname=" + m_ProductCode + "&Pversion=" + m_Version + "&Pos=" + m_SystemCode +
            "&Pbit=" + m_Bitness;
  if (m_WantDescription)
    body += "&UpInfo=yes";
  return body;
}

bool CUpdateQuery::ParseReply(std::string_view reply) {
  if (reply.empty() || reply.find(';') == std::string_view::npos)
    return false;
  const std::array<std::pair<std::string_view, std::string *>, 5> fields = {{
      {"Respcode", &m_Respcode},
      {"Message", &m_Message},
      {"Downloadsize", &m_Downloadsize},
      {"Downloadurl", &m_Downloadurl},
      {"Downloadcode", &m_Downloadcode},
  }};
  size_t start = 0;
  // A start equal to the size is still allowed: after a closing ';' it yields one empty item,
  // which matches no name, and the next step ends the loop.
  while (start <= reply.size()) {
    size_t end = reply.find(';', start);
    if (end == std::string_view::npos)
      end = reply.size();
    const std::string_view item = reply.substr(start, end - start);
    const size_t eq = item.find('=');
    // Only the first '=' splits, so a download URL keeps the '=' signs of its own query part. An
    // item without '=' is its own value.
    const std::string_view value = eq == std::string_view::npos ? item : item.substr(eq + 1);
    // No name is the beginning of another, so an item fills at most one field; when a name comes
    // twice, the later item wins.
    for (const auto &[name, field] : fields)
      if (item.rfind(name, 0) == 0)
        *field = value;
    if (item.rfind("UpInfo", 0) == 0)
      m_UpdateDescription = DecodeUpInfo(value);
    start = end + 1;
  }
  return true;
}

int CUpdateQuery::QueryUpdate() {
  const std::string problems = ValidateQuery();
  if (!problems.empty()) {
    LogAnsi("%s", problems.c_str());
    return kQueryInvalid;
  }
  const std::string body = BuildRequestBody();
  std::string reply;
  const int code = ExchangeQuery(m_Url, body, m_Timeout, reply);
  if (code > 0) {
    LogAnsi("【失敗】アップデータの問合せ 失敗。URL(%s):Ref(%s):Code(%d)", m_Url.c_str(),
            body.c_str(), code);
    return ExchangeResult(code);
  }
  const std::string shownReply = FirstChars(reply, kReplyLogChars);
  bool parsed = false;
  // An exception during the analysis leaves `parsed` false, so it ends in kReplyUnusable like a
  // reply without ';' and does not reach the caller.
  try {
    parsed = ParseReply(reply);
  } catch (const std::exception &e) {
    LogAnsi("%s : %s", "【エラー】取得パラメータの解析でエラー発生", e.what());
  }
  if (!parsed) {
    LogAnsi("%s : %s", "【失敗】アップデータの問合せ結果取得 失敗", shownReply.c_str());
    return kReplyUnusable;
  }
  // A text comparison that only decides about logging: "0" and "1" sort before "10", "11" and "91"
  // after it. The code is returned either way.
  if (m_Respcode > "10") {
    LogAnsi("%s : %s", "【失敗】問合せエラー：実行時引数", body.c_str());
    LogAnsi("%s : %s", "【失敗】問合せエラー：応答結果", shownReply.c_str());
  }
  return DecimalValue(m_Respcode);
}

std::string GetCodeText(int code) {
  switch (code) {
  case 0:
    return "更新データはありません。「閉じる」ボタンを押して終了してください。";
  case 1:
    return "更新データがあります。更新を行う場合は「更新」ボタンを押してください。";
  case 11:
    return "実行時エラー：11(引数エラー)です。サポートに問合せをしてください。";
  case 12:
    return "実行時エラー：12（引数不足）です。サポートに問合せをしてください。";
  case 23:
    return "本製品は更新対象外です。";
  // 51 to 53 share their texts with 151 to 153.
  case 51:
  case 151:
    return "インターネットに接続できません。ネットワークの利用が可能か確認してください。";
  case 52:
  case 152:
    return "ＷＥＢサーバへの接続エラーまたはＷＥＢページエラーです。サポートに問合せをしてくだ"
           "さい。";
  case 53:
  case 153:
    return "ＷＥＢページの読み込みまたはダウンロードができません。サポートに問合せをしてください"
           "。";
  case 91:
    return "実行時エラー：91（DB接続エラー）です。サポートに問合せをしてください。";
  case 92:
    return "実行時エラー：92（DB接続エラー）です。サポートに問合せをしてください。";
  case 93:
    return "実行時エラー：93（内部通信エラー）です。サポートに問合せをしてください。";
  case 94:
    return "実行時エラー：94（内部エラー）です。サポートに問合せをしてください。";
  // 101 to 103 have the meanings of kDownloadNoSpace, kDownloadMissing and kDownloadWrongSize plus
  // 100. The bare download results must not be passed in, as 1 would read as an available update.
  case 101:
    return "ダウンロードに失敗しました。ディスクに十分な空き容量があるか確認してください。";
  case 102:
    return "ダウンロードに失敗しました。ダウンロードファイルが存在しません。";
  case 103:
    return "ダウンロードに失敗しました。ダウンロードファイルのサイズが一致しません。";
  case 110:
    return "ダウンロードに失敗しました。";
  case 120:
    return "アップデータ実行に失敗しました。";
  // kQueryInvalid and kReplyUnusable end here too.
  default:
    return "その他のエラー";
  }
}
