/*
 * Gives the simulated network one wired adapter on the default route, so a trust request has a
 * network whose identification can be held. The other functions pass the hold and the resolution
 * counts straight to the simulated network.
 */
#include "tests/unit/agent-pipe/TellableNetwork.h"

#include <cstdint>
#include <vector>

#include "os/Guid.h"
#include "platform/simulated/SimulatedNetwork.h"

namespace Veridane::Testing {

bool OnATellableNetwork() {
    namespace Network = Platform::Simulated::SimulatedNetwork;
    // Resetting first leaves this adapter as the only one, however often tests call this.
    Network::Reset();
    Network::Adapter wired;
    wired.InterfaceGuid = *Os::Guid::Parse("{6B29FC40-CA47-1067-B31D-00DD010662DA}");
    wired.Index = 7;
    wired.Name = "Ethernet";
    wired.Gateways = {"192.168.1.1"};
    wired.GatewayMac = std::vector<std::uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    Network::AddAdapter(wired);
    Network::SetDefaultRoute(wired.Index);
    // Returns true unconditionally, so tests that skip on an untellable network always run here.
    return true;
}

bool HoldIdentifications(bool hold) {
    Platform::Simulated::SimulatedNetwork::HoldResolutions(hold);
    return true;
}

int IdentificationsWaiting() { return Platform::Simulated::SimulatedNetwork::ResolutionsWaiting(); }

int Identifications() { return Platform::Simulated::SimulatedNetwork::Resolutions(); }

}  // namespace Veridane::Testing
