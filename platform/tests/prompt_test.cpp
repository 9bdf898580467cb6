// Tests of questions: scripted answers shared by processes, the UI handler, defaults, records.
#include "platform/prompt.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "testing/disk_image.h"
#include "testing/fresh_machine_test.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using plat::Answer;
using plat::AnsweredBy;
using plat::Buttons;
using plat::Icon;

namespace {

class PromptTest : public fixture::FreshMachineTest {
protected:
  PromptTest() : FreshMachineTest("prompt_") {}
  void SetUp() override {
    FreshMachineTest::SetUp();
    // The handler and the recorded questions belong to the process, not to the machine folder, so
    // a fresh machine alone would not clear them.
    plat::set_handler({});
    plat::clear_recorded();
  }
  void TearDown() override {
    // Handlers in these tests capture local variables by reference. Removing the handler here
    // keeps a later question from calling into a finished test.
    plat::set_handler({});
    plat::clear_recorded();
    FreshMachineTest::TearDown();
  }
  // Opening truncates the old file, and the stream closes within the statement, so the next
  // question reads the complete new script.
  void script(const std::string &text) { std::ofstream(dir_ / "answers.json") << text; }

  // The log holds one JSON object per line. json::parse throws on a broken line, so writes mixed
  // up between processes would fail the test.
  std::vector<json> log_lines() {
    std::vector<json> lines;
    std::ifstream in(dir_ / "run" / "prompts.log");
    for (std::string line; std::getline(in, line);)
      lines.push_back(json::parse(line));
    return lines;
  }
};

} // namespace

TEST_F(PromptTest, ScriptAnswersInOrderAndEveryQuestionIsRecorded) {
  // A fragment may occur anywhere in the text, here in the second line of the question. An empty
  // fragment fits every question. Answers ignore case, and a "comment" key is allowed.
  script(R"([
    {"match": "再起動しますか", "answer": "No"},
    {"match": "", "answer": "yes", "comment": "whatever comes next"}
  ])");
  const std::string restart =
      "ディスクのコピーが終了しました。\n今すぐコンピューターを再起動しますか？";
  EXPECT_EQ(plat::ask(restart, "Duplora", Buttons::YesNo, Icon::Question), Answer::No);
  EXPECT_EQ(plat::ask("続けますか？", "Duplora", Buttons::YesNo, Icon::Warning, Answer::No),
            Answer::Yes);
  // The script is used up: the default answers, and nothing waits.
  EXPECT_EQ(plat::ask("もう一度？", "", Buttons::YesNoCancel, Icon::None, Answer::Cancel),
            Answer::Cancel);
  plat::message("完了しました。", "Duplora", Icon::Info);

  auto records = plat::recorded();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].question.text, restart);
  EXPECT_EQ(records[0].by, AnsweredBy::Script);
  // The first question named no default, so the first button of YesNo was filled in before it was
  // recorded.
  EXPECT_EQ(records[0].question.default_answer, Answer::Yes);
  EXPECT_EQ(records[1].by, AnsweredBy::Script);
  EXPECT_EQ(records[2].by, AnsweredBy::Default);
  EXPECT_EQ(records[3].question.buttons, Buttons::Ok);
  EXPECT_EQ(records[3].answer, Answer::Ok);
  EXPECT_EQ(records[3].by, AnsweredBy::Default);

  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["text"], restart);
  EXPECT_EQ(lines[0]["caption"], "Duplora");
  EXPECT_EQ(lines[0]["buttons"], "YesNo");
  EXPECT_EQ(lines[0]["icon"], "question");
  EXPECT_EQ(lines[0]["default"], "yes");
  EXPECT_EQ(lines[0]["answer"], "no");
  EXPECT_EQ(lines[0]["by"], "script");
  // Processes share this log, so each line carries the pid of the one that asked.
  EXPECT_EQ(lines[0]["pid"], static_cast<long>(::getpid()));
  EXPECT_EQ(lines[1]["answer"], "yes");
  EXPECT_EQ(lines[2]["answer"], "cancel");
  EXPECT_EQ(lines[2]["by"], "default");
  EXPECT_EQ(lines[3]["icon"], "info");
}

