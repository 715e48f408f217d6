/* A downstream program of a few lines, linked against tavrel_helper: the library is loaded
 * with it, so its six lines come first; then the program asks for the number once more, and
 * for the next one. */
#include <stdio.h>

#include "tavrel_helper.h"

int main(void) {
    double number = get_build_number();
    if (number != number) {
        return 1;
    }
    printf("consumer: build %.0f, tavrel_helper %s\n", number, TAVREL_HELPER_VERSION);
    number = next_build_number();
    if (number != number) {
        return 1;
    }
    printf("consumer: next %.0f\n", number);
    return 0;
}
