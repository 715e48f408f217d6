// The project tree that the read-path fuzz targets share: a temporary tree whose
// datafiles/build.txt each input becomes, and the library's calls made in it with standard
// output and standard error in files, read back after each call.
//
// The working directory is the tree's tools/run only during a call, so libFuzzer's relative
// paths (corpus, artifacts) keep their meaning. Standard error points at a file during the call;
// sanitizer reports go to the real standard error all the same (libFuzzer's own lines after a
// crash in the call land in the tree's "stderr" file, whose path is printed at the start).
#pragma once

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "os/std_stream.h"

namespace tavrel::fuzz {

struct Project_Tree {
    std::string root;
    std::string build_file_path;
    int build_file;  // written from outside the call
    std::string run_folder_text;
    int run_folder;
    int start_folder;
    int std_out_file;  // what std_out writes, read back after each call
    int std_err_file;
    int real_std_err;
};

inline Project_Tree tree;

[[noreturn]] inline void fail(const char* what) {
    const std::string line = std::string("fuzz: ") + what + "\n";
    (void)!write(tree.real_std_err, line.data(), line.size());
    std::abort();
}

inline void require(bool condition, const char* what) {
    if (!condition) fail(what);
}

inline int open_scratch_file(const std::string& path) {
    int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(descriptor >= 0, "cannot create a scratch file");
    return descriptor;
}

inline void remove_tree() {
    unlink(tree.build_file_path.c_str());
    unlink((tree.root + "/stdout").c_str());
    unlink((tree.root + "/stderr").c_str());
    rmdir((tree.root + "/tools/run").c_str());
    rmdir((tree.root + "/tools").c_str());
    rmdir((tree.root + "/datafiles").c_str());
    rmdir(tree.root.c_str());
}

inline void make_tree() {
    tree.real_std_err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (tree.real_std_err < 0) std::abort();
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(tree.real_std_err)));

    const char* temp = std::getenv("TMPDIR");
    std::string pattern = std::string(temp != nullptr && *temp != '\0' ? temp : "/tmp") + "/tavrel-fuzz-XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr, "cannot make the project tree");
    tree.root = pattern;
    require(mkdir((tree.root + "/datafiles").c_str(), 0755) == 0 && mkdir((tree.root + "/tools").c_str(), 0755) == 0 &&
                mkdir((tree.root + "/tools/run").c_str(), 0755) == 0,
            "cannot make the tree's folders");
    tree.build_file_path = tree.root + "/datafiles/build.txt";
    tree.build_file = open(tree.build_file_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    require(tree.build_file >= 0, "cannot make the build file");
    tree.run_folder = open((tree.root + "/tools/run").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    tree.start_folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    require(tree.run_folder >= 0 && tree.start_folder >= 0, "cannot open the folders");
    std::atexit(remove_tree);
    const std::string started = "fuzz: project tree " + tree.root + "\n";
    (void)!write(tree.real_std_err, started.data(), started.size());

    // The working directory as the library will see it: symbolic links in TMPDIR resolved.
    require(fchdir(tree.run_folder) == 0, "cannot enter the run folder");
    char name[4096];
    require(getcwd(name, sizeof name) != nullptr, "cannot name the run folder");
    tree.run_folder_text = name;
    require(fchdir(tree.start_folder) == 0, "cannot leave the run folder");

    // std_out takes its own copy of descriptor 1, which shares the file's offset with ours.
    tree.std_out_file = open_scratch_file(tree.root + "/stdout");
    tree.std_err_file = open_scratch_file(tree.root + "/stderr");
    int real_std_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    require(real_std_out >= 0 && dup2(tree.std_out_file, STDOUT_FILENO) == STDOUT_FILENO, "cannot redirect stdout");
    tavrel::open_std_stream();
    require(dup2(real_std_out, STDOUT_FILENO) == STDOUT_FILENO, "cannot restore stdout");
    close(real_std_out);
}

// What was written to a scratch file from `from` on. The files are emptied only now and then:
// emptying them for every input costs more than the read itself.
inline constexpr off_t SCRATCH_LIMIT = off_t{1} << 20;

inline off_t scratch_end(int descriptor) {
    off_t end = lseek(descriptor, 0, SEEK_CUR);
    require(end >= 0, "cannot find a scratch file's end");
    if (end < SCRATCH_LIMIT) return end;
    require(ftruncate(descriptor, 0) == 0 && lseek(descriptor, 0, SEEK_SET) == 0, "cannot empty a scratch file");
    return 0;
}

inline std::string read_scratch(int descriptor, off_t from) {
    std::string bytes;
    char piece[8192];
    for (off_t at = from;;) {
        ssize_t got = pread(descriptor, piece, sizeof piece, at);
        require(got >= 0, "cannot read a scratch file");
        if (got == 0) return bytes;
        bytes.append(piece, static_cast<size_t>(got));
        at += got;
    }
}

// In place through a descriptor kept open: truncating to nothing and closing would make ext4
// start writing the file back to disk on every input.
inline void write_build_file(std::string_view content) {
    const off_t size = static_cast<off_t>(content.size());
    for (off_t at = 0; !content.empty();) {
        ssize_t written = pwrite(tree.build_file, content.data(), content.size(), at);
        if (written < 0 && errno == EINTR) continue;
        require(written > 0, "cannot write the build file");
        content.remove_prefix(static_cast<size_t>(written));
        at += written;
    }
    require(ftruncate(tree.build_file, size) == 0, "cannot cut the build file");
}

// The input as the build file's content, written there.
inline std::string_view written_input(const uint8_t* data, size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    write_build_file(content);
    return content;
}

// Every target that runs in the tree (each includes this file once) makes it before its
// first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_tree();
    return 0;
}

