// The updater's two heavy steps, each against a common tool doing the same work in the same
// run, in alternating order, medians of five rounds:
// - the streamed download of a release from the stand-in service over HTTPS (ApiClient.Download
//   with the updater's limit, as Install calls it) against the curl program fetching the same
//   file from the same server; goal: within 1.2 times curl's time. The heap in use above its
//   level before the download, sampled while it runs, at 10 and at 100 MiB; goal: no growth
//   with the size.
// - Updater.Sha256 of a 200 MiB file against sha256sum; goal: within 1.5 times its time.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/Updater.h"
#include "bench/BenchTable.h"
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

void MakeFile(const std::string& path, std::size_t size) {
    std::string block(MiB, '\0');
    std::uint32_t state = 0x9E3779B9u;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t done = 0; done < size; done += MiB) {
        for (char& c : block) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min(MiB, size - done)));
    }
    if (!out) throw std::runtime_error("could not write " + path);
}

double Seconds(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string Output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
        ::pclose(pipe);
    }
    return text;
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
    explicit Downloads(const Veridane::Testing::TempDir& dir) : dir_(dir) {}

    // The release of that many MiB, served by the stand-in from a file.
    std::string Serve(std::size_t mebibytes) {
        std::string file = dir_ / ("release-" + std::to_string(mebibytes) + ".msi");
        MakeFile(file, mebibytes * MiB);
        std::string path = "/release/" + std::to_string(mebibytes) + ".msi";
        StandIn::Get().Script(R"({"path": ")" + path + R"(", "repeat": true, "answers": [{"file": ")" + file + R"("}]})");
        return StandIn::Get().HttpsUrl(path);
    }

    void Ours(const std::string& url) {
        Veridane::Core::ApiClient client(StandIn::Get().HttpsUrl(""), std::nullopt, std::nullopt, std::nullopt);
        std::stop_source stop;
        auto failure = client.Download(url, dir_ / "ours.partial", Veridane::Agent::Updater::DownloadLimit,
                                       stop.get_token());
        if (failure) throw std::runtime_error("the download failed: " + *failure);
    }

    void Curl(const std::string& url) {
        Run("curl -sS --fail --noproxy '*' --cacert " VD_TEST_CERTS "/ca.pem -o " + dir_ / "curl.partial" + " " + url);
    }

private:
    const Veridane::Testing::TempDir& dir_;
};

void BenchmarkDownload(const Veridane::Testing::TempDir& dir) {
    Downloads downloads(dir);
    std::string small = downloads.Serve(10), large = downloads.Serve(100);
    downloads.Ours(small);  // connections, certificates and the page cache warmed up
    downloads.Curl(large);

    Peak peakSmall = PeakAbove([&] { downloads.Ours(small); });
    Peak peakLarge = PeakAbove([&] { downloads.Ours(large); });
    std::printf("download peak above idle: 10 MiB heap %ld B resident %ld KiB; 100 MiB heap %ld B resident %ld KiB\n",
                peakSmall.HeapBytes, peakSmall.ResidentKiB, peakLarge.HeapBytes, peakLarge.ResidentKiB);

    Sample ours, curl;
    for (int round = 0; round < Rounds; ++round) {
        auto oursRun = [&] { ours.Add(Seconds([&] { downloads.Ours(large); })); };
        auto curlRun = [&] { curl.Add(Seconds([&] { downloads.Curl(large); })); };
        if (round % 2) { curlRun(); oursRun(); } else { oursRun(); curlRun(); }
    }
    Row("release download of 100 MiB over HTTPS (native), vs curl", ours.Percentile(50) * 1e3,
        curl.Percentile(50) * 1e3, "ms", "<= 1.2x");
    Row("release download: peak heap above idle, 100 MiB vs 10 MiB",
        Veridane::Bench::Amount(static_cast<double>(peakLarge.HeapBytes) / 1024, "KiB"),
        Veridane::Bench::Amount(static_cast<double>(peakSmall.HeapBytes) / 1024, "KiB"),
        Veridane::Bench::Ratio(static_cast<double>(peakLarge.HeapBytes), static_cast<double>(peakSmall.HeapBytes)),
        "no growth with size");
}

void BenchmarkSha256(const Veridane::Testing::TempDir& dir) {
    std::string file = dir / "package-200.msi";
    MakeFile(file, 200 * MiB);
    std::string ours = Veridane::Agent::Updater::Sha256(file);
    std::string reference = Output("sha256sum " + file);
    if (reference.compare(0, 64, ours) != 0) throw std::runtime_error("the digests differ: " + ours + " " + reference);

    Sample oursTimes, referenceTimes;
    for (int round = 0; round < Rounds; ++round) {
        auto oursRun = [&] { oursTimes.Add(Seconds([&] { (void)Veridane::Agent::Updater::Sha256(file); })); };
        auto referenceRun = [&] { referenceTimes.Add(Seconds([&] { Run("sha256sum " + file + " >/dev/null"); })); };
        if (round % 2) { referenceRun(); oursRun(); } else { oursRun(); referenceRun(); }
    }
    Row("Updater.Sha256 of 200 MiB (native), vs sha256sum", oursTimes.Percentile(50) * 1e3,
        referenceTimes.Percentile(50) * 1e3, "ms", "<= 1.5x");
}

}  // namespace

int main() {
    Run(VD_STANDIN_DIR "/make-certs.sh " VD_TEST_CERTS " >/dev/null");
    int status = 0;
    {
        Veridane::Testing::TempDir dir;
        try {
            BenchmarkDownload(dir);
            BenchmarkSha256(dir);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            status = 1;
        }
    }
    StandIn::Get().Stop();
    return status;
}
