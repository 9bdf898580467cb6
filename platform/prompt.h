// Message boxes and questions, asked from any thread and answered by the UI, a script or the
// default; every question and its answer is recorded.
//
// ask() blocks its caller until the question is answered, by the first of:
//   1. the handler the UI layer registered (set_handler), unless it declines (nullopt);
//   2. on a test machine with answers.json, the next scripted answer that fits;
//   3. on the host, with a terminal on stdin, the person at the terminal;
//   4. the default answer.
// Once the program has received a stop signal (stop_signals.h), every question takes its default.
// Nothing but a handler or a person ever waits: a test machine never blocks on a question.
//
// answers.json is a JSON array of entries {"match": "fragment", "answer": "yes"}, answers
// being "ok", "cancel", "abort", "retry", "ignore", "yes" or "no" (any case). A question takes
// the first entry not yet used whose fragment occurs in its text or caption (case as written;
// "" fits every question) and whose answer is one of the question's buttons. Each entry answers
// once. Which entries are used is kept in answers.state beside it, under a file lock, so all
// programs on the machine consume one script in order; rewriting answers.json starts it anew.
// A malformed script is reported on stderr and the question takes its default.
//
// Every question is recorded in this process (recorded()) and, on a machine, appended as one
// JSON line to run/prompts.log: {"time", "pid", "program", "caption", "text", "buttons",
// "icon", "default", "answer", "by"}, and "labels" for a question with its own button texts, with
// "by" one of "handler", "script", "terminal", "default", so tests of whole programs can check what
// was asked and answered.
//
// A question that neither a handler nor a person answered is also written to stderr as one
// line ("program: [caption] text (answer: yes, by default)"), so that a run without a screen
// still says what it would have shown.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel, AbortRetryIgnore };

// The button that answered; the numbers are Windows' IDOK .. IDNO.
enum class Answer { Ok = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7 };

enum class Icon { None, Info, Warning, Error, Question };

struct Question {
  std::string text;
  std::string caption;
  Buttons buttons = Buttons::Ok;
  Icon icon = Icon::None;
  Answer default_answer = Answer::Ok; // always one of the buttons
  // The buttons' own texts, one for each of answers_of(buttons) in that order; empty for the
  // standard texts. A question with its own texts is still answered (and scripted) by the
  // answers of its buttons.
  std::vector<std::string> labels;
};

enum class AnsweredBy { Handler, Script, Terminal, Default };

struct Record {
  Question question;
  Answer answer = Answer::Ok;
  AnsweredBy by = AnsweredBy::Default;
};

// Shows the question and blocks until it is answered; nullopt leaves it to the script or the
// default. May be called on any thread, also on several at once.
using PromptHandler = std::function<std::optional<Answer>(const Question &)>;

// Registers the UI's handler; an empty function removes it.
void set_handler(PromptHandler handler);

// Asks a question. Without a default, or with one that is not among the buttons, the default
// is the first button (Windows' first default button). A handler's answer that is not among
// the buttons is replaced by the default.
Answer ask(std::string_view text, std::string_view caption, Buttons buttons, Icon icon = Icon::None,
           std::optional<Answer> default_answer = std::nullopt);
// The same with the buttons' own texts (see Question::labels); a list whose length is not the
// number of buttons is not used.
Answer ask(std::string_view text, std::string_view caption, Buttons buttons,
           std::vector<std::string> labels, Icon icon = Icon::None,
           std::optional<Answer> default_answer = std::nullopt);

// A message with an OK button.
void message(std::string_view text, std::string_view caption, Icon icon = Icon::Info);

// The questions asked by this process so far, oldest first.
std::vector<Record> recorded();
void clear_recorded();

// Word forms of the enums, as answers.json and prompts.log write them ("yes", "YesNo",
// "question", "script").
std::string_view answer_name(Answer a);
std::optional<Answer> answer_from_name(std::string_view word);
std::string_view buttons_name(Buttons b);
std::string_view icon_name(Icon i);
std::string_view answered_by_name(AnsweredBy by);

// The buttons a question offers, in order.
std::vector<Answer> answers_of(Buttons b);

} // namespace plat
