/* The README's example of a host that loads the library at run time, as it stands there. */
#include <windows.h>
#include <stdio.h>

int main(void) {
    HMODULE library = LoadLibraryW(L"tavrel_helper.dll");   /* prints six lines, raises the number */
    FARPROC symbol;
    double (*get)(void);
    double (*next)(void);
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
    symbol = GetProcAddress(library, "next_build_number");   /* since 1.2.0 */
    if (symbol) {
        next = (double (*)(void))(void (*)(void))symbol;
        printf("next %.0f\n", next());   /* raises the number and returns it, in one turn */
    }
    FreeLibrary(library);
    return 0;
}
