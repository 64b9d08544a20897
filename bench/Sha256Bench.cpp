// SHA-256 of a package-sized input by the program against OpenSSL's EVP digest in the same
// run, in interleaved repetitions (bench/run), medians:
// - 64 MiB in memory: Crypto.Sha256, which is itself EVP natively, so the row shows what the
//   wrapper costs; goal: within 1.1 times EVP's time.
// - a 64 MiB file: Updater.Sha256, which reads it in 4 KiB pieces, against EVP over the same
//   file read a mebibyte at a time; goal: within 1.5 times.
// The digests of each pair must agree, or the program fails before it measures anything.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/Updater.h"
#include "bench/BenchRatio.h"
#include "bench/PackageBytes.h"
#include "os/Crypto.h"
#include "tests/support/TestSupport.h"

namespace {

using Veridane::Os::Crypto::Sha256Digest;

constexpr std::size_t PackageSize = 64 * 1024 * 1024;

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// EVP as a program calling OpenSSL directly would: one context, the whole input, the digest.
class EvpSha256 {
public:
    EvpSha256() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("EVP has no SHA-256");
    }
    void Add(const void* data, std::size_t size) {
        if (EVP_DigestUpdate(context_.get(), data, size) != 1) throw std::runtime_error("EVP_DigestUpdate failed");
    }
    Sha256Digest Finish() {
        Sha256Digest digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size())
            throw std::runtime_error("EVP_DigestFinal_ex failed");
        return digest;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context_;
};

Sha256Digest EvpOfBytes(const std::vector<std::uint8_t>& bytes) {
    EvpSha256 hasher;
    hasher.Add(bytes.data(), bytes.size());
    return hasher.Finish();
}

std::string EvpOfFile(const std::string& path) {
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw std::runtime_error("could not open " + path);
    EvpSha256 hasher;
    std::vector<std::uint8_t> buffer(1024 * 1024);
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get())) hasher.Add(buffer.data(), n);
    return Veridane::Os::Crypto::Hex(hasher.Finish());
}

void Require(bool agree, const std::string& what) {
    if (!agree) throw std::runtime_error("the digests of " + what + " differ");
}

template <typename Work>
void Register(const char* name, Work work) {
    benchmark::RegisterBenchmark(name, [work](benchmark::State& state) {
        for (auto _ : state) {
            auto digest = work();
            benchmark::DoNotOptimize(digest);
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PackageSize));
    })->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::uint8_t> package = Veridane::Bench::Package(PackageSize);
    Veridane::Testing::TempDir dir;
    const std::string file = dir / "package.msi";
    try {
        Veridane::Bench::WritePackage(file, PackageSize);
        Require(Veridane::Os::Crypto::Sha256(package) == EvpOfBytes(package), "64 MiB in memory");
        Require(Veridane::Agent::Updater::Sha256(file) == EvpOfFile(file), "a 64 MiB file");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Sha256Bench: %s\n", e.what());
        return 1;
    }
    Register("OursInMemory", [&] { return Veridane::Os::Crypto::Sha256(package); });
    Register("EvpInMemory", [&] { return EvpOfBytes(package); });
    Register("OursFile", [&] { return Veridane::Agent::Updater::Sha256(file); });
    Register("EvpFile", [&] { return EvpOfFile(file); });
    return Veridane::Bench::RunWithRatios(
        argc, argv,
        {{"SHA-256 of 64 MiB in memory (native), vs OpenSSL EVP", "OursInMemory/real_time",
          "EvpInMemory/real_time", "ms", "<= 1.1x"},
         {"Updater.Sha256 of a 64 MiB file (native), vs OpenSSL EVP", "OursFile/real_time", "EvpFile/real_time",
          "ms", "<= 1.5x"}});
}
