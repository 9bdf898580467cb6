// Download of the update file, its checks, the signature check and the start of the updater.
#include "updater/update_query.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/trust.h"
#include "updater/easy_log.h"
#include "updater/http_form.h"

namespace stdfs = std::filesystem;

namespace {

// Downloads an update into a private temporary folder, checks it and starts it once its signature
// verifies. DownloadUpdate makes the path, compares the free space, then fetches the file and its
// ".sig" companion; when the file itself fails, the folder is removed. m_DownloadedFile carries
// the path on to RunUpdater, which verifies before it starts anything. The dialog calls
// DownloadForDialog and RunForDialog in that order, while QueryDownloadRun does query, download
// and run in one call and waits for the updater to end.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kComSpecChars = 511; // the variable's buffer holds 512 with the terminator
constexpr const char *kSignatureSuffix = ".sig";

// Where the file name stands in a download code: after the first "f=" (or, without one, from
// the second character) up to the next '&'; nullopt when no '&' follows.
std::optional<std::pair<size_t, size_t>> NameRange(std::string_view code) {
  // In "f=setup.exe&v=2" start is 2 and end is 11, which gives setup.exe. The first "f=" counts
  // wherever it stands, even as the tail of a longer key.
  const size_t f = code.find("f=");
  const size_t start = f == std::string_view::npos ? 1 : f + 2;
  // Only an empty code gets caught here: it has size 0 and start 1. With "f=" found, start can at
  // most equal the size.
  if (start > code.size())
    return std::nullopt;
  const size_t end = code.find('&', start);
  if (end == std::string_view::npos)
    return std::nullopt;
  return std::make_pair(start, end);
}

// A name that can only ever mean one file inside the download folder.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == ".." ||
      !plat::text::is_valid_utf8(name))
    return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // The backslash is refused even where it is an ordinary character in names. Bytes from 0x80 up
    // pass, as the UTF-8 check above has already covered them.
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F)
      return false;
  }
  return true;
}

// The folder a download path lies in (the path itself when it names a folder).
stdfs::path FolderOf(const std::string &path) {
  std::error_code ec;
  stdfs::path p(path);
  // A path that does not exist yet is no directory either, so its parent is taken. That is the
  // case when space is checked before the transfer.
  return stdfs::is_directory(p, ec) ? p : p.parent_path();
}

// Takes away the private folder of a download that failed; nothing else can use it.
void RemoveDownloadFolder(const std::string &path) {
  // The whole folder goes, with everything in it, so the path must be one from MakeDownloadPath.
  // For a file elsewhere this would delete its parent folder.
  if (path.empty())
    return;
  std::error_code ec;
  stdfs::remove_all(FolderOf(path), ec);
}

// The command for the log: the program quoted, then the arguments as one command line that
// reads back into the same arguments (one holding a blank stays one).
std::string CommandText(const std::string &program, const std::vector<std::string> &args) {
  std::string text = "\"" + program + "\"";
  if (!args.empty())
    text += " " + plat::command_line_text(args);
  return text;
}

} // namespace

// Turns a text such as "1.5MB" into 1572864 bytes. Unreadable and negative texts give 0 and sizes
// beyond 64 bits give UINT64_MAX, so a caller cannot tell a real 0 from a bad text. Characters
// after the number are ignored.
uint64_t ParseSizeText(std::string_view text) {
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"KB", 1024.0}, {"MB", 1048576.0}, {"GB", 1073741824.0}, {"TB", 1099511627776.0}};
  double multiplier = 1.0;
  std::string_view number = text;
  for (const auto &[unit, factor] : kUnits) {
    // The search begins at index 1, so a unit needs something in front of it. In "1.5MB" it finds
    // MB at 3 and leaves 1.5 as the number. Units match in upper case only.
    if (size_t at = text.find(unit, 1); at != std::string_view::npos) {
      multiplier = factor;
      number = text.substr(0, at);
      break;
    }
  }
  size_t i = 0;
  // from_chars skips no white space and takes no plus sign, so both are removed by hand first.
  while (i < number.size() && (number[i] == ' ' || (number[i] >= '\t' && number[i] <= '\r')))
    ++i;
  bool negative = false;
  if (i < number.size() && (number[i] == '+' || number[i] == '-'))
    negative = number[i++] == '-';
  // Digits, point and exponent only: no hexadecimal, infinity or NaN forms.
  const std::string_view rest = number.substr(i);
  if (rest.empty() || !(std::isdigit(static_cast<unsigned char>(rest[0])) || rest[0] == '.'))
    return 0;
  double value = 0.0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value,
                                   std::chars_format::fixed | std::chars_format::scientific);
  (void)end;
  if (ec == std::errc::result_out_of_range)
    return negative ? 0 : UINT64_MAX;
  if (ec != std::errc() || negative || !std::isfinite(value))
    return 0;
  const double bytes = std::trunc(value * multiplier);
  // The limit is 2 to the power of 64. Converting a double that large to uint64_t is undefined, so
  // it is capped before the cast.
  if (bytes >= 18446744073709551616.0)
    return UINT64_MAX;
  return static_cast<uint64_t>(bytes);
}

