/* Runs a command under a seccomp filter that makes chosen system calls fail with chosen
 * errors, the way a sandbox refuses them: the fault tests' own launcher, with no library. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The filter checks the architecture of every call: a program of another architecture (an
 * i386 one exec'd from an x86-64 launcher) numbers its calls otherwise, and would pass. */
#if defined(__x86_64__)
#define FILTER_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define FILTER_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define FILTER_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define FILTER_ARCH AUDIT_ARCH_ARM
#elif defined(__riscv) && __riscv_xlen == 64 && defined(AUDIT_ARCH_RISCV64)
#define FILTER_ARCH AUDIT_ARCH_RISCV64
#elif defined(__s390x__)
#define FILTER_ARCH AUDIT_ARCH_S390X
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define FILTER_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__powerpc64__)
#define FILTER_ARCH AUDIT_ARCH_PPC64
#else
/* No filter is known here: the launcher says so and runs nothing. */
#define FILTER_ARCH 0u
#endif

#if defined(SECCOMP_RET_KILL_PROCESS)
#define FOREIGN_CALL SECCOMP_RET_KILL_PROCESS
#else
#define FOREIGN_CALL SECCOMP_RET_KILL
#endif

/* The x32 calls of an x86-64 kernel carry the architecture of x86-64 and their number with
 * this bit; the calls refused here have the same number in both. */
#define X32_SYSCALL_BIT 0x40000000u

/* A call's second argument, its low 32 bits (a command of fcntl is an int). */
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define SECOND_ARGUMENT_LOW (offsetof(struct seccomp_data, args) + sizeof(__u64) + sizeof(__u32))
#else
#define SECOND_ARGUMENT_LOW (offsetof(struct seccomp_data, args) + sizeof(__u64))
#endif

/* The 64-bit-offset lock commands of a 32-bit kernel ABI, which glibc's fcntl64 passes with
 * _FILE_OFFSET_BITS=64; a 64-bit kernel knows them by the plain numbers alone. */
#define SETLK64_OF_32_BIT_ABI 13u
#define SETLKW64_OF_32_BIT_ABI 14u

static const char USAGE[] =
    "usage: refuse_calls RULE... -- COMMAND [ARG...]\n"
    "\n"
    "Runs COMMAND under a seccomp filter in which the calls that the RULEs name fail with\n"
    "their error, as a sandbox refuses them, and every other call goes on as usual. The\n"
    "filter is inherited by every process COMMAND starts, and no_new_privs is set first\n"
    "(a set-user-ID program runs with the caller's rights).\n"
    "\n"
    "A RULE is NAME=ERROR, ERROR an errno name (EPERM, ENOSYS, ENOLCK, ...) or number:\n"
    "  flock=ERROR   flock\n"
    "  ofd=ERROR     fcntl (and fcntl64) with F_OFD_SETLK or F_OFD_SETLKW\n"
    "  setlk=ERROR   fcntl (and fcntl64) with F_SETLK or F_SETLKW (F_GETLK stays allowed)\n"
    "  statx=ERROR   statx\n"
    "\n"
    "exit status: COMMAND's; 2 for a command line that is not understood; 125 when the\n"
    "filter cannot be installed (no seccomp here); 126 or 127 when COMMAND cannot be run.\n";

struct Error_Name {
    const char* name;
    int number;
};

static const struct Error_Name ERROR_NAMES[] = {
    {"EPERM", EPERM},     {"ENOENT", ENOENT},         {"EINTR", EINTR},   {"EIO", EIO},
    {"EBADF", EBADF},     {"EAGAIN", EAGAIN},         {"ENOMEM", ENOMEM}, {"EACCES", EACCES},
    {"EBUSY", EBUSY},     {"EINVAL", EINVAL},         {"ENOSPC", ENOSPC}, {"EROFS", EROFS},
    {"EDEADLK", EDEADLK}, {"ENOLCK", ENOLCK},         {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"ENOTSUP", ENOTSUP}, {"ETIMEDOUT", ETIMEDOUT},
};

/* flock, ofd, setlk and statx, a block each at most, and every fcntl block twice (fcntl64). */
#define MOST_INSTRUCTIONS 128
static struct sock_filter program[MOST_INSTRUCTIONS];
static unsigned short program_length = 0;

static void emit(struct sock_filter instruction) {
    if (program_length == MOST_INSTRUCTIONS) {
        fputs("refuse_calls: the filter grew past its room\n", stderr);
        exit(125);
    }
    program[program_length++] = instruction;
}

