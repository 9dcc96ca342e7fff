// ctest: LABELS slow TIMEOUT 300
// The client's engine link against the real orvane-engine and against small scripted engines
// (shell scripts that write fixed frames), which stand in where the real engine cannot misbehave
// on demand: wrong protocol version, broken streams, silence, frames split over many writes.
#include "client/engine_link/engine_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "client/app/engine_test.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_engine.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

using testsupport::Emit;
using testsupport::Frame;
using testsupport::HelloReply;
using testsupport::ScriptEngine;
using testsupport::Str;
using testsupport::U32;

// Child processes of this test program (live or zombie), by pid.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid()) children.push_back(pid);
  }
  closedir(proc);
  return children;
}

class EngineClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<testsupport::ClientLogCapture>();
    // Keeps the engine's discovery on a loopback address of this test instead of the LAN.
    std::string target = testsupport::TestLoopbackAddress() + ":19871:19872";
    setenv("ORVANE_TEST_DISCOVERY_TARGET", target.c_str(), 1);
    unsetenv("ORVANE_ENGINE");
  }
  void TearDown() override { log_.reset(); }

  std::unique_ptr<testsupport::ClientLogCapture> log_;
};

TEST_F(EngineClientTest, EnginePathTakesTheVariableUnchangedElseBesideTheProgram) {
  struct Case {
    const char* variable;  // nullptr: unset
    bool fromVariable;
  };
  const Case cases[] = {{"/no/such/dir/engine bin", true}, {"", false}, {nullptr, false}};
  for (const Case& c : cases) {
    if (c.variable) setenv("ORVANE_ENGINE", c.variable, 1); else unsetenv("ORVANE_ENGINE");
    std::filesystem::path path = EngineClient::EnginePath();
    if (c.fromVariable) {
      EXPECT_EQ(path, c.variable);
    } else {
      std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
      EXPECT_EQ(path, self.parent_path() / "engine" / "orvane-engine");
    }
  }
  unsetenv("ORVANE_ENGINE");
}

TEST_F(EngineClientTest, RealEngineStartsAnswersPingsAndStopsCleanly) {
  EngineClient client;
  EXPECT_EQ(client.EngineName(), "");
  client.Stop();  // never started: nothing visible happens
  EXPECT_TRUE(Children().empty());

  ASSERT_TRUE(client.Start(ORVANE_ENGINE_PATH)) << log_->All();
  EXPECT_EQ(client.EngineName(), "orvane-engine 1.0.0");
  EXPECT_TRUE(log_->Has(spdlog::level::info, "Engine: orvane-engine 1.0.0 running"));
  EXPECT_EQ(Children().size(), 1u);

  // Pongs of each answer size come back through the reader's growing buffer, matched by echo.
  for (std::uint32_t size : {0u, 102400u, 307200u, 4194304u}) {
    EngineRoundTrip trip = EngineRoundTrips(client, size, 30000ms);
    EXPECT_TRUE(trip.valid) << size;
    EXPECT_GE(trip.appToEngineUs, 0.0);
    EXPECT_GE(trip.engineToAppUs, 0.0);
  }

  // Requests are matched by id: two in a row get two different uids.
  std::string first = client.NewDeviceUid();
  std::string second = client.NewDeviceUid();
  EXPECT_FALSE(first.empty());
  EXPECT_FALSE(second.empty());
  EXPECT_NE(first, second);

  // A second start ends the first engine (its input closed, it exits 0) before the new one runs.
  ASSERT_TRUE(client.Start(ORVANE_ENGINE_PATH)) << log_->All();
  EXPECT_EQ(log_->Count("Engine: ended with exit code 0"), 1);
  EXPECT_EQ(Children().size(), 1u);

  client.Stop();
  EXPECT_EQ(log_->Count("Engine: ended with exit code 0"), 2) << log_->All();
  EXPECT_TRUE(Children().empty());  // reaped: no zombie
  EXPECT_EQ(log_->Count("stopped unexpectedly"), 0);
  EXPECT_EQ(client.EngineName(), "orvane-engine 1.0.0");

  // Nothing is sent or waited for without an engine.
  std::vector<std::uint8_t> reply;
  EXPECT_FALSE(client.Request([](ove::Writer& w, std::uint32_t id) { w.U32(id); }, ove::Msg::NewDeviceUid, reply,
                              60000ms));
  EXPECT_FALSE(EngineRoundTrips(client, 0, 60000ms).valid);
}

