// The host's platform half on POSIX: dlopen, dlsym, dlclose, getrusage, fork.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "host_platform.h"

namespace tavrel {
namespace {

std::string host_folder() {
    std::string path(4096, '\0');
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    path.resize(length > 0 ? static_cast<size_t>(length) : 0);
    path.resize(path.find_last_of('/') + 1);
    return path;
}

// The library by full path, so that nothing on the library search path can stand in for it:
// in the build tree it lies beside the host under its SONAME or its plain name; installed, the
// host is in bin and the library in lib. The first that exists is taken; when none does, the
// load of the first names the failure.
std::string library_of_host() {
    const std::string folder = host_folder();
    const std::string candidates[] = {
        folder + "libtavrel_helper.so.1",
        folder + "libtavrel_helper.so",
        folder + "../lib/libtavrel_helper.so.1",
        folder + TAVREL_HOST_TO_LIBRARY "/libtavrel_helper.so.1",
    };
    for (const std::string& candidate : candidates)
        if (access(candidate.c_str(), F_OK) == 0) return candidate;
    return candidates[0];
}

// dlsym gives a data pointer; copying its bytes is the portable way to a function pointer.
template <typename Function>
Function export_named(void* module, const char* name) {
    void* symbol = dlsym(module, name);
    Function function = nullptr;
    static_assert(sizeof function == sizeof symbol);
    std::memcpy(&function, &symbol, sizeof function);
    return function;
}

}  // namespace

Loaded_Library load_library(std::string_view path) noexcept {
    try {
        std::string file = path.empty() ? library_of_host() : std::string(path);
        void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* text = dlerror();
            return {nullptr, nullptr, nullptr, text != nullptr ? text : "dlopen failed", nullptr};
        }
        return {module, export_named<Get_Build_Number>(module, "get_build_number"),
                export_named<Increase_Build_Number>(module, "increase_build_number"), {},
                export_named<Get_Build_Number>(module, "next_build_number")};
    } catch (...) {
        return {nullptr, nullptr, nullptr, "out of memory", nullptr};
    }
}

void unload_library(const Loaded_Library& library) noexcept { dlclose(library.module); }

void close_standard_output() noexcept { close(STDOUT_FILENO); }

namespace {
int caught_reports = -1;         // the pipe's read end
int host_error = STDERR_FILENO;  // the standard error from before
// A byte written here wakes the relay's wait for good: a pipe of its own, so that the wake
// owes nothing to who else holds a write end (forked children hold copies of both pipes').
int relay_wake[2] = {-1, -1};
}  // namespace

bool catch_reports() noexcept {
    int ends[2];
    if (pipe2(relay_wake, O_CLOEXEC) != 0) {
        relay_wake[0] = relay_wake[1] = -1;
        return false;
    }
    int before = -1;
    bool caught = pipe2(ends, O_CLOEXEC) == 0;
    if (caught) {
        before = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (before < 0 || dup2(ends[1], STDERR_FILENO) < 0) {
            if (before >= 0) close(before);
            close(ends[0]);
            close(ends[1]);
            caught = false;
        }
    }
    if (!caught) {
        close(relay_wake[0]);
        close(relay_wake[1]);
        relay_wake[0] = relay_wake[1] = -1;
        return false;
    }
    close(ends[1]);
    caught_reports = ends[0];
    host_error = before;
    return true;
}

bool wait_for_reports() noexcept {
    if (caught_reports < 0 || relay_wake[0] < 0) return false;
    pollfd wanted[2] = {{caught_reports, POLLIN, 0}, {relay_wake[0], POLLIN, 0}};
    int ready;
    while ((ready = poll(wanted, 2, -1)) < 0 && errno == EINTR) {
    }
    if (ready <= 0 || wanted[1].revents != 0) return false;
    // POLLHUP alone: every write end is closed and the pipe is empty.
    return (wanted[0].revents & POLLIN) != 0;
}

void stop_waiting_for_reports() noexcept {
    if (relay_wake[1] < 0) return;
    const char wake = 0;
    ssize_t written;
    do written = write(relay_wake[1], &wake, 1);
    while (written < 0 && errno == EINTR);
}

size_t waiting_report_bytes() noexcept {
    int waiting = 0;
    if (caught_reports < 0 || ioctl(caught_reports, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<size_t>(waiting);
}

size_t read_reports(char* bytes, size_t size) noexcept {
    ssize_t got;
    do got = read(caught_reports, bytes, size);
    while (got < 0 && errno == EINTR);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

void write_host_error(std::string_view text) noexcept {
    while (!text.empty()) {
        ssize_t written = write(host_error, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<size_t>(written));
    }
}

// Linux gives ru_maxrss in KiB.
int64_t peak_memory_kib() noexcept {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
    return static_cast<int64_t>(usage.ru_maxrss);
}

constexpr char CHILD_GOT_A_NUMBER = 'y';
constexpr char CHILD_GOT_NAN = 'n';

Calling_Child start_calling_child(const Loaded_Library& library, const char* working_directory) noexcept {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {-1, -1};
    pid_t child = fork();
    if (child < 0) {
        close(ends[0]);
        close(ends[1]);
        return {-1, -1};
    }
    if (child == 0) {
        close(ends[0]);
        if (chdir(working_directory) != 0) _exit(1);
        double number = library.get_build_number();
        library.increase_build_number();
        char outcome = std::isnan(number) ? CHILD_GOT_NAN : CHILD_GOT_A_NUMBER;
        ssize_t written;
        do written = write(ends[1], &outcome, 1);
        while (written < 0 && errno == EINTR);
        _exit(0);
    }
    close(ends[1]);
    return {child, ends[0]};
}

Child_State child_state(const Calling_Child& child) noexcept {
    int status = 0;
    pid_t ended;
    do ended = waitpid(static_cast<pid_t>(child.process), &status, WNOHANG);
    while (ended < 0 && errno == EINTR);
    if (ended == 0) return Child_State::Running;
    char outcome = 0;
    ssize_t got;
    do got = read(static_cast<int>(child.outcome), &outcome, 1);
    while (got < 0 && errno == EINTR);
    close(static_cast<int>(child.outcome));
    if (got == 1 && outcome == CHILD_GOT_A_NUMBER) return Child_State::Ended;
    return got == 1 && outcome == CHILD_GOT_NAN ? Child_State::Got_Nan : Child_State::Failed;
}

void kill_child(const Calling_Child& child) noexcept {
    kill(static_cast<pid_t>(child.process), SIGKILL);
    int status = 0;
    while (waitpid(static_cast<pid_t>(child.process), &status, 0) < 0 && errno == EINTR) {
    }
    close(static_cast<int>(child.outcome));
}

}  // namespace tavrel
