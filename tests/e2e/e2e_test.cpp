// The broadcast from end to end: the real tarvocast and tarvoview, on hosts of a simulated LAN, with their windows
// on a private Xvfb display, driven as a person and a window manager would (clicks on Start, close requests).
// The test-pattern camera stamps every frame; the receivers' paint logs tell which frames they painted, and a
// witness on a host of its own (e2e_wire) tells what went on the wire. Figures are printed as "[e2e] ..." lines;
// the tests check what must hold on any machine (every receiver found, painted stamps rising, recovery within
// one key-frame interval), while rates, shares and latencies are figures, which a busy machine lowers.
//
// Loss and reordering on one receiver's bridge port are made in the bridge's namespace with nftables (a random
// 2 % of the datagrams to that port dropped, a random 5 % sent through a slow traffic class so that later
// datagrams overtake them), since this kernel may lack netem.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "e2e_logs.h"
#include "e2e_x11.h"
#include "lan_gtest.h"

using namespace tarvo::e2e;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tarvo::lan::kPatience;

namespace {

const std::string kSenderTitle = "Tarvo MPEG4 Video Broadcast";
const std::string kReceiverTitle = "Tarvo MPEG4 video receiver (Velmora)";

// Where the sender's controls are, in its client area (its stored form description).
constexpr int kStartX = 402 + 135 / 2, kStartY = 58 + 24 / 2;
// The list of announcements: ListBox1 inside GroupBox1.
constexpr int kListLeft = 396 + 8, kListTop = 184 + 24, kListWidth = 121, kListHeight = 73;

void Figure(const std::string& text) {
  std::printf("[e2e] %s\n", text.c_str());
  std::fflush(stdout);
}

std::string Fixed(double v, int digits = 1) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

// Lines of text in the sender's list: bands of rows that hold text-coloured (dark maroon) pixels.
int ListLines(const TImage& image) {
  if (image.Width < kListLeft + kListWidth || image.Height < kListTop + kListHeight) return -1;
  int lines = 0, run = 0;
  for (int y = kListTop + 1; y < kListTop + kListHeight - 1; ++y) {
    bool text = false;
    for (int x = kListLeft + 2; x < kListLeft + kListWidth - 2 && !text; ++x) {
      const std::uint32_t p = image.At(x, y);
      const int g = static_cast<int>((p >> 8) & 0xFF);
      text = g < 110;  // the list's background has green 158, its text 0
    }
    if (text) {
      ++run;
    } else {
      if (run >= 3) ++lines;
      run = 0;
    }
  }
  if (run >= 3) ++lines;
  return lines;
}

class TProgram {
 public:
  pid_t Pid = -1;
  TWindow Window = 0;
  int Host = 0;
  std::string PaintLog;
  std::string ErrorLog;
  bool Ended = false;
  int Status = 0;
};

class TBroadcastTest : public tarvo::lan::TLanTest {
 protected:
  explicit TBroadcastTest(int hosts) : TLanTest(hosts) {}

  void SetUp() override {
    TLanTest::SetUp();
    if (IsSkipped()) return;
    const std::string missing = XToolsMissing();
    if (!missing.empty()) GTEST_SKIP() << "no X tools for the end-to-end test: " << missing;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    FOut = std::string(E2E_OUTPUT_DIR) + "/" + info->name();
    std::string cmd = "rm -rf '" + FOut + "' && mkdir -p '" + FOut + "/runtime' && chmod 700 '" + FOut + "/runtime'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    FDisplay = std::make_unique<TXDisplay>(1280, 1024);
    Figure(std::string(info->name()) + ": display " + FDisplay->Name() + ", logs and screenshots in " + FOut);
  }

  void TearDown() override {
    // The programs go with the LAN; the display after them.
    TLanTest::TearDown();
    FDisplay.reset();
  }

