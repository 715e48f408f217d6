// A DLL that does nothing, in C, linked with the same mingw runtime as tavrel_helper.dll: what
// loading and unloading any DLL keeps of the host's heap under this loader.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
