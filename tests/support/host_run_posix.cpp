// The host as a child process on POSIX: fork and exec, pipes, read, waitpid, and poll for a
// host in the background.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "support/host_run.h"
#include "support/host_run_platform.h"

namespace tavrel {
namespace {

// Hosts run at once are read by a thread for each pipe, hundreds of them: with the C library's
// default stacks (8 MiB) they would take the whole address space of a 32-bit process. The
// readers need a few KiB; every thread the test program starts after this gets the smaller
// default.
bool small_thread_stacks() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    bool set = pthread_attr_setstacksize(&attributes, size_t{512} << 10) == 0 && pthread_setattr_default_np(&attributes) == 0;
    pthread_attr_destroy(&attributes);
    return set;
}

[[maybe_unused]] const bool stacks_made_small = small_thread_stacks();

}  // namespace

Host_Pipe make_host_pipe(bool) {
    // Neither end reaches a child past its exec; the child's own end is dup2'd onto its stream.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {NO_END, NO_END};
    return {ends[0], ends[1]};
}

std::string pipe_failure() { return "pipe failed"; }

int64_t open_empty_input() {
    int empty = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return empty >= 0 ? empty : NO_END;
}

void close_end(int64_t& end) {
    if (end != NO_END) close(static_cast<int>(end));
    end = NO_END;
}

