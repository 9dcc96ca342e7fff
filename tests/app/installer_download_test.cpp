// The update installer: download and checks against a loopback server, the file it leaves in the
// temporary folder, and its start as a real detached program (a shell script standing in for the
// installer, which writes down the arguments it was given). Opening the product page runs a
// stand-in xdg-open put first on PATH.
#include "client/app/installer_download.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_request.h"
#include "client/app/update_jobs.h"
#include "platform/child_process.h"
#include "platform/shell_open.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/http_peer.h"
#include "tests/support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::App;
using orvane::UpdateInfo;
using testsupport::HttpPeer;
using testsupport::HttpReply;

// Bounds every polling loop in this file (WaitForFile, FinishDownload), so a download or detached
// program that never finishes fails the test after 30 s instead of hanging it.
constexpr auto kWait = 30s;
// The user-facing texts that DownloadInstaller returns and the App stores as updateError; the
// tests compare them exactly, so any change of wording must be made here too.
constexpr char kDownloadFailed[] = "The download did not work.";
constexpr char kNotPublished[] = "The downloaded file was not the published one, so it was not used.";
constexpr char kNotSaved[] = "The installer could not be saved.";

// A path that cannot be opened gives an empty string here, which makes a missing file show up as a
// plain mismatch in the expectations.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Truncates any earlier content; the tests use it to plant an older file that a refused download
// must leave as it was.
void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Waits for a file that a detached program writes; false when it never comes.
bool WaitForFile(const fs::path& path) {
  // The deadline is taken once, so the whole wait is bounded by kWait however often the 10 ms poll
  // repeats.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The server the installer comes from; answers every request with the reply the test set.
class InstallerServer {
 public:
  // The handler counts each request and reads reply_ under mutex_, the same lock Serve and
  // Requests take, so a test can change the reply between downloads and then read the count.
  explicit InstallerServer(SSL_CTX* tls = nullptr)
      : peer_(
            [this](const testsupport::HttpRequest&) {
              std::lock_guard lock(mutex_);
              ++requests_;
              // The lambda's deduced return type is HttpReply by value, so each answer is a copy
              // of reply_ taken while the lock is held.
              return reply_;
            },
            tls) {}
  void Serve(int status, std::string body) {
    std::lock_guard lock(mutex_);
    reply_.status = status;
    reply_.body = std::move(body);
  }
  int Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The path carries the same file name the App gives the installer, InstallerFileName("1.2.0"),
  // as checked further down.
  std::string Url() const { return peer_.Url("/Quillon-Setup-1.2.0.exe"); }

 private:
  std::mutex mutex_;
  HttpReply reply_;
  int requests_ = 0;
  // Declared last, peer_ is built after the mutex, reply and counter its handler uses and
  // destroyed before them.
  HttpPeer peer_;
};

// One temporary folder per test, set as the system's; the stand-in installer and xdg-open write
// what they were given into it.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // the test server writes to clients that may have gone
    log_ = std::make_unique<testsupport::ClientLogCapture>();

    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char dir[] = "/tmp/installer_download_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    fs::create_directory(dir_ / "temp");
    // Pointing TMPDIR at the test's own folder puts the App's temporary folder there;
    // MissingTemporaryFolderFailsBeforeAnyRequest points it at a missing folder instead.
    setenv("TMPDIR", (dir_ / "temp").c_str(), 1);
    // Cleared so that a value left in the environment adds no arguments; the tests that need it
    // set it themselves.
    unsetenv("ORVANE_UPDATE_ARGS");
    // installer_ is both the body the server sends and a runnable script: it prints each argument
    // on its own line to args.tmp and then renames that to args, so the file appears whole at once
    // and WaitForFile never sees a half-written list.
    installer_ = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "args.tmp").string() + "' && mv '" +
                 (dir_ / "args.tmp").string() + "' '" + ArgsFile().string() + "'\n";

    // Nothing here may reach the real download site.
    app_.settings.checkUpdates = false;
  }

  void TearDown() override {
    log_.reset();
    std::error_code ignored;
    // The error_code form keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ignored);
  }

  fs::path TempFolder() const { return dir_ / "temp"; }
  fs::path InstallerFile() const { return TempFolder() / "Quillon-Setup-1.2.0.exe"; }
  fs::path ArgsFile() const { return dir_ / "args"; }

  // sha256 and size are taken from installer_, so only a byte-for-byte copy of the script passes
  // the App's checks.
  UpdateInfo Info(const std::string& url) const {
    UpdateInfo info;
    info.ok = true;
    info.available = true;
    info.version = "1.2.0";
    info.url = url;
    info.sha256 = orvane::Sha256Hex(installer_);
    info.size = installer_.size();
    info.page = std::string(orvane::kUpdateSitePrefix) + "quillon/1.2.0";
    return info;
  }

  // Polls as the frame loop does until the download has been collected.
  void FinishDownload() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The loop ends once PollUpdate collects the job and clears updateDownloadJob; an ASSERT here
    // returns only from this helper, so the calling test carries on and reports its own failures
    // too.
    while (app_.updateDownloadJob) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the download never finished";
      std::this_thread::sleep_for(5ms);
      app_.PollUpdate();
    }
  }

  // The installer goes into a folder made for this download inside the temporary folder, open to
  // this user alone.
  void ExpectPrivateInstallerPath() {
    // The folder's name begins with "Quillon-update-" and sits directly in TempFolder();
    // rfind(prefix, 0) == 0 is a starts-with test.
    const fs::path folder = app_.installerPath.parent_path();
    EXPECT_EQ(folder.parent_path(), TempFolder());
    EXPECT_EQ(folder.filename().string().rfind("Quillon-update-", 0), 0u) << folder;
    EXPECT_EQ(app_.installerPath.filename(), "Quillon-Setup-1.2.0.exe");
    struct stat st {};
    // lstat rather than stat, so a symbolic link standing in for the folder would fail the S_ISDIR
    // check.
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
  }

  std::vector<std::string> InstallerArguments() {
    std::vector<std::string> args;
    // On timeout a single marker string is returned, so a failing EXPECT_EQ prints why instead of
    // an empty list.
    if (!WaitForFile(ArgsFile())) return {"<the installer did not run>"};
    std::istringstream lines(ReadFile(ArgsFile()));
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    return args;
  }

  // Hands the App a single-instance mutex and counts how often it is released and taken again.
  void GiveMutex() {
    // The deleter counts releases: the App is expected to let go of this mutex exactly once when
    // it hands over to the installer.
    app_.singleInstanceMutex = std::shared_ptr<void>(new int(0), [this](void* p) {
      delete static_cast<int*>(p);
      ++mutexReleases_;
    });
    // The factory the App calls to take the mutex again after a failed start; only the count is
    // checked.
    app_.createSingleInstanceMutex = [this] {
      ++mutexCreations_;
      return std::shared_ptr<void>(new int(0), [](void* p) { delete static_cast<int*>(p); });
    };
  }

  std::unique_ptr<testsupport::ClientLogCapture> log_;
  fs::path dir_;
  std::string installer_;
  App app_;
  int mutexReleases_ = 0;
  int mutexCreations_ = 0;
};

