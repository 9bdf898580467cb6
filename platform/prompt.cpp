// Questions and message boxes: the UI's handler, scripted answers, the terminal, defaults.
#include "platform/prompt.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/regular_file.h"
#include "platform/stop_signals.h"

namespace plat {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// ask() holds this lock only twice and briefly, to copy the handler pointer at the start and to
// append the record at the end. Whatever blocks in between, be it a handler, the script lock or a
// person typing, runs with it released.
std::mutex g_mutex; // guards g_handler and g_records
// Shared so that an ask() already inside the old handler keeps it alive while set_handler() puts
// another in its place; null means that no handler is registered.
std::shared_ptr<const PromptHandler> g_handler;
std::vector<Record> g_records;
std::mutex g_terminal_mutex; // one question at a time on the terminal

// How long a question waits for another program to finish with the script state.
constexpr auto kScriptLockLimit = std::chrono::seconds(10);

bool offers(Buttons b, Answer a) {
  auto all = answers_of(b);
  return std::find(all.begin(), all.end(), a) != all.end();
}

// FNV-1a of the script, to notice a rewritten answers.json.
std::string script_id(const std::string &text) {
  uint64_t h = 1469598103934665603ull;
  // Bytes are taken as unsigned char so that one above 0x7F is not sign-extended into the upper
  // bits of h, which would make the id depend on whether plain char is signed.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// An entry has no id of its own: its position in the array is what answers.state records as used.
struct ScriptEntry {
  std::string match;
  Answer answer;
};

// Parses answers.json; nullopt (with the reason in `error`) when malformed.
std::optional<std::vector<ScriptEntry>> parse_script(const std::string &text, std::string &error) {
  // With exceptions turned off, a syntax error gives a discarded value, which the next test
  // handles together with a well-formed document that is not an array.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    error = "not a JSON array";
    return std::nullopt;
  }
  std::vector<ScriptEntry> entries;
  // One bad entry rejects the whole script, so a mistake near its end is reported at the first
  // question and not after half of the entries have been used up.
  for (size_t i = 0; i < j.size(); ++i) {
    const json &e = j[i];
    std::string where = "entry " + std::to_string(i);
    if (!e.is_object()) {
      error = where + ": not an object";
      return std::nullopt;
    }
    // A misspelt key is an error instead of being passed over; "comment" is accepted with any
    // value and not looked at.
    for (auto it = e.begin(); it != e.end(); ++it)
      if (it.key() != "match" && it.key() != "answer" && it.key() != "comment") {
        error = where + ": unknown key \"" + it.key() + "\"";
        return std::nullopt;
      }
    if (!e.contains("match") || !e["match"].is_string()) {
      error = where + ": \"match\" must be a string";
      return std::nullopt;
    }
    std::optional<Answer> a;
    if (e.contains("answer") && e["answer"].is_string())
      a = answer_from_name(e["answer"].get<std::string>());
    if (!a) {
      error = where + ": \"answer\" must be ok, cancel, abort, retry, ignore, yes or no";
      return std::nullopt;
    }
    entries.push_back({e["match"].get<std::string>(), *a});
  }
  return entries;
}

// An exclusive lock on a file, waited for at most kScriptLockLimit.
class FileLock {
public:
  // Failure shows only through held(): the file could not be opened, flock failed for a reason
  // other than contention or a signal, or the limit passed.
  explicit FileLock(const fs::path &p) {
    auto fd = open_regular_file(p, O_RDONLY | O_CREAT | O_NOFOLLOW);
    if (!fd)
      return;
    fd_ = *fd;
    auto deadline = std::chrono::steady_clock::now() + kScriptLockLimit;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) ||
          std::chrono::steady_clock::now() >= deadline) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Closing the descriptor drops the lock. The file stays on disk, since removing it would let a
  // waiter and a newcomer lock two different files of the same name.
  ~FileLock() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
  bool held() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

// The next scripted answer that fits the question, marked as used; nullopt when there is no
// script or nothing in it fits.
std::optional<Answer> scripted_answer(const Machine &machine, const Question &q) {
  fs::path script_path = machine.answers_file();
  std::error_code ec;
  if (!fs::exists(script_path, ec))
    return std::nullopt;
  fs::path dir = script_path.parent_path();
  // Held until the function returns, across reading the script, reading the used set and writing
  // it back. Without it two programs could both see entry 0 as unused and both take it.
  FileLock lock(dir / "answers.lock");
  if (!lock.held()) {
    std::fprintf(stderr, "prompt: cannot lock the answer script state; taking the default\n");
    return std::nullopt;
  }
  auto read = read_regular_file(script_path);
  if (!read) {
    if (read.error().code != kFileNotFound)
      std::fprintf(stderr, "prompt: %s; taking the default\n", read.error().text().c_str());
    return std::nullopt;
  }
  const std::string &text = *read;
  std::string error;
  auto entries = parse_script(text, error);
  if (!entries) {
    std::fprintf(stderr, "prompt: %s: %s; taking the default\n", script_path.c_str(),
                 error.c_str());
    return std::nullopt;
  }

  const std::string id = script_id(text);
  fs::path state_path = dir / "answers.state";
  std::set<size_t> used;
  auto state_text = read_regular_file(state_path);
  json state = json::parse(state_text ? *state_text : std::string(), nullptr, false);
  // is_object() comes before value(), which throws on anything else. A missing or unparsable state
  // file therefore gives an empty used set, as does one written for another script text.
  if (state_text && state.is_object() && state.value("script", "") == id &&
      state.contains("used") && state["used"].is_array()) {
    for (const json &u : state["used"])
      if (u.is_number_unsigned())
        used.insert(u.get<size_t>());
  }

  // Example: with entries 0 {"disk", yes} and 1 {"", ok}, the Yes/No question "Erase disk 1?"
  // takes entry 0. Asked again, it finds 0 used and passes over 1, whose ok is not among its
  // buttons, so the default is taken.
  for (size_t i = 0; i < entries->size(); ++i) {
    const ScriptEntry &e = (*entries)[i];
    if (used.count(i) || !offers(q.buttons, e.answer))
      continue;
    if (q.text.find(e.match) == std::string::npos && q.caption.find(e.match) == std::string::npos)
      continue;
    used.insert(i);
    json out = {{"script", id}, {"used", used}};
    // The fixed temporary name cannot collide between programs because the lock is held. The
    // rename swaps the state in one step, so a program that dies while writing leaves the earlier
    // state in place.
    fs::path tmp = state_path;
    tmp += ".tmp";
    fs::remove(tmp, ec); // whatever lies there, the new state goes into a fresh plain file
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << out.dump() << '\n';
    }
    fs::rename(tmp, state_path, ec);
    return e.answer;
  }
  // The default is taken; the line for the unseen box says so.
  return std::nullopt;
}

