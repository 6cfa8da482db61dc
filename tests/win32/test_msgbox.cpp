// MessageBoxA: the presenter, and the unattended answer on standard error; the diagnostics writer that every
// layer shares.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "win32/win32.h"

namespace {

struct Presented {
  std::string text, caption;
  UINT type = 0;
  int calls = 0;
};
// Shared across tests and never reset by the guard, so one test resets it and another compares
// against a snapshot of calls.
Presented gPresented;

// Answers IDNO, which the unattended rule gives for MB_YESNO only with MB_DEFBUTTON2, so an IDNO
// result shows this presenter answered.
int FakePresenter(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  gPresented.text = text;
  gPresented.caption = caption;
  gPresented.type = type;
  ++gPresented.calls;
  return IDNO;
}

// Runs on scope exit even when an assertion ends the test early, so neither a presenter nor the
// environment variable carries into the next test.
struct PresenterGuard {
  ~PresenterGuard() {
    SetMessageBoxPresenter(nullptr);
    unsetenv("TARVO_UNATTENDED");
  }
};

// Returns MessageBoxA's answer and hands back, through err, whatever it wrote to standard error
// meanwhile.
int Unattended(const char* text, const char* caption, UINT type, std::string& err) {
  testing::internal::CaptureStderr();
  int answer = MessageBoxA(nullptr, text, caption, type);
  err = testing::internal::GetCapturedStderr();
  return answer;
}

}  // namespace

TEST(MessageBox, WithoutPresenterWritesOneLineAndAnswersTheDefault) {
  PresenterGuard g;
  std::string err;
  // The unattended answer is the button named by MB_DEFBUTTONn, counted from the first:
  // MB_YESNOCANCEL with MB_DEFBUTTON3 gives Cancel, and no default flag gives the first button, OK
  // or Yes.
  EXPECT_EQ(Unattended("Frame lost", "tarvocast", MB_OK | MB_ICONERROR, err), IDOK);
  EXPECT_EQ(err, "MessageBox [tarvocast]: Frame lost -> OK\n");
  EXPECT_EQ(Unattended("Quit?", "tarvoview", MB_YESNO | MB_ICONQUESTION, err), IDYES);
  EXPECT_EQ(err, "MessageBox [tarvoview]: Quit? -> Yes\n");
  EXPECT_EQ(Unattended("Save?", "c", MB_YESNOCANCEL, err), IDYES);
  EXPECT_EQ(Unattended("Sure?", "c", MB_OKCANCEL, err), IDOK);
  EXPECT_EQ(Unattended("Sure?", "c", MB_YESNO | MB_DEFBUTTON2, err), IDNO);
  EXPECT_EQ(Unattended("Sure?", "c", MB_OKCANCEL | MB_DEFBUTTON2, err), IDCANCEL);
  EXPECT_EQ(Unattended("Sure?", "c", MB_YESNOCANCEL | MB_DEFBUTTON3, err), IDCANCEL);
  // MB_OK has a single button, so a default past the end falls back to OK.
  EXPECT_EQ(Unattended("Sure?", "c", MB_OK | MB_DEFBUTTON2, err), IDOK) << "no second button";
  // Carriage returns and line breaks each become one space, keeping the report on one line, and a
  // null caption is written as Error.
  EXPECT_EQ(Unattended("line one\r\nline two\nthree", nullptr, MB_OK, err), IDOK);
  EXPECT_EQ(err, "MessageBox [Error]: line one line two three -> OK\n");
  // A null text prints as empty, which leaves two spaces between the colon and the arrow.
  EXPECT_EQ(Unattended(nullptr, "c", MB_OK, err), IDOK);
  EXPECT_EQ(err, "MessageBox [c]:  -> OK\n");
}

TEST(MessageBox, PresenterShowsTheBox) {
  PresenterGuard g;
  gPresented = Presented{};
  SetMessageBoxPresenter(FakePresenter);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", MB_YESNO), IDNO);
  // With a presenter installed, nothing reaches standard error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(gPresented.calls, 1);
  EXPECT_EQ(gPresented.text, "text");
  EXPECT_EQ(gPresented.caption, "caption");
  EXPECT_EQ(gPresented.type, MB_YESNO);
}

TEST(MessageBox, UnattendedOverridesThePresenter) {
  PresenterGuard g;
  SetMessageBoxPresenter(FakePresenter);
  // With the variable set, the default rule answers Yes and the presenter's call count must not
  // move.
  setenv("TARVO_UNATTENDED", "1", 1);
  int before = gPresented.calls;
  std::string err;
  EXPECT_EQ(Unattended("text", "caption", MB_YESNO, err), IDYES);
  EXPECT_EQ(err, "MessageBox [caption]: text -> Yes\n");
  EXPECT_EQ(gPresented.calls, before);
}

// Lines of several threads arrive whole, each ended by exactly one line break.
TEST(Diagnostics, LinesStayWholeAndEndOnce) {
  testing::internal::CaptureStderr();
  // A missing break is added, an existing one is kept and not doubled, and a null line writes
  // nothing.
  WriteDiagnosticLine("no break");
  WriteDiagnosticLine("own break\n");
  WriteDiagnosticLine(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "no break\nown break\n");

  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Each line is over 300 bytes and unique to its thread, so any interleaving of partial
      // writes yields a line that matches no pattern.
      const std::string line = "thread " + std::to_string(t) + " " + std::string(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) WriteDiagnosticLine(line.c_str());
    });
  for (auto& th : threads) th.join();
  std::istringstream err(testing::internal::GetCapturedStderr());
  int counts[kThreads] = {};
  std::string line;
  while (std::getline(err, line)) {
    // The thread digit sits at index 7, just after "thread ", which holds while kThreads stays
    // below ten.
    int t = line.size() > 7 ? line[7] - '0' : -1;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 40);
    ASSERT_EQ(line, "thread " + std::to_string(t) + " " + std::string(300, static_cast<char>('a' + t)));
    ++counts[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kLines) << "thread " << t;
}

// A signal that interrupts a line waiting for room in a full pipe must not cost the line.
TEST(Diagnostics, ASignalDoesNotCutALineShort) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Large chunks and then single bytes fill the pipe to its last free byte while writes cannot
  // block.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, '.');
  while (write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  while (write(fds[1], ".", 1) > 0) {
  }
  // The write end blocks again so the writer waits for room, while the read end polls without
  // blocking.
  fcntl(fds[1], F_SETFL, 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  struct sigaction quiet {}, before {};
  quiet.sa_handler = [](int) {};  // no SA_RESTART: the write is interrupted
  sigaction(SIGUSR1, &quiet, &before);
  const int savedErr = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    WriteDiagnosticLine("a line that waits for room");
    done = true;
  });
  // Up to 50 signals, 2 ms apart, hit the writer while nothing drains the pipe, so its blocked
  // write is interrupted repeatedly.
  for (int i = 0; i < 50 && !done; ++i) {
    pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string got;
  char buf[4096];
  for (;;) {
    // Sampling done before the read means an empty read after the writer finished proves the pipe
    // is drained.
    const bool finished = done;  // then all that it wrote is in the pipe already
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else {
      if (finished) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  writer.join();
  dup2(savedErr, STDERR_FILENO);
  close(savedErr);
  sigaction(SIGUSR1, &before, nullptr);
  close(fds[0]);
  close(fds[1]);
  // The prefilled dots come before the line, so a search is used rather than a whole-string
  // comparison.
  EXPECT_TRUE(got.find("a line that waits for room\n") != std::string::npos) << "the line was given up";
}
