// tavrel_lock_case_host: a host that does to the library what the lock cases need and the
// plain host program cannot: calls from a signal handler, a fork while a thread waits for a
// lock, closed standard streams, threads behind another process's hold, and a tool that saves
// the build file by renaming a new one over it while holding the project's locks.
//
//   tavrel_lock_case_host LIBRARY CASE [ARGUMENT...]
//
// It runs in the current folder, loads LIBRARY with dlopen (which prints the load's six lines
// and raises the number), runs the case and prints one line "case: ..." on standard error
// (closed-streams writes it to the file it is given instead).
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tavrel_facts.h"

namespace {

using Clock = std::chrono::steady_clock;
using Get = double (*)();
using Increase = void (*)();

Get get_build_number = nullptr;
Increase increase_build_number = nullptr;

int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void say(const std::string& line) {
    std::string whole = "case: " + line + "\n";
    ssize_t ignored = write(2, whole.data(), whole.size());
    (void)ignored;
}

// Another process that holds the folder's lock for `hold_ms` from the moment this returns;
// its id, or -1.
pid_t hold_folder(const char* folder, int64_t hold_ms) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t holder = fork();
    if (holder == 0) {
        int descriptor = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        char held = descriptor >= 0 && flock(descriptor, LOCK_EX) == 0 ? 'h' : 'x';
        ssize_t ignored = write(ready[1], &held, 1);
        (void)ignored;
        usleep(static_cast<useconds_t>(hold_ms * 1000));
        _exit(0);
    }
    close(ready[1]);
    char held = 0;
    bool ok = holder > 0 && read(ready[0], &held, 1) == 1 && held == 'h';
    close(ready[0]);
    return ok ? holder : -1;
}

