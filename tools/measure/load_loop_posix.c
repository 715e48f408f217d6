// Loads and unloads a library COUNT times and does nothing else, so that a system-call trace of
// it holds the loader's work and the library's own. C with the C library alone: a host that
// brought in the C++ runtime itself would hide what loading it costs the library.
//
//   tavrel_load_loop LIBRARY COUNT
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 3 || strcmp(argv[1], "--help") == 0) {
        fprintf(stderr, "usage: tavrel_load_loop LIBRARY COUNT\n");
        return 2;
    }
    long count = strtol(argv[2], NULL, 10);
    for (long cycle = 0; cycle < count; cycle++) {
        void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (library == NULL) {
            fprintf(stderr, "tavrel_load_loop: %s\n", dlerror());
            return 1;
        }
        dlclose(library);
    }
    return 0;
}
