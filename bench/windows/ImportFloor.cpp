// A program that does nothing but load the DLLs its arguments name and wait: what Wine costs a
// static program with that import set, against which the agent's memory is measured. Without
// arguments it is the bare static program.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i)
        if (!LoadLibraryW(argv[i])) return 1;
    Sleep(INFINITE);
    return 0;
}
