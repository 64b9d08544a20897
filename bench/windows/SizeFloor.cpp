// What Veridane.exe weighs before any code of its own: a static program of the same toolchain
// that does nothing, linked with the same options and with the same resources embedded (the
// reference of exe-size).
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 0; }