int wait_for(pid_t process) {
    int status = 0;
    while (waitpid(process, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// SIGUSR1 lands on the main thread again and again while it calls; the handler calls too.
std::atomic<int64_t> handler_calls{0};
std::atomic<int64_t> handler_nans{0};

void call_from_handler(int) {
    int saved = errno;
    if (std::isnan(get_build_number())) ++handler_nans;
    increase_build_number();
    ++handler_calls;
    errno = saved;
}

int signal_case(int64_t pairs) {
    struct sigaction action{};
    action.sa_handler = call_from_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    pthread_t main_thread = pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done.load()) {
            pthread_kill(main_thread, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    int64_t nans = 0;
    for (int64_t i = 0; i < pairs; ++i) {
        if (std::isnan(get_build_number())) ++nans;
        increase_build_number();
    }
    done = true;
    signaller.join();
    signal(SIGUSR1, SIG_IGN);
    say(std::to_string(handler_calls.load()) + " handler calls, " + std::to_string(handler_nans.load()) + " NaN; " +
        std::to_string(pairs) + " pairs, " + std::to_string(nans) + " NaN");
    return 0;
}

// A thread that logs to descriptor 2 all the while, in a host that closed 1 and 2 before the
// load: what it writes must never reach the build file.
int closed_streams_case(int64_t rounds, const char* result_path) {
    int result = open(result_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (result < 0) return 1;
    int moved = fcntl(result, F_DUPFD_CLOEXEC, 10);
    close(result);
    std::atomic<bool> done{false};
    std::thread logger([&] {
        while (!done.load()) {
            ssize_t ignored = write(2, "LOG", 3);
            (void)ignored;
        }
    });
    int64_t nans = 0;
    for (int64_t i = 0; i < rounds; ++i) {
        if (std::isnan(get_build_number())) ++nans;
        if (std::isnan(get_build_number())) ++nans;
        increase_build_number();
    }
    done = true;
    logger.join();
    std::string line = "case: " + std::to_string(rounds) + " rounds, " + std::to_string(nans) + " NaN\n";
    ssize_t ignored = write(moved, line.data(), line.size());
    (void)ignored;
    close(moved);
    return 0;
}

// A thread whose get waits for another process's hold on the folder; a child forked while it
// waits lives on past that get, as a build tool's job does, and calls itself.
int fork_during_wait_case(const char* folder, int64_t hold_ms, int64_t fork_ms, int64_t child_life_ms) {
    pid_t holder = hold_folder(folder, hold_ms);
    if (holder < 0) return 1;
    Clock::time_point start = Clock::now();
    double waited = 0;
    int64_t waited_ms = 0;
    std::thread waiter([&] {
        waited = get_build_number();
        waited_ms = ms_since(start);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(fork_ms));
    pid_t child = fork();
    if (child == 0) {
        usleep(static_cast<useconds_t>(child_life_ms * 1000));
        Clock::time_point called = Clock::now();
        double number = get_build_number();
        increase_build_number();
        _exit(std::isnan(number) ? 3 : ms_since(called) > 1000 ? 4 : 0);
    }
    waiter.join();
    Clock::time_point again = Clock::now();
    double parent = get_build_number();
    int64_t parent_ms = ms_since(again);
    int child_status = child > 0 ? wait_for(child) : -1;
    wait_for(holder);
    say("waiting get " + std::string(std::isnan(waited) ? "NaN" : "number") + " after " + std::to_string(waited_ms) +
        " ms; next get " + (std::isnan(parent) ? "NaN" : "number") + " in " + std::to_string(parent_ms) +
        " ms; child status " + std::to_string(child_status));
    return 0;
}

// Threads of one host whose gets all start behind another process's hold, which lasts past
// the bound: each must give up within its bound, the wait for the process's own lock included.
int threads_behind_hold_case(const char* folder, int64_t threads, int64_t hold_ms) {
    pid_t holder = hold_folder(folder, hold_ms);
    if (holder < 0) return 1;
    std::vector<int64_t> took(static_cast<size_t>(threads), 0);
    std::atomic<int64_t> nans{0};
    std::vector<std::thread> running;
    for (int64_t t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            Clock::time_point start = Clock::now();
            if (std::isnan(get_build_number())) ++nans;
            took[static_cast<size_t>(t)] = ms_since(start);
        });
    for (std::thread& thread : running) thread.join();
    wait_for(holder);
    int64_t slowest = 0;
    for (int64_t ms : took) slowest = ms > slowest ? ms : slowest;
    bool after = !std::isnan(get_build_number());
    say(std::to_string(threads) + " gets, " + std::to_string(nans.load()) + " NaN, slowest " +
        std::to_string(slowest) + " ms; a get after the hold " + (after ? "read a number" : "failed"));
    return 0;
}

int64_t number_of(const char* text, ssize_t length) {
    int64_t number = 0;
    for (ssize_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) number = number * 10 + (text[i] - '0');
    return number;
}

// A tool that saves the build file as many editors do (a new file renamed over the old one),
// raising the number each time, under the locks every host takes: the folder's (where it may
// be opened) and the file's low byte.
int save_by_rename_case(const char* file, const char* folder, int64_t saves) {
    std::string temporary = std::string(file) + ".saving";
    int64_t last = -1;
    for (int64_t i = 0; i < saves; ++i) {
        int folder_descriptor = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder_descriptor >= 0) flock(folder_descriptor, LOCK_EX);
        int descriptor = open(file, O_RDWR | O_CLOEXEC);
        if (descriptor < 0) return 1;
        struct flock byte{};
        byte.l_type = F_WRLCK;
        byte.l_whence = SEEK_SET;
        byte.l_start = TAVREL_LOCKED_BYTE_OFFSET;
        byte.l_len = 1;
        while (fcntl(descriptor, F_OFD_SETLKW, &byte) != 0 && errno == EINTR) {
        }
        char content[64];
        ssize_t got = pread(descriptor, content, sizeof content, 0);
        last = number_of(content, got) + 1;
        std::string text = std::to_string(last) + "$";
        int saved = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (saved < 0 || write(saved, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
        close(saved);
        if (rename(temporary.c_str(), file) != 0) return 1;
        byte.l_type = F_UNLCK;
        fcntl(descriptor, F_OFD_SETLK, &byte);
        close(descriptor);
        if (folder_descriptor >= 0) {
            flock(folder_descriptor, LOCK_UN);
            close(folder_descriptor);
        }
        usleep(200);
    }
    say(std::to_string(saves) + " saves, the last " + std::to_string(last));
    return 0;
}

int64_t count(const char* word) { return std::strtoll(word, nullptr, 10); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: tavrel_lock_case_host LIBRARY CASE [ARGUMENT...]\n", stderr);
        return 2;
    }
    std::string name = argv[2];
    if (name == "save-by-rename" && argc == 6) return save_by_rename_case(argv[3], argv[4], count(argv[5]));
    // Closed before the load, so that the library finds no standard output and no error.
    if (name == "closed-streams") close(1), close(2);
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return 1;
    get_build_number = reinterpret_cast<Get>(dlsym(library, "get_build_number"));
    increase_build_number = reinterpret_cast<Increase>(dlsym(library, "increase_build_number"));
    if (get_build_number == nullptr || increase_build_number == nullptr) return 1;
    int status = 2;
    if (name == "signal" && argc == 4) status = signal_case(count(argv[3]));
    if (name == "closed-streams" && argc == 5) status = closed_streams_case(count(argv[3]), argv[4]);
    if (name == "fork-during-wait" && argc == 7)
        status = fork_during_wait_case(argv[3], count(argv[4]), count(argv[5]), count(argv[6]));
    if (name == "threads-behind-hold" && argc == 6) status = threads_behind_hold_case(argv[3], count(argv[4]), count(argv[5]));
    dlclose(library);
    return status;
}