// Splits at blanks and tabs outside quotes. The text a "b c" "" gives three words: a, then b c,
// then an empty one.
std::vector<std::string> SplitArguments(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Inside quotes a doubled quote stands for one literal quote, and the extra step of i skips
      // its second half.
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        word += '"';
        ++i;
      } else {
        // A single quote only switches the mode and is not copied, so ab"c d"e becomes the one
        // word abc de.
        quoted = !quoted;
      }
      // Set even when no character follows, which is what keeps an empty pair of quotes as an
      // argument.
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord)
        words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // collected.
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  // Without a closing quote the last word runs to the end of the text, blanks included.
  if (inWord)
    words.push_back(std::move(word));
  return words;
}

// Creates the folder as a side effect, so each call yields a new one. An empty result means no
// folder could be made; a missing or refused name gives the folder itself.
std::string CUpdateQuery::MakeDownloadPath(std::string_view downloadCode) const {
  std::string name;
  if (auto range = NameRange(downloadCode))
    name = downloadCode.substr(range->first, range->second - range->first);
  std::error_code ec;
  const stdfs::path temp = stdfs::temp_directory_path(ec);
  if (ec)
    return {};
  // Only this user can reach the download.
  auto folder = plat::make_unique_folder(temp, "UpdateScout-");
  if (!folder)
    return {};
  if (!IsPlainFileName(name))
    return folder->string();
  return (*folder / name).string();
}

bool CUpdateQuery::HasDiskSpace(const std::string &path) const {
  // DownloadUpdate therefore reports a failed MakeDownloadPath as lack of space.
  if (path.empty())
    return false;
  std::error_code ec;
  const stdfs::space_info space = stdfs::space(FolderOf(path), ec);
  if (ec)
    return false;
  return space.free > ParseSizeText(m_Downloadsize);
}

// Returns 0 for a match, 1 when there is no regular file and 2 when the size differs or cannot be
// read. DownloadUpdate switches on these numbers. The size must equal the announced one to the
// byte.
int CUpdateQuery::CheckDownloadedFile(const std::string &path) const {
  std::error_code ec;
  const stdfs::path p(path);
  if (path.empty() || !stdfs::is_regular_file(p, ec)) {
    LogAnsi("【失敗】ダウンロードファイルが存在しません。");
    return 1;
  }
  const uintmax_t size = stdfs::file_size(p, ec);
  if (ec || size != ParseSizeText(m_Downloadsize)) {
    LogAnsi("%s : %lld", "【失敗】ダウンロードファイルサイズが一致しません。",
            ec ? -1LL : static_cast<long long>(size));
    return 2;
  }
  return 0;
}

