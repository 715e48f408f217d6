/* The README's example of a host that loads the library at run time, as it stands there. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    void* library = dlopen("libtavrel_helper.so.1", RTLD_NOW);   /* prints six lines, raises the number */
    void* symbol;
    double (*get)(void);
    double (*next)(void);
    if (!library) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    symbol = dlsym(library, "get_build_number");
    if (!symbol) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    memcpy(&get, &symbol, sizeof get);   /* ISO C has no cast from void* to a function pointer */
    printf("build %.0f\n", get());
    symbol = dlsym(library, "next_build_number");   /* since 1.2.0 */
    if (symbol) {
        memcpy(&next, &symbol, sizeof next);
        printf("next %.0f\n", next());   /* raises the number and returns it, in one turn */
    }
    dlclose(library);
    return 0;
}
