#pragma once
// Control of the simulated registry, for tests: programs keys and values that the product then
// reads through Registry, and reads back what the product wrote.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "os/Registry.h"

namespace Veridane::Os::Simulated::SimulatedRegistry {

// Forgets every key, which ends every watch and makes every open key read as deleted; lets
// watches be set up, counts no reads, fails no step and plans no deletion.
void Reset();
// Writes one value, creating the key.
void Set(const std::string& path, const std::string& name, RegistryData data);
// Creates the key without values.
void CreateKey(const std::string& path);
[[nodiscard]] std::optional<RegistryData> Get(const std::string& path, const std::string& name);
// The key's value names in the order they were first written; empty when the key is missing.
[[nodiscard]] std::vector<std::string> ValueNames(const std::string& path);
// While denied, writing or deleting the key or anything below it fails with access denied.
void DenyChanges(const std::string& path, bool denied);
// While denied, reading a value of the key fails with access denied.
void DenyReads(const std::string& path, bool denied);
// While failing, a watch cannot be set up: it cannot tell, as where the system refuses one.
void FailWatches(bool failing);
// Counts, from zero, the opens, value reads and subkey listings of the key and of those below it.
// A deletion by a key's name or path opens the key, as the system's does; one through a key
// opened to be deleted opens nothing more.
void CountReads(const std::string& path);
[[nodiscard]] std::size_t Reads();
// The change step after the next `steps` steps fails, once, with an error, as a write ends where
// its program is killed: what was done before stays. A step is what one call of the system's
// registry does whole: a key created (each missing parent apart), a value written or deleted,
// or a key deleted with its values (each key below it apart, those below first).
void FailStepAfter(std::size_t steps);
// After the next `steps` change steps, before the step that follows, the key is deleted with
// everything below it, once, as another program could between two of the system's calls. Keys
// still open on it then read and change as deleted ones do.
void DeleteTreeAfterSteps(std::size_t steps, const std::string& path);

}  // namespace Veridane::Os::Simulated::SimulatedRegistry
