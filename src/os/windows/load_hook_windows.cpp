// The loader's notifications. The mingw runtime's own DLL entry point has made the C and
// C++ runtimes ready before it passes process attach on to DllMain.
#include <windows.h>

#include "os/load_hook.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            tavrel::library_startup();
            tavrel::library_main();
            break;
        case DLL_PROCESS_DETACH:
            tavrel::library_cleanup();
            break;
        default:  // thread notifications and anything newer: nothing to do
            break;
    }
    return TRUE;
}
