#pragma once
// Puts the PC on a network it can tell, so that a trust request goes to the service: natively a
// wired network whose gateway answers. Wine cannot resolve a gateway's hardware address, so there
// the PC's wired network stays untold and a trust request is refused at once: false.

namespace Veridane::Testing {

bool OnATellableNetwork();

// While held, every identification of that network waits (natively for its gateway's answer): a
// call the agent cannot cut short. False where there is no such network (Wine).
bool HoldIdentifications(bool hold);
// The identifications waiting now, and those started since the network was set up.
int IdentificationsWaiting();
int Identifications();

}  // namespace Veridane::Testing
