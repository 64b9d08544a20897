#include "core/AppSessionBuilder.h"

#include <algorithm>

#include "os/Guid.h"

namespace Veridane::Core {

AppSessionBuilder::AppSessionBuilder(IdGenerator idGenerator) : idGenerator_(std::move(idGenerator)) {
    if (!idGenerator_) idGenerator_ = &AppSessionBuilder::NewId;
}

std::string AppSessionBuilder::NewId() {
    std::string id = Os::Guid::Random().ToString();
    std::erase(id, '-');
    return id;
}

void AppSessionBuilder::Begin(const std::string& app, Base::DateTimeOffset now) {
    open_ = Open{idGenerator_(), app, now, now};
}

void AppSessionBuilder::Finish(std::vector<AppSession>& closed, std::optional<Base::DateTimeOffset> end) {
    if (!open_) return;
    Open session = std::move(*open_);
    open_.reset();
    Base::DateTimeOffset endAt = end && *end < session.LastSeen ? *end : session.LastSeen;
    if (endAt - session.Start < MinimumLength) return;
    closed.push_back(AppSession{std::move(session.Id), std::move(session.App), session.Start, endAt});
}

std::vector<AppSession> AppSessionBuilder::Sample(Base::DateTimeOffset now, const std::optional<std::string>& app,
                                                  Base::DateTimeOffset lastInput) {
    std::vector<AppSession> closed;
    if (lastSample_ && (now - *lastSample_ > SampleGap || now < *lastSample_)) Finish(closed, std::nullopt);
    lastSample_ = now;
    lastInput_ = lastInput;
    if (now - lastInput >= IdleLimit) {
        // No session starts while the user is away.
        Finish(closed, lastInput);
        return closed;
    }
    if (open_) {
        if (app && *app == open_->App && now - open_->LastSeen <= AbsenceLimit) {
            open_->LastSeen = now;
            if (now - open_->Start >= SessionCap) {
                Finish(closed, std::nullopt);
                Begin(*app, now);
            }
            return closed;
        }
        if (app || now - open_->LastSeen > AbsenceLimit) Finish(closed, std::nullopt);
    }
    if (app && !open_) Begin(*app, now);
    return closed;
}

std::optional<AppSession> AppSessionBuilder::Current() const {
    if (!open_) return std::nullopt;
    Base::DateTimeOffset end = lastInput_ < open_->LastSeen ? lastInput_ : open_->LastSeen;
    if (end - open_->Start < MinimumLength) return std::nullopt;
    return AppSession{open_->Id, open_->App, open_->Start, end};
}

std::vector<AppSession> AppSessionBuilder::End(Base::DateTimeOffset at) {
    std::vector<AppSession> closed;
    Finish(closed, at);
    return closed;
}

}  // namespace Veridane::Core