bool read_some(int64_t read_end, std::string& into) {
    char piece[65536];
    ssize_t got;
    while ((got = read(static_cast<int>(read_end), piece, sizeof piece)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return false;
    into.append(piece, static_cast<size_t>(got));
    return true;
}

// Everything the child needs is made before the fork: between fork and exec it may only make
// calls that are safe in a copy of a process that has other threads.
int64_t start_program(const std::filesystem::path& program, const std::filesystem::path& directory,
                      const std::vector<std::string>& commands, int64_t in, int64_t out, int64_t err,
                      std::string& failure) {
    std::vector<std::string> words(commands);
    std::string program_word = program.string();
    const std::string directory_text = directory.string();
    std::vector<char*> arguments{program_word.data()};
    for (std::string& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    const int streams[] = {static_cast<int>(in), static_cast<int>(out), static_cast<int>(err)};
    pid_t child = fork();
    if (child == 0) {
        for (int stream = 0; stream < 3; ++stream)
            if (dup2(streams[stream], stream) < 0) _exit(125);
        if (chdir(directory_text.c_str()) != 0) _exit(126);
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    if (child < 0) {
        failure = "fork failed";
        return NO_END;
    }
    return child;
}

int wait_for_program(int64_t process) {
    int status = 0;
    while (waitpid(static_cast<pid_t>(process), &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::filesystem::path host_program() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tavrel_host";
}

std::string library_file_name() { return "libtavrel_helper.so.1"; }

Background_Host start_host_in_background(const std::filesystem::path& working_directory,
                                         const std::vector<std::string>& commands, size_t pipe_bytes) {
    Background_Host host{NO_END, NO_END, NO_END, {-1, {}, {}}};
    Host_Pipe out = make_host_pipe();
    Host_Pipe err = make_host_pipe();
    int64_t empty = open_empty_input();
    if (out.read_end == NO_END || err.read_end == NO_END || empty == NO_END) {
        for (int64_t* end : {&out.read_end, &out.write_end, &err.read_end, &err.write_end, &empty}) close_end(*end);
        host.run.err = pipe_failure();
        return host;
    }
    if (pipe_bytes > 0) fcntl(static_cast<int>(out.write_end), F_SETPIPE_SZ, static_cast<int>(pipe_bytes));
    host.process = start_program(host_program(), working_directory, commands, empty, out.write_end, err.write_end,
                                 host.run.err);
    close_end(empty);
    close_end(out.write_end);
    close_end(err.write_end);
    if (host.process == NO_END) {
        close_end(out.read_end);
        close_end(err.read_end);
        return host;
    }
    // Never waited on: the test reads whenever it chooses to.
    fcntl(static_cast<int>(out.read_end), F_SETFL, O_NONBLOCK);
    fcntl(static_cast<int>(err.read_end), F_SETFL, O_NONBLOCK);
    host.out = out.read_end;
    host.err = err.read_end;
    return host;
}

namespace {

// Takes what waits in one of a background host's pipes, closing the end once it has ended.
void read_end_now(int64_t& end, std::string& into) {
    while (end >= 0) {
        char piece[65536];
        ssize_t got = read(static_cast<int>(end), piece, sizeof piece);
        if (got > 0) {
            into.append(piece, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        close_end(end);
    }
}

}  // namespace

void read_host_output_now(Background_Host& host) {
    read_end_now(host.out, host.run.out);
    read_end_now(host.err, host.run.err);
}

bool wait_for_report(Background_Host& host, std::string_view report, std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (host.run.err.find(report) == std::string::npos) {
        // Worked out anew each time round, so output that does not complete the report cannot
        // stretch the bound: with 500 ms and some bytes after 200, the next poll waits at most
        // 300. The text is searched first, so a report already read counts even when the bound is
        // 0.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (host.err < 0 || left.count() <= 0) return false;
        pollfd end{static_cast<int>(host.err), POLLIN, 0};
        if (poll(&end, 1, static_cast<int>(left.count())) > 0) read_end_now(host.err, host.run.err);
    }
    return true;
}

size_t unread_output_bytes(const Background_Host& host) {
    int waiting = 0;
    // FIONREAD counts the waiting bytes without taking them, so the host stays blocked if it was.
    // A closed output gives 0.
    if (host.out < 0 || ioctl(static_cast<int>(host.out), FIONREAD, &waiting) != 0) return 0;
    return static_cast<size_t>(waiting);
}

size_t output_pipe_capacity(const Background_Host& host) {
    int size = host.out < 0 ? -1 : fcntl(static_cast<int>(host.out), F_GETPIPE_SZ);
    return size > 0 ? static_cast<size_t>(size) : 0;
}

Host_Run finish_host(Background_Host& host) {
    for (int64_t end : {host.out, host.err})
        if (end != NO_END) fcntl(static_cast<int>(end), F_SETFL, 0);
    // Both at once, so that the host never waits on a full pipe.
    std::thread err_reader([&] {
        while (host.err != NO_END && read_some(host.err, host.run.err)) {
        }
    });
    while (host.out != NO_END && read_some(host.out, host.run.out)) {
    }
    err_reader.join();
    close_end(host.out);
    close_end(host.err);
    if (host.process != NO_END) host.run.exit_code = wait_for_program(host.process);
    host.process = NO_END;
    return host.run;
}

// Valgrind starts every host many times slower, and the load-time routine waits for the
// folder's lock only a bounded time.
#if defined(TAVREL_TESTS_UNDER_VALGRIND)
int hosts_at_once() { return 8; }
#else
int hosts_at_once() { return 32; }
#endif

std::string working_directory_text(const std::filesystem::path& directory) {
    // Resolves symbolic links, and throws when the directory does not exist, so it must be called
    // while the directory is still there.
    return std::filesystem::canonical(directory).string();
}

std::string system_error_text(std::string_view name) {
    static const std::map<std::string_view, int> codes = {
        {"file missing", ENOENT},   {"path missing", ENOENT}, {"folder missing", ENOENT},
        {"read of a folder", EISDIR}, {"write over a folder", EISDIR}, {"too large", EFBIG},
        {"no reader", ENXIO},       {"no room", ENOSPC},
        {"path through a file", ENOTDIR}, {"file as folder", ENOTDIR},
    };
    auto found = codes.find(name);
    // An unknown name gives a text that no real report holds, so a misspelled name shows in the
    // comparison.
    if (found == codes.end()) return "{unknown error name " + std::string(name) + "}";
    return std::string(strerror(found->second)) + " (error " + std::to_string(found->second) + ")";
}

std::string load_error_text(const std::filesystem::path& library) {
    // Gets the words by making the same load fail in the test's own process. dlerror tells of the
    // latest failure, so it is read before any other call of the loader.
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) {
        dlclose(module);
        return "{the library loaded}";
    }
    const char* text = dlerror();
    return text != nullptr ? text : "";
}

}  // namespace tavrel
