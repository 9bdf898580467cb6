// The update query: the form posted to the update endpoint, the analysis of its one-line
// reply, the result codes and their texts, and the download and start of the updater that a
// positive reply names.
//
// Request (kind 3): "Proctype=3&Pname=<product>&Pversion=<version>&Pos=<os>&Pbit=<bits>",
// kind 0: "Proctype=0"; "&UpInfo=yes" follows when the description is wanted. Values go in as
// they are, unescaped.
// Reply: items "name=value" separated by ';'. An item belongs to Respcode, Message,
// Downloadsize, Downloadurl, Downloadcode or UpInfo when it begins with that name (case
// counts); its value is the text after its first '='. A reply without any ';' cannot be
// analysed. UpInfo is Base64 of UTF-8 text.
//
// The reply comes from outside: every field is taken by bounds, nothing in it becomes a path
// or a command. The downloaded file goes into a fresh private folder under the user's temporary
// folder, named by the program (see MakeDownloadPath), and is started only after its detached
// signature (the same name plus ".sig", fetched the same way) verifies against the publisher
// key of the settings (plat::trust).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Results of QueryUpdate beyond the server's own codes.
inline constexpr int kQueryInvalid = 990;  // the query failed its check, nothing was sent
inline constexpr int kReplyUnusable = 992; // the reply could not be analysed

// Results of DownloadUpdate.
inline constexpr int kDownloadDone = 0;
inline constexpr int kDownloadNoSpace = 1;
inline constexpr int kDownloadMissing = 2;
inline constexpr int kDownloadWrongSize = 3;

// Results of QueryDownloadRun beyond 0, 1, 10 and 51-53.
inline constexpr int kSilentDownloadFailed = 110;
inline constexpr int kSilentRunFailed = 120;

class CUpdateQuery {
public:
  void SetProductCode(std::string_view v) { m_ProductCode = v; }
  void SetVersion(std::string_view v) { m_Version = v; }
  void SetUrl(std::string_view v) { m_Url = v; }
  void SetTimeout(int32_t seconds) { m_Timeout = seconds; }
  void SetProcType(int32_t kind) { m_ProcType = kind; }
  void SetBitness(std::string_view v) { m_Bitness = v; }
  void SetSystemCode(std::string_view v) { m_SystemCode = v; }
  void SetUpdateArgument(std::string_view v) { m_UpdateArgument = v; }
  void SetPublicKey(std::string_view pem) { m_PublicKey = pem; }
  void SetWantDescription(bool on) { m_WantDescription = on; }
  // Told the bytes of the update file received so far and the size the reply announced, as
  // the download goes on (on the thread that downloads).
  void SetDownloadObserver(std::function<void(uint64_t received, uint64_t total)> observer) {
    m_DownloadObserver = std::move(observer);
  }

  const std::string &Respcode() const { return m_Respcode; }
  const std::string &Message() const { return m_Message; }
  const std::string &Downloadsize() const { return m_Downloadsize; }
  const std::string &Downloadurl() const { return m_Downloadurl; }
  const std::string &Downloadcode() const { return m_Downloadcode; }
  const std::string &UpdateDescription() const { return m_UpdateDescription; }
  const std::string &DownloadedFile() const { return m_DownloadedFile; }
  const std::string &ProductCode() const { return m_ProductCode; }
  // Why the last RunUpdater refused to start the file: plat::trust's answer (kTrustNoSignature
  // for a file without a signature, kTrustBadDigest for one the publisher did not sign, ...);
  // 0 when its signature verified or nothing was refused yet.
  uint32_t TrustRefusal() const { return m_TrustRefusal; }

  // One line per problem, each ending with "\n"; empty when the query may be sent.
  std::string ValidateQuery() const;
  std::string BuildRequestBody() const;
  // Fills the reply fields; false when the reply cannot be analysed.
  bool ParseReply(std::string_view reply);
  // Runs the query: the decimal value of Respcode (1: an update exists), 51-53 for a failed
  // exchange, kQueryInvalid or kReplyUnusable.
  int QueryUpdate();

  // --- download and start ---
  // The download result above, or 51-53 when the exchange failed.
  int DownloadUpdate();
  // DownloadUpdate and one log line.
  int DownloadForDialog();
  // Starts the program (or, for a ".zip" path, the command interpreter named by ComSpec with
  // "/C" and the archive) after its signature has verified; with wait, also waits for it and
  // wants exit code 0.
  bool RunUpdater(const std::string &programPath, std::string_view arguments, bool wait);
  // RunUpdater of the downloaded file with the update argument, and one log line.
  bool RunForDialog(bool wait);
  // Query, download and run in one: 0, 1, 10, 51-53, 110 or 120.
  int QueryDownloadRun();

  // A fresh private folder under the user's temporary folder and in it the name the download
  // code gives after its first "f=" up to the next "&" (no "f=": from the code's second
  // character; no "&" after the name: no name). A name that is not a plain file name (empty,
  // "." or "..", holding '/', '\' or a control character, longer than 255 bytes) is not used:
  // the path is then the folder itself and the download fails its check. Empty when no
  // folder could be made.
  std::string MakeDownloadPath(std::string_view downloadCode) const;
  // Whether the file system of the path's folder has strictly more free bytes (all free bytes,
  // not only the caller's share) than Downloadsize; no when that cannot be told.
  bool HasDiskSpace(const std::string &path) const;
  // 0 a regular file of exactly Downloadsize bytes, 1 missing (or not a regular file),
  // 2 another size; the last two logged.
  int CheckDownloadedFile(const std::string &path) const;

private:
  std::string m_ProductCode;
  std::string m_Version;
  std::string m_Respcode;
  std::string m_Message;
  std::string m_Downloadsize;
  std::string m_Downloadurl;
  std::string m_Downloadcode;
  std::string m_Url;
  int32_t m_Timeout = 60;
  int32_t m_ProcType = 3;
  std::string m_DownloadedFile;
  std::string m_Bitness;
  std::string m_SystemCode;
  std::string m_UpdateArgument;
  std::string m_UpdateDescription;
  bool m_WantDescription = false;
  std::string m_PublicKey;
  std::function<void(uint64_t, uint64_t)> m_DownloadObserver;
  uint32_t m_TrustRefusal = 0;
};

// The text shown for a result code ("その他のエラー" for codes without one).
std::string GetCodeText(int code);

// Decimal value of a text as a C runtime reads it: leading white space, an optional sign,
// digits up to the first other character; 0 without digits; clamped to the int32 range.
int32_t DecimalValue(std::string_view text);

// The update description of an UpInfo value: Base64 (standard alphabet) read from the first
// character, line ends skipped, up to the end, the first character outside the alphabet, or
// the character before a '='; the bytes up to the first zero byte as UTF-8 text, passed through
// the ANSI code page (a character CP932 lacks becomes '?'). Empty for an empty value or one
// starting with '='.
std::string DecodeUpInfo(std::string_view value);

// Bytes of a size text: a decimal number (fraction and exponent allowed), optionally followed
// by KB, MB, GB or TB (the first of them, in that order, found from the second character on),
// truncated towards zero; 0 for no number or a negative one, the largest value for one too
// large to hold.
uint64_t ParseSizeText(std::string_view text);

// The words of an argument text as a command line splits them: blanks and tabs separate,
// double quotes group (a quote inside quotes written as two quotes).
std::vector<std::string> SplitArguments(std::string_view text);
