/*
 * Starts a system tool with CreateProcessW so that it inherits only its standard handles. The
 * handles are gathered without repeats into a PROC_THREAD_ATTRIBUTE_HANDLE_LIST, which reaches the
 * child through an extended startup block, and the process is created without a window. Each
 * failing step throws std::runtime_error carrying the system's error text. A local owner frees the
 * attribute list on every path, including those throws.
 */
#include "os/windows/ChildProcess.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "os/windows/Wide.h"

namespace Veridane::Os::Windows {

namespace {

[[noreturn]] void Fail(const std::string& what, DWORD error) { throw std::runtime_error(what + ": " + ErrorText(error)); }

}  // namespace

UniqueFile InheritableNullDevice() {
    // The third field sets bInheritHandle, so the device can be passed to a child as a standard
    // handle.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueFile device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!device) Fail("Could not open the null device", GetLastError());
    return device;
}

UniqueHandle StartChild(const std::wstring& program, const std::wstring& arguments, const StandardHandles& handles) {
    // The list names each handle once.
    std::vector<HANDLE> inherited;
    // Input, Output and Error often share one handle: the null device given for all three makes a
    // list of one entry.
    for (HANDLE handle : {handles.Input, handles.Output, handles.Error})
        if (std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) inherited.push_back(handle);

    SIZE_T size = 0;
    // This first call only reports the size needed for one attribute, so its result is not
    // checked.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::byte> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        Fail("Could not prepare the start of " + Narrow(program), GetLastError());
    // Declared after storage so that it is destroyed first: the list is deleted while its memory
    // still exists, on return and on every throw below.
    struct ListOwner {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListOwner() { DeleteProcThreadAttributeList(list); }
    } owner{attributes};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
        Fail("Could not prepare the start of " + Narrow(program), GetLastError());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handles.Input;
    startup.StartupInfo.hStdOutput = handles.Output;
    startup.StartupInfo.hStdError = handles.Error;
    startup.lpAttributeList = attributes;
    // The program is named by its full path and quoted, so nothing is searched for or split.
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    PROCESS_INFORMATION process{};
    // Inheritance must be TRUE for the handle list to have any effect; the list then narrows it to
    // the handles named.
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                        &process))
        Fail("Could not start " + Narrow(program), GetLastError());
    // The thread handle is only closed here; the caller receives only the process handle.
    UniqueHandle thread(process.hThread);
    return UniqueHandle(process.hProcess);
}

}  // namespace Veridane::Os::Windows
