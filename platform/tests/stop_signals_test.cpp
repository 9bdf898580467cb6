// Tests of stop signals: the program's handler runs on the watcher, once; questions then take
// their defaults; without a handler the signal ends the program; a forked child is not the
// program; a program stopped by a signal never ends with 0. Each case runs in a child process
// of its own, as the handling is the process's for its life.
#include "platform/stop_signals.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/main_guard.h"
#include "platform/prompt.h"
#include "testing/disk_image.h"

namespace {

// Waits up to 10 s for the condition.
template <typename F> bool eventually(F condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class StopSignalsTest : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The children of the cases below: each answers 0 when all its checks held, else the number of
// the check that failed.

int HandlerChild(int first) {
  const std::filesystem::path dir = fixture::fresh_dir("signals_handler");
  // A script that would answer Yes: a stopped program no longer takes it.
  std::ofstream(dir / "machine.json") << R"({"time_scale": 0})";
  std::ofstream(dir / "answers.json") << R"([{"match": "", "answer": "yes"}])";
  ::setenv("DUPLORA_MACHINE", dir.c_str(), 1);
  plat::reset_machine();
  if (!plat::stop_signals::install() || plat::stop_signals::stop_requested())
    return 10;
  std::atomic<int> calls{0};
  std::atomic<int> got{0};
  std::atomic<bool> otherThread{false};
  const auto mainThread = std::this_thread::get_id();
  plat::stop_signals::StopScope earlier([](int) { std::_Exit(11); });
  plat::stop_signals::StopScope stop([&](int signal) {
    got = signal;
    otherThread = std::this_thread::get_id() != mainThread;
    ++calls;
  });
  ::raise(first);
  if (!eventually([&] { return calls.load() == 1; }))
    return 12;
  ::raise(first == SIGTERM ? SIGINT : SIGTERM); // noted only
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (calls != 1 || got != first || !otherThread)
    return 13;
  if (plat::stop_signals::stop_signal() != first)
    return 14;
  plat::set_handler([](const plat::Question &) { return plat::Answer::Yes; });
  if (plat::ask("続けますか？", "", plat::Buttons::YesNo, plat::Icon::Question, plat::Answer::No) !=
      plat::Answer::No)
    return 15;
  return 0;
}

int NoHandlerChild(int signal) {
  plat::stop_signals::install();
  {
    // A handler that went away answers nothing any more.
    plat::stop_signals::StopScope gone([](int) { std::_Exit(20); });
  }
  ::raise(signal);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  return 21;
}

int ForkingChild() {
  std::atomic<int> calls{0};
  plat::stop_signals::install();
  plat::stop_signals::StopScope stop([&](int) { ++calls; });
  const pid_t child = ::fork();
  if (child == 0) {
    ::raise(SIGTERM);
    ::pause();
    ::_exit(30);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child)
    return 31;
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM)
    return 32;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return calls == 0 && !plat::stop_signals::stop_requested() ? 0 : 33;
}

// A program whose cancel path ends it "normally" with `code` after `signal`.
int StoppedProgram(int signal, int code) {
  static char program[] = "SomeTool";
  static char *argv[] = {program, nullptr};
  static int s_signal = 0, s_code = 0;
  s_signal = signal;
  s_code = code;
  return plat::run_main(1, argv, [](int, char **) {
    std::atomic<bool> seen{false};
    plat::stop_signals::StopScope stop([&](int) { seen = true; });
    ::raise(s_signal);
    eventually([&] { return seen.load(); });
    return s_code;
  });
}

} // namespace

TEST_F(StopSignalsTest, TheHandlerAnswersTheFirstStopSignalOnceAndQuestionsTakeTheirDefaults) {
  for (int first : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(plat::stop_signals::name_of(first));
    EXPECT_EXIT(std::_Exit(HandlerChild(first)), ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(StopSignalsTest, WithoutAHandlerTheSignalEndsTheProgram) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(plat::stop_signals::name_of(signal));
    EXPECT_EXIT(std::_Exit(NoHandlerChild(signal)), ::testing::KilledBySignal(signal), "");
  }
}

// A child forked by the program (to start another program) shares the handler until it starts
// that program; a signal to it ends it and is not the program's.
TEST_F(StopSignalsTest, AForkedChildDiesByTheSignalAndTheProgramGoesOn) {
  EXPECT_EXIT(std::_Exit(ForkingChild()), ::testing::ExitedWithCode(0), "");
}

// run_main turns the 0 of a program stopped by a signal into 128 + the signal; another code
// stays.
TEST_F(StopSignalsTest, AProgramStoppedByASignalNeverEndsWithZero) {
  EXPECT_EXIT(std::_Exit(StoppedProgram(SIGTERM, 0)), ::testing::ExitedWithCode(128 + SIGTERM), "");
  EXPECT_EXIT(std::_Exit(StoppedProgram(SIGINT, 1)), ::testing::ExitedWithCode(1), "");
}
