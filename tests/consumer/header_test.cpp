// The public header as every C++ standard sees it; built with -Wall -Wextra -Wpedantic -Werror.
#include "tavrel_helper.h"

#if __cplusplus >= 201103L
static_assert(noexcept(get_build_number()) && noexcept(increase_build_number()) && noexcept(next_build_number()),
    "from C++11 on the exports are declared noexcept");
#endif

typedef double Get_Build_Number();
typedef void Increase_Build_Number();

void tavrel_header_use();

void tavrel_header_use() {
    static const char version[] = TAVREL_HELPER_VERSION;
    Get_Build_Number* get = get_build_number;
    Increase_Build_Number* increase = increase_build_number;
    Get_Build_Number* next = next_build_number;
    increase();
    (void)get();
    (void)next();
    (void)version;
    (void)(TAVREL_HELPER_VERSION_MAJOR + TAVREL_HELPER_VERSION_MINOR + TAVREL_HELPER_VERSION_PATCH);
}
