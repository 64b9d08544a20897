#pragma once
// Control of the native build's owners and access lists, for tests. The files are real; their
// security is a model of Windows' own, kept per file (by its identity, so a renamed file keeps
// it): each item has an owner, a list that is protected or inherits, and entries, each its own
// or inherited. An item nobody set reads as one the service made: LocalSystem's, with what it
// inherits from its folder at that moment. Read and written in SDDL, as Windows writes it:
// "O:SYD:P(A;OICI;FA;;;SY)", owner "SY", a protected list ("P", or "AI" for one that inherits)
// and entries (type "A" or "D", flags of "OI", "CI" and "ID", rights "FA", account).
#include <string>

namespace Veridane::Os::Simulated::SimulatedFileSecurity {

// Forgets every owner and list set and every change made to fail.
void Reset();
// Gives the item the owner and list as someone else could have made them before the service.
void Set(const std::string& path, const std::string& sddl);
// The item's owner and list.
[[nodiscard]] std::string Sddl(const std::string& path);
// Changes of the item's owner and list fail from now on, as on a volume that keeps no lists.
void FailChanges(const std::string& path);

}  // namespace Veridane::Os::Simulated::SimulatedFileSecurity
