// The updater's streamed download of a release from the stand-in service over HTTPS
// (ApiClient.Download with the updater's limit, as Install calls it, on a fresh client each
// time) against libcurl in this process fetching the same file from the same server to a file,
// on a fresh easy handle each time that shares its TLS sessions, as the program resumes its
// own across clients; every timed download of either must have resumed. In alternating order,
// medians of five rounds; goal: within 1.2 times libcurl's time. The heap in use above its
// level before the download, sampled while it runs, at 10 and at 100 MiB; goal: no growth
// with the size.
#include <curl/curl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/Updater.h"
#include "bench/BenchTable.h"
#include "bench/PackageBytes.h"
#include "core/api/ApiClient.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

namespace {

using Veridane::Bench::Row;
using Veridane::Bench::Sample;
using Veridane::Testing::StandIn;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MiB = 1024 * 1024;
constexpr int Rounds = 5;

double Seconds(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

long ResidentKiB() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Peak {
    long HeapBytes = 0;
    long ResidentKiB = 0;
};

// The most heap and resident memory above the levels before `work`, sampled every millisecond.
Peak PeakAbove(const std::function<void()>& work) {
    const long heap = static_cast<long>(mallinfo2().uordblks), resident = ResidentKiB();
    std::atomic<bool> done{false};
    Peak peak;
    std::thread sampler([&] {
        while (!done.load()) {
            peak.HeapBytes = std::max(peak.HeapBytes, static_cast<long>(mallinfo2().uordblks) - heap);
            peak.ResidentKiB = std::max(peak.ResidentKiB, ResidentKiB() - resident);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    work();
    done.store(true);
    sampler.join();
    return peak;
}

class Downloads {
public:
    explicit Downloads(const Veridane::Testing::TempDir& dir) : dir_(dir), share_(curl_share_init()) {
        if (!share_ || curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
            throw std::runtime_error("libcurl cannot share TLS sessions");
    }

    // The release of that many MiB, served by the stand-in from a file.
    std::string Serve(std::size_t mebibytes) {
        std::string file = dir_ / ("release-" + std::to_string(mebibytes) + ".msi");
        Veridane::Bench::WritePackage(file, mebibytes * MiB);
        std::string path = "/release/" + std::to_string(mebibytes) + ".msi";
        StandIn::Get().Script(R"({"path": ")" + path + R"(", "repeat": true, "answers": [{"file": ")" + file + R"("}]})");
        return StandIn::Get().HttpsUrl(path);
    }

    void Ours(const std::string& url) {
        Veridane::Api::ApiClient client(StandIn::Get().HttpsUrl(""), std::nullopt, std::nullopt, std::nullopt);
        std::stop_source stop;
        auto failure = client.Download(url, dir_ / "ours.partial", Veridane::Agent::Updater::DownloadLimit,
                                       stop.get_token());
        if (failure) throw std::runtime_error("the download failed: " + *failure);
    }

    // As a program using libcurl downloads to a file: libcurl's own write function (fwrite),
    // with the read block, size limit and offer of content decoding of ApiClient.Download.
    void Libcurl(const std::string& url) {
        std::unique_ptr<std::FILE, FileClose> file(std::fopen((dir_ / "libcurl.partial").c_str(), "wb"));
        std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
        if (!file || !curl) throw std::runtime_error("libcurl's download could not start");
        curl_easy_setopt(curl.get(), CURLOPT_SHARE, share_.get());
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, VD_TEST_CERTS "/ca.pem");
        curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
        curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(Veridane::Agent::Updater::DownloadLimit));
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, file.get());
        curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, static_cast<long>(Veridane::Api::ApiClient::DownloadBlock));
        CURLcode code = curl_easy_perform(curl.get());
        if (code != CURLE_OK || std::fclose(file.release()) != 0)
            throw std::runtime_error(std::string("libcurl's download failed: ") + curl_easy_strerror(code));
    }

private:
    struct FileClose {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    struct EasyCleanup {
        void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    };
    struct ShareCleanup {
        void operator()(CURLSH* share) const { curl_share_cleanup(share); }
    };

    const Veridane::Testing::TempDir& dir_;
    std::unique_ptr<CURLSH, ShareCleanup> share_;
};

// Both clients are to resume the TLS session of an earlier connection on every timed download,
// or the comparison is not of like with like.
void RequireResumed(const std::vector<Veridane::Testing::LoggedRequest>& downloads) {
    for (const auto& request : downloads) {
        if (request.Resumed) continue;
        std::string client = request.Header("User-Agent").value_or("libcurl");
        throw std::runtime_error("a download by " + client + " did not resume its TLS session");
    }
}

void BenchmarkDownload(const Veridane::Testing::TempDir& dir) {
    Downloads downloads(dir);
    std::string small = downloads.Serve(10), large = downloads.Serve(100);
    downloads.Ours(small);  // connections, certificates, TLS sessions and the page cache warmed up
    downloads.Libcurl(large);

    Peak peakSmall = PeakAbove([&] { downloads.Ours(small); });
    Peak peakLarge = PeakAbove([&] { downloads.Ours(large); });
    std::printf("download peak above idle: 10 MiB heap %ld B resident %ld KiB; 100 MiB heap %ld B resident %ld KiB\n",
                peakSmall.HeapBytes, peakSmall.ResidentKiB, peakLarge.HeapBytes, peakLarge.ResidentKiB);

    const std::size_t before = StandIn::Get().Requests().size();
    Sample ours, libcurl;
    for (int round = 0; round < Rounds; ++round) {
        auto oursRun = [&] { ours.Add(Seconds([&] { downloads.Ours(large); })); };
        auto libcurlRun = [&] { libcurl.Add(Seconds([&] { downloads.Libcurl(large); })); };
        if (round % 2) { libcurlRun(); oursRun(); } else { oursRun(); libcurlRun(); }
    }
    auto log = StandIn::Get().Requests();
    RequireResumed({log.begin() + static_cast<std::ptrdiff_t>(before), log.end()});

    Row("release download of 100 MiB over HTTPS (native), vs libcurl in-process", ours.Percentile(50) * 1e3,
        libcurl.Percentile(50) * 1e3, "ms", "<= 1.2x");
    Row("release download: peak heap above idle, 100 MiB vs 10 MiB",
        Veridane::Bench::Amount(static_cast<double>(peakLarge.HeapBytes) / 1024, "KiB"),
        Veridane::Bench::Amount(static_cast<double>(peakSmall.HeapBytes) / 1024, "KiB"),
        Veridane::Bench::Ratio(static_cast<double>(peakLarge.HeapBytes), static_cast<double>(peakSmall.HeapBytes)),
        "no growth with size");
}

}  // namespace

int main() {
    Run(VD_STANDIN_DIR "/make-certs.sh " VD_TEST_CERTS " >/dev/null");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status = 0;
    {
        Veridane::Testing::TempDir dir;
        try {
            BenchmarkDownload(dir);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            status = 1;
        }
    }
    StandIn::Get().Stop();
    curl_global_cleanup();
    return status;
}
