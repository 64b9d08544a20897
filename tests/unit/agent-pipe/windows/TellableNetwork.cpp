#include "tests/unit/agent-pipe/TellableNetwork.h"

namespace Veridane::Testing {

bool OnATellableNetwork() { return false; }

}  // namespace Veridane::Testing
