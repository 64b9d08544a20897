// Linking this PC to an account: by browser (a link the service confirms while the agent polls)
// or by a code from the account's device page; both end in Enroll.
#include <algorithm>

#include "agent/MonitorAgent.h"
#include "base/HttpUrl.h"
#include "core/Log.h"
#include "core/ServiceText.h"
#include "os/Clock.h"
#include "os/SystemInfo.h"

namespace Veridane::Agent {

namespace Log = Core::Log;
using Core::Text;

namespace {

constexpr auto ReuseWhileValidFor = std::chrono::minutes(1);
constexpr std::size_t CodeLength = 8;

constexpr const char* AlreadyConnected = "This PC is already connected.";
constexpr const char* NoBrowserLink =
    "This server cannot link from the app yet. Use an enrollment code from the device page instead.";
constexpr const char* CouldNotStart = "Could not start connecting. Check the internet connection and try again.";
constexpr const char* WrongLength = "Enter the 8-character code from the device page.";
constexpr const char* CodeNotAccepted =
    "That code was not accepted. Codes work once and expire after 30 minutes; get a fresh one from the device page.";
constexpr const char* CouldNotCheck = "Could not check the code.";
constexpr const char* NoResolver = "This installation has no resolver address configured, so nothing was changed.";
constexpr const char* Refused = "The request was refused in the browser, so nothing changed.";
constexpr const char* Expired = "The link expired before it was confirmed. Choose Connect to try again.";

bool NonEmpty(const Text& text) { return text && !text->empty(); }

// Printable ASCII without blanks: safe in a header, a URL and a log line.
bool IsPlainToken(const Text& text, std::size_t limit) {
    return text && !text->empty() && text->size() <= limit &&
           std::all_of(text->begin(), text->end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// Why the service's enrollment cannot be used (for the log, without its values); none when it
// can. The token goes into a header, the resolvers onto every adapter, the template to netsh.
// An address too long to keep is refused here too: kept without it, the PC would be linked
// without encrypted DNS or its check origin.
Text Unusable(const Core::Enrollment& e) {
    constexpr std::size_t TokenLimit = 4096;
    using Core::NetworkPlan;
    using Core::ServiceText::MaxUrlBytes;
    if (!IsPlainToken(e.Token, TokenLimit)) return "its device token is not a plain token";
    if (!NetworkPlan::IsResolverAddress(e.ResolverIp, false)) return "its resolver address is not one IPv4 address";
    if (NonEmpty(e.ResolverIpv6) && !NetworkPlan::IsResolverAddress(e.ResolverIpv6, true))
        return "its IPv6 resolver address is not one IPv6 address";
    // Asked before the template's other rules, which refuse a long one too, so the log says why.
    if (e.DohUrl && e.DohUrl->size() > MaxUrlBytes) return "its encrypted-DNS address is too long";
    if (NonEmpty(e.DohUrl) && !NetworkPlan::IsDohTemplate(e.DohUrl))
        return "its encrypted-DNS address is not a plain https address";
    if (e.CheckUrl && e.CheckUrl->size() > MaxUrlBytes) return "its check address is too long";
    return std::nullopt;
}

// The tray shows the code and opens the address: an answer without them, without the secret
// to poll with, or without the time it ends (it would end at once), is no link.
bool IsUsableLink(const Api::LinkStartResponse& answer) {
    constexpr std::size_t CodeLimit = 64;
    auto address = Core::ServiceText::BoundUrl(answer.VerifyUrl);
    return IsPlainToken(answer.Code, CodeLimit) && NonEmpty(answer.Secret) && address &&
           Base::HttpUrl::Parse(*address) && address->find_first_of("\"'`<>\\") == std::string::npos &&
           answer.ExpiresAt != Base::DateTimeOffset::MinValue();
}

std::string DeviceName() {
    std::string host = Os::SystemInfo::HostName();
    return host.empty() ? Os::SystemInfo::ComputerName() : host;
}

}  // namespace

std::chrono::seconds LinkSession::PollWait() const { return std::chrono::seconds(std::clamp(Interval, 2, 10)); }

std::unique_ptr<Api::ApiClient> MonitorAgent::LinkClient() {
    return std::make_unique<Api::ApiClient>(BaseUrl(), std::nullopt, std::nullopt, std::nullopt);
}

std::optional<Api::IpcResponse> MonitorAgent::StartLinkAtOnce() {
    if (Config.Get().Linked()) return Fail(AlreadyConnected);
    if (auto pending = Link.Get(); pending && pending->ExpiresAt > Os::Clock::UtcNow() + ReuseWhileValidFor)
        return Ok();
    return std::nullopt;
}

Api::IpcResponse MonitorAgent::StartLink() {
    if (auto early = StartLinkAtOnce()) return std::move(*early);

    auto answer = LinkClient()->LinkStart(DeviceName(), StopSource.get_token());
    if (answer.NotFound()) return Fail(NoBrowserLink);
    if (!answer.Ok()) return Fail(answer.Error.value_or(CouldNotStart));
    if (!IsUsableLink(*answer.Value)) return Fail(std::string(Api::ApiClient::NotUnderstood));

    LinkSession session(*answer.Value);
    {
        // One swap at a time, so that every replaced session is cancelled and only the newest polls.
        std::lock_guard lock(LinkLock);
        std::optional<LinkSession> older = Link.Get();
        Link.Set(session);
        if (older) older->Cancel.request_stop();
        Notice.Set(std::nullopt);
        StartPolling(session);
    }
    return Ok();
}

void MonitorAgent::StartPolling(const LinkSession& session) {
    std::lock_guard lock(linkTasksLock_);
    linkTasks_.remove_if([](const auto& task) {
        return task.second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    linkTasks_.emplace_back(session.Cancel,
                            std::async(std::launch::async, [this, session] { PollLink(session); }));
}

void MonitorAgent::PollLink(LinkSession session) {
    std::stop_token token = session.Cancel.get_token();
    try {
        auto client = LinkClient();
        while (!token.stop_requested() && Os::Clock::UtcNow() < session.ExpiresAt) {
            if (Base::Deadline(token, session.PollWait()).Sleep()) return;
            auto answer = client->LinkPoll(session.Secret, token);
            if (!answer.Ok()) continue;
            const std::string status = answer.Value->Status.value_or("");
            if (status == "approved") {
                Text error = Enroll(*answer.Value);
                EndLink(session, error);
                return;
            }
            if (status == "denied") return EndLink(session, Refused);
            if (status == "expired") return EndLink(session, Expired);
        }
        if (!token.stop_requested()) EndLink(session, Expired);
    } catch (...) {
        // Cancelled while a poll was under way, or the approved link could not be completed:
        // the task ends quietly and the session stays until it is cancelled or replaced.
    }
}

void MonitorAgent::EndLink(const LinkSession& session, Text notice) {
    std::lock_guard lock(LinkLock);
    // The notice first: a status that no longer shows the link already tells why it ended.
    if (notice) Notice.Set(std::move(notice));
    // A session replaced or cancelled meanwhile leaves the newer one alone.
    if (auto current = Link.Get(); current && current->Same(session)) Link.Set(std::nullopt);
}

Api::IpcResponse MonitorAgent::CancelLink() {
    std::optional<LinkSession> session;
    {
        std::lock_guard lock(LinkLock);
        session = Link.Get();
        Link.Set(std::nullopt);
    }
    if (session) session->Cancel.request_stop();
    return Ok();
}

std::optional<Api::IpcResponse> MonitorAgent::EnrollWithCodeAtOnce(const std::string& code) {
    if (Core::NetworkPlan::NormalizeCode(code).size() != CodeLength) return Fail(WrongLength);
    if (Config.Get().Linked()) return Fail(AlreadyConnected);
    return std::nullopt;
}

Api::IpcResponse MonitorAgent::EnrollWithCode(const std::string& code) {
    if (auto early = EnrollWithCodeAtOnce(code)) return std::move(*early);

    auto answer = LinkClient()->Exchange(Core::NetworkPlan::NormalizeCode(code), StopSource.get_token());
    if (answer.Ok()) {
        Text error = Enroll(*answer.Value);
        return error ? Fail(*error) : Ok();
    }
    if (answer.NotFound()) return Fail(CodeNotAccepted);
    return Fail(answer.Error.value_or(CouldNotCheck));
}

Text MonitorAgent::Enroll(Core::Enrollment enrollment) {
    if (!NonEmpty(enrollment.Token) || !NonEmpty(enrollment.ResolverIp)) return NoResolver;
    if (auto problem = Unusable(enrollment)) {
        Log::Warn("Did not link with the service's enrollment: " + *problem);
        return std::string(Api::ApiClient::NotUnderstood);
    }

    Core::ServiceText::BoundTexts(enrollment);

    std::string base = BaseUrl();
    // Resolved before the gate, so that a slow lookup does not hold up a cycle.
    Text pinned = ResolveIp(base, StopSource.get_token());
    {
        Base::Gate::Permit permit = Gate.Enter(StopSource.get_token());

        Core::AgentConfig config;
        config.Token = enrollment.Token;
        config.DeviceName = enrollment.DeviceName;
        config.OwnerName = enrollment.OwnerName;
        config.Server = enrollment.ResolverIp;
        config.ServerV6 = enrollment.ResolverIpv6;
        config.DohUrl = enrollment.DohUrl;
        config.BaseUrl = base;
        config.CheckUrl = enrollment.CheckUrl;
        config.PlainDns = enrollment.PlainDns;
        config.PolicyIp = pinned;
        config.MonitoringEnabled = true;
        config.Schema = 2;
        Config.Set(config);
        Save();
        // Sessions and the app list of an earlier link belong to that link.
        AppActivity.Clear();
        UseLegacyPolicy = false;
        UnauthorizedCount = 0;
        Notice.Set(std::nullopt);
        NextVerify.Set(Base::DateTimeOffset::MinValue());
        Log::Write("info", "Linked as " + config.DeviceName.value_or("") + " for " + config.OwnerName.value_or(""));
    }
    Nudge("linked");
    return std::nullopt;
}

}  // namespace Veridane::Agent