  std::vector<std::string> ProgramEnv(const std::string& paintLog) const {
    // In a sanitizer build the programs' leak check at exit must not count what the system's D-Bus and
    // fontconfig libraries keep for the life of the process.
    const std::string suppressions = FOut + "/lsan.supp";
    std::ofstream(suppressions) << "leak:libdbus-1.so\nleak:libfontconfig.so\n";
    const char* lsan = std::getenv("LSAN_OPTIONS");
    return {"DISPLAY=" + FDisplay->Name(), "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + FOut + "/runtime",
            "TARVO_UNATTENDED=1", "TARVO_CAPTURE_DRIVERS=pattern", "TARVO_PAINT_LOG=" + paintLog,
            std::string("LSAN_OPTIONS=") + (lsan && *lsan ? std::string(lsan) + ":" : "") +
                "suppressions=" + suppressions + ":print_suppressions=0"};
  }

  // Starts a program on a host with its standard error kept in a file, and waits for its window.
  TProgram Launch(int host, const char* path, const std::string& title, const std::string& name) {
    TProgram p;
    p.Host = host;
    p.PaintLog = FOut + "/" + name + ".paint";
    p.ErrorLog = FOut + "/" + name + ".stderr";
    std::vector<std::string> argv{"/usr/bin/env"};
    for (const std::string& e : ProgramEnv(p.PaintLog)) argv.push_back(e);
    // sh redirects and execs: the pid stays the program's own.
    for (const std::string& a : {std::string("/bin/sh"), std::string("-c"), std::string("exec \"$0\" 2>>\"$1\""),
                                 std::string(path), p.ErrorLog})
      argv.push_back(a);
    p.Pid = Lan().Start(host, argv);
    p.Window = FDisplay->WaitWindow(title, p.Pid, kPatience);
    EXPECT_NE(p.Window, 0u) << name << " on host" << host << " showed no window; see " << p.ErrorLog;
    return p;
  }

  TProgram StartSender(int host, const std::string& name) {
    TProgram p = Launch(host, TARVOCAST_PATH, kSenderTitle, name);
    if (p.Window) {
      FDisplay->Move(p.Window, 20, 20);
      FDisplay->Raise(p.Window);
    }
    return p;
  }

  TProgram StartReceiver(int host, int slot) {
    TProgram p = Launch(host, TARVOVIEW_PATH, kReceiverTitle, "tarvoview-host" + std::to_string(host));
    if (p.Window) FDisplay->Move(p.Window, 20 + slot * 400, 600);
    return p;
  }

  bool Running(TProgram& p) {
    if (p.Ended) return false;
    int status = 0;
    pid_t r = ::waitpid(p.Pid, &status, WNOHANG);
    if (r == p.Pid) {
      p.Ended = true;
      p.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }

  // The window manager's close request; the exit status of the program.
  int Close(TProgram& p, milliseconds timeout = kPatience) {
    if (!Running(p)) return p.Status;
    EXPECT_TRUE(FDisplay->RequestClose(p.Window));
    p.Status = Lan().Wait(p.Pid, timeout);
    p.Ended = true;
    return p.Status;
  }

  std::vector<TWireEvent> Wire() const { return ReadWire(FWireLog); }

  void StartWitness(int host) {
    FWireLog = FOut + "/wire.log";
    FWitness = Lan().Start(host, {E2E_WIRE_PATH, FWireLog});
    EXPECT_TRUE(WaitUntil([&] { return CountKind(Wire(), "ready", 0, UINT64_MAX) > 0; }))
        << "the witness on host" << host << " does not listen";
  }

  // Checks done() every 200 ms until it holds; false when it still does not after timeout.
  static bool WaitUntil(const std::function<bool()>& done, milliseconds timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(200));
    }
    return true;
  }

  // Waits until no receiver has announced itself for quiet, and the sender's list shows at least lines lines: one
  // for each receiver, which stops once answered (on a busy machine one may announce itself again before the
  // answer reaches it, and be listed twice).
  bool WaitFound(const TProgram& sender, int lines, milliseconds quiet, milliseconds timeout, int* shown) {
    return WaitUntil(
        [&] {
          const std::uint64_t now = NowMs();
          const std::size_t recent = CountKind(Wire(), "login", now - static_cast<std::uint64_t>(quiet.count()), now);
          *shown = ListLines(FDisplay->Capture(sender.Window));
          return recent == 0 && *shown >= lines;
        },
        timeout);
  }