// The next unused entry that fits is taken: its fragment must occur in the text or caption and
// its answer must be one of the buttons; entries passed over stay for later questions.
TEST_F(PromptTest, EntriesThatDoNotFitWaitForTheirQuestion) {
  script(R"([
    {"match": "読み取りエラー", "answer": "retry"},
    {"match": "", "answer": "ok"},
    {"match": "Duplora", "answer": "no"}
  ])");
  // An OK box cannot be answered with "retry" and lacks entry 0's fragment, so entry 1 is taken.
  // Entry 2 would match the caption but could not answer "no" here either.
  plat::message("コピーを開始します。", "Duplora");
  EXPECT_EQ(plat::recorded().back().by, AnsweredBy::Script); // took entry 1, not entry 0
  // Entry 0 was passed over by the message and is still unused, so the search begins again from
  // the front of the script.
  EXPECT_EQ(plat::ask("セクター 100 で読み取りエラー", "", Buttons::AbortRetryIgnore),
            Answer::Retry);
  // Matched by caption.
  EXPECT_EQ(plat::ask("中止しますか？", "Duplora", Buttons::YesNo), Answer::No);
  EXPECT_EQ(plat::recorded().back().by, AnsweredBy::Script);
  // The same question once more: all three entries are spent, so the first button answers.
  EXPECT_EQ(plat::ask("中止しますか？", "Duplora", Buttons::YesNo), Answer::Yes);
  EXPECT_EQ(plat::recorded().back().by, AnsweredBy::Default);
}

TEST_F(PromptTest, RewrittenScriptStartsAnew) {
  script(R"([{"match": "", "answer": "no"}])");
  EXPECT_EQ(plat::ask("a", "", Buttons::YesNo), Answer::No);
  EXPECT_EQ(plat::ask("a", "", Buttons::YesNo), Answer::Yes);
  // Writing the file again forgets which entries were used. If entry 0 still counted as spent,
  // only one "no" would be left for the three questions below.
  script(R"([{"match": "", "answer": "no"}, {"match": "", "answer": "no"}])");
  EXPECT_EQ(plat::ask("a", "", Buttons::YesNo), Answer::No);
  EXPECT_EQ(plat::ask("a", "", Buttons::YesNo), Answer::No);
  EXPECT_EQ(plat::ask("a", "", Buttons::YesNo), Answer::Yes);
}

// Several processes and threads asking at once use each entry exactly once: ten "no"
// entries give exactly ten "no" answers among forty questions.
TEST_F(PromptTest, ScriptIsSharedByProcessesAndThreads) {
  json entries = json::array();
  for (int i = 0; i < 10; ++i)
    entries.push_back({{"match", ""}, {"answer", "no"}});
  script(entries.dump());

  // Three children and this process, each with 2 threads asking 5 questions: (3 + 1) * 2 * 5 = 40.
  constexpr int kProcesses = 3, kThreads = 2, kQuestions = 5;
  auto ask_some = [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([] {
        for (int q = 0; q < kQuestions; ++q)
          (void)plat::ask("続けますか？", "", Buttons::YesNo);
      });
    for (auto &t : threads)
      t.join();
  };
  std::vector<pid_t> children;
  // All children are forked before this process starts its own threads. fork copies only the
  // calling thread, so a lock held by another thread at that moment would stay locked in the
  // child.
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    // The child leaves through _exit, so it neither returns into gtest nor runs the parent's exit
    // handlers.
    if (pid == 0) {
      ask_some();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ask_some();
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that crashed would also leave questions missing from the log; this check names the
    // cause first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto lines = log_lines();
  ASSERT_EQ(lines.size(), size_t((kProcesses + 1) * kThreads * kQuestions));
  int no = 0, scripted = 0;
  // The order of the lines depends on scheduling, so only totals are compared. The default is Yes,
  // so a "no" can come only from the script.
  for (const auto &l : lines) {
    no += l["answer"] == "no";
    scripted += l["by"] == "script";
  }
  EXPECT_EQ(no, 10);
  EXPECT_EQ(scripted, 10);
}

TEST_F(PromptTest, HandlerAnswersFirstAndMayDecline) {
  script(R"([{"match": "", "answer": "no"}])");
  std::vector<plat::Question> shown;
  // The three outcomes of a handler are chosen by the question's text: no answer, an answer the
  // box has no button for, and one that fits OkCancel.
  plat::set_handler([&](const plat::Question &q) -> std::optional<Answer> {
    shown.push_back(q);
    if (q.text == "decline")
      return std::nullopt;
    if (q.text == "wrong")
      return Answer::Retry; // no such button on this box
    return Answer::Cancel;
  });
  EXPECT_EQ(plat::ask("handled", "cap", Buttons::OkCancel, Icon::Error), Answer::Cancel);
  EXPECT_EQ(plat::recorded().back().by, AnsweredBy::Handler);
  // An answer that is not a button gives the default and leaves the script alone. The next
  // question shows it: the script's one entry is still there to answer it.
  EXPECT_EQ(plat::ask("wrong", "", Buttons::YesNo, Icon::None, Answer::No), Answer::No);
  EXPECT_EQ(plat::recorded().back().by, AnsweredBy::Default);
  // Declined: the script answers.
  EXPECT_EQ(plat::ask("decline", "", Buttons::YesNo), Answer::No);
  EXPECT_EQ(plat::recorded().back().by, AnsweredBy::Script);

  // The handler was called for each question, including the one it declined.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].caption, "cap");
  EXPECT_EQ(shown[0].icon, Icon::Error);
  EXPECT_EQ(shown[0].default_answer, Answer::Ok);

  plat::set_handler({});
  // With the handler gone and the script spent, the first button answers, and the count of shown
  // questions stays at 3.
  EXPECT_EQ(plat::ask("after", "", Buttons::YesNo), Answer::Yes);
  EXPECT_EQ(shown.size(), 3u);
}

// A handler blocks its caller only: two threads can be inside it at once.
TEST_F(PromptTest, HandlerDoesNotSerialiseQuestions) {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  bool both_met = true;
  plat::set_handler([&](const plat::Question &) -> std::optional<Answer> {
    std::unique_lock lock(m);
    ++inside;
    cv.notify_all();
    // Waiting releases the mutex, which lets the second thread in. inside is never lowered, so the
    // first thread still sees 2 when it wakes. If questions were asked one at a time, the 30 s
    // limit would end the wait and fail the test instead of hanging it.
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside == 2; }))
      both_met = false;
    return Answer::Yes;
  });
  std::thread other([] { (void)plat::ask("one", "", Buttons::YesNo); });
  (void)plat::ask("two", "", Buttons::YesNo);
  // The join comes before the checks, so both_met and the records are read after both threads are
  // done.
  other.join();
  EXPECT_TRUE(both_met) << "the second question waited for the first";
  EXPECT_EQ(plat::recorded().size(), 2u);
}