TEST_F(EngineClientTest, MissingExecutableFailsWithItsErrorText) {
  setenv("ORVANE_ENGINE", "/no/such/dir/orvane-engine", 1);
  EngineClient client;
  EXPECT_FALSE(client.Start(EngineClient::EnginePath()));
  unsetenv("ORVANE_ENGINE");
  EXPECT_TRUE(log_->Has(spdlog::level::err, "Engine: could not start /no/such/dir/orvane-engine (error 2)"))
      << log_->All();
  EXPECT_TRUE(Children().empty());
  // The path is kept: the main loop tries again, 2 s after the attempt.
  client.KeepAlive();
  EXPECT_EQ(log_->Count("starting it again"), 0);
}

TEST_F(EngineClientTest, KilledEngineEndsTheSessionAndIsRestartedWithDiscovery) {
  EngineClient client;
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> statuses;
  client.SetHandler(EngineClient::kSessionSlot, [&](ove::Msg type, ove::Reader& r) {
    std::uint8_t state = r.U8();
    std::uint8_t error = r.U8();
    std::string text = r.Str();
    std::lock_guard guard(lock);
    statuses.push_back(std::to_string(static_cast<int>(type)) + " " + std::to_string(state) + " " +
                       std::to_string(error) + " " + text);
    cv.notify_all();
  });
  ASSERT_TRUE(client.Start(ORVANE_ENGINE_TEST_PATH)) << log_->All();
  client.SetDiscovery(true);
  // The engine's own log lines reach ours with the prefix.
  ASSERT_TRUE(log_->WaitFor("[engine] Discovery")) << log_->All();

  std::vector<pid_t> engines = Children();
  ASSERT_EQ(engines.size(), 1u);
  kill(engines[0], SIGKILL);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(cv.wait_for(guard, kWait, [&] { return !statuses.empty(); }));
    EXPECT_EQ(statuses, std::vector<std::string>{"140 3 1 the connection engine stopped unexpectedly"});
  }
  EXPECT_TRUE(log_->Has(spdlog::level::err, "Engine: stopped unexpectedly"));

  int before = log_->Count("[engine] Discovery");
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (client.EngineName().empty() || log_->Count("Engine: orvane-engine 1.0.0 running") < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log_->All();
    client.KeepAlive();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log_->Count("Engine: not running, starting it again"), 1);
  // Discovery was wanted, so the new engine gets it right after its hello.
  ASSERT_TRUE(log_->WaitFor("[engine] Discovery")) << log_->All();
  auto waitMore = std::chrono::steady_clock::now() + kWait;
  while (log_->Count("[engine] Discovery") <= before && std::chrono::steady_clock::now() < waitMore)
    std::this_thread::sleep_for(10ms);
  EXPECT_GT(log_->Count("[engine] Discovery"), before);

  client.Stop();
  EXPECT_TRUE(Children().empty());
  std::lock_guard guard(lock);
  EXPECT_EQ(statuses.size(), 1u);  // a requested stop makes up no status
}