  // Whether every receiver painted a stamped picture from `from` on.
  static bool AllPainted(const std::vector<TProgram>& receivers, std::uint64_t from) {
    for (const TProgram& r : receivers)
      if (PaintFigures(ReadPaints(r.PaintLog), from, UINT64_MAX).DistinctStamps == 0) return false;
    return true;
  }

  // The namespace that holds the LAN's bridge (for nft and tc).
  std::string BridgePid() {
    std::string out;
    if (tarvo::lan::RunLanTool({"info", Lan().Name()}, &out) != 0) return "";
    std::istringstream s(out);
    std::string word, pid;
    while (s >> word)
      if (word == "parent" && s >> pid) return pid;
    return "";
  }

  int InBridge(const std::vector<std::string>& command, std::string* output = nullptr) {
    std::string cmd = "nsenter -t " + BridgePid() + " -n";
    for (const std::string& c : command) cmd += " '" + c + "'";
    cmd += output ? " 2>&1" : " >/dev/null 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return -1;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      if (output) output->append(buffer, n);
    int status = ::pclose(f);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void PrintReceiveBufferErrors() {
    std::string line = "UDP receive-buffer errors:";
    for (int k = 1; k <= Lan().HostCount(); ++k)
      line += " host" + std::to_string(k) + "=" + std::to_string(UdpRcvbufErrors(Lan().HostPid(k)));
    Figure(line);
  }

  void Screenshot(const std::string& name) {
    const std::string path = FOut + "/" + name + ".png";
    if (FDisplay->Screenshot(path)) Figure("screenshot " + path);
  }

  void Pause(milliseconds d, std::vector<TProgram*> watched) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(250));
      for (TProgram* p : watched)
        ASSERT_TRUE(Running(*p)) << "a program ended by itself (status " << p->Status << "); see " << p->ErrorLog;
    }
  }

  std::string FOut;
  std::string FWireLog;
  pid_t FWitness = -1;
  std::unique_ptr<TXDisplay> FDisplay;
};

// Hosts 1 sender, 2..4 receivers, 5 the witness.
class TCleanBroadcastTest : public TBroadcastTest {
 protected:
  TCleanBroadcastTest() : TBroadcastTest(5) {}
};

// Hosts 1 sender, 2 a receiver on a clean link, 3 a receiver behind a lossy, reordering bridge port, 4 the witness.
class TLossyBroadcastTest : public TBroadcastTest {
 protected:
  TLossyBroadcastTest() : TBroadcastTest(4) {}
};

