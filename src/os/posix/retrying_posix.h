// A system call made again while a signal interrupts it, for the POSIX halves.
#pragma once

#include <cerrno>

namespace tavrel {

// The call's result: negative, with errno, when it fails for another reason than a signal.
template <typename Call>
auto retrying(Call call) noexcept {
    decltype(call()) result;
    do result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace tavrel