// Scripted engines: what the client makes of each kind of answer to its hello.
TEST_F(EngineClientTest, HelloAnswersOfScriptedEngines) {
  const std::string idle = "cat >/dev/null\n";
  struct Case {
    const char* name;
    std::string body;
    bool started;
    std::string engineName;
    std::vector<std::string> logs;  // each must appear
  };
  const Case cases[] = {
      {"version mismatch", Emit(HelloReply(2, "old engine")) + idle, true, "old engine",
       {"Engine speaks protocol 2, this app speaks 1: update both together", "Engine: old engine running"}},
      {"empty name", Emit(HelloReply(1, "")) + idle, true, "engine", {"Engine: engine running"}},
      {"short answer", Emit(Frame(101, "")) + idle, true, "engine",
       {"Engine speaks protocol 0, this app speaks 1: update both together"}},
      {"exits first", "exit 0\n", false, "", {"Engine: stopped unexpectedly", "did not answer"}},
      {"length below 2", Emit(U32(1) + "xx") + idle, false, "",
       {"Engine: unreadable message stream", "Engine: stopped unexpectedly", "did not answer"}},
      {"length above 16 MiB", Emit(U32(0x1000001) + "xx") + idle, false, "", {"Engine: unreadable message stream"}},
      {"split over writes",
       [] {
         std::string frames = Frame(102, std::string("\x07", 1) + Str("debug line")) +
                              Frame(102, std::string("\x00", 1) + Str("error line")) + HelloReply(1, "split");
         std::string body;
         for (std::size_t i = 0; i < frames.size(); i += 5) body += Emit(frames.substr(i, 5)) + "sleep 0.01\n";
         return body + "cat >/dev/null\n";
       }(),
       true, "split", {"[engine] debug line", "[engine] error line", "Engine: split running"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptEngine script(c.body);
    EngineClient client;
    EXPECT_EQ(client.Start(script.path()), c.started) << log_->All();
    EXPECT_EQ(client.EngineName(), c.engineName);
    for (const std::string& text : c.logs) EXPECT_GT(log_->Count(text), 0) << text << "\n" << log_->All();
    client.Stop();
    EXPECT_TRUE(Children().empty());
  }
  EXPECT_TRUE(log_->Has(spdlog::level::debug, "[engine] debug line"));
  EXPECT_TRUE(log_->Has(spdlog::level::err, "[engine] error line"));
}

TEST_F(EngineClientTest, SilentEngineIsGivenUpAndTerminated) {
  // Ignores the end of its input, so the stop has to terminate it.
  ScriptEngine script("trap '' TERM\nexec sleep 60\n");
  EngineClient client;
  EXPECT_FALSE(client.Start(script.path()));
  EXPECT_TRUE(log_->Has(spdlog::level::err, "Engine: " + script.path() + " did not answer"));
  EXPECT_TRUE(log_->Has(spdlog::level::debug, "Engine: did not end in time, terminated"));
  EXPECT_EQ(log_->Count("stopped unexpectedly"), 0);
  EXPECT_TRUE(Children().empty());
}

TEST_F(EngineClientTest, MessagesReachTheirSlotsAndRepliesTheirRequests) {
  // Answers the hello, waits for the hello and the request (10 bytes each), then sends one message
  // of each routed kind, the request's reply twice (the later replaces the earlier), one type the
  // client does not know, and a message of the largest length.
  std::string body = Emit(HelloReply(1, "router")) + "head -c 20 >/dev/null\n" +
                     Emit(Frame(110, "d") + Frame(120, "r") + Frame(140, "s") + Frame(152, "") + Frame(153, "x") +
                          Frame(160, "") + Frame(131, U32(1) + Str("first")) + Frame(131, U32(1) + Str("device-uid")) +
                          Frame(130, "ab")) +
                     Emit(U32(0x1000000) + std::string("\x8f\x00", 2)) + "head -c 16777214 /dev/zero\n" +
                     "cat >/dev/null\n";
  ScriptEngine script(body);
  EngineClient client;
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto record = [&](int slot) {
    return [&, slot](ove::Msg type, ove::Reader& r) {
      std::lock_guard guard(lock);
      seen.push_back(std::to_string(slot) + ":" + std::to_string(static_cast<int>(type)) + ":" +
                     std::to_string(r.remaining()));
      cv.notify_all();
    };
  };
  for (int slot = 0; slot < 3; ++slot) client.SetHandler(slot, record(slot));
  ASSERT_TRUE(client.Start(script.path())) << log_->All();

  // Its payload is taken off the reader's buffer before the engine sends the replies.
  std::vector<std::uint8_t> reply;
  ASSERT_TRUE(client.Request([](ove::Writer& w, std::uint32_t id) { w.U32(id); }, ove::Msg::NewDeviceUid, reply,
                             std::chrono::milliseconds(30000)));
  ove::Reader r(reply.data(), reply.size());
  EXPECT_EQ(r.U32(), 1u);
  std::string uid = r.Str();
  EXPECT_TRUE(uid == "first" || uid == "device-uid") << uid;

  std::unique_lock guard(lock);
  ASSERT_TRUE(cv.wait_for(guard, kWait, [&] { return seen.size() >= 5; })) << seen.size();
  EXPECT_EQ(seen, (std::vector<std::string>{"0:110:1", "1:120:1", "2:140:1", "2:152:0", "2:143:16777214"}));
  guard.unlock();
  client.Stop();
}

TEST_F(EngineClientTest, NewDeviceUidAndARequestWhoseEngineDies) {
  struct Case {
    const char* name;
    std::string afterRequest;
    std::string uid;
  };
  const Case cases[] = {
      {"answered", Emit(Frame(131, U32(1) + Str("0123456789abcdef"))) + "cat >/dev/null\n", "0123456789abcdef"},
      {"uid cut short", Emit(Frame(131, U32(1) + U32(50) + "abc")) + "cat >/dev/null\n", ""},
      {"engine dies", "exit 0\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptEngine script(Emit(HelloReply(1, "uids")) + "head -c 20 >/dev/null\n" + c.afterRequest);
    EngineClient client;
    ASSERT_TRUE(client.Start(script.path())) << log_->All();
    // The dying engine must end the wait at once, long before the 3 s time-out would; the time-out
    // path itself is covered by the cut-short case only through the parse, so nothing here waits 3 s.
    EXPECT_EQ(client.NewDeviceUid(), c.uid);
    client.Stop();
  }
}

TEST_F(EngineClientTest, ReplacingAHandlerWaitsForItsRunningCall) {
  ScriptEngine script(Emit(HelloReply(1, "slow")) + Emit(Frame(140, "")) + "cat >/dev/null\n");
  EngineClient client;
  std::mutex lock;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  std::atomic<int> calls{0};
  client.SetHandler(EngineClient::kSessionSlot, [&](ove::Msg, ove::Reader&) {
    ++calls;
    std::unique_lock guard(lock);
    entered = true;
    cv.notify_all();
    cv.wait(guard, [&] { return release; });
  });
  ASSERT_TRUE(client.Start(script.path()));
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(cv.wait_for(guard, kWait, [&] { return entered; }));
  }
  std::atomic<bool> replaced{false};
  std::thread replacer([&] {
    client.SetHandler(EngineClient::kSessionSlot, {});
    replaced = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(replaced);
  {
    std::lock_guard guard(lock);
    release = true;
  }
  cv.notify_all();
  replacer.join();
  EXPECT_TRUE(replaced);
  client.Stop();
  EXPECT_EQ(calls, 1);
}

TEST_F(EngineClientTest, EngineGetsOnlyItsThreeStandardDescriptors) {
  int leaky = open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(leaky, 0);
  std::string fd = std::to_string(leaky);
  ScriptEngine script("if [ -e /proc/$$/fd/" + fd + " ]; then " + Emit(HelloReply(1, "leaked")) + "else " +
                      Emit(HelloReply(1, "clean")) + "fi\ncat >/dev/null\n");
  EngineClient client;
  ASSERT_TRUE(client.Start(script.path()));
  EXPECT_EQ(client.EngineName(), "clean");
  client.Stop();
  close(leaky);
}

TEST_F(EngineClientTest, RoundTripMeasurementRunsAndReportsItsOutcome) {
  ScriptEngine deaf(Emit(HelloReply(1, "deaf")) + "cat >/dev/null\n");
  struct Case {
    std::string engine;
    int exitCode;
    std::string log;  // must appear
  };
  const Case cases[] = {
      {ORVANE_ENGINE_PATH, 0, "Engine test, 300 KB answer: engine -> app: median "},
      {deaf.path(), 2, "Engine test: no answer"},
      {"/no/such/dir/orvane-engine", 1, "Engine: could not start /no/such/dir/orvane-engine (error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    setenv("ORVANE_ENGINE", c.engine.c_str(), 1);
    int before = log_->Count("Engine test, ");
    EXPECT_EQ(RunEngineTest(), c.exitCode);
    EXPECT_GT(log_->Count(c.log), 0) << log_->All();
    EXPECT_EQ(log_->Count("Engine test, ") - before, c.exitCode == 0 ? 6 : 0);
    EXPECT_TRUE(Children().empty());
  }
  unsetenv("ORVANE_ENGINE");
  // Six lines in order: sizes 0, 100, 300 KB, each app -> engine before engine -> app.
  std::string all = log_->All();
  std::size_t at = 0;
  for (const char* size : {"0", "100", "300"}) {
    for (const char* way : {"app -> engine", "engine -> app"}) {
      std::string line = std::string("Engine test, ") + size + " KB answer: " + way + ": median ";
      std::size_t found = all.find(line, at);
      ASSERT_NE(found, std::string::npos) << line;
      at = found + 1;
    }
  }
}

}  // namespace
}  // namespace orvane
