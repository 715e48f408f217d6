// The DLL's entry point: it seeds the stack protector's canary before the mingw runtime's
// own entry point runs the library's static constructors and DllMain, as MSVC's entry point
// seeds its security cookie first. Built without stack protection (src/CMakeLists.txt).
#include <windows.h>

#include "os/stack_guard.h"

extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE instance, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI tavrel_dll_entry(HANDLE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) tavrel::seed_stack_guard();
    return DllMainCRTStartup(instance, reason, reserved);
}
