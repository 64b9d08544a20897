/*
 * Every query on this platform answers false or zero, so nothing is ever held or counted.
 */
#include "tests/unit/agent-pipe/TellableNetwork.h"

namespace Veridane::Testing {

bool OnATellableNetwork() { return false; }

bool HoldIdentifications(bool) { return false; }

int IdentificationsWaiting() { return 0; }

int Identifications() { return 0; }

}  // namespace Veridane::Testing
