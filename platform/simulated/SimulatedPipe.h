#pragma once
// Control of the simulated pipe, for tests. The simulated pipe is an in-process transport with
// the framing and failure kinds of the real one: server ends are instances a client can open,
// a client finds the pipe absent or busy and tries again, closing an end ends the other's
// reads and breaks its writes.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace Veridane::Platform::Simulated::SimulatedPipe {

// Forgets the settings below; ends still open stay usable.
void Reset();
// While held, another process owns an instance of the name: a first instance is refused
// with error 5.
void SetHeldElsewhere(bool held);
// While refused, clients are denied access by the pipe's security.
void SetRefused(bool refused);
// The server process id a client end reports; none makes the query fail. Default: none.
void SetServerProcessId(std::optional<std::uint32_t> id);
// The client process id a server end reports; 0 when the query fails. Default: 0.
void SetClientProcessId(std::uint32_t id);
// The same for the clients that the calling thread connects, over the one above; none forgets it.
// Threads of one id play one process.
void SetClientProcessIdOfThisThread(std::optional<std::uint32_t> id);
// The next `count` packets posted to a listener's port, or disconnects of its ends, fail, as the
// system's may.
void FailPosts(std::size_t count);
void FailDisconnects(std::size_t count);
// While held, a listener's port keeps back each packet that tells it a client let go (of an
// operation the client's closing ended), as a listener's thread busy elsewhere has yet to take it:
// what the listener knows of the exchange stays as it was, while a question of the end itself
// finds the client gone. Each comes in its turn once released, or once the listener cancels the
// operation it completes, as it does at its stop: a stop never waits on a held packet.
void HoldNoticesOfLettingGo(bool held);
// Server ends that exist now, connected or waiting.
[[nodiscard]] std::size_t Instances();

}  // namespace Veridane::Platform::Simulated::SimulatedPipe
