// The updater's control side: the daily check rule on an injected clock, checks against a loopback
// manifest server (bench mode, where the manifest address comes from ORVANE_UPDATE_URL), the
// hand-over of each job from its thread, and the update state the launcher page shows.
#include "client/app/update_jobs.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/qpc_clock.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/http_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orvane::App;
using orvane::UpdateInfo;
using testsupport::HttpPeer;
using testsupport::HttpReply;

// Upper bound for every polling loop in this file, so that a check which never ends fails its test
// instead of hanging the run.
constexpr auto kWait = 30s;
// Sixty-four hex digits, the length of a SHA-256 digest written in hex; the manifest sends it as
// "sha256" and no test here downloads anything that is compared against it.
const std::string kSum = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Never fetched here; a loopback installer address is what bench mode lets through.
const std::string kLocalInstaller = "http://127.0.0.1:9/Quillon-Setup-1.2.0.exe";

// The counter the updater reads in these tests; moved by hand across days.
std::atomic<std::int64_t> gNow{1000000};
// Passed to SetUpdateClock in SetUp, so every time the updater reads comes from gNow; tests move
// time by adding ticks to gNow, converted with SecondsToQpcTicks.
std::int64_t FakeNow() { return gNow.load(); }

// Only the version changes between the manifests these tests serve; the size 52428800 is exactly
// 50 MiB (52428800 / 1048576 = 50).
json Manifest(const std::string& version) {
  return json{{"version", version},
              {"url", kLocalInstaller},
              {"sha256", kSum},
              {"size", 52428800},
              {"notes", {"Faster start", "Fewer stalls"}}};
}

// The manifest site: answers every request with the status and document the test set.
class ManifestServer {
 public:
  // The reply is built under mutex_, so a Serve call from the test thread never mixes with a
  // request being answered; every request is counted, including those answered with an error
  // status.
  ManifestServer()
      : peer_([this](const testsupport::HttpRequest&) {
          std::lock_guard lock(mutex_);
          ++requests_;
          HttpReply reply;
          reply.status = status_;
          reply.content_type = "application/json";
          reply.body = body_;
          return reply;
        }) {}
  // The document is serialized once here, and every later request gets that same text and status
  // until the next Serve.
  void Serve(int status, const json& doc) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = doc.dump();
  }
  // The total across all checks since the fixture was built; tests compare it with how many checks
  // should have reached the server.
  int Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // SetUp exports this address as ORVANE_UPDATE_URL, which is where bench mode takes its manifest
  // from.
  std::string Url() const { return peer_.Url("/downloads/quillon.json"); }

 private:
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  int requests_ = 0;
  // Declared last, so it is constructed after, and destroyed before, the fields its handler reads
  // through the captured this pointer.
  HttpPeer peer_;
};

class UpdateJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // the test server writes to clients that may have gone
    log_ = std::make_unique<testsupport::ClientLogCapture>();

    // mkdtemp fills in the XXXXXX in place, so the template has to be a writable array; the
    // cleanup test places installers under dir_ and expects the updater to find them there through
    // TMPDIR.
    char dir[] = "/tmp/update_jobs_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("TMPDIR", dir_.c_str(), 1);
    setenv("ORVANE_UPDATE_URL", server_.Url().c_str(), 1);
    server_.Serve(200, Manifest("1.2.0"));
    // gNow is global and tests move it forward, so each test starts again from the same tick
    // count.
    gNow = 1000000;
    orvane::SetUpdateClock(FakeNow);
    // Bench mode takes the manifest from ORVANE_UPDATE_URL, so nothing here reaches the real site.
    app_.benchMode = 0;
  }

  // The injected clock is removed before the next test; remove_all reports errors through the
  // error_code instead of throwing.
  void TearDown() override {
    orvane::SetUpdateClock(nullptr);
    log_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Polls as the frame loop does until the running check has been collected.
  static void FinishCheck(App& app) {
    // A failed ASSERT in this helper only returns from the helper, and the calling test goes on
    // with the job still set.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (app.updateCheckJob) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the check never finished";
      std::this_thread::sleep_for(5ms);
      // Collecting a finished job is what sets updateCheckJob back to null and ends this loop;
      // when no check was started, the loop body never runs.
      app.PollUpdate();
    }
  }

  std::unique_ptr<testsupport::ClientLogCapture> log_;
  fs::path dir_;
  ManifestServer server_;
  App app_;
};