TEST_F(PromptTest, DefaultMustBeOneOfTheButtons) {
  // A missing default, or one the box has no button for, becomes the first button: Cancel on YesNo
  // gives Yes, and Yes on an OK box gives Ok.
  struct Case {
    Buttons buttons;
    std::optional<Answer> asked;
    Answer expected;
  } cases[] = {
      {Buttons::YesNo, std::nullopt, Answer::Yes},
      {Buttons::YesNo, Answer::No, Answer::No},
      {Buttons::YesNo, Answer::Cancel, Answer::Yes},
      {Buttons::OkCancel, Answer::Cancel, Answer::Cancel},
      {Buttons::RetryCancel, std::nullopt, Answer::Retry},
      {Buttons::AbortRetryIgnore, std::nullopt, Answer::Abort},
      {Buttons::AbortRetryIgnore, Answer::Ignore, Answer::Ignore},
      {Buttons::Ok, Answer::Yes, Answer::Ok},
  };
  for (const auto &c : cases)
    EXPECT_EQ(plat::ask("q", "", c.buttons, Icon::None, c.asked), c.expected)
        << plat::buttons_name(c.buttons);
}

TEST_F(PromptTest, MalformedScriptTakesTheDefault) {
  // Each script has one flaw: no JSON, no list, a fragment that is a number, a missing key, an
  // unknown answer, a misspelt key, an entry that is no object. In the last one the first entry is
  // good, so a single bad entry discards the whole script.
  const char *scripts[] = {
      "not json",
      R"({"match": "", "answer": "no"})",
      R"([{"match": 1, "answer": "no"}])",
      R"([{"answer": "no"}])",
      R"([{"match": "", "answer": "maybe"}])",
      R"([{"match": "", "answer": "no", "mtach": "x"}])",
      R"([{"match": "", "answer": "no"}, 3])",
  };
  for (const char *s : scripts) {
    script(s);
    // A "no" here would mean that an entry of a faulty script had been used.
    EXPECT_EQ(plat::ask("q", "", Buttons::YesNo), Answer::Yes) << s;
    EXPECT_EQ(plat::recorded().back().by, AnsweredBy::Default) << s;
  }
}

