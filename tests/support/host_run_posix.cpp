// The host as a child process on POSIX: fork and exec, pipes, poll, waitpid.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "support/host_run.h"

namespace tavrel {
namespace {

// Everything the descriptor gives now; false at its end or on an error.
bool read_available(int descriptor, std::string& into) {
    // Makes one read of at most 64 KiB; what is left makes the next poll return at once. An
    // interrupted read counts as still open, so the caller polls again. The descriptor should be
    // blocking, because EAGAIN would be taken for the end.
    char piece[65536];
    ssize_t got = read(descriptor, piece, sizeof piece);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) return false;
    into.append(piece, static_cast<size_t>(got));
    return true;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A host killed by SIGKILL, signal 9, shows 137, as a shell would report it.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

struct Pipe_Ends {
    int read_end;
    int write_end;
};

Pipe_Ends make_pipe() {
    int ends[2];
    // Close-on-exec keeps a host from inheriting the pipe ends of the others. A stray copy of a
    // write end would hold that pipe open, and its reader would not see the end until that host
    // ended too. The copies that dup2 makes for the child's streams do not carry the flag.
    if (pipe2(ends, O_CLOEXEC) != 0) return {-1, -1};
    return {ends[0], ends[1]};
}

void close_if_open(int& descriptor) {
    if (descriptor >= 0) close(descriptor);
    // Set to -1 so that a second call on the same variable does nothing.
    descriptor = -1;
}

// Forks and execs the program in `directory` with the three descriptors as its standard
// streams. Everything the child needs is made before the fork: between fork and exec it may
// only make calls that are safe in a copy of a process that has other threads.
pid_t start_program(const std::string& program, const std::string& directory, const std::vector<std::string>& commands,
                    int in, int out, int err) {
    // execv wants writable char pointers, so the words are copied. `words` must not change once
    // the pointers into it are taken.
    std::vector<std::string> words(commands);
    std::string program_word = program;
    std::vector<char*> arguments{program_word.data()};
    for (std::string& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // The codes 125, 126 and 127 tell a failed dup2, chdir and execv apart in the exit code.
        // _exit leaves the test's copied stdio buffers unflushed and its exit handlers unrun.
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(125);
        // Done before execv, so a relative program path would be looked up in the new directory.
        if (chdir(directory.c_str()) != 0) _exit(126);
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    return child;
}

// A program started with an empty standard input and both outputs on fresh pipes, at least
// `pipe_bytes` large (0: the system's size), whose read ends are `out` and `err`.
struct Started {
    pid_t child;  // -1 when it could not be started, and then `failure` says what failed
    int out;
    int err;
    std::string failure;
};

Started start_with_pipes(const std::string& program, const std::string& directory,
                         const std::vector<std::string>& commands, size_t pipe_bytes) {
    int empty = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Pipe_Ends out = make_pipe();
    Pipe_Ends err = make_pipe();
    if (empty < 0 || out.read_end < 0 || err.read_end < 0) {
        for (int* end : {&empty, &out.read_end, &out.write_end, &err.read_end, &err.write_end}) close_if_open(*end);
        return {-1, -1, -1, "pipe failed"};
    }
    // The kernel may round the size up, so a test that needs the real one asks
    // output_pipe_capacity.
    if (pipe_bytes > 0) fcntl(out.write_end, F_SETPIPE_SZ, static_cast<int>(pipe_bytes));
    pid_t child = start_program(program, directory, commands, empty, out.write_end, err.write_end);
    // The child has its own copies by now. Were the test to keep a write end, reading that pipe
    // would never come to an end.
    close_if_open(empty);
    close_if_open(out.write_end);
    close_if_open(err.write_end);
    if (child < 0) {
        close_if_open(out.read_end);
        close_if_open(err.read_end);
        return {-1, -1, -1, "fork failed"};
    }
    return {child, out.read_end, err.read_end, {}};
}

int wait_for(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return exit_code_of(status);
}

// Reads every descriptor to its end at once, so that no writer ever waits on a full pipe.
// `after` runs after each read and at each end, with the index of the descriptor.
void read_to_end(std::vector<int> descriptors, const std::vector<std::string*>& into,
                 const std::function<void(size_t index, bool ended)>& after) {
    // `into` runs parallel to the descriptors, and both keep their order to the last. The
    // descriptors are owned from here on: each is closed at its end, or after the loop when poll
    // fails.
    std::vector<pollfd> ends;
    for (int descriptor : descriptors) ends.push_back({descriptor, POLLIN, 0});
    size_t open_ends = ends.size();
    while (open_ends > 0) {
        if (poll(ends.data(), ends.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (size_t i = 0; i < ends.size(); ++i) {
            // Any event leads to a read, not just POLLIN: a pipe whose writer has gone may report
            // only POLLHUP, and the read then finds the end. An ended entry keeps its place with
            // descriptor -1, which poll skips, so the indices passed to `after` stay valid.
            if (ends[i].fd < 0 || ends[i].revents == 0) continue;
            bool ended = !read_available(ends[i].fd, *into[i]);
            if (ended) {
                close(ends[i].fd);
                ends[i].fd = -1;
                --open_ends;
            }
            if (after) after(i, ended);
        }
    }
    for (pollfd& end : ends)
        if (end.fd >= 0) close(end.fd);
}

}  // namespace

std::filesystem::path host_program() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tavrel_host";
}

std::string library_file_name() { return "libtavrel_helper.so.1"; }

Host_Run run_program(const std::filesystem::path& program, const std::filesystem::path& working_directory,
                     const std::vector<std::string>& commands, const Output_Watch* watch) {
    Started started = start_with_pipes(program.string(), working_directory.string(), commands, 0);
    if (started.child < 0) return {-1, {}, started.failure};
    Host_Run run{-1, {}, {}};
    // Without a watch this starts out true, and the callback never touches the null pointer.
    bool watched = watch == nullptr;
    read_to_end({started.out, started.err}, {&run.out, &run.err}, [&](size_t, bool) {
        // The whole output is searched after each read, since the text may arrive split between
        // two reads. If it never comes, `then` does not run.
        if (!watched && run.out.find(watch->after) != std::string::npos) {
            watched = true;
            watch->then();
        }
    });
    // Waited for only after both pipes have ended; a host blocked on a full pipe would otherwise
    // never exit.
    run.exit_code = wait_for(started.child);
    return run;
}

Hosts_Run run_hosts_at_once(const std::vector<std::filesystem::path>& working_directories,
                            const std::vector<std::string>& commands, bool share_err) {
    const std::string program = host_program().string();
    const size_t count = working_directories.size();
    // The vector gets its full size here and is not resized later, because `into` and `errs` hold
    // pointers into its elements. A host that never starts keeps the exit code -1.
    Hosts_Run runs{std::vector<Host_Run>(count, Host_Run{-1, {}, {}}), {}};
    Pipe_Ends start = make_pipe();
    Pipe_Ends shared = share_err ? make_pipe() : Pipe_Ends{-1, -1};
    if (start.read_end < 0 || (share_err && shared.read_end < 0)) {
        for (int* end : {&start.read_end, &start.write_end, &shared.read_end, &shared.write_end}) close_if_open(*end);
        for (Host_Run& run : runs.hosts) run.err = "pipe failed";
        return runs;
    }
    std::vector<pid_t> children(count, -1);
    std::vector<int> read_ends;
    std::vector<std::string*> into;
    std::vector<size_t> out_of_host;  // for each read end, the host whose standard output it is, or count
    size_t ended = 0;
    std::vector<const std::string*> errs;
    if (share_err) {
        // The shared pipe is read once for all hosts, and its one text is the only entry of
        // `errs`.
        read_ends.push_back(shared.read_end);
        into.push_back(&runs.shared_err);
        out_of_host.push_back(count);
        errs.push_back(&runs.shared_err);
    }
    for (size_t i = 0; i < count; ++i) {
        if (!share_err) errs.push_back(&runs.hosts[i].err);
        Pipe_Ends out = make_pipe();
        Pipe_Ends err = share_err ? Pipe_Ends{-1, -1} : make_pipe();
        if (out.read_end < 0 || (!share_err && err.read_end < 0)) {
            for (int* end : {&out.read_end, &out.write_end, &err.read_end, &err.write_end}) close_if_open(*end);
            runs.hosts[i].err = "pipe failed";
            // Counted as ended, or the others would wait for this host forever.
            ++ended;
            continue;
        }
        // When the fork fails, the child stays -1 and closing the write ends below ends its pipes
        // at once, so the host counts as ended through the usual callback.
        children[i] = start_program(program, working_directories[i].string(), commands, start.read_end,
                                    out.write_end, share_err ? shared.write_end : err.write_end);
        close_if_open(out.write_end);
        close_if_open(err.write_end);
        read_ends.push_back(out.read_end);
        into.push_back(&runs.hosts[i].out);
        out_of_host.push_back(i);
        if (!share_err) {
            read_ends.push_back(err.read_end);
            into.push_back(&runs.hosts[i].err);
            out_of_host.push_back(count);
        }
    }
    // The hosts hold their own copies of both ends. The shared pipe can end only once the test's
    // write end is closed too.
    close_if_open(start.read_end);
    close_if_open(shared.write_end);
    // Closing the last writer of the start pipe is the signal to go.
    auto start_when_all_wait = [&](size_t index, bool end_reached) {
        // Only the end of a standard output counts, so a host with two pipes is counted once. With
        // three hosts, two waiting lines and one ended host reach 3 and the start pipe closes.
        if (end_reached && out_of_host[index] < count) ++ended;
        if (start.write_end >= 0 && hosts_ready(errs, ended) >= count) close_if_open(start.write_end);
    };
    // Called once by hand for the case that nothing is left to read, as with no hosts at all, when
    // read_to_end makes no callback. With `false` the index is not looked at.
    start_when_all_wait(0, false);
    read_to_end(read_ends, into, start_when_all_wait);
    // Does nothing if the signal was given. If reading broke off early, it releases the hosts that
    // still wait, before the test waits for them.
    close_if_open(start.write_end);
    for (size_t i = 0; i < count; ++i)
        if (children[i] > 0) runs.hosts[i].exit_code = wait_for(children[i]);
    return runs;
}

Background_Host start_host_in_background(const std::filesystem::path& working_directory,
                                         const std::vector<std::string>& commands, size_t pipe_bytes) {
    Background_Host host{-1, -1, -1, {-1, {}, {}}};
    Started started = start_with_pipes(host_program().string(), working_directory.string(), commands, pipe_bytes);
    if (started.child < 0) {
        host.run.err = started.failure;
        return host;
    }
    // Never waited on: the test reads whenever it chooses to.
    fcntl(started.out, F_SETFL, O_NONBLOCK);
    // The flag is set on the read ends alone; the host's write ends stay blocking, so a full pipe
    // still stops it.
    fcntl(started.err, F_SETFL, O_NONBLOCK);
    host.process = started.child;
    host.out = started.out;
    host.err = started.err;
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
        // EAGAIN means that the pipe is empty but still open. A read of 0 or another error falls
        // through and closes the end.
        if (got < 0 && errno == EAGAIN) break;
        close(static_cast<int>(end));
        end = -1;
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
    std::vector<int> ends;
    std::vector<std::string*> into;
    // The pairs hold pointers, so the loop changes the host's own fields. Ends that are already
    // closed are left out.
    for (auto [end, text] : {std::pair{&host.out, &host.run.out}, std::pair{&host.err, &host.run.err}}) {
        if (*end < 0) continue;
        // Back to blocking, because read_available would take EAGAIN for the end of the pipe.
        fcntl(static_cast<int>(*end), F_SETFL, 0);
        // read_to_end closes the descriptor, so the host's field is set to -1 to keep a later call
        // from using or closing it again.
        ends.push_back(static_cast<int>(*end));
        into.push_back(text);
        *end = -1;
    }
    read_to_end(ends, into, nullptr);
    // The process is forgotten after the wait, so a second call waits for nothing and returns the
    // same result.
    if (host.process > 0) host.run.exit_code = wait_for(static_cast<pid_t>(host.process));
    host.process = -1;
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
