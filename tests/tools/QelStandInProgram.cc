// A stand-in for the program, for the tests of how qel-frames treats a program that starts
// slowly or never ends (the runner's arguments follow its own, and are passed on or ignored);
// and a start of a command with few descriptors free, or a bound on the files it writes.
//
//   qel_test_stand_in start-after SECONDS [ignore-term] PROGRAM [ARGUMENTS...]
//       sleeps, then runs PROGRAM with the arguments: a program that takes SECONDS to start
//       (deaf to SIGTERM meanwhile with ignore-term).
//   qel_test_stand_in unending PID-FILE [ARGUMENTS...]
//       a program that does not end after SIGKILL: a child of its own traces it without ever
//       collecting its end, so its parent is never told (the child waits 120 s at most, and
//       then ends). Once traced it writes the child's pid into PID-FILE, then waits for a
//       signal.
//   qel_test_stand_in with-descriptors LIMIT FREE PROGRAM [ARGUMENTS...]
//       runs PROGRAM with the limit on open files LIMIT and exactly FREE descriptors free below
//       it: the others are taken by /dev/null, open across the exec, as descriptors a command
//       inherits.
//   qel_test_stand_in with-file-limit BYTES PROGRAM [ARGUMENTS...]
//       runs PROGRAM with no file of its to grow past BYTES (RLIMIT_FSIZE, SIGXFSZ ignored: a
//       write past it fails, as on a full disk).

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

int startAfter(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    int at = 3;
    bool ignoreTerm = strcmp(argv[at], "ignore-term") == 0;
    if (ignoreTerm)
        ++at;
    if (at >= argc)
        return 2;
    if (ignoreTerm)
        signal(SIGTERM, SIG_IGN);
    // Sleeps on through any signal it ignores.
    struct timespec left = {atoi(argv[2]), 0};
    while (nanosleep(&left, &left) != 0) {
    }
    signal(SIGTERM, SIG_DFL);
    execv(argv[at], argv + at);
    fprintf(stderr, "can't run %s: %s\n", argv[at], strerror(errno));
    return 127;
}

int unending(char **argv)
{
    pid_t self = getpid();
    // Where only ancestors may trace (Yama), a child of its own may still, once let.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    int traced[2];
    if (pipe(traced) != 0)
        return 1;
    pid_t tracer = fork();
    if (tracer < 0)
        return 1;
    if (tracer == 0) {
        // Holds nothing of the runner's: only the pipe that says it traces.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != traced[1])
                close(fd);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (ptrace(PTRACE_SEIZE, self, nullptr, nullptr) != 0)
            _exit(1);
        (void)!write(traced[1], "t", 1);
        close(traced[1]);
        sleep(120);
        _exit(0);
    }
    close(traced[1]);
    char byte = 0;
    if (read(traced[0], &byte, 1) != 1) {
        fprintf(stderr, "can't be traced\n");
        return 3;
    }
    FILE *file = fopen(argv[2], "w");
    if (!file)
        return 1;
    fprintf(file, "%d\n", (int)tracer);
    fclose(file);
    for (;;)
        pause();
}

// Whether the descriptor number is free.
bool isFree(int fd)
{
    return fcntl(fd, F_GETFD) < 0 && errno == EBADF;
}

int withDescriptors(char **argv)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 2;
    limit.rlim_cur = (rlim_t)atol(argv[2]);
    long wanted = atol(argv[3]), free = 0;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 2;
    for (int fd = 0; fd < (int)limit.rlim_cur; ++fd)
        free += isFree(fd);
    for (; free > wanted; --free)
        if (open("/dev/null", O_RDONLY) < 0)
            return 2;
    if (free != wanted) {
        fprintf(stderr, "only %ld descriptors are free\n", free);
        return 2;
    }
    execv(argv[4], argv + 4);
    return 127;
}

int withFileLimit(char **argv)
{
    rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 2;
    limit.rlim_cur = (rlim_t)atol(argv[2]);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 2;
    signal(SIGXFSZ, SIG_IGN);
    execv(argv[3], argv + 3);
    return 127;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "start-after") == 0)
        return startAfter(argc, argv);
    if (argc >= 3 && strcmp(argv[1], "unending") == 0)
        return unending(argv);
    if (argc >= 5 && strcmp(argv[1], "with-descriptors") == 0)
        return withDescriptors(argv);
    if (argc >= 4 && strcmp(argv[1], "with-file-limit") == 0)
        return withFileLimit(argv);
    fprintf(stderr, "usage: qel_test_stand_in start-after SECONDS [ignore-term] PROGRAM [ARGUMENTS...]\n"
                    "       qel_test_stand_in unending PID-FILE [ARGUMENTS...]\n"
                    "       qel_test_stand_in with-descriptors LIMIT FREE PROGRAM [ARGUMENTS...]\n"
                    "       qel_test_stand_in with-file-limit BYTES PROGRAM [ARGUMENTS...]\n");
    return 2;
}
