#pragma once
#include <stdexcept>

namespace Veridane::Api {

// The caller's own stop token ended the operation: there is no result to hand back, so the
// work unwinds to the caller's boundary.
class OperationCancelled : public std::runtime_error {
public:
    OperationCancelled() : std::runtime_error("The operation was cancelled.") {}
};

}  // namespace Veridane::Api
