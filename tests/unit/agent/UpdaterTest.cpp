#include "tests/unit/agent/UpdaterFixture.h"

#include <ctime>
#include <filesystem>
#include <string>

#include "core/ConfigJson.h"

namespace Veridane::Agent::Testing {
namespace {

using std::chrono::minutes;

// The exact program path every installer start and dry-run line must name; the working directory
// is checked separately as its folder.
const std::string InstallerPath = "C:\\Windows\\system32\\msiexec.exe";

// Sorted, so that comparisons against an expected vector do not depend on the order in which the
// listing returns names.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names = Os::Files::FileNames(folder);
    std::sort(names.begin(), names.end());
    return names;
}

// The minute as the log writes it: month/day/year hour:minute of this machine's local time.
std::string LocalMinute(Base::DateTimeOffset at) {
    // UtcTicks counts 100 ns units, so after subtracting UnixEpochTicks, dividing by 10,000,000
    // gives whole Unix seconds. For example, 900,000,005 ticks past the epoch truncates to 90
    // seconds, and the sub-second part is dropped, just as the logged minute drops it.
    std::time_t seconds = static_cast<std::time_t>((at.UtcTicks - Base::DateTimeOffset::UnixEpochTicks) / 10'000'000);
    std::tm local{};
    // Converts into this machine's own zone, so the expected text matches the log wherever the
    // test runs.
    localtime_r(&seconds, &local);
    char text[32];
    // The widest result, such as "12/31/2030 23:59", is 16 characters, well inside the 32-byte
    // buffer.
    std::strftime(text, sizeof text, "%m/%d/%Y %H:%M", &local);
    return text;
}

// RetryAfter lies the back-off after the failure, which happened between the two instants.
void ExpectRetryAfter(const Core::UpdateState& state, Base::DateTimeOffset before, minutes backoff) {
    // Stops the test before the dereferences below could read an empty optional.
    ASSERT_TRUE(state.RetryAfter);
    // The failure came no earlier than `before` and no later than now. With a 30-minute back-off,
    // an offer at 10:00:00 checked at 10:00:02 must give a deadline between 10:30:00 and 10:30:02.
    EXPECT_GE(*state.RetryAfter, before + backoff);
    EXPECT_LE(*state.RetryAfter, Os::Clock::UtcNow() + backoff);
}

// Repeated offers that are refused for the same version and reason produce one log line, so a
// heartbeat that keeps offering does not flood the log.
TEST_F(UpdaterTest, ARefusalIsLoggedOncePerVersionAndReason) {
    Updater& updater = MakeUpdater();
    Core::ReleaseInfo same = Release("1.0.1");
    for (int i = 0; i < 5; ++i) Offer(same);
    EXPECT_EQ(Occurrences("Not installing version 1.0.1 automatically: it is not newer than 1.0.1\r\n"), 1u);

    // Release() with no argument is version 1.2.0, the newer build, so only the server's pause
    // causes this refusal.
    Core::ReleaseInfo paused = Release();
    paused.AutoUpdate = false;
    Offer(paused);
    Offer(paused);
    EXPECT_EQ(Occurrences("Not installing version 1.2.0 automatically: automatic updates are paused on the server\r\n"), 1u);
    // The remembered refusal is now the pause, so the old reason counts as new and is logged a
    // second time.
    Offer(same);
    EXPECT_EQ(Occurrences("it is not newer than 1.0.1\r\n"), 2u) << "the version changed, so it is told again";
    Offer(same);
    EXPECT_EQ(Occurrences("it is not newer than 1.0.1\r\n"), 2u);
    // Offering no release at all clears the remembered refusal, so the same refusal afterwards is
    // logged again.
    Offer(std::nullopt);
    Offer(same);
    EXPECT_EQ(Occurrences("it is not newer than 1.0.1\r\n"), 3u) << "a policy without a release forgets the refusal";
    // A release that is not newer gives no status at all, and no request ever reached the server.
    EXPECT_EQ(updater.Status(same, BaseUrl()), std::nullopt);
    EXPECT_TRUE(StandIn::Get().Requests().empty());
}

TEST_F(UpdaterTest, BadOffersAreRefusedWithoutAnyDownloadOrFile) {
    struct Case {
        std::string version, url, sha256, line;
    };
    // The good URL and hash come from the default release, so in each case exactly one field is
    // wrong and the logged reason shows which check caught it.
    const std::string good = Release().Url.value();
    const std::string hash = PackageHash();
    // Version cases mix path separators, a double quote with spaces, a space, a letter and a
    // single number. The hash cases are 63 hex digits, and 63 digits plus a non-hex character.
    const std::vector<Case> cases = {
        {"1.2/../../x", good, hash, "Not installing version 1.2/../../x automatically: that is not a plain version number"},
        {"1.2\\..\\x", good, hash, "that is not a plain version number"},
        {"1.2\" /qn TRANSFORMS=\"x", good, hash, "that is not a plain version number"},
        {"1.2 .3", good, hash, "that is not a plain version number"},
        {"1.2.x", good, hash, "that is not a plain version number"},
        {"2", good, hash, "that is not a plain version number"},
        {"1.2.0", "/download/10", hash, "Not installing version 1.2.0 automatically: its download address is not HTTPS"},
        {"1.2.0", "ftp://localhost/x.msi", hash, "its download address is not HTTPS"},
        {"1.2.0", "file:///C:/x.msi", hash, "its download address is not HTTPS"},
        {"1.2.0", "http://elsewhere.test/x.msi", hash, "its download address is not HTTPS"},
        {"1.2.0", good, hash.substr(1), "Not installing version 1.2.0 automatically: the server gave no SHA-256 for it"},
        {"1.2.0", good, hash.substr(1) + "g", "the server gave no SHA-256 for it"},
    };
    MakeUpdater();
    for (const Case& c : cases) {
        Core::ReleaseInfo release = Release(c.version);
        release.Url = c.url;
        release.Sha256 = c.sha256;
        Offer(release);
        // The first case of each group checks the whole line including its prefix; the rest check
        // only the reason tail.
        EXPECT_TRUE(Logged(c.line + "\r\n")) << c.version << " " << c.url;
    }
    // Refusal happens before anything is touched: there are no requests, no process starts, no
    // updates folder and no update.json.
    EXPECT_TRUE(StandIn::Get().Requests().empty());
    EXPECT_TRUE(Sim::SimulatedProcesses::Starts().empty());
    EXPECT_FALSE(std::filesystem::exists(dataDir_ / "updates"));
    EXPECT_FALSE(std::filesystem::exists(dataDir_ / "update.json"));
}

TEST_F(UpdaterTest, AnOfferedVersionCannotForgeOrFloodLogLines) {
    MakeUpdater();
    // The version carries CR LF and a fake timestamp line; it must show in the log as the escaped
    // text \r\n on the one info line.
    Core::ReleaseInfo release = Release("0.9\r\n2030-01-01 00:00:00.000 +00:00 error forged");
    Offer(release);
    EXPECT_TRUE(Logged(" info  Not installing version 0.9\\r\\n2030-01-01 00:00:00.000 +00:00 error forged "
                       "automatically: it is not newer than 1.0.1\r\n"));
    // A 10,000-character version must be cut, so the logged line stays under 8,300 characters from
    // its start to its CR LF.
    Offer(Release(std::string(10'000, '7')));
    std::string log = LogText();
    auto line = log.find("Not installing version 7777");
    ASSERT_NE(line, std::string::npos);
    EXPECT_LT(log.find("\r\n", line) - line, 8'300u) << "the line is cut";
    // Finding no raw CR LF followed by the forged date proves the injected text never started a
    // line of its own.
    EXPECT_EQ(log.find("\r\n2030-01-01"), std::string::npos);
    EXPECT_TRUE(StandIn::Get().Requests().empty());
}

TEST_F(UpdaterTest, AVerifiedPackageIsInstalledWithTheInstallersCommandLine) {
    // Left by earlier runs: removed before the download.
    WriteFile(dataDir_ / "updates/Veridane-0.9.msi", "old");
    WriteFile(Package() + ".partial", "half");
    WriteFile(dataDir_ / "logs/update-0.9.log", "old log");
    // An upper-case log name for the version about to install is removed too, so matching old
    // installer logs ignores case, while unrelated files in logs are kept.
    WriteFile(dataDir_ / "logs/UPDATE-1.2.0.LOG", "same version, other case");
    WriteFile(dataDir_ / "logs/agent.log.1", "kept");
    WriteFile(dataDir_ / "logs/update-notes.txt", "kept");

    Updater& updater = MakeUpdater();
    Core::ReleaseInfo release = Release();
    // Upper-cases the expected hash to show that the comparison with the download's SHA-256
    // ignores case.
    for (char& c : *release.Sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto before = Os::Clock::UtcNow();
    // The base URL given with the offer is passed to msiexec unchanged as the BASEURL property,
    // trailing slash included.
    Offer(release, "https://api.veridane.test/");
    ASSERT_TRUE(WaitForLog("Installing version 1.2.0 (msiexec log: " + InstallerLog() +
                           "). The service stops now and starts again as the new version.\r\n"))
        << LogText();

    EXPECT_TRUE(Logged(" info  Downloading version 1.2.0 to install it automatically\r\n"));
    EXPECT_TRUE(Logged(" info  Version 1.2.0 matches its SHA-256. This build is not code-signed, so that is the check\r\n"));
    auto starts = Sim::SimulatedProcesses::Starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].Program, InstallerPath);
    EXPECT_EQ(starts[0].WorkingDirectory, "C:\\Windows\\system32");
    EXPECT_EQ(starts[0].Arguments, Arguments() + " BASEURL=\"https://api.veridane.test/\"");
    EXPECT_EQ(FilesIn(dataDir_ / "updates"), std::vector<std::string>{"Veridane-1.2.0.msi"});
    EXPECT_EQ(ReadFile(Package()), PatternBytes(PackageSize));
    // Only the new package is left in updates, with the exact bytes served, and every earlier
    // installer log is gone from logs.
    EXPECT_EQ(FilesIn(dataDir_ / "logs"), (std::vector<std::string>{"agent.log.1", "update-notes.txt"}));

    auto download = StandIn::Get().Requests();
    ASSERT_EQ(download.size(), 1u);
    EXPECT_EQ(download[0].Method, "GET");
    EXPECT_FALSE(download[0].Header("Authorization")) << "the download never carries the token";

    // The running install is persisted with its version, the version it replaces, its start time
    // and msiexec's id, so a later Start can find it again.
    Core::UpdateState state = Core::ConfigStore::LoadUpdateState();
    EXPECT_EQ(state.Installing, "1.2.0");
    EXPECT_EQ(state.InstallingFrom, "1.0.1");
    ASSERT_TRUE(state.InstallStartedAt);
    EXPECT_GE(*state.InstallStartedAt, before);
    EXPECT_EQ(state.InstallerPid, static_cast<std::int32_t>(starts[0].Id));
    EXPECT_EQ(updater.Status(release, BaseUrl()), "installing");
    // While msiexec runs, a new offer of the same version is refused rather than downloaded a
    // second time.
    Offer(release);
    EXPECT_TRUE(WaitForLog("automatically: version 1.2.0 is still installing\r\n"));

    // The service was not replaced: an exit while this version still runs is a failed install.
    Sim::SimulatedProcesses::Exit(starts[0].Id, 0);
    ASSERT_TRUE(WaitForLog(" warn  Installing version 1.2.0 failed (msiexec exit code 0), so 1.0.1 is still installed. "
                           "See " + InstallerLog() + ". This version is not tried again automatically.\r\n"));
    state = Core::ConfigStore::LoadUpdateState();
    EXPECT_EQ(state.Attempted, "1.2.0");
    // Attempted marks the version as never to be retried automatically, which the repeated offer
    // below confirms; the start count stays at one.
    EXPECT_EQ(state.Failures, 1);
    EXPECT_FALSE(state.Installing);
    EXPECT_FALSE(state.InstallerPid);
    EXPECT_TRUE(FilesIn(dataDir_ / "updates").empty()) << "a failed install leaves no package";
    EXPECT_EQ(updater.Status(release, BaseUrl()), "failed");
    EXPECT_TRUE(OfferUntilLogged(
        release, "Not installing version 1.2.0 automatically: it was tried once already and did not install\r\n"));
    EXPECT_EQ(Sim::SimulatedProcesses::Starts().size(), 1u);
}

TEST_F(UpdaterTest, TheInstallersExitCodeDecidesWhatIsRecorded) {
    struct Case {
        std::uint32_t code;
        std::string line;
        bool stillInstalling;
        std::int32_t failures;
        bool attempted;
        // An exit code of 1618 counts as a failure but not as an attempt and backs off 30 minutes.
        // Codes 3010 and 1641 keep Installing and the package and count no failure. Code 1603 is a
        // failed attempt.
        bool packageKept;  // for Windows to complete the install at its restart
    };
    const std::vector<Case> cases = {
        {1618, " warn  Another installation was running, so version 1.2.0 was not installed. Trying again after ", false, 1,
         false, false},
        {3010, " info  Version 1.2.0 is installed and takes over when Windows restarts\r\n", true, 0, true, true},
        {1641, " info  Version 1.2.0 is installed and takes over when Windows restarts\r\n", true, 0, true, true},
        {1603, " warn  Installing version 1.2.0 failed (msiexec exit code 1603), so 1.0.1 is still installed.", false, 1,
         true, false},
    };
    for (const Case& c : cases) {
        // Each round starts from no saved state, an empty log and no simulated processes, so
        // counts from earlier rounds cannot add up.
        std::filesystem::remove(dataDir_ / "update.json");
        std::filesystem::remove(logDir_ / "agent.log");
        Sim::SimulatedProcesses::Reset();
        MakeUpdater();
        auto before = Os::Clock::UtcNow();
        std::uint32_t pid = InstallUntilMsiexecRuns(Release());
        // An installer log is written before the exit to show that it is kept whatever the
        // outcome.
        WriteFile(InstallerLog(), "written by msiexec");
        Sim::SimulatedProcesses::Exit(pid, c.code);
        ASSERT_TRUE(WaitForLog(c.line)) << c.code << "\n" << LogText();
        EXPECT_EQ(std::filesystem::exists(Package()), c.packageKept) << c.code;
        EXPECT_TRUE(std::filesystem::exists(InstallerLog())) << c.code;
        Core::UpdateState state = Core::ConfigStore::LoadUpdateState();
        EXPECT_EQ(state.Installing.has_value(), c.stillInstalling) << c.code;
        EXPECT_FALSE(state.InstallerPid) << c.code;
        EXPECT_EQ(state.Failures, c.failures) << c.code;
        EXPECT_EQ(state.Attempted.has_value(), c.attempted) << c.code;
        // Only the busy-installer case backs off, and its line ends with the deadline's local
        // minute.
        if (c.code == 1618) {
            ExpectRetryAfter(state, before, minutes(30));
            EXPECT_TRUE(Logged(c.line + LocalMinute(*state.RetryAfter) + ".\r\n"));
        }
    }
}

TEST_F(UpdaterTest, AWrongHashIsDeletedAndTriedAgainAfterTheBackoff) {
    Core::ReleaseInfo release = Release();
    // Sixty-four 'a' characters form a well-formed hash that the served package cannot match, so
    // the download always fails verification.
    release.Sha256 = std::string(64, 'a');
    for (int failures : {0, 1}) {
        // The second round starts where a first failure's back-off has passed.
        Core::UpdateState earlier;
        earlier.Failures = failures;
        // The first failure's deadline is set a minute in the past, so the second round's offer is
        // not refused as waiting. The back-off then doubles from 30 to 60 minutes.
        if (failures) earlier.RetryAfter = Os::Clock::UtcNow() - minutes(1);
        Core::ConfigStore::SaveUpdateState(earlier);
        std::filesystem::remove(logDir_ / "agent.log");
        Updater& updater = MakeUpdater();
        updater.Start(stop_.get_token());
        auto before = Os::Clock::UtcNow();
        Offer(release);
        std::string line = " warn  The download of version 1.2.0 has SHA-256 " + PackageHash() + ", not the " +
                           std::string(64, 'a') + " the server gave, so it was deleted. Trying again after ";
        ASSERT_TRUE(WaitForLog(line)) << LogText();
        Core::UpdateState state = Core::ConfigStore::LoadUpdateState();
        EXPECT_EQ(state.Failures, failures + 1);
        // A hash mismatch does not mark the version as attempted, so it is fetched again once the
        // deadline passes.
        EXPECT_FALSE(state.Attempted);
        ExpectRetryAfter(state, before, minutes(failures ? 60 : 30));
        EXPECT_TRUE(Logged(line + LocalMinute(*state.RetryAfter) + ".\r\n"));
        EXPECT_TRUE(FilesIn(dataDir_ / "updates").empty());

        // Until the deadline, offers are refused with a line naming the deadline's local minute.
        EXPECT_TRUE(OfferUntilLogged(release, "Not installing version 1.2.0 automatically: waiting until " +
                                                  LocalMinute(*state.RetryAfter) +
                                                  " after a failed attempt\r\n"));
        // Drops the updater before the next round builds a new one over the state saved here.
        updater_.reset();
    }
    EXPECT_TRUE(Sim::SimulatedProcesses::Starts().empty());
}

TEST_F(UpdaterTest, AFailedDownloadCountsAsAFailureAndInstallsNothing) {
    struct Case {
        std::string answer, reason;
    };
    const std::string httpUrl = StandIn::Get().HttpUrl("/download/10", "localhost");
    const std::vector<Case> cases = {
        {R"({"status": 404})", "the server answered HTTP 404"},
        {R"({"headers": [["Content-Length", "209715201"]], "body": "x", "framing": "close"})",
         "the file is far larger than an installer"},
        {R"({"pattern": 100000, "drop": "mid-body"})", "could not reach localhost"},
        // A redirect to plain HTTP is not followed: it is the answer.
        {R"({"status": 302, "headers": [["Location", ")" + httpUrl + R"("]]})", "the server answered HTTP 302"},
    };
    for (const Case& c : cases) {
        StandIn::Get().Reset();
        std::filesystem::remove(dataDir_ / "update.json");
        std::filesystem::remove(logDir_ / "agent.log");
        StandIn::Get().Script(R"({"path": "/release.msi", "answers": [)" + c.answer + "]}");
        MakeUpdater();
        Core::ReleaseInfo release = Release();
        release.Url = StandIn::Get().HttpsUrl("/release.msi");
        Offer(release);
        ASSERT_TRUE(WaitForLog(" warn  Could not download version 1.2.0: " + c.reason + ". Trying again after "))
            << c.answer << "\n" << LogText();
        EXPECT_EQ(Core::ConfigStore::LoadUpdateState().Failures, 1) << c.answer;
        // Every failed download counts once and removes anything it wrote, the partial file
        // included.
        EXPECT_TRUE(FilesIn(dataDir_ / "updates").empty()) << c.answer << ": nothing of the download is left";
        updater_.reset();
    }
    // No request reached the plain-HTTP listener, so the 302 redirect was reported, not followed.
    for (const auto& request : StandIn::Get().Requests()) EXPECT_NE(request.Listener, "http") << "no plain-HTTP fetch";
    EXPECT_TRUE(Sim::SimulatedProcesses::Starts().empty());
}

TEST_F(UpdaterTest, AFolderWhereTheDownloadGoesIsAFailedDownload) {
    const std::string partial = Package() + ".partial";
    // A folder at the partial file's path makes creating that file fail.
    std::filesystem::create_directories(partial);
    MakeUpdater();
    auto before = Os::Clock::UtcNow();
    Offer(Release());
    ASSERT_TRUE(WaitForLog(" warn  Could not download version 1.2.0: Could not create '" + partial + "': "))
        << LogText();
    Core::UpdateState state = Core::ConfigStore::LoadUpdateState();
    EXPECT_EQ(state.Failures, 1);
    ExpectRetryAfter(state, before, minutes(30));
    EXPECT_TRUE(Logged(" Trying again after " + LocalMinute(*state.RetryAfter) + ".\r\n"));
    // The failure is reported as a download failure with the usual 30-minute back-off, never as an
    // install failure.
    EXPECT_FALSE(Logged("Could not install version")) << LogText();
    EXPECT_TRUE(Sim::SimulatedProcesses::Starts().empty());
}

TEST_F(UpdaterTest, AReleaseWithdrawnDuringTheDownloadIsNeitherInstalledNorRecorded) {
    MakeUpdater();
    ASSERT_TRUE(OfferHeldDownload()) << LogText();
    Offer(std::nullopt);
    // Lets the held download finish; the updater must then notice that the release is gone before
    // installing it.
    StandIn::Get().Release("download");
    ASSERT_TRUE(WaitForLog(" info  Version 1.2.0 is no longer offered for automatic installs, so it was not installed\r\n"))
        << LogText();
    EXPECT_TRUE(Sim::SimulatedProcesses::Starts().empty());
    EXPECT_FALSE(std::filesystem::exists(dataDir_ / "update.json"));
}

TEST_F(UpdaterTest, AStopDuringAStalledDownloadRecordsNothingAndTheNextInstallStartsClean) {
    // The response sends part of a package and then stalls for 60 s, long enough that only the
    // stop can end the download.
    StandIn::Get().Script(R"({"path": "/stalled.msi", "answers": [{"pattern": 300000, "stallMs": 60000}]})");
    MakeUpdater();
    Core::ReleaseInfo release = Release();
    release.Url = StandIn::Get().HttpsUrl("/stalled.msi");
    Offer(release);
    auto partial = Package() + ".partial";
    // Polls for up to 10 s (1000 × 10 ms) until the partial file shows the download has begun.
    for (int i = 0; i < 1000 && !std::filesystem::exists(partial); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(partial)) << "the download began";
    stop_.request_stop();
    updater_.reset();  // returns: the download saw the stop
    EXPECT_FALSE(std::filesystem::exists(partial)) << "nothing of the download is left";
    EXPECT_FALSE(std::filesystem::exists(dataDir_ / "update.json"));
    // A stop is not a failure: nothing is saved and no warning is logged.
    EXPECT_FALSE(Logged(" warn  ")) << LogText();

    // A stop_source cannot be un-requested once stopped, so the next updater gets a fresh one.
    stop_ = std::stop_source();
    MakeUpdater();
    InstallUntilMsiexecRuns(Release());
    EXPECT_EQ(FilesIn(dataDir_ / "updates"), std::vector<std::string>{"Veridane-1.2.0.msi"});
}

TEST_F(UpdaterTest, AnUnsignedProgramNamesTheSignerOfASignedPackage) {
    // Simulates a signature on the package path; this build still relies on the hash and only
    // names the signer in the log.
    Sim::SimulatedTrust::SetSignature(Package(), SignedBy("CN=Someone Else, C=GB"));
    MakeUpdater();
    InstallUntilMsiexecRuns(Release());
    EXPECT_TRUE(Logged(" info  Version 1.2.0 matches its SHA-256. This build is not code-signed, so that is the check "
                       "(the update is signed by CN=Someone Else, C=GB)\r\n"));
}

TEST_F(UpdaterTest, AFailedInstallerStartIsCountedAndLeavesNothingUnderWay) {
    // A reason that already ends its sentence gets no second full stop.
    for (const std::string reason :
         {"The system cannot find the file specified", "The system cannot find the file specified."}) {
        std::filesystem::remove(dataDir_ / "update.json");
        std::filesystem::remove(logDir_ / "agent.log");
        Sim::SimulatedProcesses::Reset();
        Sim::SimulatedProcesses::FailStarts(reason);
        MakeUpdater();
        Offer(Release());
        std::string line = " warn  Could not start msiexec for version 1.2.0: " + reason +
                           (reason.ends_with('.') ? "" : ".") + " Trying again after ";
        ASSERT_TRUE(WaitForLog(line)) << LogText();
        Core::UpdateState state = Core::ConfigStore::LoadUpdateState();
        // Failing to start msiexec records nothing as under way, counts one failure and removes
        // the package.
        EXPECT_FALSE(state.Installing);
        EXPECT_FALSE(state.InstallStartedAt);
        EXPECT_EQ(state.Failures, 1);
        EXPECT_TRUE(FilesIn(dataDir_ / "updates").empty()) << reason;
        updater_.reset();
    }
}

TEST_F(UpdaterTest, ADryRunVerifiesLogsTheCommandAndRefusesTheSameVersionAfterwards) {
    // A dry run verifies the package but starts nothing.
    Updater& updater = MakeUpdater(true);
    updater.Start(stop_.get_token());
    Offer(Release(), "https://api.veridane.test");
    ASSERT_TRUE(WaitForLog(" info  Dry run: would run " + InstallerPath + " " + Arguments() +
                           " BASEURL=\"https://api.veridane.test\"\r\n"))
        << LogText();
    EXPECT_TRUE(Logged("Version 1.2.0 matches its SHA-256."));
    EXPECT_TRUE(std::filesystem::exists(Package())) << "the verified package stays";
    EXPECT_TRUE(Sim::SimulatedProcesses::Starts().empty());
    // In a dry run the state is not written to disk and no logs folder is created, yet the version
    // is still refused afterwards, so the refusal is kept in memory.
    EXPECT_FALSE(std::filesystem::exists(dataDir_ / "update.json"));
    EXPECT_FALSE(std::filesystem::exists(dataDir_ / "logs"));
    EXPECT_TRUE(OfferUntilLogged(Release(), "Not installing version 1.2.0 automatically: it was tried once already and did not install\r\n"));
    // The refused offer makes no second download.
    EXPECT_EQ(StandIn::Get().Requests().size(), 1u);
}

TEST_F(UpdaterTest, AStateThatCannotBeSavedStaysInMemory) {
    // A folder named update.json.tmp makes saving the state fail.
    std::filesystem::create_directories(dataDir_ / "update.json.tmp");
    Updater& updater = MakeUpdater();
    Core::ReleaseInfo release = Release();
    release.Sha256 = std::string(64, 'b');
    Offer(release);
    ASSERT_TRUE(WaitForLog(" warn  Could not save update.json: ")) << LogText();
    EXPECT_FALSE(std::filesystem::exists(dataDir_ / "update.json"));
    ASSERT_TRUE(WaitForLog("so it was deleted. Trying again after "));
    // The failure and its back-off are still enforced from memory although update.json was never
    // written.
    EXPECT_TRUE(OfferUntilLogged(release, "automatically: waiting until ")) << "the failure counts though it was not saved";
    // A wrong hash awaiting its back-off still reports "automatic", not "failed".
    EXPECT_EQ(updater.Status(release, BaseUrl()), "automatic");
}

// What Start makes of an "update.json" that says an install was under way.
class UpdaterStartTest : public UpdaterTest {
protected:
    // One fixed id shared by UnderWay and AddProcess, so the saved state and the simulated process
    // refer to the same process.
    static constexpr std::uint32_t Pid = 777;

    // The state a service would leave when it started msiexec for `version` and then stopped
    // before msiexec finished.
    static Core::UpdateState UnderWay(const std::string& version, Base::DateTimeOffset startedAt) {
        Core::UpdateState state;
        state.Installing = version;
        state.InstallingFrom = "1.0.0";
        state.InstallStartedAt = startedAt;
        state.InstallerPid = Pid;
        return state;
    }

    static void AddProcess(const std::string& name, Base::DateTimeOffset created) {
        Sim::SimulatedProcesses::Entry entry;
        entry.Id = Pid;
        entry.Name = name;
        // Creation time in FILETIME form: both tick counts are in 100 ns units, so subtracting the
        // FILETIME epoch rebases the instant.
        entry.CreationTime = static_cast<std::uint64_t>(created.UtcTicks - Base::DateTimeOffset::FileTimeEpochTicks);
        Sim::SimulatedProcesses::Add(entry);
    }
};

TEST_F(UpdaterStartTest, TheNewVersionConfirmsTheUpdateAndEmptiesTheFolder) {
    // The second round has no InstallingFrom, and the message falls back to "the previous
    // version".
    for (const Core::Text& from : {Core::Text("1.0.0"), Core::Text()}) {
        // Installing 1.0.1, the version this build runs, means msiexec succeeded. Start confirms
        // it, clears Failures from 2 to 0, marks 1.0.1 as attempted and empties updates.
        Core::UpdateState state = UnderWay("1.0.1", Os::Clock::UtcNow() - minutes(3));
        state.InstallingFrom = from;
        state.Failures = 2;
        Core::ConfigStore::SaveUpdateState(state);
        WriteFile(Package("1.0.1"), "installed package");
        Updater& updater = MakeUpdater();
        updater.Start(stop_.get_token());
        EXPECT_TRUE(updater.JustUpdated());
        EXPECT_TRUE(Logged(" info  Updated automatically from " + from.value_or("the previous version") + " to 1.0.1\r\n"));
        EXPECT_TRUE(FilesIn(dataDir_ / "updates").empty());
        Core::UpdateState saved = Core::ConfigStore::LoadUpdateState();
        EXPECT_FALSE(saved.Installing);
        EXPECT_EQ(saved.Attempted, "1.0.1");
        EXPECT_EQ(saved.Failures, 0);
    }
}

TEST_F(UpdaterStartTest, AnInstallThatDidNotFinishIsRecordedAsAttempted) {
    struct Case {
        std::string what;
        std::optional<std::string> process;  // the name of the process that has the recorded id
        minutes startedApart;
    };
    // The recorded install is judged dead when the id has no process, when another program has
    // taken the id, or when an msiexec was created 5 minutes after the recorded start and so is
    // not the one that was started.
    const std::vector<Case> cases = {
        {"no process", std::nullopt, minutes(0)},
        {"the id is another program now", "notepad", minutes(0)},
        {"an msiexec started later", "msiexec", minutes(5)},
    };
    for (const Case& c : cases) {
        Sim::SimulatedProcesses::Reset();
        std::filesystem::remove(logDir_ / "agent.log");
        auto startedAt = Os::Clock::UtcNow() - minutes(20);
        Core::ConfigStore::SaveUpdateState(UnderWay("1.2.0", startedAt));
        WriteFile(Package(), "the package msiexec did not install");
        WriteFile(InstallerLog(), "written by msiexec");
        if (c.process) AddProcess(*c.process, startedAt + c.startedApart);
        Updater& updater = MakeUpdater();
        updater.Start(stop_.get_token());
        EXPECT_FALSE(updater.JustUpdated()) << c.what;
        EXPECT_TRUE(FilesIn(dataDir_ / "updates").empty()) << c.what;
        // The package is removed but msiexec's own log is kept, since the warning points to it.
        EXPECT_TRUE(std::filesystem::exists(InstallerLog())) << c.what;
        EXPECT_TRUE(Logged(" warn  The automatic update to 1.2.0 did not finish, so 1.0.1 is still installed. msiexec's "
                           "log: " + InstallerLog() + ". This version is not tried again automatically; download it "
                           "from the device page instead.\r\n"))
            << c.what;
        Core::UpdateState saved = Core::ConfigStore::LoadUpdateState();
        EXPECT_FALSE(saved.Installing) << c.what;
        EXPECT_EQ(saved.Attempted, "1.2.0") << c.what;
        EXPECT_EQ(saved.Failures, 1) << c.what;
        // Judging a process as not the installer never ends that process.
        EXPECT_TRUE(Sim::SimulatedProcesses::Terminated().empty()) << "another program is left alone";
    }
}

TEST_F(UpdaterStartTest, ARunningInstallerIsWatchedAgain) {
    auto startedAt = Os::Clock::UtcNow() - minutes(30);
    Core::ConfigStore::SaveUpdateState(UnderWay("1.2.0", startedAt));
    // The name differs only in case and the creation time is 4 minutes after the recorded start,
    // and this is accepted as the same installer.
    AddProcess("MsiExec", startedAt + minutes(4));
    Updater& updater = MakeUpdater();
    updater.Start(stop_.get_token());
    EXPECT_TRUE(Logged(" info  msiexec is still working on version 1.2.0\r\n"));
    EXPECT_EQ(Core::ConfigStore::LoadUpdateState().InstallerPid, static_cast<std::int32_t>(Pid));
    Sim::SimulatedProcesses::Exit(Pid, 1618);
    ASSERT_TRUE(WaitForLog("Another installation was running, so version 1.2.0 was not installed.")) << LogText();
    Core::UpdateState saved = Core::ConfigStore::LoadUpdateState();
    EXPECT_FALSE(saved.Installing);
    // After a resumed watch, exit code 1618 is settled like a first start: no attempt is recorded,
    // so the version is tried again.
    EXPECT_FALSE(saved.Attempted) << "a busy installer is tried again";
}

TEST_F(UpdaterStartTest, AStopWhileMsiexecRunsLeavesTheInstallForTheNextStart) {
    MakeUpdater();
    std::uint32_t pid = InstallUntilMsiexecRuns(Release());
    stop_.request_stop();
    updater_.reset();  // returns: the watch saw the stop
    Core::UpdateState saved = Core::ConfigStore::LoadUpdateState();
    // The stop leaves the install recorded as under way, with its id, and settles no exit code.
    EXPECT_EQ(saved.Installing, "1.2.0");
    EXPECT_EQ(saved.InstallerPid, static_cast<std::int32_t>(pid));
    EXPECT_FALSE(Logged("msiexec exit code"));

    std::stop_source next;
    // A second updater with its own stop source stands for the next service start and resumes
    // watching the same msiexec.
    Updater restarted(false);
    restarted.Start(next.get_token());
    EXPECT_TRUE(Logged(" info  msiexec is still working on version 1.2.0\r\n"));
    Sim::SimulatedProcesses::Exit(pid, 3010);
    EXPECT_TRUE(WaitForLog("Version 1.2.0 is installed and takes over when Windows restarts"));
    // Stops the local updater's watch before it is destroyed at the end of the test.
    next.request_stop();
}

TEST_F(UpdaterStartTest, ADamagedStateFileIsReportedAndSettlesNothing) {
    // Truncated JSON cannot be parsed.
    WriteFile(dataDir_ / "update.json", "{\"Installing\": \"1.2.0\", ");
    Updater& updater = MakeUpdater();
    updater.Start(stop_.get_token());
    EXPECT_TRUE(Logged(" warn  update.json could not be read: "));
    EXPECT_FALSE(updater.JustUpdated());
    // The damaged file is left byte for byte as it was, and a fresh install still proceeds from an
    // empty state.
    EXPECT_EQ(ReadFile(dataDir_ / "update.json"), "{\"Installing\": \"1.2.0\", ") << "a load never rewrites";
    InstallUntilMsiexecRuns(Release());
}

TEST_F(UpdaterStartTest, AStoredStateTheRulesCannotUseSettlesNothing) {
    // Read as versions, these would settle the install as done or as failed.
    for (const std::string installing :
         {"..\\..\\x", "1.2/../../x", "1.0.1\r\n2030-01-01 00:00:00.000 +00:00 error x"}) {
        std::filesystem::remove(logDir_ / "agent.log");
        Core::UpdateState state = UnderWay(installing, Os::Clock::UtcNow() - minutes(20));
        // A negative failure count is treated as zero rather than carried into the next failure.
        state.Failures = -5;
        Core::ConfigStore::SaveUpdateState(state);
        const std::string stored = ReadFile(dataDir_ / "update.json");
        Updater& updater = MakeUpdater();
        updater.Start(stop_.get_token());
        EXPECT_FALSE(updater.JustUpdated()) << installing;
        EXPECT_FALSE(Logged("Updated automatically")) << LogText();
        EXPECT_FALSE(Logged("did not finish")) << LogText();
        EXPECT_EQ(ReadFile(dataDir_ / "update.json"), stored) << "nothing was settled";
    }

    // A failure counts from none.
    Core::ReleaseInfo release = Release();
    release.Sha256 = std::string(64, 'a');
    auto before = Os::Clock::UtcNow();
    Offer(release);
    ASSERT_TRUE(WaitForLog("the server gave, so it was deleted. Trying again after ")) << LogText();
    Core::UpdateState saved = Core::ConfigStore::LoadUpdateState();
    // The first real failure after the negative count gives 1 and the first back-off of 30
    // minutes, not a longer one.
    EXPECT_EQ(saved.Failures, 1);
    ExpectRetryAfter(saved, before, minutes(30));
    EXPECT_FALSE(saved.Attempted);
}

TEST_F(UpdaterStartTest, TheAgentOpensTheTrayWithTrayAfterAnAutomaticUpdate) {
    // Asks the service to open the app when it starts. After an automatic update the launch must
    // use the --tray command line.
    Os::Simulated::SimulatedRegistry::Set("SOFTWARE\\Veridane", "OpenAppOnServiceStart", std::uint32_t{1});
    // The saved state claims 1.0.1, the running version, was installing, so Start sees the update
    // just finished.
    Core::ConfigStore::SaveUpdateState(UnderWay("1.0.1", Os::Clock::UtcNow() - minutes(2)));
    auto agent = MakeAgent();
    agent->Start();
    agent->Stop();
    auto launches = Sim::SimulatedSessions::Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_TRUE(launches[0].CommandLine.ends_with("\" --tray")) << launches[0].CommandLine;
}

TEST_F(UpdaterTest, TheHeartbeatsReleaseReachesTheUpdaterAndTheStatus) {
    // Builds a heartbeat answer whose policy carries an update section for `version`, with the
    // default release's URL and hash.
    auto policy = [](const std::string& version) {
        return R"({"policy": {"version": 3, "update": {"version": ")" + version + R"(", "url": ")" + Release().Url.value() +
               R"(", "sha256": ")" + PackageHash() + R"(", "autoUpdate": true}}})";
    };
    StandIn::Get().SetState(policy("1.0.1"));
    OneEthernet();
    auto agent = MakeAgent();
    agent->Config.Set(Linked());
    // Three heartbeats offer 1.0.1 each time, yet the refusal is logged once and the status stays
    // empty.
    for (int i = 0; i < 3; ++i) agent->Cycle(agent->StopSource.get_token());
    EXPECT_EQ(Occurrences("Not installing version 1.0.1 automatically: it is not newer than 1.0.1\r\n"), 1u);
    EXPECT_EQ(agent->BuildStatus().UpdateStatus, std::nullopt);

    // Once the policy offers the newer version, one heartbeat starts the download and install, and
    // the status reports "installing".
    StandIn::Get().SetState(policy(NewVersion));
    agent->Cycle(agent->StopSource.get_token());
    ASSERT_TRUE(WaitForLog("Installing version 1.2.0 (msiexec log: ")) << LogText();
    EXPECT_EQ(agent->BuildStatus().UpdateStatus, "installing");
    auto requests = StandIn::Get().Requests();
    // The device token sent on heartbeats must not be sent with the package download.
    auto download = std::find_if(requests.begin(), requests.end(),
                                 [](const LoggedRequest& r) { return r.Path.starts_with("/download/"); });
    ASSERT_NE(download, requests.end());
    EXPECT_FALSE(download->Header("Authorization")) << "the download never carries the device token";
}

}  // namespace
}  // namespace Veridane::Agent::Testing
