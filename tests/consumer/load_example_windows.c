/* The README's example of a host that loads the library at run time, as it stands there. */
#include <windows.h>
#include <stdio.h>

int main(void) {
    HMODULE library = LoadLibraryW(L"tavrel_helper.dll");   /* prints six lines, raises the number */
    FARPROC symbol;
    double (*get)(void);
    if (!library) {
        fprintf(stderr, "LoadLibraryW failed: %lu\n", GetLastError());
        return 1;
    }
    symbol = GetProcAddress(library, "get_build_number");
    if (!symbol) {
        fprintf(stderr, "GetProcAddress failed: %lu\n", GetLastError());
        return 1;
    }
    get = (double (*)(void))(void (*)(void))symbol;   /* through the generic function type */
    printf("build %.0f\n", get());
    FreeLibrary(library);
    return 0;
}