// Values up to 511 bytes come back whole, and a 512-byte value gives the same empty string as an
// unset or empty variable, the behaviour of a 512-byte buffer that also has to hold the
// terminating NUL.
TEST(ReadEnvVarTest, OnlyValuesThatFitTheBuffer) {
  struct Case {
    const char* what;
    bool set;
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"unset", false, "", ""},
      {"empty", true, "", ""},
      {"one byte", true, "x", "x"},
      {"511 bytes", true, std::string(511, 'a'), std::string(511, 'a')},
      {"512 bytes", true, std::string(512, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.set) {
      setenv("QUILLON_TEST_VARIABLE", c.value.c_str(), 1);
    } else {
      unsetenv("QUILLON_TEST_VARIABLE");
    }
    EXPECT_EQ(orvane::ReadEnvVar("QUILLON_TEST_VARIABLE"), c.expected);
  }
}

TEST_F(UpdateJobsTest, CheckThreadHandsItsResultOverWhicheverSideLetsGoFirst) {
  auto job = std::make_shared<App::UpdateJob<UpdateInfo>>();
  // The thread gets its own copy of the shared pointer and is detached; true lets it accept the
  // loopback installer address, so the only way to learn the outcome is to poll done under the
  // job's mutex.
  std::thread(orvane::UpdateCheckThread, job, server_.Url(), true).detach();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (true) {
    {
      std::lock_guard lock(job->mutex);
      // The break leaves the inner block, and the lock_guard releases the mutex on the way out.
      if (job->done) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard lock(job->mutex);
    EXPECT_TRUE(job->result.ok) << job->result.error;
    EXPECT_TRUE(job->result.available);
    EXPECT_EQ(job->result.version, "1.2.0");
  }

  // Without local addresses the loopback installer is refused; here the main side lets go at once
  // and the thread frees the job alone.
  auto refused = std::make_shared<App::UpdateJob<UpdateInfo>>();
  // The weak_ptr watches the job without owning it; once the thread drops the only remaining
  // owner, watch expires and the loop below ends.
  std::weak_ptr<App::UpdateJob<UpdateInfo>> watch = refused;
  std::thread(orvane::UpdateCheckThread, std::move(refused), server_.Url(), false).detach();
  while (!watch.expired()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  // Both threads fetched the manifest, so the refusal of the loopback installer address comes only
  // after the request has been made.
  EXPECT_EQ(server_.Requests(), 2);
}

TEST_F(UpdateJobsTest, AutomaticCheckComesOnceADay) {
  // With no earlier check in this run, the first poll starts one at once and stores the current
  // tick count as its start time.
  app_.PollUpdate();
  ASSERT_NE(app_.updateCheckJob, nullptr);
  EXPECT_EQ(app_.lastUpdateCheck, gNow.load());
  FinishCheck(app_);
  EXPECT_EQ(server_.Requests(), 1);
  EXPECT_TRUE(app_.updateChecked);
  EXPECT_TRUE(app_.updateLastOk);

  // After exactly one recheck interval nothing starts; one more tick makes it more than a day. For
  // example, a start at 1000000 needs now greater than 1000000 + day.
  gNow += orvane::platform::SecondsToQpcTicks(orvane::kUpdateRecheckSeconds);
  app_.PollUpdate();
  EXPECT_EQ(app_.updateCheckJob, nullptr) << "exactly a day is not yet more than a day";
  gNow += 1;
  app_.PollUpdate();
  ASSERT_NE(app_.updateCheckJob, nullptr);
  EXPECT_EQ(app_.lastUpdateCheck, gNow.load());
  FinishCheck(app_);
  EXPECT_EQ(server_.Requests(), 2);
}

TEST_F(UpdateJobsTest, AutomaticCheckWaitsForSettingSessionAndPhase) {
  struct Case {
    const char* what;
    bool checkUpdates;
    bool session;
    std::string phase;
    std::int64_t sinceLast;  // ticks since the last check started; 0: none in this run
    bool starts;
  };
  // The recheck interval in clock ticks; the table backdates lastUpdateCheck by values measured
  // against it.
  const std::int64_t day = orvane::platform::SecondsToQpcTicks(orvane::kUpdateRecheckSeconds);
  const Case cases[] = {
      {"first poll", true, false, "", 0, true},
      {"a day and a tick later", true, false, "", day + 1, true},
      {"an hour later", true, false, "", day / 24, false},
      {"checks switched off", false, false, "", 0, false},
      {"during a session", true, true, "", 0, false},
      {"after a failed download", true, false, "failed", 0, false},
      {"while downloading", true, false, "downloading", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    App app;
    app.benchMode = 0;
    app.settings.checkUpdates = c.checkUpdates;
    // An open session blocks the automatic check even though it was never started.
    if (c.session) app.session = std::make_unique<orvane::StreamSession>();  // never started
    app.updatePhase = c.phase;
    // A value of 0 leaves lastUpdateCheck at its default; any other value sets the last start that
    // many ticks before now, so day / 24 means an hour ago and gives no check.
    if (c.sinceLast != 0) app.lastUpdateCheck = gNow - c.sinceLast;
    app.PollUpdate();
    EXPECT_EQ(app.updateCheckJob != nullptr, c.starts);
    // Collects the check in the cases where one started, before the local App goes out of scope.
    FinishCheck(app);
  }

  // The page command checks whatever the setting says.
  app_.settings.checkUpdates = false;
  // The automatic poll respects checkUpdates being off, while the page command below starts a
  // check anyway.
  app_.PollUpdate();
  EXPECT_EQ(app_.updateCheckJob, nullptr);
  app_.StartUpdateCheck();
  EXPECT_NE(app_.updateCheckJob, nullptr);
  FinishCheck(app_);
}

TEST_F(UpdateJobsTest, OnlyOneCheckAndNoneBesideADownloadOrAStartingInstaller) {
  app_.StartUpdateCheck();
  // A second request while a check is running keeps the same job object, and the server sees only
  // one request.
  const auto first = app_.updateCheckJob;
  ASSERT_NE(first, nullptr);
  app_.StartUpdateCheck();
  EXPECT_EQ(app_.updateCheckJob, first);
  FinishCheck(app_);
  EXPECT_EQ(server_.Requests(), 1);

  // The download job is only present, never finished; its presence alone is enough to block a
  // check, and so is the phase "starting".
  app_.updateDownloadJob = std::make_shared<App::UpdateJob<std::string>>();
  app_.StartUpdateCheck();
  EXPECT_EQ(app_.updateCheckJob, nullptr);
  app_.updateDownloadJob.reset();
  app_.updatePhase = "starting";
  app_.StartUpdateCheck();
  EXPECT_EQ(app_.updateCheckJob, nullptr);
}

TEST_F(UpdateJobsTest, BenchModeWithoutAManifestAddressNeverChecks) {
  // Without a manifest address in bench mode nothing starts, and lastUpdateCheck stays 0, so no
  // start time is recorded either.
  unsetenv("ORVANE_UPDATE_URL");
  app_.StartUpdateCheck();
  EXPECT_EQ(app_.updateCheckJob, nullptr);
  EXPECT_EQ(app_.lastUpdateCheck, 0);
  app_.PollUpdate();
  EXPECT_EQ(app_.updateCheckJob, nullptr);
  EXPECT_EQ(server_.Requests(), 0);
}

TEST_F(UpdateJobsTest, ResultsAreKeptAcrossAFailedCheckAndLoggedOncePerVersion) {
  // A stale download failure that the next successful check is expected to clear.
  app_.updatePhase = "failed";
  app_.updateError = "The download did not work.";
  app_.StartUpdateCheck();
  FinishCheck(app_);
  EXPECT_TRUE(app_.updateInfo.ok);
  EXPECT_EQ(app_.updatePhase, "") << "a successful check clears an old failure";
  EXPECT_EQ(app_.updateError, "");

  app_.StartUpdateCheck();  // the same version again
  FinishCheck(app_);
  // The second check finds the same version, yet the line appears only once in the log.
  EXPECT_EQ(log_->CountExact("Update check: newest version 1.2.0 (newer than this one)"), 1) << log_->All();

  // A 500 with an empty object fails the check, but the earlier result is kept: ok turns false
  // while version and notes still show 1.2.0.
  server_.Serve(500, json::object());
  app_.StartUpdateCheck();
  FinishCheck(app_);
  EXPECT_EQ(log_->CountExact("Update check: no answer (the server answered 500)"), 1) << log_->All();
  const json state = app_.UpdateStateJson();
  EXPECT_EQ(state["checked"], true);
  EXPECT_EQ(state["ok"], false);
  EXPECT_EQ(state["available"], true);
  EXPECT_EQ(state["version"], "1.2.0");
  EXPECT_EQ(state["notes"], json({"Faster start", "Fewer stalls"}));
  // The page says why the check failed.
  EXPECT_EQ(state["checkError"], "the server answered 500");

  // With required_below "1.1" the running version, 1.0.0 (the installer name the cleanup test
  // treats as the running one), counts as needing the update, and the log says "(needed)".
  json needed = Manifest("1.3.0");
  needed["required_below"] = "1.1";
  server_.Serve(200, needed);
  app_.StartUpdateCheck();
  FinishCheck(app_);
  EXPECT_EQ(log_->CountExact("Update check: newest version 1.3.0 (needed)"), 1) << log_->All();
  // A successful check clears the reason left by the earlier failed one.
  EXPECT_EQ(app_.UpdateStateJson()["checkError"], "");
  server_.Serve(200, Manifest("1.0.0"));
  app_.StartUpdateCheck();
  FinishCheck(app_);
  // 1.0.0 is not newer than the running version, so the log line has no suffix and available
  // becomes false.
  EXPECT_EQ(log_->CountExact("Update check: newest version 1.0.0"), 1) << log_->All();
  EXPECT_EQ(app_.UpdateStateJson()["available"], false);
}

TEST_F(UpdateJobsTest, FinishedJobsAreCollectedDuringASession) {
  struct Case {
    const char* what;
    std::string result;
    std::string phase;
    std::string error;
  };
  const Case cases[] = {
      {"failed download", "The download did not work.", "failed", "The download did not work."},
      // An empty result starts the installer; the file is missing here, so the start fails.
      {"verified download", "", "failed", "The system did not start the installer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    App app;
    // A session blocks only the start of automatic checks; jobs that have already finished are
    // still collected while it is open.
    app.session = std::make_unique<orvane::StreamSession>();  // never started
    app.updatePhase = "downloading";
    app.installerPath = dir_ / "Quillon-Setup-1.2.0.exe";
    app.updateCheckJob = std::make_shared<App::UpdateJob<UpdateInfo>>();
    app.updateCheckJob->done = true;
    app.updateCheckJob->result.ok = false;
    app.updateCheckJob->result.error = "the server answered 500";
    app.updateDownloadJob = std::make_shared<App::UpdateJob<std::string>>();
    app.updateDownloadJob->done = true;
    app.updateDownloadJob->result = c.result;
    // This first poll collects only the download, and the phase and error follow from its result
    // string; the finished check stays until no download is left.
    app.PollUpdate();
    EXPECT_EQ(app.updateDownloadJob, nullptr);
    EXPECT_EQ(app.updatePhase, c.phase);
    EXPECT_EQ(app.updateError, c.error);
    app.PollUpdate();  // the check waited for the download; now it is collected too
    EXPECT_EQ(app.updateCheckJob, nullptr);
    EXPECT_TRUE(app.updateChecked);
    // The check's failing result sets updateLastOk to false but leaves the phase as the download
    // set it.
    EXPECT_FALSE(app.updateLastOk);
    EXPECT_EQ(app.updatePhase, c.phase);
  }
}

// A check that ends while a download runs must not swap the update the download belongs to: the
// progress keeps its size and the installer start names its version. The check is collected once
// the download is over.
TEST_F(UpdateJobsTest, ACheckEndingDuringADownloadWaitsForIt) {
  // Halfway through a 1.2.0 download: 500 of 1000 bytes gives a progress of 0.5, while the
  // finished check reports 1.3.0 with size 4000.
  app_.updateInfo.ok = true;
  app_.updateInfo.available = true;
  app_.updateInfo.version = "1.2.0";
  app_.updateInfo.size = 1000;
  app_.updatePhase = "downloading";
  app_.installerPath = dir_ / "missing" / "Quillon-Setup-1.2.0.exe";
  app_.updateBytes->store(500);
  app_.updateDownloadJob = std::make_shared<App::UpdateJob<std::string>>();
  app_.updateCheckJob = std::make_shared<App::UpdateJob<UpdateInfo>>();
  app_.updateCheckJob->done = true;
  app_.updateCheckJob->result = app_.updateInfo;
  app_.updateCheckJob->result.version = "1.3.0";
  app_.updateCheckJob->result.size = 4000;

  // The check is done, but the download is still running, so the check stays in place and
  // updateInfo keeps the version being downloaded.
  app_.PollUpdate();
  EXPECT_EQ(app_.updateInfo.version, "1.2.0");
  EXPECT_NE(app_.updateCheckJob, nullptr);
  json state = app_.UpdateStateJson();
  EXPECT_EQ(state["version"], "1.2.0");
  EXPECT_DOUBLE_EQ(state["progress"].get<double>(), 0.5);

  {
    // Marks the download finished under the job's mutex, the same way the download thread would.
    std::lock_guard lock(app_.updateDownloadJob->mutex);
    app_.updateDownloadJob->done = true;
  }
  app_.PollUpdate();  // the verified download starts its installer (missing here, so it fails)
  // No installer start for 1.3.0 is logged here, because the check's result has not yet replaced
  // the version being installed.
  EXPECT_EQ(log_->CountExact("Update: installer for 1.3.0 started, closing"), 0);
  EXPECT_EQ(app_.updateInfo.version, "1.2.0");
  EXPECT_EQ(app_.updatePhase, "failed");

  // With the download gone, this poll finally collects the check, and its 1.3.0 result takes over.
  app_.PollUpdate();
  EXPECT_EQ(app_.updateCheckJob, nullptr);
  EXPECT_EQ(app_.updateInfo.version, "1.3.0");
}

// A download of the running version is an installer that has done its work: it goes with the first
// check of each run, whether that check is automatic or the page's, and only then.
TEST_F(UpdateJobsTest, RunningVersionsInstallerGoesWithTheFirstCheckOfARun) {
  // Only the running version's installer counts: the one loose in the temp directory, or inside a
  // Quillon-update- folder. The newer version's installer and the one in another folder must
  // survive.
  const fs::path loose = dir_ / "Quillon-Setup-1.0.0.exe";
  const fs::path own = dir_ / "Quillon-update-a1b2c3" / "Quillon-Setup-1.0.0.exe";
  const fs::path newer = dir_ / "Quillon-update-d4e5f6" / "Quillon-Setup-1.2.0.exe";
  const fs::path foreign = dir_ / "other-folder" / "Quillon-Setup-1.0.0.exe";
  for (const fs::path& file : {loose, own, newer, foreign}) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "installer";
  }
  app_.PollUpdate();  // automatic first check
  FinishCheck(app_);
  EXPECT_FALSE(fs::exists(loose));
  EXPECT_FALSE(fs::exists(own.parent_path())) << "the emptied download folder goes too";
  EXPECT_TRUE(fs::exists(newer));
  EXPECT_TRUE(fs::exists(foreign));

  // A new copy made later in the same run outlives the second check, because the cleanup happens
  // only with the first check of a run.
  std::ofstream(loose) << "installer";
  app_.StartUpdateCheck();  // the page's, later in the same run
  FinishCheck(app_);
  EXPECT_TRUE(fs::exists(loose));

  // A fresh App is a new run, so its first check removes the file again, even though it is started
  // from the page.
  App fromPage;
  fromPage.benchMode = 0;
  fromPage.StartUpdateCheck();
  FinishCheck(fromPage);
  EXPECT_FALSE(fs::exists(loose));
}

TEST_F(UpdateJobsTest, StateObjectForThePage) {
  // Before any check the object has only these seven keys; the keys that describe an update appear
  // in the second expectation, once updateInfo holds an available update.
  EXPECT_EQ(app_.UpdateStateJson(), json({{"checking", false},
                                          {"checked", false},
                                          {"ok", false},
                                          {"available", false},
                                          {"phase", ""},
                                          {"error", ""},
                                          {"checkError", ""}}));

  app_.updateChecked = true;
  app_.updateLastOk = true;
  app_.updatePhase = "downloading";
  // A job that is never started still makes "checking" true; it is reset after this comparison, so
  // the size table below is not affected by it.
  app_.updateCheckJob = std::make_shared<App::UpdateJob<UpdateInfo>>();
  app_.updateInfo.ok = true;
  app_.updateInfo.available = true;
  app_.updateInfo.required = true;
  app_.updateInfo.version = "1.2.0";
  app_.updateInfo.notes = {"a", "b"};
  app_.updateInfo.size = 52428800;
  // 13107200 of 52428800 bytes is a quarter, and 52428800 / 1048576 gives sizeMb 50.0.
  app_.updateBytes->store(13107200);
  EXPECT_EQ(app_.UpdateStateJson(), json({{"checking", true},
                                          {"checked", true},
                                          {"ok", true},
                                          {"available", true},
                                          {"phase", "downloading"},
                                          {"error", ""},
                                          {"checkError", ""},
                                          {"version", "1.2.0"},
                                          {"notes", {"a", "b"}},
                                          {"required", true},
                                          {"sizeMb", 50.0},
                                          {"progress", 0.25}}));
  app_.updateCheckJob.reset();

  struct Case {
    std::uint64_t size;
    std::uint64_t bytes;
    double sizeMb;
    double progress;
  };
  // sizeMb is size / 1048576 rounded to one decimal, so 1000000 gives 0.954 → 1.0 and 123456789
  // gives 117.74 → 117.7; progress is bytes / size capped at 1.0, and it is 0.0 when the size is
  // 0.
  const Case cases[] = {
      {1000000, 0, 1.0, 0.0},
      {123456789, 123456789, 117.7, 1.0},
      {262144, 0, 0.3, 0.0},            // 0.25 MiB: the half goes up
      {100, 250, 0.0, 1.0},             // a counter past the size shows 1.0
      {0, 10, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    app_.updateInfo.size = c.size;
    app_.updateBytes->store(c.bytes);
    const json state = app_.UpdateStateJson();
    EXPECT_DOUBLE_EQ(state["sizeMb"].get<double>(), c.sizeMb);
    EXPECT_DOUBLE_EQ(state["progress"].get<double>(), c.progress);
  }
}

TEST_F(UpdateJobsTest, NoticeTextNamesAnAvailableVersion) {
  // The text stays empty until updateInfo is ok and available; required switches it to the wording
  // that asks the user to update in order to keep playing.
  EXPECT_EQ(app_.UpdateNoticeText(), "");
  app_.updateInfo.ok = true;
  app_.updateInfo.version = "1.2.0";
  EXPECT_EQ(app_.UpdateNoticeText(), "") << "nothing newer";
  app_.updateInfo.available = true;
  EXPECT_EQ(app_.UpdateNoticeText(), " Quillon 1.2.0 is available and may fix this.");
  app_.updateInfo.required = true;
  EXPECT_EQ(app_.UpdateNoticeText(), " Quillon 1.2.0 is needed to keep playing: see the Play page.");
}

}  // namespace