static void load_call_number(void) {
    emit((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
#if defined(__x86_64__)
    emit((struct sock_filter)BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~X32_SYSCALL_BIT));
#endif
}

/* One block: the call `number` (with `command` as its second argument where `with_command`)
 * fails with `error`; any other call goes on to the next block. */
static void refuse(unsigned number, int with_command, unsigned command, int error) {
    load_call_number();
    unsigned short number_test = program_length;
    emit((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 0));
    unsigned short command_test = 0;
    if (with_command) {
        emit((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, SECOND_ARGUMENT_LOW));
        command_test = program_length;
        emit((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, command, 0, 0));
    }
    emit((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned)error & SECCOMP_RET_DATA)));
    program[number_test].jf = (unsigned char)(program_length - number_test - 1);
    if (with_command) program[command_test].jf = (unsigned char)(program_length - command_test - 1);
}

/* fcntl with `command`, under both of its numbers where the system has fcntl64. */
static void refuse_fcntl(unsigned command, int error) {
    refuse(__NR_fcntl, 1, command, error);
#if defined(__NR_fcntl64)
    refuse(__NR_fcntl64, 1, command, error);
#endif
}

static int usage_error(const char* what, const char* argument) {
    fprintf(stderr, "refuse_calls: %s: %s\nusage: refuse_calls RULE... -- COMMAND [ARG...] (--help says more)\n", what, argument);
    return 2;
}

/* The errno that `text` names, or 0 when it names none. */
static int error_named(const char* text) {
    for (size_t i = 0; i < sizeof ERROR_NAMES / sizeof ERROR_NAMES[0]; i++)
        if (strcmp(text, ERROR_NAMES[i].name) == 0) return ERROR_NAMES[i].number;
    char* end = NULL;
    long number = strtol(text, &end, 10);
    if (end == text || *end != '\0' || number < 1 || number > 4095) return 0;
    return (int)number;
}

/* Adds the blocks of one rule; 0 when the rule is not understood. */
static int add_rule(const char* rule, unsigned* seen) {
    static const char* const NAMES[] = {"flock", "ofd", "setlk", "statx"};
    const char* equals = strchr(rule, '=');
    if (equals == NULL) return 0;
    int error = error_named(equals + 1);
    if (error == 0) return 0;
    size_t name_length = (size_t)(equals - rule);
    for (unsigned kind = 0; kind < sizeof NAMES / sizeof NAMES[0]; kind++) {
        if (strlen(NAMES[kind]) != name_length || strncmp(rule, NAMES[kind], name_length) != 0) continue;
        /* The first block that matches decides: a second rule for the same call would be
         * silently dead. */
        if (*seen & (1u << kind)) return 0;
        *seen |= 1u << kind;
        switch (kind) {
        case 0: refuse(__NR_flock, 0, 0, error); return 1;
        case 1:
            refuse_fcntl(F_OFD_SETLK, error);
            refuse_fcntl(F_OFD_SETLKW, error);
            return 1;
        case 2:
            refuse_fcntl(F_SETLK, error);
            refuse_fcntl(F_SETLKW, error);
#if __SIZEOF_LONG__ == 4
            refuse_fcntl(SETLK64_OF_32_BIT_ABI, error);
            refuse_fcntl(SETLKW64_OF_32_BIT_ABI, error);
#endif
            return 1;
        default:
#if defined(__NR_statx)
            refuse(__NR_statx, 0, 0, error);
            return 1;
#else
            /* A system with no statx call refuses it already, with ENOSYS. */
            return error == ENOSYS;
#endif
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (FILTER_ARCH == 0u) {
        fputs("refuse_calls: no seccomp filter is known for this architecture\n", stderr);
        return 125;
    }
    int first_rule = 1;
    int separator = first_rule;
    while (separator < argc && strcmp(argv[separator], "--") != 0) separator++;
    if (separator == first_rule) return usage_error("no rule", separator < argc ? "--" : "(none)");
    if (separator + 1 >= argc) return usage_error("no command after", "--");

    emit((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
    emit((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 1, 0));
    emit((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, FOREIGN_CALL));
    unsigned seen = 0;
    for (int i = first_rule; i < separator; i++)
        if (!add_rule(argv[i], &seen)) return usage_error("not a rule", argv[i]);
    emit((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

    struct sock_fprog filter = {program_length, program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        fprintf(stderr, "refuse_calls: cannot set no_new_privs: %s\n", strerror(errno));
        return 125;
    }
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
        fprintf(stderr, "refuse_calls: cannot install the seccomp filter: %s\n", strerror(errno));
        return 125;
    }
    execvp(argv[separator + 1], argv + separator + 1);
    int failure = errno;
    fprintf(stderr, "refuse_calls: cannot run %s: %s\n", argv[separator + 1], strerror(failure));
    return failure == ENOENT ? 127 : 126;
}