// What a call printed, and what it gave.
struct Call_Output {
    double number;  // get_build_number's result; NaN for increase_build_number
    std::string std_out;
    std::string std_err;
};

inline std::string read_build_file() {
    std::string bytes;
    char piece[8192];
    for (off_t at = 0;;) {
        ssize_t got = pread(tree.build_file, piece, sizeof piece, at);
        require(got >= 0, "cannot read the build file");
        if (got == 0) return bytes;
        bytes.append(piece, static_cast<size_t>(got));
        at += got;
    }
}

// `call` with the working directory in the tree and standard error in a file.
template <typename Call>
Call_Output call_in_tree(Call call) {
    const off_t std_out_from = scratch_end(tree.std_out_file);
    const off_t std_err_from = scratch_end(tree.std_err_file);
    require(dup2(tree.std_err_file, STDERR_FILENO) == STDERR_FILENO, "cannot redirect stderr");
    require(fchdir(tree.run_folder) == 0, "cannot enter the run folder");
    const double number = call();
    require(fchdir(tree.start_folder) == 0, "cannot leave the run folder");
    require(dup2(tree.real_std_err, STDERR_FILENO) == STDERR_FILENO, "cannot restore stderr");
    return {number, read_scratch(tree.std_out_file, std_out_from), read_scratch(tree.std_err_file, std_err_from)};
}

inline bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// One report of the library's checks, all of it: the report line, from the library's own
// source and ending in `line_tail`, and its detail line, which begins with `detail` (and is
// that alone when `whole_detail`).
inline bool is_report(std::string_view report, std::string_view line_tail, std::string_view detail,
                      bool whole_detail = true) {
    const size_t line_end = report.find('\n');
    if (line_end == std::string_view::npos) return false;
    const std::string_view line = report.substr(0, line_end + 1);
    const std::string_view rest = report.substr(line_end + 1);
    const std::string want = "  " + std::string(detail);
    return line.substr(0, 21) == "src/store/helper.cpp(" && ends_with(line, line_tail) &&
           (whole_detail ? rest == want + "\n" : rest.substr(0, want.size()) == want && ends_with(rest, "\n"));
}

}  // namespace tavrel::fuzz