// Hosts 1 sender, 2 a receiver and then, by mistake, a second one on the same machine, 3 the witness.
class TSecondReceiverTest : public TBroadcastTest {
 protected:
  TSecondReceiverTest() : TBroadcastTest(3) {}
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST_F(TSecondReceiverTest, ASecondReceiverOnOneMachineHarmsNeitherTheFirstNorTheSender) {
  StartWitness(3);
  TProgram first = StartReceiver(2, 0);
  ASSERT_NE(first.Window, 0u);
  TProgram sender = StartSender(1, "tarvocast");
  ASSERT_NE(sender.Window, 0u);
  int lines = 0;
  ASSERT_TRUE(WaitFound(sender, 1, milliseconds(3000), kPatience, &lines)) << "the list shows " << lines << " lines";
  ASSERT_TRUE(FDisplay->Click(sender.Window, kStartX, kStartY));
  const std::uint64_t started = NowMs();
  ASSERT_TRUE(WaitUntil([&] { return AllPainted({first}, started); })) << "the first receiver paints nothing";
  lines = ListLines(FDisplay->Capture(sender.Window));

  // The receiver started again on its machine: its user is told, and it stays silent while it runs and when it
  // is closed.
  const std::uint64_t again = NowMs();
  const long droppedBefore = UdpRcvbufErrors(Lan().HostPid(2));
  TProgram second = Launch(2, TARVOVIEW_PATH, kReceiverTitle, "tarvoview-host2-again");
  ASSERT_NE(second.Window, 0u);
  EXPECT_TRUE(WaitUntil([&] {
    return ReadText(second.ErrorLog).find("Another receiver seems to be running on this machine") != std::string::npos;
  })) << "the second receiver's user is not told; see " << second.ErrorLog;
  Pause(seconds(10), {&sender, &first, &second});
  Screenshot("two-receivers");
  EXPECT_EQ(Close(second), 0) << "see " << second.ErrorLog;
  Pause(seconds(3), {&sender, &first});
  const std::uint64_t checked = NowMs();

  const std::vector<TWireEvent> wire = Wire();
  const std::string host2 = Lan().Address(2);
  EXPECT_TRUE(LoginTimes(wire, host2, again).empty()) << "host2 announced itself again";
  EXPECT_EQ(std::count_if(wire.begin(), wire.end(),
                          [&](const TWireEvent& e) { return e.Kind == "logout" && e.Ms >= again; }),
            0)
      << "a departure of host2 went to the sender";
  const int listed = ListLines(FDisplay->Capture(sender.Window));
  EXPECT_EQ(listed, lines) << "the sender's list grew";

  // Every frame that reached the first receiver's machine is painted, but for a rare one that a busy link lost
  // (an answer breaking frames costs many). When the machine is so loaded that its kernel dropped datagrams for
  // want of buffer, only the order is checked.
  const TRecovery rec = Recovery(wire, ReadPaints(first.PaintLog), again, checked - 1000);
  const TPaintFigures f = PaintFigures(ReadPaints(first.PaintLog), again, checked);
  const long dropped = UdpRcvbufErrors(Lan().HostPid(2)) - droppedBefore;
  Figure("with a second receiver on its machine, the first painted " + std::to_string(rec.Painted) + " of " +
         std::to_string(rec.Sent) + " frames (" + std::to_string(rec.LossRuns) + " runs of unpainted frames, " +
         std::to_string(f.Paints) + " paints); the sender lists " + std::to_string(listed) + " lines; " +
         std::to_string(dropped) + " datagrams dropped for want of buffer on host2");
  EXPECT_TRUE(f.Rising);
  EXPECT_GT(rec.Sent, 0u);
  if (dropped == 0) {
    EXPECT_GE(rec.Painted * 100, rec.Sent * 99) << rec.LossRuns << " runs of unpainted frames";
  }

  EXPECT_EQ(Close(sender), 0) << "see " << sender.ErrorLog;
  EXPECT_EQ(Close(first), 0) << "see " << first.ErrorLog;
}

TEST_F(TCleanBroadcastTest, ThreeReceiversFindTheSenderAndPaintItsFrames) {
  StartWitness(5);
  std::vector<TProgram> receivers;
  for (int k = 2; k <= 4; ++k) receivers.push_back(StartReceiver(k, k - 2));
  for (const TProgram& r : receivers) ASSERT_NE(r.Window, 0u);

  // Until a sender answers, every receiver announces itself again and again (once a second) with its own address.
  EXPECT_TRUE(WaitUntil([&] {
    for (const TProgram& r : receivers)
      if (LoginTimes(Wire(), Lan().Address(r.Host)).size() < 3) return false;
    return true;
  })) << "a receiver does not announce itself again and again";
  const std::uint64_t announcedBy = NowMs();
  for (const TProgram& r : receivers) {
    const std::vector<std::uint64_t> logins = LoginTimes(Wire(), Lan().Address(r.Host));
    ASSERT_GE(logins.size(), 2u) << "host" << r.Host << " did not announce itself again";
    std::uint64_t shortest = UINT64_MAX, longest = 0;
    for (std::size_t i = 1; i < logins.size(); ++i) {
      shortest = std::min(shortest, logins[i] - logins[i - 1]);
      longest = std::max(longest, logins[i] - logins[i - 1]);
    }
    Figure("host" + std::to_string(r.Host) + " announces itself every " + std::to_string(shortest) + ".." +
           std::to_string(longest) + " ms");
  }
  Screenshot("1-announcing");

  // The sender's answers, counted on the bridge by the address they go to.
  const std::string rules = FOut + "/answers.nft";
  {
    std::ofstream nft(rules);
    nft << "table bridge tarvo_e2e {\n  chain answers {\n    type filter hook forward priority 0; policy accept;\n";
    for (const TProgram& r : receivers)
      nft << "    ip saddr " << Lan().Address(1) << " ip daddr " << Lan().Address(r.Host)
          << " udp dport 7708 counter\n";
    nft << "  }\n}\n";
  }
  std::string nftOutput;
  const bool counting = InBridge({"nft", "-f", rules}, &nftOutput) == 0;
  if (!counting) Figure("answers not counted: " + nftOutput);

  // The sender answers each of them: the announcements stop, and its list shows three lines.
  TProgram sender = StartSender(1, "tarvocast-1");
  ASSERT_NE(sender.Window, 0u);
  int lines = 0;
  EXPECT_TRUE(WaitFound(sender, 3, milliseconds(3000), kPatience, &lines)) << "the list shows " << lines << " lines";
  std::map<std::string, int> addresses;
  for (const TWireEvent& e : Wire())
    if (e.Kind == "login" && e.Ms >= announcedBy) ++addresses[e.Address];
  Figure("found: the sender lists " + std::to_string(lines) + " lines; last logins from " +
         std::to_string(addresses.size()) + " distinct addresses");
  for (const TProgram& r : receivers) EXPECT_TRUE(addresses.count(Lan().Address(r.Host))) << "host" << r.Host;
  if (counting) {
    // One line per answer: each listed address was answered, at that address.
    std::string listed;
    InBridge({"nft", "list", "chain", "bridge", "tarvo_e2e", "answers"}, &listed);
    std::istringstream in(listed);
    std::string line, answered;
    int distinct = 0;
    while (std::getline(in, line)) {
      const std::size_t daddr = line.find("ip daddr "), packets = line.find("packets ");
      if (daddr == std::string::npos || packets == std::string::npos) continue;
      const std::string address = line.substr(daddr + 9, line.find(' ', daddr + 9) - daddr - 9);
      const std::string count = line.substr(packets + 8, line.find(' ', packets + 8) - packets - 8);
      answered += " " + address + ":" + count;
      if (count != "0") ++distinct;
    }
    Figure("answers from the sender by address:" + answered);
    EXPECT_EQ(distinct, 3);
  }
  Screenshot("2-found");

  // Start, as a person clicks it; a minute of video.
  ASSERT_TRUE(FDisplay->Click(sender.Window, kStartX, kStartY));
  const std::uint64_t started = NowMs();
  std::vector<TProgram*> all{&sender};
  for (TProgram& r : receivers) all.push_back(&r);
  Pause(seconds(30), all);
  Screenshot("3-streaming");
  Pause(seconds(30), all);
  const std::uint64_t stopping = NowMs();
  EXPECT_EQ(Close(sender), 0) << "see " << sender.ErrorLog;
  const std::uint64_t stopped = NowMs();

  // Counted from before the sender started: no header can be missed at either end.
  const std::size_t headers = CountKind(Wire(), "header", announcedBy, stopped);
  Figure("clean link, " + Fixed(static_cast<double>(stopping - started) / 1000.0) + " s: " + std::to_string(headers) +
         " frame headers on the wire (" + Fixed(static_cast<double>(headers) * 1000.0 /
                                                 static_cast<double>(stopping - started)) + " per second)");
  ASSERT_GT(headers, 0u);
  for (const TProgram& r : receivers) {
    // The last frames' paints come a little after the sender stopped.
    const TPaintFigures f = PaintFigures(ReadPaints(r.PaintLog), announcedBy, stopped + 2000);
    const double share = static_cast<double>(f.DistinctStamps) / static_cast<double>(headers);
    Figure("host" + std::to_string(r.Host) + ": " + std::to_string(f.DistinctStamps) + " distinct stamps painted (" +
           Fixed(100.0 * share) + " % of the headers), " + std::to_string(f.Paints) + " paints, stamps " +
           std::to_string(f.FirstSeq) + ".." + std::to_string(f.LastSeq) + ", capture-to-paint " +
           Fixed(f.LatencyMedianMs) + " ms median, " + Fixed(f.LatencyP95Ms) + " ms p95");
    EXPECT_TRUE(f.Rising) << "host" << r.Host << " painted a stamp after a later one";
    EXPECT_GT(f.DistinctStamps, 0u) << "host" << r.Host;
  }

  // Without the sender every receiver announces itself again.
  EXPECT_TRUE(WaitUntil([&] {
    for (const TProgram& r : receivers)
      if (LoginTimes(Wire(), Lan().Address(r.Host), stopped).empty()) return false;
    return true;
  })) << "a receiver is silent after the sender left";

  // A sender started again is found again, and its frames are painted, without touching the receivers.
  const std::uint64_t startedAgain = NowMs();
  TProgram again = StartSender(1, "tarvocast-2");
  ASSERT_NE(again.Window, 0u);
  EXPECT_TRUE(WaitFound(again, 3, milliseconds(3000), kPatience, &lines)) << "the list shows " << lines << " lines";
  ASSERT_TRUE(FDisplay->Click(again.Window, kStartX, kStartY));
  std::vector<TProgram*> running{&again};
  for (TProgram& r : receivers) running.push_back(&r);
  Pause(seconds(6), running);
  EXPECT_TRUE(WaitUntil([&] { return AllPainted(receivers, startedAgain); })) << "a receiver paints nothing";
  const std::uint64_t sampled = NowMs();
  const std::size_t headersAgain = CountKind(Wire(), "header", startedAgain, sampled);
  for (const TProgram& r : receivers) {
    const TPaintFigures f = PaintFigures(ReadPaints(r.PaintLog), startedAgain, sampled + 500);
    Figure("sender started again: host" + std::to_string(r.Host) + " painted " + std::to_string(f.DistinctStamps) +
           " of " + std::to_string(headersAgain) + " frames");
    EXPECT_TRUE(f.Rising);
  }

  // Closing a receiver: it says goodbye, and the sender lists its departure.
  TProgram& leaving = receivers.back();
  const int listed = ListLines(FDisplay->Capture(again.Window));
  const std::uint64_t leaves = NowMs();
  EXPECT_EQ(Close(leaving), 0) << "see " << leaving.ErrorLog;
  std::size_t logouts = 0;
  EXPECT_TRUE(WaitUntil([&] {
    logouts = 0;
    for (const TWireEvent& e : Wire())
      if (e.Kind == "logout" && e.Ms >= leaves && e.Address == Lan().Address(leaving.Host)) ++logouts;
    lines = ListLines(FDisplay->Capture(again.Window));
    return logouts > 0 && lines > listed;
  })) << "no departure on the wire or in the list";
  EXPECT_EQ(logouts, 1u);
  Figure("after host" + std::to_string(leaving.Host) + " closed, the sender lists " + std::to_string(lines) + " lines");
  EXPECT_EQ(lines, listed + 1);
  Screenshot("4-receiver-left");

  EXPECT_EQ(Close(again), 0) << "see " << again.ErrorLog;
  for (TProgram& r : receivers) {
    if (r.Ended) continue;
    EXPECT_EQ(Close(r), 0) << "see " << r.ErrorLog;
  }
  PrintReceiveBufferErrors();
}

TEST_F(TLossyBroadcastTest, ReceiverBehindLossAndReorderingKeepsPainting) {
  StartWitness(4);
  TProgram clean = StartReceiver(2, 0);
  TProgram lossy = StartReceiver(3, 1);
  ASSERT_NE(clean.Window, 0u);
  ASSERT_NE(lossy.Window, 0u);
  const std::uint64_t launched = NowMs();
  TProgram sender = StartSender(1, "tarvocast");
  ASSERT_NE(sender.Window, 0u);
  int lines = 0;
  ASSERT_TRUE(WaitFound(sender, 2, milliseconds(3000), kPatience, &lines)) << "the list shows " << lines << " lines";

  // What host3 receives: 2 % of the datagrams dropped; of the rest 5 % through a slow class, overtaken by later ones.
  const std::string port = "p3";
  ASSERT_EQ(InBridge({"tc", "qdisc", "add", "dev", port, "root", "handle", "1:", "htb", "default", "10"}), 0);
  ASSERT_EQ(InBridge({"tc", "class", "add", "dev", port, "parent", "1:", "classid", "1:10", "htb", "rate", "10gbit"}), 0);
  ASSERT_EQ(InBridge({"tc", "class", "add", "dev", port, "parent", "1:", "classid", "1:20", "htb", "rate", "8mbit",
                      "ceil", "8mbit", "burst", "1600", "cburst", "1600"}),
            0);
  const std::string rules = FOut + "/shape.nft";
  std::ofstream(rules) << "table bridge tarvo_e2e {\n"
                          "  chain shape {\n"
                          "    type filter hook forward priority 0; policy accept;\n"
                          "    oifname \"" << port << "\" numgen random mod 100 < 2 counter drop\n"
                          "    oifname \"" << port << "\" numgen random mod 100 < 5 counter meta priority set 1:20\n"
                          "    oifname \"" << port << "\" counter\n"
                          "  }\n"
                          "}\n";
  std::string nftOutput;
  if (InBridge({"nft", "-f", rules}, &nftOutput) != 0) GTEST_SKIP() << "nftables cannot shape the bridge: " << nftOutput;

  ASSERT_TRUE(FDisplay->Click(sender.Window, kStartX, kStartY));
  Pause(seconds(15), {&sender, &clean, &lossy});
  Screenshot("lossy-streaming");
  Pause(seconds(15), {&sender, &clean, &lossy});
  EXPECT_EQ(Close(sender), 0) << "see " << sender.ErrorLog;
  const std::uint64_t stopped = NowMs();

  std::string counters;
  InBridge({"nft", "list", "table", "bridge", "tarvo_e2e"}, &counters);
  std::istringstream s(counters);
  std::string line;
  std::vector<std::string> packets;
  while (std::getline(s, line)) {
    std::size_t at = line.find("packets ");
    if (at != std::string::npos) packets.push_back(line.substr(at + 8, line.find(' ', at + 8) - at - 8));
  }
  if (packets.size() == 3)
    Figure("host3's bridge port: " + packets[0] + " datagrams dropped, " + packets[1] + " delayed behind later ones, " +
           packets[2] + " passed");

  const std::vector<TWireEvent> wire = Wire();
  const std::size_t headers = CountKind(wire, "header", launched, stopped);
  for (const TProgram* r : {&clean, &lossy}) {
    const TPaintFigures f = PaintFigures(ReadPaints(r->PaintLog), launched, stopped + 2000);
    const TRecovery rec = Recovery(wire, ReadPaints(r->PaintLog), launched, stopped);
    Figure(std::string(r == &lossy ? "lossy" : "clean") + " host" + std::to_string(r->Host) + ": " +
           std::to_string(f.DistinctStamps) + " distinct stamps painted of " + std::to_string(headers) +
           " headers; of " + std::to_string(rec.Sent) + " frames sent (" + std::to_string(rec.KeyFrames) +
           " key frames) " + std::to_string(rec.Painted) + " painted, " + std::to_string(rec.LossRuns) +
           " runs of unpainted frames, the longest " + std::to_string(rec.LongestRun) + " frames; at most " +
           std::to_string(rec.LongestRecovery) + " frames from a loss to the next painted stamp");
    EXPECT_TRUE(f.Rising) << "host" << r->Host;
    EXPECT_GT(f.DistinctStamps, 0u);
    // Right again within one key-frame interval (125 frames) after each loss, however it came about.
    EXPECT_LE(rec.LongestRecovery, 125u) << "host" << r->Host;
  }

  // It never crashed: it ends as it should when its window is closed.
  EXPECT_EQ(Close(lossy), 0) << "see " << lossy.ErrorLog;
  EXPECT_EQ(Close(clean), 0) << "see " << clean.ErrorLog;
  PrintReceiveBufferErrors();
}