// Asks the person at the terminal; nullopt at the end of input.
std::optional<Answer> terminal_answer(const Question &q) {
  // Held through the whole exchange, repeats included; report_unseen() takes the same lock, so its
  // line cannot land between a question and the typed reply.
  std::lock_guard lock(g_terminal_mutex);
  auto choices = answers_of(q.buttons);
  for (;;) {
    std::string prompt;
    if (!q.caption.empty())
      prompt += "[" + q.caption + "]\n";
    prompt += q.text + "\n";
    // Labels are shown beside the standard words, which remain what is typed: Yes/No with labels
    // "Keep" and "Drop" and default yes ends in "yes (Keep) / no (Drop) [yes]: ".
    for (size_t i = 0; i < choices.size(); ++i) {
      prompt += i ? " / " : "";
      prompt += answer_name(choices[i]);
      if (i < q.labels.size())
        prompt += " (" + q.labels[i] + ")";
    }
    prompt += " [" + std::string(answer_name(q.default_answer)) + "]: ";
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    std::string line;
    if (!std::getline(std::cin, line))
      return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.pop_back();
    if (line.empty())
      return q.default_answer;
    // The whole word or its first letter; the first letters of one box's buttons differ.
    for (Answer a : choices) {
      std::string_view name = answer_name(a);
      if (answer_from_name(line) == a ||
          (line.size() == 1 && std::tolower(static_cast<unsigned char>(line[0])) == name[0]))
        return a;
    }
  }
}

