// The executable's entry: a GUI-subsystem program whose main thread is a single-threaded
// COM apartment in every mode.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/Program.h"
#include "os/windows/Wide.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // A LocalSystem service must never load a DLL planted beside it or on the PATH.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    int count = 0;
    std::vector<std::string> arguments;
    if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 1; i < count; ++i) arguments.push_back(Veridane::Os::Windows::Narrow(argv[i]));
        LocalFree(argv);
    }
    int code = Veridane::App::Program::Main(arguments);
    CoUninitialize();
    return code;
}
