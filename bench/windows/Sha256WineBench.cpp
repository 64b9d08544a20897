// SHA-256 of a package-sized input by the Windows build under Wine against BCrypt called
// directly in the same program, each pair in alternating order, medians of seven rounds:
// - 64 MiB in memory: Crypto.Sha256, which is itself BCrypt in the Windows build, so the row
//   shows what the wrapper costs; goal: within 1.1 times BCrypt's time.
// - a 64 MiB file: Updater.Sha256, which reads it in 4 KiB pieces, against BCrypt over the
//   same file read a mebibyte at a time; goal: within 1.5 times.
// The digests of each pair must agree, or the program fails before it measures anything.
#include <windows.h>

#include <bcrypt.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/Updater.h"
#include "bench/BenchTable.h"
#include "bench/PackageBytes.h"
#include "os/Crypto.h"
#include "os/windows/Unique.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace Veridane;
using Os::Crypto::Sha256Digest;
using Clock = std::chrono::steady_clock;

constexpr std::size_t PackageSize = 64 * 1024 * 1024;
constexpr int Rounds = 7;

void Check(NTSTATUS status, const char* what) {
    if (!BCRYPT_SUCCESS(status)) throw std::runtime_error(std::string(what) + " failed");
}

// BCrypt as a program calling it directly would: the provider, one call over the whole input.
Sha256Digest BcryptOfBytes(const std::vector<std::uint8_t>& bytes) {
    Os::Windows::UniqueAlgorithm algorithm;
    Check(BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0),
          "BCryptOpenAlgorithmProvider");
    Sha256Digest digest{};
    Check(BCryptHash(algorithm.get(), nullptr, 0, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(bytes.size()),
                     digest.data(), static_cast<ULONG>(digest.size())),
          "BCryptHash");
    return digest;
}

// A hash object fed from ReadFile a mebibyte at a time.
std::string BcryptOfFile(const std::filesystem::path& path) {
    Os::Windows::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                   FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) throw std::runtime_error("could not open " + path.string());
    Os::Windows::UniqueAlgorithm algorithm;
    Check(BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0),
          "BCryptOpenAlgorithmProvider");
    Os::Windows::UniqueHash hash;
    Check(BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, nullptr, 0, 0), "BCryptCreateHash");
    std::vector<std::uint8_t> buffer(1024 * 1024);
    DWORD read = 0;
    while (ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) && read > 0)
        Check(BCryptHashData(hash.get(), buffer.data(), read, 0), "BCryptHashData");
    Sha256Digest digest{};
    Check(BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0), "BCryptFinishHash");
    return Os::Crypto::Hex(digest);
}

void Require(bool agree, const std::string& what) {
    if (!agree) throw std::runtime_error("the digests of " + what + " differ");
}

double Millis(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The two sides' times over the rounds, the side that goes first changing every round.
void Alternate(int round, Bench::Sample& ours, const std::function<void()>& oursWork, Bench::Sample& reference,
               const std::function<void()>& referenceWork) {
    auto oursRun = [&] { ours.Add(Millis(oursWork)); };
    auto referenceRun = [&] { reference.Add(Millis(referenceWork)); };
    if (round % 2) { referenceRun(); oursRun(); } else { oursRun(); referenceRun(); }
}

}  // namespace

int main() {
    try {
        const std::vector<std::uint8_t> package = Bench::Package(PackageSize);
        Testing::TempDir dir;
        const std::filesystem::path file = dir.Path() / "package.msi";
        Bench::WritePackage(file.string(), PackageSize);
        Require(Os::Crypto::Sha256(package) == BcryptOfBytes(package), "64 MiB in memory");
        Require(Agent::Updater::Sha256(file.string()) == BcryptOfFile(file), "a 64 MiB file");

        Bench::Sample oursInMemory, bcryptInMemory, oursFile, bcryptFile;
        for (int round = 0; round < Rounds; ++round) {
            Alternate(round, oursInMemory, [&] { (void)Os::Crypto::Sha256(package); }, bcryptInMemory,
                      [&] { (void)BcryptOfBytes(package); });
            Alternate(round, oursFile, [&] { (void)Agent::Updater::Sha256(file.string()); }, bcryptFile,
                      [&] { (void)BcryptOfFile(file); });
        }
        Bench::Row("SHA-256 of 64 MiB in memory (Wine), vs BCrypt", oursInMemory.Percentile(50),
                   bcryptInMemory.Percentile(50), "ms", "<= 1.1x");
        Bench::Row("Updater.Sha256 of a 64 MiB file (Wine), vs BCrypt", oursFile.Percentile(50),
                   bcryptFile.Percentile(50), "ms", "<= 1.5x");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Sha256WineBench: %s\n", e.what());
        return 1;
    }
    return 0;
}