void log_record(const Machine &machine, const Record &r) {
  json line = {
      {"time", iso_time(now_local())},
      {"pid", static_cast<long>(::getpid())},
      {"program", program_invocation_short_name},
      {"caption", r.question.caption},
      {"text", r.question.text},
      {"buttons", buttons_name(r.question.buttons)},
      {"icon", icon_name(r.question.icon)},
      {"default", answer_name(r.question.default_answer)},
      {"answer", answer_name(r.answer)},
      {"by", answered_by_name(r.by)},
  };
  if (!r.question.labels.empty())
    line["labels"] = r.question.labels;
  // The replace handler puts replacement characters where invalid UTF-8 would otherwise make
  // dump() throw, and line breaks in the text come out escaped, so the record stays on one line.
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  fs::path log = machine.run_dir() / "prompts.log";
  auto opened = open_regular_file(log, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);
  if (!opened)
    return;
  const int fd = *opened;
  // One write per line: appends of several programs never interleave within a line.
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

// A box nobody saw (no screen, no person at a terminal) still tells the person who started
// the program what it said and what was taken for it: one line on stderr, so a refusal of a
// command-line run is never silent.
void report_unseen(const Record &r) {
  std::string line = program_invocation_short_name;
  line += ": ";
  if (!r.question.caption.empty())
    line += "[" + r.question.caption + "] ";
  for (char c : r.question.text)
    line += (c == '\n' || c == '\r') ? ' ' : c;
  line += " (";
  if (answers_of(r.question.buttons).size() > 1) {
    line += "answer: ";
    line += answer_name(r.answer);
    const auto choices = answers_of(r.question.buttons);
    // For Yes/No with labels "Keep" and "Drop", the answer no gives at = 1 and adds "Drop". An
    // empty label list fails the bound check and adds nothing.
    const auto at = std::find(choices.begin(), choices.end(), r.answer) - choices.begin();
    if (static_cast<size_t>(at) < r.question.labels.size())
      line += " \"" + r.question.labels[at] + "\"";
    line += r.by == AnsweredBy::Script ? ", scripted" : ", by default";
  } else {
    line += r.by == AnsweredBy::Script ? "acknowledged by script" : "not shown";
  }
  line += ")\n";
  std::lock_guard lock(g_terminal_mutex);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

} // namespace

// The order matters beyond display: labels are matched to it by index, and the first element is
// the default when ask() gets no usable one. A new Buttons value needs a case here, or it falls to
// the single Ok at the end.
std::vector<Answer> answers_of(Buttons b) {
  switch (b) {
  case Buttons::Ok:
    return {Answer::Ok};
  case Buttons::OkCancel:
    return {Answer::Ok, Answer::Cancel};
  case Buttons::YesNo:
    return {Answer::Yes, Answer::No};
  case Buttons::YesNoCancel:
    return {Answer::Yes, Answer::No, Answer::Cancel};
  case Buttons::RetryCancel:
    return {Answer::Retry, Answer::Cancel};
  case Buttons::AbortRetryIgnore:
    return {Answer::Abort, Answer::Retry, Answer::Ignore};
  }
  return {Answer::Ok};
}

// These words must stay lower case: answer_from_name() compares them with lowered input, and
// terminal_answer() compares a lowered letter with their first character.
std::string_view answer_name(Answer a) {
  switch (a) {
  case Answer::Ok:
    return "ok";
  case Answer::Cancel:
    return "cancel";
  case Answer::Abort:
    return "abort";
  case Answer::Retry:
    return "retry";
  case Answer::Ignore:
    return "ignore";
  case Answer::Yes:
    return "yes";
  case Answer::No:
    return "no";
  }
  return "?";
}

// Searches with the words that answer_name() writes, so a new Answer has to be added to the list
// here as well as there. Blanks around the word are not stripped.
std::optional<Answer> answer_from_name(std::string_view word) {
  std::string lower;
  for (char c : word)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (Answer a : {Answer::Ok, Answer::Cancel, Answer::Abort, Answer::Retry, Answer::Ignore,
                   Answer::Yes, Answer::No})
    if (answer_name(a) == lower)
      return a;
  return std::nullopt;
}

std::string_view buttons_name(Buttons b) {
  switch (b) {
  case Buttons::Ok:
    return "Ok";
  case Buttons::OkCancel:
    return "OkCancel";
  case Buttons::YesNo:
    return "YesNo";
  case Buttons::YesNoCancel:
    return "YesNoCancel";
  case Buttons::RetryCancel:
    return "RetryCancel";
  case Buttons::AbortRetryIgnore:
    return "AbortRetryIgnore";
  }
  return "?";
}

std::string_view icon_name(Icon i) {
  switch (i) {
  case Icon::None:
    return "none";
  case Icon::Info:
    return "info";
  case Icon::Warning:
    return "warning";
  case Icon::Error:
    return "error";
  case Icon::Question:
    return "question";
  }
  return "?";
}

std::string_view answered_by_name(AnsweredBy by) {
  switch (by) {
  case AnsweredBy::Handler:
    return "handler";
  case AnsweredBy::Script:
    return "script";
  case AnsweredBy::Terminal:
    return "terminal";
  case AnsweredBy::Default:
    return "default";
  }
  return "?";
}

void set_handler(PromptHandler handler) {
  auto shared = handler ? std::make_shared<const PromptHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(g_mutex);
  g_handler = std::move(shared);
}

Answer ask(std::string_view text, std::string_view caption, Buttons buttons, Icon icon,
           std::optional<Answer> default_answer) {
  return ask(text, caption, buttons, std::vector<std::string>{}, icon, default_answer);
}

Answer ask(std::string_view text, std::string_view caption, Buttons buttons,
           std::vector<std::string> labels, Icon icon, std::optional<Answer> default_answer) {
  Record r;
  if (labels.size() == answers_of(buttons).size())
    r.question.labels = std::move(labels);
  r.question.text = std::string(text);
  r.question.caption = std::string(caption);
  r.question.buttons = buttons;
  r.question.icon = icon;
  r.question.default_answer = default_answer && offers(buttons, *default_answer)
                                  ? *default_answer
                                  : answers_of(buttons).front();
  // q refers into r, so it must not be used once r has been moved into g_records at the end; the
  // result is copied out before that move for the same reason.
  const Question &q = r.question;

  std::shared_ptr<const PromptHandler> handler;
  {
    std::lock_guard lock(g_mutex);
    handler = g_handler;
  }
  // The handler runs without our lock: it blocks until someone answers, and other threads
  // must be able to ask meanwhile.
  std::optional<Answer> answer;
  bool answered = false;
  // A program ending on a stop signal waits for nobody: every question takes its default.
  const bool ending = stop_signals::stop_requested();
  if (handler && !ending) {
    // An exception from the handler counts as declining, so the script, the terminal or the
    // default still answers.
    try {
      answer = (*handler)(q);
    } catch (...) {
      answer.reset();
    }
    if (answer) {
      answered = true;
      // A button the box does not have still ends the search: the default is taken and recorded as
      // such, and neither script nor terminal is tried.
      r.by = offers(buttons, *answer) ? AnsweredBy::Handler : AnsweredBy::Default;
      r.answer = r.by == AnsweredBy::Handler ? *answer : q.default_answer;
    }
  }

  // Failure to find the machine is not an error here; the question then goes without script,
  // terminal and log file, and falls to the default unless a handler answered.
  auto machine = current_machine();
  if (!answered && !ending && machine && !(*machine)->is_host) {
    if (auto scripted = scripted_answer(**machine, q)) {
      answered = true;
      r.by = AnsweredBy::Script;
      r.answer = *scripted;
    }
  }
  // The terminal check keeps a run with piped input from having its data read as answers.
  if (!answered && !ending && machine && (*machine)->is_host && ::isatty(STDIN_FILENO)) {
    if (auto typed = terminal_answer(q)) {
      answered = true;
      r.by = AnsweredBy::Terminal;
      r.answer = *typed;
    }
  }
  if (!answered) {
    r.by = AnsweredBy::Default;
    r.answer = q.default_answer;
  }

  if (machine)
    log_record(**machine, r);
  if (r.by == AnsweredBy::Script || r.by == AnsweredBy::Default)
    report_unseen(r);
  Answer result = r.answer;
  std::lock_guard lock(g_mutex);
  g_records.push_back(std::move(r));
  return result;
}

void message(std::string_view text, std::string_view caption, Icon icon) {
  (void)ask(text, caption, Buttons::Ok, icon, Answer::Ok);
}

std::vector<Record> recorded() {
  std::lock_guard lock(g_mutex);
  return g_records;
}

void clear_recorded() {
  std::lock_guard lock(g_mutex);
  g_records.clear();
}

} // namespace plat
