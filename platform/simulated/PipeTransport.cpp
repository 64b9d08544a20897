/*
 * Manages simulated pipe instances in one process-wide transport; every call expects the caller to
 * hold its mutex. Creating adds an instance that is open for a client at once; disconnecting and
 * closing both go through LetGo, which cuts the instance's link. Disconnecting throws away the
 * bytes buffered both ways, while closing leaves them in the connection.
 */
#include "platform/simulated/PipeTransport.h"

#include <algorithm>

namespace Veridane::Platform::Simulated {

namespace {

constexpr std::uint32_t AccessDenied = 5;
constexpr std::uint32_t BrokenPipe = 109;

// Marks the server side closed, unhooks its watch and wakes the connection's waiters before
// dropping the link. Without discard, the bytes stay for anyone still holding the connection.
void LetGo(PipeInstance& instance, bool discard) {
    if (instance.Link) {
        PipeConnection& link = *instance.Link;
        link.ServerOpen = false;
        link.Watch = nullptr;
        link.Changed.notify_all();
        if (discard) {
            link.ToClient.clear();
            link.ToServer.clear();
        }
        instance.Link.reset();
    }
    instance.Open = false;
}

}  // namespace

PipeTransport& PipeTransport::Shared() {
    static PipeTransport transport;
    return transport;
}

PipeCreated CreateInstance(bool first) {
    PipeTransport& t = PipeTransport::Shared();
    // A first creation fails if the name is held elsewhere or any instance exists here.
    if (first && (t.HeldElsewhere || !t.Instances.empty())) {
        return {nullptr, PipeError(PipeErrorKind::Io, "Could not create the pipe (error 5)", AccessDenied)};
    }
    auto instance = std::make_shared<PipeInstance>();
    t.Instances.push_back(instance);
    // A new instance is Open from construction, so clients waiting to connect are woken.
    t.Connectable.notify_all();
    return {std::move(instance), std::nullopt};
}

void OpenInstance(PipeInstance& instance) {
    PipeTransport& t = PipeTransport::Shared();
    instance.Open = true;
    t.Connectable.notify_all();
}

void Disconnect(PipeInstance& instance) { LetGo(instance, true); }

void CloseInstance(const std::shared_ptr<PipeInstance>& instance) {
    PipeTransport& t = PipeTransport::Shared();
    LetGo(*instance, false);
    // After this no server end hears of the instance's changes. Erasing drops only the transport's
    // reference.
    instance->Watch = nullptr;
    std::erase(t.Instances, instance);
}

void Notify(PipeConnection& link) {
    // The watching server end is told first, under the lock, then the connection's own waiters.
    if (link.Watch) link.Watch->Changed();
    link.Changed.notify_all();
}

PipeError Ended(const Base::Deadline& deadline) {
    if (deadline.Stopped()) return PipeError(PipeErrorKind::Stopped, "The pipe operation was cancelled.");
    return PipeError(PipeErrorKind::TimedOut, "The pipe operation timed out.");
}

PipeError Broken() { return PipeError(PipeErrorKind::Io, "The pipe has been ended. (error 109)", BrokenPipe); }

}  // namespace Veridane::Platform::Simulated
