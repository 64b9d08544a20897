// The streamed release download: to disk in blocks, never whole in memory, bounded in size
// and in time.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/HttpUrl.h"
#include "base/Sync.h"
#include "core/api/ApiClient.h"
#include "os/FileWriter.h"

namespace Veridane::Api {

namespace {

constexpr std::string_view TooLarge = "the file is far larger than an installer";

// Maps a transport failure to a lower-case reason that names the host. Only an invalid request
// throws.
std::string Reason(const Http::HttpError& error, const std::string& host) {
    switch (error.Kind) {
        case Http::HttpErrorKind::TimedOut:
        case Http::HttpErrorKind::Cancelled:
            return "the download timed out";
        case Http::HttpErrorKind::InvalidRequest:
            throw std::invalid_argument(error.Message);
        default:
            return "could not reach " + host;
    }
}

}  // namespace

std::optional<std::string> ApiClient::Download(const std::string& url, const std::string& path, std::int64_t limit,
                                               std::stop_token stop, std::chrono::milliseconds bound) {
    auto parsed = Base::HttpUrl::Parse(url);
    if (!parsed) throw std::invalid_argument("The download address is not an absolute URL: " + url);
    // Built from stop and bound, and handed to every body read below, so all the reads together
    // share bound.
    const Base::Deadline deadline(stop, bound);

    Http::HttpRequest request;
    request.Method = "GET";
    request.Url = url;
    // Opening waits no longer than the shorter of the client's request timeout and bound.
    request.Timeout = std::min(http_->Options().RequestTimeout, bound);
    auto opened = http_->Open(request, stop);
    if (!opened.Ok()) {
        if (stop.stop_requested()) throw Base::Cancelled();
        return Reason(opened.Error, parsed->Host);
    }
    Http::HttpStreamedResponse& response = *opened.Value;
    if (response.Status < 200 || response.Status > 299)
        return "the server answered HTTP " + std::to_string(response.Status);
    // A negative limit refuses every download. A declared length over limit is refused before any
    // file is created; a missing length is left to the running count below.
    if (limit < 0 || (response.ContentLength && *response.ContentLength > static_cast<std::uint64_t>(limit)))
        return std::string(TooLarge);

    std::optional<Os::FileWriter> file;
    try {
        file.emplace(path);
        std::vector<char> block(DownloadBlock);
        std::int64_t total = 0;
        while (true) {
            auto read = response.Body->Read(block, deadline);
            if (!read.Ok()) {
                if (stop.stop_requested()) throw Base::Cancelled();
                return Reason(read.Error, parsed->Host);
            }
            std::size_t count = *read.Value;
            // A read of zero bytes marks the end of the body.
            if (count == 0) break;
            total += static_cast<std::int64_t>(count);
            // Checked before writing, so a block of 120 bytes that pushes the total past a limit
            // of 100 returns without reaching the file.
            if (total > limit) return std::string(TooLarge);
            file->Write(std::string_view(block.data(), count));
        }
        // Close sits inside the try, so a FileError it throws becomes the returned reason like one
        // from Write.
        file->Close();
    } catch (const Os::FileError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

}  // namespace Veridane::Api
