// The host as a child process on POSIX: fork and exec, pipes, poll, waitpid.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/host_run.h"

namespace tavrel {
namespace {

std::filesystem::path host_program() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tavrel_host";
}

// Everything the descriptor gives now; false at its end or on an error.
bool read_available(int descriptor, std::string& into) {
    char piece[65536];
    ssize_t got = read(descriptor, piece, sizeof piece);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) return false;
    into.append(piece, static_cast<size_t>(got));
    return true;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Host_Run run_host(const std::filesystem::path& working_directory, const std::vector<std::string>& commands,
                  const Output_Watch* watch) {
    // Everything the child needs is made before the fork: between fork and exec it may
    // only make calls that are safe in a copy of a process that has other threads.
    std::string program = host_program().string();
    std::string directory = working_directory.string();
    std::vector<char*> arguments{program.data()};
    std::vector<std::string> words(commands);
    for (std::string& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);

    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {-1, {}, "pipe failed"};
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return {-1, {}, "pipe failed"};
    }
    pid_t child = fork();
    if (child == 0) {
        int empty = open("/dev/null", O_RDONLY);
        if (empty < 0 || dup2(empty, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(125);
        if (chdir(directory.c_str()) != 0) _exit(126);
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (child < 0) {
        close(out[0]);
        close(err[0]);
        return {-1, {}, "fork failed"};
    }

    Host_Run run{-1, {}, {}};
    bool watched = watch == nullptr;
    pollfd ends[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    while (ends[0].fd >= 0 || ends[1].fd >= 0) {
        if (poll(ends, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (ends[i].fd < 0 || ends[i].revents == 0) continue;
            if (!read_available(ends[i].fd, i == 0 ? run.out : run.err)) {
                close(ends[i].fd);
                ends[i].fd = -1;
            }
        }
        if (!watched && run.out.find(watch->after) != std::string::npos) {
            watched = true;
            watch->then();
        }
    }
    for (pollfd& end : ends)
        if (end.fd >= 0) close(end.fd);

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_code = exit_code_of(status);
    return run;
}

std::string working_directory_text(const std::filesystem::path& directory) {
    return std::filesystem::canonical(directory).string();
}

}  // namespace tavrel