TEST(Sha256HexTest, KnownDigests) {
  struct Case {
    std::string data;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  // The third input needs std::string(ptr, 2) because it begins with a NUL byte, which the
  // one-argument constructor would stop at, giving an empty string.
  for (const Case& c : cases) EXPECT_EQ(orvane::Sha256Hex(c.data), c.hex);
}

TEST_F(InstallerTest, OnlyTheExactPublishedFileIsWritten) {
  InstallerServer server;
  const UpdateInfo info = Info(server.Url());
  std::string wrongDigest = installer_;
  // Changing only the last byte keeps the size right, so the download reaches the checksum
  // comparison and fails there.
  wrongDigest.back() = '\t';
  const std::string older = "an older download of the same name";
  // A body one byte short fails the size check, so the log says the checksum was never compared.
  const std::string sizeLine =
      "Update: the downloaded file is not the published one (" + std::to_string(installer_.size() - 1) + " bytes, " +
      std::to_string(installer_.size()) + " expected; the checksum was not compared)";
  const std::string digestLine = "Update: the downloaded file is not the published one (" +
                                 std::to_string(installer_.size()) + " bytes, " + std::to_string(installer_.size()) +
                                 " expected; the checksum differs)";
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string result;
    spdlog::level::level_enum level;
    std::string logLine;  // empty: none expected
    std::uint64_t counted;
  };
  // One byte too many is refused while downloading (warn, kDownloadFailed), while a short or
  // altered file is refused afterwards (err, kNotPublished); for the 404 the counter holds the 12
  // bytes of "no such file".
  const Case cases[] = {
      {"one byte longer", 200, installer_ + "x", kDownloadFailed, spdlog::level::warn,
       "Update: download failed (0 the answer is larger than expected)", installer_.size() + 1},
      {"one byte shorter", 200, installer_.substr(1), kNotPublished, spdlog::level::err, sizeLine,
       installer_.size() - 1},
      {"different digest", 200, wrongDigest, kNotPublished, spdlog::level::err, digestLine, installer_.size()},
      {"not found", 404, "no such file", kDownloadFailed, spdlog::level::warn, "Update: download failed (404 )", 12},
      {"accepted", 200, installer_, "", spdlog::level::info, "", installer_.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Planted before each case: refused downloads must leave it as it was, and the accepted one
    // must replace it.
    WriteFile(InstallerFile(), older);
    server.Serve(c.status, c.body);
    // Starting at 999 shows that DownloadInstaller sets the counter itself rather than adding to
    // it.
    std::atomic<std::uint64_t> bytes{999};
    EXPECT_EQ(orvane::DownloadInstaller(info, InstallerFile(), &bytes), c.result);
    EXPECT_EQ(bytes.load(), c.counted);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(log_->Has(c.level, c.logLine)) << log_->All();
    }
    if (c.result.empty()) {
      EXPECT_EQ(ReadFile(InstallerFile()), installer_);
      struct stat st {};
      ASSERT_EQ(stat(InstallerFile().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << "the installer belongs to this user alone";
    } else {
      EXPECT_EQ(ReadFile(InstallerFile()), older) << "a refused download writes nothing";
    }
  }
}

TEST_F(InstallerTest, UnreachableServerAndUnwritableFile) {
  std::string deadUrl;
  {
    // The server lives only in this block, so its URL outlives it and the request meets nothing
    // that answers.
    HttpPeer gone([](const testsupport::HttpRequest&) { return HttpReply{}; });
    deadUrl = gone.Url("/Quillon-Setup-1.2.0.exe");
  }
  std::atomic<std::uint64_t> bytes{0};
  EXPECT_EQ(orvane::DownloadInstaller(Info(deadUrl), InstallerFile(), &bytes), kDownloadFailed);
  EXPECT_FALSE(fs::exists(InstallerFile()));

  // A folder in the installer's place cannot be removed or replaced.
  InstallerServer server;
  server.Serve(200, installer_);
  // A non-empty folder at the installer's path can be neither removed nor replaced, which gives
  // kNotSaved.
  fs::create_directories(InstallerFile() / "busy");
  EXPECT_EQ(orvane::DownloadInstaller(Info(server.Url()), InstallerFile(), &bytes), kNotSaved);
  EXPECT_TRUE(log_->Has(spdlog::level::err, "Update: could not write the installer to the temporary folder"));
}

TEST_F(InstallerTest, ALinkInTheInstallersPlaceIsReplacedNotFollowed) {
  InstallerServer server;
  server.Serve(200, installer_);
  const fs::path victim = dir_ / "victim";
  WriteFile(victim, "keep me");
  // The expected outcome: the link itself is replaced by the installer, and the file it pointed to
  // keeps its content.
  fs::create_symlink(victim, InstallerFile());
  std::atomic<std::uint64_t> bytes{0};
  EXPECT_EQ(orvane::DownloadInstaller(Info(server.Url()), InstallerFile(), &bytes), "");
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(InstallerFile()));
  EXPECT_EQ(ReadFile(InstallerFile()), installer_);
}

TEST_F(InstallerTest, VerifiedInstallerOverHttpsStartsWithSilentArgumentsAndEndsTheClient) {
  // Static, so the test root and server certificate are made once; the trust file is cleared after
  // FinishDownload so that later downloads do not use it.
  static testsupport::TestServerPki pki("Quillon Test Root", "downloads.test");
  orvane::platform::SetHttpTrustFile(pki.ca_file());
  InstallerServer server(pki.tls());
  server.Serve(200, installer_);
  GiveMutex();
  // benchMode keeps its default here, so the expected arguments are only the three silent ones.
  setenv("ORVANE_UPDATE_ARGS", "/LOG", 1);  // heeded in bench mode only
  app_.updateInfo = Info(server.Url());

  app_.DownloadUpdate();
  EXPECT_EQ(app_.updatePhase, "downloading");
  ExpectPrivateInstallerPath();
  EXPECT_TRUE(log_->Has(spdlog::level::info,
                        "Update: downloading 1.2.0 (" + std::to_string(installer_.size()) + " bytes)"));
  // The single request counted below shows that this second call started no second download.
  app_.DownloadUpdate();  // a second press while it runs does nothing
  FinishDownload();
  orvane::platform::SetHttpTrustFile("");
  EXPECT_EQ(server.Requests(), 1);

  EXPECT_EQ(app_.updatePhase, "starting");
  EXPECT_TRUE(app_.quitRequested);
  // Once the installer starts, the mutex is released once and not taken again, and the client asks
  // to quit.
  EXPECT_EQ(mutexReleases_, 1);
  EXPECT_EQ(app_.singleInstanceMutex, nullptr);
  EXPECT_EQ(mutexCreations_, 0);
  EXPECT_TRUE(log_->Has(spdlog::level::info, "Update: installer for 1.2.0 started, closing"));
  EXPECT_EQ(InstallerArguments(), (std::vector<std::string>{"/SILENT", "/CLOSEAPPLICATIONS", "/NORESTART"}));
  EXPECT_DOUBLE_EQ(app_.UpdateStateJson()["progress"].get<double>(), 1.0);

  app_.DownloadUpdate();  // nor while the installer is starting
  EXPECT_EQ(app_.updateDownloadJob, nullptr);
}

TEST_F(InstallerTest, BenchModeAppendsTheTestArguments) {
  InstallerServer server;
  server.Serve(200, installer_);
  // 0 counts as bench mode; InstallerThatDoesNotStartKeepsTheClientRunning uses -1 for the client
  // outside it.
  app_.benchMode = 0;
  // The double space yields no empty argument: "/DIR=x" and "/LOG" follow the silent ones.
  setenv("ORVANE_UPDATE_ARGS", "/DIR=x  /LOG", 1);
  app_.updateInfo = Info(server.Url());
  app_.DownloadUpdate();
  FinishDownload();
  EXPECT_TRUE(app_.quitRequested);
  EXPECT_EQ(InstallerArguments(),
            (std::vector<std::string>{"/SILENT", "/CLOSEAPPLICATIONS", "/NORESTART", "/DIR=x", "/LOG"}));
}

TEST_F(InstallerTest, FailedDownloadCanBeTriedAgain) {
  InstallerServer server;
  server.Serve(503, "busy");
  app_.updateInfo = Info(server.Url());
  app_.DownloadUpdate();
  FinishDownload();
  EXPECT_EQ(app_.updatePhase, "failed");
  EXPECT_EQ(app_.updateError, kDownloadFailed);
  EXPECT_FALSE(app_.quitRequested);
  EXPECT_EQ(app_.UpdateStateJson()["error"], kDownloadFailed);
  // The folder made for a failed download is removed, so the temporary folder is empty again.
  EXPECT_TRUE(fs::is_empty(TempFolder())) << "a failed download leaves no folder behind";

  server.Serve(200, installer_);
  app_.DownloadUpdate();
  EXPECT_EQ(app_.updatePhase, "downloading");
  EXPECT_EQ(app_.updateError, "");
  FinishDownload();
  EXPECT_TRUE(app_.quitRequested);
}

// Another user of the machine can leave something unremovable under the installer's name in the
// shared temporary folder; that must not keep this user from updating.
TEST_F(InstallerTest, NothingLeftInTheSharedFolderCanBlockTheUpdate) {
  InstallerServer server;
  server.Serve(200, installer_);
  // A non-removable folder at the fixed file name and one named like the template's literal form:
  // the App must still pick a fresh private folder.
  fs::create_directories(InstallerFile() / "busy");
  fs::create_directories(TempFolder() / "Quillon-update-XXXXXX");
  app_.updateInfo = Info(server.Url());
  app_.DownloadUpdate();
  ExpectPrivateInstallerPath();
  FinishDownload();
  EXPECT_EQ(app_.updateError, "");
  EXPECT_TRUE(app_.quitRequested);
  EXPECT_EQ(ReadFile(app_.installerPath), installer_);
  EXPECT_EQ(InstallerArguments(), (std::vector<std::string>{"/SILENT", "/CLOSEAPPLICATIONS", "/NORESTART"}));
}

TEST_F(InstallerTest, DownloadStartsOnlyForAnAvailableUpdateOutsideASession) {
  InstallerServer server;
  server.Serve(200, installer_);
  struct Case {
    const char* what;
    bool ok, available, session, runningJob;
    std::string phase;
  };
  const Case cases[] = {
      {"no successful check", false, true, false, false, ""},
      {"nothing newer", true, false, false, false, ""},
      {"during a session", true, true, true, false, ""},
      {"download running", true, true, false, true, "downloading"},
      {"installer starting", true, true, false, false, "starting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    App app;
    app.updateInfo = Info(server.Url());
    app.updateInfo.ok = c.ok;
    app.updateInfo.available = c.available;
    // The session is never started; its presence alone must keep the download from starting.
    if (c.session) app.session = std::make_unique<orvane::StreamSession>();  // never started
    // Made for every case but installed only where a job is running, so the check below can tell
    // that the running job was kept, not replaced.
    auto running = std::make_shared<App::UpdateJob<std::string>>();
    if (c.runningJob) app.updateDownloadJob = running;
    app.updatePhase = c.phase;
    app.DownloadUpdate();
    EXPECT_EQ(app.updatePhase, c.phase);
    EXPECT_EQ(app.updateDownloadJob, c.runningJob ? running : nullptr);
    EXPECT_TRUE(app.installerPath.empty());
  }
  EXPECT_EQ(server.Requests(), 0);
}

TEST_F(InstallerTest, VersionThatCouldLeaveTheFolderIsRefused) {
  InstallerServer server;
  server.Serve(200, installer_);
  // Path separators, "..", a backslash and the empty version are all refused before any request is
  // made.
  for (const char* version : {"../../1.2.0", "1.2/../0", "1..2", "1.2.0\\x", ""}) {
    SCOPED_TRACE(version);
    App app;
    app.updateInfo = Info(server.Url());
    app.updateInfo.version = version;
    app.DownloadUpdate();
    EXPECT_EQ(app.updatePhase, "failed");
    EXPECT_EQ(app.updateError, "The update's version cannot name the installer file, so it was not downloaded.");
    EXPECT_EQ(app.updateDownloadJob, nullptr);
  }
  EXPECT_EQ(server.Requests(), 0);
  EXPECT_EQ(orvane::InstallerFileName("1.2.0"), "Quillon-Setup-1.2.0.exe");
  EXPECT_TRUE(orvane::IsUsableInstallerVersion("10.0.1"));
}

TEST_F(InstallerTest, MissingTemporaryFolderFailsBeforeAnyRequest) {
  InstallerServer server;
  setenv("TMPDIR", (dir_ / "not-there").c_str(), 1);
  app_.updateInfo = Info(server.Url());
  app_.DownloadUpdate();
  EXPECT_EQ(app_.updatePhase, "failed");
  EXPECT_EQ(app_.updateError, kNotSaved);
  // With no temporary folder, installerPath holds the bare file name.
  EXPECT_EQ(app_.installerPath, fs::path("Quillon-Setup-1.2.0.exe"));
  EXPECT_EQ(app_.updateDownloadJob, nullptr);
  EXPECT_EQ(server.Requests(), 0);
}

TEST_F(InstallerTest, InstallerThatDoesNotStartKeepsTheClientRunning) {
  struct Case {
    const char* what;
    int benchMode;
    bool present;  // the installer file is there, readable but not executable
    int error;
    int creations;  // the single-instance mutex is taken again outside bench mode only
  };
  const Case cases[] = {
      {"missing file", -1, false, ENOENT, 1},
      {"not executable", -1, true, EACCES, 1},
      {"missing file in bench mode", 0, false, ENOENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture persists across the loop, so the counters and the App's state are reset for each
    // case.
    mutexReleases_ = mutexCreations_ = 0;
    app_.benchMode = c.benchMode;
    app_.updateInfo = Info("unused");
    app_.installerPath = InstallerFile();
    app_.updatePhase = "downloading";
    app_.quitRequested = false;
    fs::remove(InstallerFile());
    if (c.present) {
      WriteFile(InstallerFile(), installer_);
      // Owner read and write only, no execute bit, so the start fails with EACCES rather than
      // ENOENT.
      fs::permissions(InstallerFile(), fs::perms::owner_read | fs::perms::owner_write);
    }
    GiveMutex();
    app_.LaunchInstaller();
    EXPECT_EQ(app_.updatePhase, "failed");
    EXPECT_EQ(app_.updateError, "The system did not start the installer.");
    EXPECT_FALSE(app_.quitRequested);
    EXPECT_EQ(mutexReleases_, 1);
    EXPECT_EQ(mutexCreations_, c.creations);
    // Outside bench mode the mutex is taken again after the failed start; in bench mode it stays
    // released.
    EXPECT_EQ(app_.singleInstanceMutex != nullptr, c.creations == 1);
    EXPECT_TRUE(log_->Has(spdlog::level::err,
                          "Update: the system did not start the installer (error " + std::to_string(c.error) + ")"))
        << log_->All();
  }
  EXPECT_FALSE(fs::exists(ArgsFile()));
}

TEST_F(InstallerTest, ProductPageOpensThroughXdgOpenAsOneArgument) {
  // The stand-in records its arguments, one per line, then its argument count.
  const fs::path bin = dir_ / "bin";
  fs::create_directory(bin);
  const fs::path opened = dir_ / "opened";
  WriteFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$#\" > '" + opened.string() + ".tmp' && mv '" +
                                  opened.string() + ".tmp' '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // getenv may return null; the old PATH is kept so it can be restored at the end.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

  auto openedPage = [&](const std::function<void()>& open) {
    fs::remove(opened);
    open();
    return WaitForFile(opened) ? ReadFile(opened) : std::string("<xdg-open did not run>");
  };
  // Before a successful check, then with the page the manifest published.
  EXPECT_EQ(openedPage([&] { app_.OpenProductPage(); }), std::string(orvane::kDefaultProductPage) + "\n1\n");
  app_.updateInfo = Info("unused");
  EXPECT_EQ(openedPage([&] { app_.OpenProductPage(); }), app_.updateInfo.page + "\n1\n");
  // No shell ever sees the address.
  const std::string odd = "https://x.test/?a=$(touch " + (dir_ / "pwned").string() + ");b='c d'";
  EXPECT_EQ(openedPage([&] { EXPECT_TRUE(orvane::platform::OpenInBrowser(odd)); }), odd + "\n1\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));

  // A PATH holding no xdg-open makes OpenInBrowser report failure.
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  EXPECT_FALSE(orvane::platform::OpenInBrowser(odd));
  setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
