#pragma once
// Puts the PC on a network it can tell, so that a trust request goes to the service: natively a
// wired network whose gateway answers. Wine cannot resolve a gateway's hardware address, so there
// the PC's wired network stays untold and a trust request is refused at once: false.

namespace Veridane::Testing {

bool OnATellableNetwork();

}  // namespace Veridane::Testing