// The numbers are the values MessageBox returns on Windows, IDOK to IDNO, so they must not be
// renumbered.
TEST(PromptNames, AnswerWordsRoundTripWithWindowsNumbers) {
  struct Case {
    const char *word;
    Answer answer;
    int number;
  } cases[] = {{"ok", Answer::Ok, 1},         {"cancel", Answer::Cancel, 2},
               {"abort", Answer::Abort, 3},   {"retry", Answer::Retry, 4},
               {"ignore", Answer::Ignore, 5}, {"yes", Answer::Yes, 6},
               {"no", Answer::No, 7}};
  for (const auto &c : cases) {
    EXPECT_EQ(static_cast<int>(c.answer), c.number);
    EXPECT_EQ(plat::answer_name(c.answer), c.word);
    EXPECT_EQ(plat::answer_from_name(c.word), c.answer);
  }
  // Words are read in any case but must be complete; an abbreviation or an empty word gives no
  // answer.
  EXPECT_EQ(plat::answer_from_name("YES"), Answer::Yes);
  EXPECT_FALSE(plat::answer_from_name("y").has_value());
  EXPECT_FALSE(plat::answer_from_name("").has_value());
}

TEST_F(PromptTest, UnseenQuestionsAreOneLineOnStderr) {
  script(R"([{"match": "Erase", "answer": "no"}])");
  struct Case {
    const char *text;
    Buttons buttons;
    bool handled;
    std::string expected; // after "<program>: "; empty: nothing on stderr
  };
  // The one script entry answers the first question, whose line break becomes a space. An OK box
  // has no choice to report, so its line says only that it was not shown. A question the handler
  // answered was seen, and stderr stays empty.
  const Case cases[] = {
      {"Erase the disk?\nAll data is lost.", Buttons::YesNo, false,
       "[Cap] Erase the disk? All data is lost. (answer: no, scripted)\n"},
      {"Copy failed.", Buttons::Ok, false, "[Cap] Copy failed. (not shown)\n"},
      {"Retry?", Buttons::RetryCancel, false, "[Cap] Retry? (answer: retry, by default)\n"},
      {"Seen in a window.", Buttons::YesNo, true, ""},
  };
  for (const Case &c : cases) {
    // The handler is set anew for every case, so one from an earlier case cannot answer the next.
    plat::set_handler(c.handled ? plat::PromptHandler([](const plat::Question &) {
      return std::optional<Answer>(Answer::Yes);
    })
                                : plat::PromptHandler{});
    ::testing::internal::CaptureStderr();
    plat::ask(c.text, "Cap", c.buttons);
    // The capture ends before the checks, since gtest allows only one stderr capture at a time.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.expected.empty()) {
      EXPECT_EQ(err, "") << c.text;
    } else {
      EXPECT_EQ(err, std::string(program_invocation_short_name) + ": " + c.expected) << c.text;
    }
  }
}

// A question with its own button texts: the handler and the log see the texts, the script
// still answers by the buttons' answers, and a list that does not fit the buttons is dropped.
TEST_F(PromptTest, ButtonsWithTheirOwnTexts) {
  script(R"([{"match": "exists", "answer": "no"}])");
  const std::vector<std::string> three = {"Replace (&R)", "Skip (&S)", "Stop (&C)"};
  struct Case {
    std::vector<std::string> labels;
    std::vector<std::string> kept;
  };
  // YesNoCancel has three buttons. Three texts fit and are kept; two do not, and the question goes
  // on with no texts of its own.
  const Case cases[] = {{three, three}, {{"Replace", "Skip"}, {}}};
  for (const Case &c : cases) {
    // Only the list in memory is cleared, so each case finds one record. The log and the script's
    // used entry carry over to the second case.
    plat::clear_recorded();
    std::vector<std::string> shown;
    plat::set_handler([&](const plat::Question &q) -> std::optional<Answer> {
      shown = q.labels;
      // Declining lets the handler see the texts while the script or the default still decides.
      return std::nullopt;
    });
    ::testing::internal::CaptureStderr();
    const Answer a = plat::ask("a.txt exists", "Cap", Buttons::YesNoCancel, c.labels,
                               Icon::Question, Answer::Yes);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(shown, c.kept);
    ASSERT_EQ(plat::recorded().size(), 1u);
    EXPECT_EQ(plat::recorded()[0].question.labels, c.kept);
    if (!c.kept.empty()) {
      EXPECT_EQ(a, Answer::No);
      EXPECT_EQ(plat::recorded()[0].by, AnsweredBy::Script);
      // The line names both the answer and the text of its button: "no" is the second button, so
      // the second text is shown.
      EXPECT_NE(err.find("(answer: no \"Skip (&S)\", scripted)"), std::string::npos) << err;
    } else {
      EXPECT_EQ(a, Answer::Yes) << "the script's one entry is used up";
    }
  }
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["labels"], json(three));
  // A question without texts of its own leaves the key out instead of writing an empty list.
  EXPECT_FALSE(lines[1].contains("labels"));
}