// kDownloadDone alone does not prove that a file was fetched: missing download data and a low
// response code return it too, leaving m_DownloadedFile as it was.
int CUpdateQuery::DownloadUpdate() {
  if (m_Downloadurl.empty() || m_Downloadcode.empty()) {
    LogAnsi("［警告］ダウンロード情報がありません。");
    return kDownloadDone;
  }
  // This is a comparison of text, in which an empty code and "0" sort before "1".
  if (m_Respcode < "1")
    return kDownloadDone;
  const std::string path = MakeDownloadPath(m_Downloadcode);
  if (!HasDiskSpace(path)) {
    LogAnsi("%s : %s", "【失敗】ダウンロードに必要なHDDの容量が足りません。必要容量",
            m_Downloadsize.c_str());
    RemoveDownloadFolder(path);
    return kDownloadNoSpace;
  }
  // One byte past the announced size is enough to know the file is wrong; reading on would
  // only fill the disk.
  const uint64_t expected = ParseSizeText(m_Downloadsize);
  // For 1000 announced bytes the limit is 1001. UINT64_MAX is kept as it is, because adding one
  // would wrap to 0.
  const uint64_t limit = expected == UINT64_MAX ? expected : expected + 1;
  std::string reply;
  TransferObserver observer;
  if (m_DownloadObserver)
    observer = [this, expected](uint64_t received) { m_DownloadObserver(received, expected); };
  const int code =
      ExchangeDownload(m_Downloadurl, m_Downloadcode, path, m_Timeout, limit, reply, observer);
  std::error_code ec;
  // Code 21 with a file larger than announced goes on to the size check and is reported as a wrong
  // size, not as a network error. The test of ec must come last, since file_size returns a huge
  // value when it fails.
  const bool grewPast = code == 21 && stdfs::is_regular_file(path, ec) &&
                        stdfs::file_size(path, ec) > expected && !ec;
  if (code != 0 && !grewPast) {
    LogAnsi("%s : %d", "【失敗】ネットワーク接続エラー", code);
    RemoveDownloadFolder(path);
    return ExchangeResult(code);
  }
  switch (CheckDownloadedFile(path)) {
  case 0:
    break;
  case 1:
    LogAnsi("%s : %d", "【失敗】ファイルをダウンロードできませんでした。", 1);
    RemoveDownloadFolder(path);
    return kDownloadMissing;
  default:
    LogAnsi("%s : %d", "【失敗】ダウンロードファイルサイズが一致しません。", 2);
    RemoveDownloadFolder(path);
    return kDownloadWrongSize;
  }
  // Set only after the size check, so a path that failed never reaches RunForDialog.
  m_DownloadedFile = path;

  // The detached signature: the same request with the name followed by ".sig". Without it the
  // file stays, but RunUpdater refuses to start it.
  const auto range = NameRange(m_Downloadcode);
  std::string signatureCode = m_Downloadcode;
  // The suffix goes in where the name ends: "f=setup.exe&v=2" becomes "f=setup.exe.sig&v=2".
  if (range)
    signatureCode.insert(range->second, kSignatureSuffix);
  const std::string signaturePath = path + kSignatureSuffix;
  const int signed_ = ExchangeDownload(m_Downloadurl, signatureCode, signaturePath, m_Timeout,
                                       plat::trust::kMaxSignatureBytes, reply);
  if (signed_ != 0) {
    LogAnsi("%s : %d", "［警告］署名ファイルをダウンロードできませんでした。", signed_);
    // Whatever part of the signature arrived is removed. The result stays kDownloadDone, and the
    // refusal comes later from RunUpdater.
    stdfs::remove(signaturePath, ec);
  }
  return kDownloadDone;
}

int CUpdateQuery::DownloadForDialog() {
  const int result = DownloadUpdate();
  LogAnsi(result == kDownloadDone ? "「情報」ダウンロードを完了しました。"
                                  : "【失敗】ダウンロードに失敗しました。");
  return result;
}

