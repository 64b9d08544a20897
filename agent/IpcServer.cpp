#include "agent/IpcServer.h"

#include <vector>

#include "agent/MonitorAgent.h"
#include "core/Log.h"
#include "core/api/ApiJson.h"
#include "os/ThreadPool.h"

namespace Veridane::Agent {

IpcServer::IpcServer(MonitorAgent& agent, std::chrono::milliseconds limit) : agent_(agent), limit_(limit) {}

IpcServer::~IpcServer() {
    // From here no request comes in, and every one still held is ended: nothing more is sent.
    if (listener_) listener_->Stop();
    {
        std::unique_lock lock(pooled_->Mutex);
        pooled_->Idle.wait(lock, [&] { return pooled_->Running == 0; });
    }
    // No worker starts any more; each ends once the line is empty.
    for (Worker& worker : workers_) worker.Thread.join();
    listener_.reset();
}

void IpcServer::Start(std::stop_token token) {
    listener_ = Platform::Pipe::Listen(
        {Listening, limit_, CreateRetry}, std::move(token),
        {[this](std::unique_ptr<Platform::PipeRequest> request) { Take(std::move(request)); },
         [](const Platform::PipeError& error) { Core::Log::Error("Could not open the tray app's pipe", error); }});
}

std::size_t IpcServer::WaitingThreads() {
    std::lock_guard lock(lock_);
    return busy_;
}

std::size_t IpcServer::InLine() {
    std::lock_guard lock(lock_);
    return line_.size();
}

void IpcServer::Take(std::unique_ptr<Platform::PipeRequest> request) {
    // Counted while the pool holds it; the count is shared, so the last word needs no server.
    struct Counted {
        std::shared_ptr<Pooled> Shared;
        explicit Counted(std::shared_ptr<Pooled> shared) : Shared(std::move(shared)) {
            std::lock_guard lock(Shared->Mutex);
            ++Shared->Running;
        }
        ~Counted() {
            std::lock_guard lock(Shared->Mutex);
            if (--Shared->Running == 0) Shared->Idle.notify_all();
        }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
    };
    try {
        auto counted = std::make_shared<Counted>(pooled_);
        // The pool's work must be copyable: the request is held through a shared slot.
        auto held = std::make_shared<std::unique_ptr<Platform::PipeRequest>>(std::move(request));
        Os::ThreadPool::Run([this, counted, held] { Serve(std::move(*held)); });
    } catch (...) {
        // Nothing to be had to serve it with: the connection is closed without a word.
    }
}

void IpcServer::Serve(std::unique_ptr<Platform::PipeRequest> request) {
    Api::IpcRequest decoded;
    try {
        auto result = Api::ApiJson::Decode<Api::IpcRequest>(request->Line());
        // A line that is not a request gets no reply.
        if (!result.Ok()) return;
        decoded = result.Value.value_or(Api::IpcRequest{});
    } catch (...) {
        return;
    }
    if (MonitorAgent::MayWait(decoded)) return RunOrQueue({std::move(request), std::move(decoded)});
    Answer(*request, decoded);
}

void IpcServer::RunOrQueue(Queued queued) {
    std::lock_guard lock(lock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (!it->Done) {
            ++it;
            continue;
        }
        it->Thread.join();
        it = workers_.erase(it);
    }
    if (busy_ >= WaitingCommands) {
        line_.push_back(std::move(queued));
        return;
    }
    auto self = workers_.emplace(workers_.end());
    auto first = std::make_shared<Queued>(std::move(queued));
    try {
        self->Thread = std::thread([this, self, first] { Work(self, std::move(*first)); });
        ++busy_;
    } catch (...) {
        workers_.erase(self);
        // No thread to be had: a worker that runs takes it in turn; with none, it is let go.
        if (busy_ > 0) line_.push_back(std::move(*first));
    }
}

void IpcServer::Work(std::list<Worker>::iterator self, Queued queued) {
    for (;;) {
        Answer(*queued.Request, queued.Decoded);
        queued.Request.reset();
        // Those whose connection ended while in line are let go unanswered, outside the lock.
        std::vector<Queued> ended;
        {
            std::lock_guard lock(lock_);
            while (!line_.empty() && line_.front().Request->Ended()) {
                ended.push_back(std::move(line_.front()));
                line_.pop_front();
            }
            if (line_.empty()) {
                self->Done = true;
                --busy_;
                break;
            }
            queued = std::move(line_.front());
            line_.pop_front();
        }
    }
}

void IpcServer::Answer(Platform::PipeRequest& request, const Api::IpcRequest& decoded) {
    try {
        // Read only for a command that needs it: it is a round trip to the system.
        std::uint32_t client = MonitorAgent::UsesClientProcess(decoded) ? request.ClientProcessId() : 0;
        // The command has no time limit; the reply is written within the connection's.
        Api::IpcResponse reply = agent_.Handle(decoded, client);
        request.Reply(Api::ApiJson::Encode(reply));
    } catch (...) {
        // A connection that fails is closed without a word; the agent is not affected.
    }
}

}  // namespace Veridane::Agent
