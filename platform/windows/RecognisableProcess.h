#pragma once
// The service's process as signed-in users may hold it: the tray recognises the pipe's server as
// the service by a handle to its process, which LocalSystem's default access list denies them.
#include <windows.h>

namespace Veridane::Platform::Windows {

// Enough to wait for the process's end and read its id, image name, times and exit code;
// nothing that acts on it.
inline constexpr DWORD RecognitionRights = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

// Adds to the process's access list an allow entry of RecognitionRights for Authenticated Users,
// keeping every entry it had. ERROR_SUCCESS, or the system's reason. The handle needs
// READ_CONTROL and WRITE_DAC.
[[nodiscard]] DWORD LetSignedInUsersRecognise(HANDLE process);

}  // namespace Veridane::Platform::Windows