bool CUpdateQuery::RunUpdater(const std::string &programPath, std::string_view arguments,
                              bool wait) {
  // Nothing downloaded is started, not even an archive handed to the command interpreter,
  // unless the publisher's signature over it verifies.
  auto trusted = plat::trust::verify_detached_signature(programPath, programPath + kSignatureSuffix,
                                                        m_PublicKey);
  // Stored for the dialog, which explains a refusal to the user. A verified file resets it to 0,
  // so a later start failure is not blamed on the signature.
  m_TrustRefusal = trusted ? 0 : trusted.error().code;
  if (!trusted) {
    LogAnsi("%s : %s", "【失敗】アップデータの署名を確認できないため実行しません。",
            trusted.error().text().c_str());
    return false;
  }
  std::string program = programPath;
  std::vector<std::string> args;
  const size_t zip = programPath.find(".zip");
  // The first ".zip" must also be the end of the path: in "/t/a.zip" it is found at 4, and 4 + 4
  // is the length 8. Such a file goes to the command interpreter as an argument and is not started
  // itself.
  if (zip != std::string::npos && zip + 4 == programPath.size()) {
    const char *comspec = std::getenv("ComSpec");
    program = comspec ? std::string(comspec).substr(0, kComSpecChars) : std::string();
    args = {"/C", programPath};
  } else {
    std::error_code ec;
    // A freshly written file may lack the execute bit. An error here is ignored, as the start
    // below then fails and is logged.
    stdfs::permissions(programPath, stdfs::perms::owner_exec, stdfs::perm_options::add, ec);
  }
  for (auto &word : SplitArguments(arguments))
    args.push_back(std::move(word));

  auto started = plat::Process::start(program, args);
  if (!started) {
    LogAnsi("%s : %d", "【失敗】プロセスの実行に失敗しました。エラーコード",
            static_cast<int>(started.error().code));
    LogAnsi("%s : %s", " 実行コマンド", CommandText(program, args).c_str());
    return false;
  }
  // Without wait, true means only that the process started. With wait it also means that the
  // process ended with exit code 0.
  if (!wait)
    return true;
  auto exitCode = started->wait();
  return exitCode && *exitCode == 0;
}

bool CUpdateQuery::RunForDialog(bool wait) {
  const bool ran = RunUpdater(m_DownloadedFile, m_UpdateArgument, wait);
  LogAnsi(ran ? "「情報」アップデータの実行を完了しました。"
              : "【失敗】アップデータ実行に失敗しました。");
  return ran;
}

// Runs without any dialog and answers with one number. 0 covers both refused input and a finished
// query-only run, and 1 covers both no update and an updater that ran through, so the log is what
// tells them apart.
int CUpdateQuery::QueryDownloadRun() {
  const std::string problems = ValidateQuery();
  if (!problems.empty()) {
    LogAnsi("%s", problems.c_str());
    return 0;
  }
  const std::string body = BuildRequestBody();
  std::string reply;
  const int code = ExchangeQuery(m_Url, body, m_Timeout, reply);
  LogAnsi("%s : %d", "「情報」更新問合せを完了しました。", 0);
  if (code != 0) {
    LogAnsi("【失敗】アップデータの問合せ 失敗。URL(%s):Ref(%s):Code(%d)", m_Url.c_str(),
            body.c_str(), code);
    return ExchangeResult(code);
  }
  const bool parsed = ParseReply(reply);
  LogAnsi("%s : %s", "「情報」結果パラメータ", reply.c_str());
  if (!parsed) {
    LogAnsi("%s : %s", "【失敗】アップデータの問合せ結果取得 失敗", reply.c_str());
    return 51;
  }
  // Also compared as text: "1" and "10" go on, while "2" sorts after "10" and ends here.
  if (m_Respcode > "10") {
    LogAnsi("【失敗】問合せエラー：実行時引数 : %s : 応答結果 : %s", body.c_str(), reply.c_str());
    return 10;
  }
  LogAnsi("%s : %s", "「情報」問合せ内容：実行時引数", body.c_str());
  LogAnsi("%s : %s", "「情報」問合せ結果：応答結果", reply.c_str());
  // A processing type below 2 asks only; the reply has been parsed and logged, and nothing is
  // downloaded.
  if (m_ProcType < 2)
    return 0;
  if (m_Respcode != "1") {
    LogAnsi("%s : %s", "「情報」アップデータはありませんでした。", m_ProductCode.c_str());
    return 1;
  }
  if (DownloadUpdate() != kDownloadDone) {
    LogAnsi("【失敗】ダウンロードに失敗しました。");
    return kSilentDownloadFailed;
  }
  LogAnsi("「情報」ダウンロードを完了しました。");
  LogAnsi("「情報」アップデータの実行します。");
  // Waits for the updater, so an exit code other than 0 counts as a failed run here.
  if (!RunUpdater(m_DownloadedFile, m_UpdateArgument, true)) {
    LogAnsi("【失敗】アップデータ実行に失敗しました。");
    return kSilentRunFailed;
  }
  LogAnsi("「情報」アップデータの実行を完了しました。");
  return 1;
}
