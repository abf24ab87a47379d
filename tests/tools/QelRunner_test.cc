// The runner client with the program: signals that interrupt its waits, waits that run out, the
// folders of runners that were killed, starts that run out of descriptors, the program's log
// read whole, and a child that does not end after SIGKILL.

#include "tools/runner/QelChildProcess.h"
#include "tools/runner/QelFrameSession.h"
#include "tools/runner/QelInterruption.h"
#include "tools/runner/QelProgramLog.h"
#include "tools/runner/QelRunner.h"
#include "base/QelTelemetry.h"
#include "tests/support/QelSanitizers.h"
#include "tests/tools/QelToolsTestSupport.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using qel::runner::Frame;
using qel::runner::FrameSession;
using qel::runner::Message;
using qel::runner::Part;
using qel::runner::Runner;

Runner::Options program()
{
    Runner::Options options;
    options.program = std::string(QEL_BUILD_DIR) + "/bin/SorvanePnTvnm";
    return options;
}

std::vector<std::string> texts(const std::optional<Message> &reply)
{
    return reply ? reply->texts() : std::vector<std::string>{"no reply"};
}

void doNothing(int) {}

}  // namespace

// A signal caught without SA_RESTART interrupts every blocking call it lands in (EINTR). Sent
// to the thread that drives the program, thousands of times a second, it lands in the client's
// waits for replies and telemetry, its sends and receives: every request is still answered,
// every frame comes, and each reply is that of its own request.
TEST(RunnerClient, ASignalDuringItsWaitsDropsNothing)
{
    struct sigaction action = {}, previous = {};
    action.sa_handler = doNothing;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    {
        FrameSession session(program());
        Runner &runner = session.runner();
        pthread_t driver = pthread_self();
        std::atomic<bool> done{false};
        std::atomic<long> signals{0};
        std::thread signaller([&] {
            while (!done.load()) {
                pthread_kill(driver, SIGUSR1);
                signals.fetch_add(1);
                usleep(100);
            }
        });
        const int kRounds = qeltest::rounds(300, 60);
        Frame frame;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // Two requests back to back, collected afterwards, then one on its own.
            ASSERT_TRUE(runner.send(QelControlRequestGetPublishedInputPortNames));
            ASSERT_TRUE(runner.send(QelControlRequestGetPublishedInputPortTypes));
            ASSERT_EQ(texts(runner.collect()), (std::vector<std::string>{"height", "time", "width"}));
            ASSERT_EQ(texts(runner.collect()), (std::vector<std::string>{"QelInteger", "QelReal", "QelInteger"}));
            ASSERT_EQ(texts(runner.request(QelControlRequestGetPublishedOutputPortNames)),
                      (std::vector<std::string>{"outputImage"}));
            // A frame: set and fire, the published output's telemetry, the image's form.
            std::string error;
            int64_t width = 8 + round % 5;
            ASSERT_TRUE(session.render({width, 4, (double)round}, frame, error)) << error;
            EXPECT_EQ(frame.width, (uint32_t)width);
            EXPECT_EQ(frame.height, 4u);
        }
        done = true;
        signaller.join();
        EXPECT_GT(signals.load(), kRounds) << "too few signals to land in the waits";
        EXPECT_EQ(session.stop().status, 0);
    }
    sigaction(SIGUSR1, &previous, nullptr);
}

namespace {

// A folder named as a runner's in `parent`, with a lock file unless `withLock` is false.
std::string runnerLikeFolder(const std::string &parent, const char *name, bool withLock = true)
{
    std::string folder = parent + "/" + Runner::kFolderPrefix + name;
    mkdir(folder.c_str(), 0700);
    if (withLock)
        close(open((folder + "/" + Runner::kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    close(open((folder + "/control").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    return folder;
}

}  // namespace

// Which folders a runner removes as it starts: only this user's runner folders whose lock
// nobody holds.
TEST(RunnerClient, RemovesTheFoldersOfRunnersThatAreGoneAndNoOthers)
{
    qeltest::TemporaryFolder temporary;
    ASSERT_FALSE(temporary.path.empty());
    std::string gone = runnerLikeFolder(temporary.path, "Gone01");
    std::string alive = runnerLikeFolder(temporary.path, "Alive1");
    int held = open((alive + "/" + Runner::kLockName).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);  // as a living runner holds its own
    std::string unlocked = runnerLikeFolder(temporary.path, "NoLock", false);  // one being made
    std::string longer = runnerLikeFolder(temporary.path, "Gone01-more");       // not a runner's name
    ASSERT_EQ(mkdir((temporary.path + "/elsewhere").c_str(), 0700), 0);
    std::string target = runnerLikeFolder(temporary.path + "/elsewhere", "Target");
    std::string link = temporary.path + "/" + Runner::kFolderPrefix + "Link01";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);  // followed, it would be a gone one
    std::string file = temporary.path + "/" + Runner::kFolderPrefix + "File01";
    close(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    std::string foreign;
    if (geteuid() == 0) {  // root can give one to another user
        foreign = runnerLikeFolder(temporary.path, "Other1");
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(Runner::removeLeftoverFolders(temporary.path), 1u);
    EXPECT_FALSE(std::filesystem::exists(gone));
    for (const std::string &kept : {alive, unlocked, longer, link, target, file, foreign})
        EXPECT_TRUE(kept.empty() || std::filesystem::exists(std::filesystem::symlink_status(kept))) << kept;
    close(held);
    EXPECT_EQ(Runner::removeLeftoverFolders(temporary.path), 1u) << "a lock given up is a runner gone";
    EXPECT_FALSE(std::filesystem::exists(alive));
}

// qel-frames killed with SIGKILL leaves its runner's folder: the next runner removes it, and
// leaves that of a runner that lives. The runners here make their folders in a temporary folder
// of their own (TMPDIR), where no runner of another test removes one first.
TEST(RunnerClient, TheFolderOfAKilledRunnerGoesWithTheNextRunner)
{
    qeltest::TemporaryFolder folder, temporary;
    ASSERT_FALSE(folder.path.empty());
    ASSERT_FALSE(temporary.path.empty());
    ASSERT_EQ(setenv("TMPDIR", temporary.path.c_str(), 1), 0);
    std::string log = folder.path + "/log";
    std::string killedFolder;
    {
        std::unique_ptr<qel::runner::ChildProcess> frames =
            qeltest::streamFrames(folder.path, 1, {"TMPDIR=" + temporary.path});
        ASSERT_GE(qeltest::linesIn(log), 1u) << "no frames came";
        std::vector<pid_t> program = qeltest::childrenOf(frames->pid());
        ASSERT_EQ(program.size(), 1u);
        killedFolder = qeltest::runnerFolderOf(program[0]);
        frames->kill(SIGKILL);
        EXPECT_EQ(frames->wait(10).signal, SIGKILL);
        // The program holds the folder's lock too, until it has seen its runner die and ended.
        ASSERT_TRUE(std::filesystem::is_directory(killedFolder)) << killedFolder;
        int lock = open((killedFolder + "/" + Runner::kLockName).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        bool free = false;
        for (int wait = 0; wait < 1000 && !(free = flock(lock, LOCK_EX | LOCK_NB) == 0); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        close(lock);
        ASSERT_TRUE(free) << "the program did not end when its runner died";
    }
    ASSERT_TRUE(std::filesystem::is_directory(killedFolder)) << killedFolder;

    Runner first(program());
    EXPECT_FALSE(std::filesystem::exists(killedFolder)) << killedFolder;
    Runner second(program());
    EXPECT_TRUE(std::filesystem::is_directory(first.folder()));
    EXPECT_TRUE(std::filesystem::is_directory(second.folder()));
    EXPECT_EQ(first.folder().rfind(temporary.path + "/", 0), 0u) << first.folder();
    unsetenv("TMPDIR");
}

namespace {

// Descriptors of /dev/null (close-on-exec) that take every number this process has left below
// its limit, until they are given back.
class DescriptorFiller {
public:
    ~DescriptorFiller() { giveBack(taken.size()); }
    void fill()
    {
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.push_back(fd);
        std::sort(taken.begin(), taken.end());
    }
    // Gives back `count` of them, the lowest numbers first.
    void giveBack(size_t count)
    {
        count = std::min(count, taken.size());
        for (size_t i = 0; i < count; ++i)
            close(taken[i]);
        taken.erase(taken.begin(), taken.begin() + (long)count);
    }
    std::vector<int> taken;
};

size_t openDescriptors()
{
    size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
         entry.increment(error))
        ++count;
    return count - 1;  // the listing's own
}

std::string linkOf(const std::string &path)
{
    std::error_code error;
    return std::filesystem::read_symlink(path, error).string();
}

// The message of an exception caught, "" for none, read once the descriptors are given back:
// the undefined-behaviour sanitizer checks the exception's type at the call of what() with a
// pipe of its own, and takes an object whose type it can't check so for a broken one.
std::string messageOf(const std::exception_ptr &thrown)
{
    if (!thrown)
        return "";
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception &failure) {
        return failure.what();
    } catch (...) {
        return "(not a std::exception)";
    }
}

}  // namespace

// Run alone by the test below, as it spends this process's descriptors. A start that has none
// left for a step fails with the errno, and leaves nothing: no child, no runner's folder (with
// its lock, sockets and pipe). The child process alone, which can't copy the descriptor it
// hands over; the command's cancel descriptor; then the runner, without its look at the
// descriptors free before it starts, with ever more descriptors left, which runs out at its lock,
// its pipe, the log's pipe, file and eventfd, the hand-over of each descriptor or the child's
// own output file, until it starts with every descriptor it hands over its own (the log's
// pipe its standard error). (From one descriptor to as many as its messaging context and
// socket take, libzmq would end the process as it runs out: those are left out.)
TEST(RunnerAloneChild, AStartWithoutDescriptorsFailsWithTheErrnoAndLeavesNothing)
{
    if (!qeltest::runsAlone())
        GTEST_SKIP() << "runs alone, started by RunnerClient.AStartWithoutDescriptorsLeavesNothingBehind";
    qeltest::TemporaryFolder temporary;
    ASSERT_FALSE(temporary.path.empty());
    ASSERT_EQ(setenv("TMPDIR", temporary.path.c_str(), 1), 0);
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);  // little to fill
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    const std::string tooMany = strerror(EMFILE), path = program().program;

    {
        DescriptorFiller filler;
        filler.fill();
        ASSERT_FALSE(filler.taken.empty());
        std::exception_ptr thrown;
        try {
            qel::runner::ChildProcess child({{path}, {}, "", "", {{filler.taken[0], 3}}});
        } catch (...) {
            thrown = std::current_exception();
        }
        filler.giveBack(filler.taken.size());
        EXPECT_EQ(messageOf(thrown), "Couldn't start " + path + ": its descriptor 3 can't be handed over: " + tooMany);
        EXPECT_EQ(qeltest::childrenOf(getpid()), std::vector<pid_t>());
    }

    size_t before = openDescriptors(), messaging = 0;
    {
        void *context = zmq_ctx_new();
        void *socket = zmq_socket(context, ZMQ_DEALER);
        zmq_connect(socket, ("ipc://" + temporary.path + "/none").c_str());
        for (int look = 0; look < 20; ++look) {  // the connection's own comes and goes
            messaging = std::max(messaging, openDescriptors() - before);
            usleep(5000);
        }
        int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(socket);
        zmq_ctx_term(context);
    }
    ASSERT_GT(messaging, 0u);
    // A start with descriptors to spare first: the undefined-behaviour sanitizer checks the type
    // of an object the first time it meets the type with a pipe of its own, which it can't make
    // without descriptors (it then takes the object for a broken one); a type met once is not
    // checked so again.
    { Runner spare(program()); }
    // The command's cancel descriptor, without which a signal would end no wait: none left,
    // its start fails. (The exception's type met once first, as above.)
    (void)std::system_error(EMFILE, std::generic_category()).what();
    {
        DescriptorFiller filler;
        filler.fill();
        std::exception_ptr thrown;
        try {
            qel::runner::Interruption().start();
        } catch (...) {
            thrown = std::current_exception();
        }
        filler.giveBack(filler.taken.size());
        EXPECT_EQ(messageOf(thrown), "can't make the descriptor a signal ends the waits with: " + tooMany);
    }
    // The start's own look at the descriptors free is left out: each step runs out in turn.
    Runner::Options options = program();
    options.leastFreeDescriptors = 0;
    bool started = false;
    for (size_t left = 0; left < messaging + 24 && !started; left = left == 0 ? messaging + 2 : left + 1) {
        SCOPED_TRACE(std::to_string(left) + " descriptors left");
        DescriptorFiller filler;
        filler.fill();
        filler.giveBack(left);
        std::exception_ptr thrown;
        std::string log, pipe, lock, folder;
        try {
            Runner runner(options);
            started = true;
            folder = runner.folder();
            log = linkOf("/proc/" + std::to_string(runner.pid()) + "/fd/2");
            pipe = linkOf("/proc/" + std::to_string(runner.pid()) + "/fd/3");
            lock = linkOf("/proc/" + std::to_string(runner.pid()) + "/fd/4");
        } catch (...) {
            thrown = std::current_exception();
        }
        filler.giveBack(filler.taken.size());
        std::string error = messageOf(thrown);
        if (started) {
            EXPECT_EQ(log.rfind("pipe:", 0), 0u) << log;
            EXPECT_EQ(pipe.rfind("pipe:", 0), 0u) << pipe;
            EXPECT_NE(log, pipe);
            EXPECT_EQ(lock, folder + "/" + Runner::kLockName);
        } else {
            EXPECT_NE(error.find(tooMany), std::string::npos) << error;
        }
        EXPECT_EQ(qeltest::namesIn(temporary.path), std::vector<std::string>());
        EXPECT_EQ(qeltest::childrenOf(getpid()), std::vector<pid_t>());
    }
    EXPECT_TRUE(started);
    unsetenv("TMPDIR");
}

TEST(RunnerClient, AStartWithoutDescriptorsLeavesNothingBehind)
{
    qeltest::AloneRun run =
        qeltest::runAlone("RunnerAloneChild.AStartWithoutDescriptorsFailsWithTheErrnoAndLeavesNothing");
    EXPECT_TRUE(run.passed) << run.output;
}

namespace {

// A stand-in program: a shell script with the lines given (the runner's arguments ignored).
Runner::Options script(const std::string &path, const std::string &lines)
{
    Runner::Options options;
    options.program = qeltest::writeScript(path, lines);
    return options;
}

}  // namespace

// Once the program has ended, its log is whole and in the order written, and so is the file of
// it in the runner's folder: also when a process it started and left behind (as a program
// behind a script may) writes the last line after the program's end, as the runner waits, for
// a bound, until every process that holds the program's standard error has let go; and when the
// program truncates its standard error between two lines.
TEST(RunnerClient, TheLogIsWholeAndInOrder)
{
    for (const qeltest::AwkwardLog &c : qeltest::kAwkwardLogs) {
        SCOPED_TRACE(c.name);
        qeltest::TemporaryFolder folder;
        ASSERT_FALSE(folder.path.empty());
        Runner runner(script(folder.path + "/" + c.name, c.lines));
        qel::runner::ProgramExit exit = runner.wait(30);
        EXPECT_TRUE(exit.exited && exit.status == 3) << qel::runner::describe(exit);
        EXPECT_EQ(runner.standardError(), c.log);
        EXPECT_EQ(qeltest::fileText(runner.folder() + "/err"), c.log);
    }
}

namespace {

// The whole of a file, read at the size it has.
std::string fileBytes(const std::string &path)
{
    std::error_code error;
    std::string bytes(std::filesystem::file_size(path, error), '\0');
    std::ifstream(path, std::ios::binary).read(bytes.data(), (std::streamsize)bytes.size());
    return error ? std::string() : bytes;
}

long peakKilobytesOfThisProcess()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

// Run alone by the test below, as it bounds the size of the files this process may write
// (RLIMIT_FSIZE) and reads its peak memory. A program's log of 256 MiB is kept within its bound:
// its first MiB, a line that says how many bytes were left out and its last MiB, whole and in
// order, in memory and in the runner's file; also when the file can take no more than 64 KiB,
// as in a full TMPDIR (what the file did not take was kept in memory without a bound). Its
// last bytes are read alone as they were written; and the memory this process held grew by
// far less than the log (the whole log was read to be shown).
TEST(RunnerAloneChild, ALongLogIsKeptWithinItsBound)
{
    if (!qeltest::runsAlone())
        GTEST_SKIP() << "runs alone, started by RunnerClient.ALongLogIsKeptWithinItsBound";
    using qel::runner::ProgramLog;
    const std::string end = qeltest::floodEnd();
    const uint64_t total = qeltest::kFloodBytes + end.size();
    const std::string kept = std::string(ProgramLog::kHeadBytes, 'x') + "\n[... " +
                             std::to_string(total - ProgramLog::kHeadBytes - ProgramLog::kTailBytes) +
                             " bytes of the log left out ...]\n" +
                             std::string(ProgramLog::kTailBytes - end.size(), 'x') + end;
    signal(SIGXFSZ, SIG_IGN);  // a write past the bound fails (EFBIG), as one to a full disk does
    long before = peakKilobytesOfThisProcess();
    for (bool fileFull : {false, true}) {
        SCOPED_TRACE(fileFull ? "the file full at 64 KiB" : "the file takes it all");
        qeltest::TemporaryFolder folder;
        ASSERT_FALSE(folder.path.empty());
        Runner::Options options = script(folder.path + "/flooding", qeltest::kFloodLines + "\nexit 3");
        rlimit unbounded, bounded;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unbounded), 0);
        bounded = unbounded;
        bounded.rlim_cur = 64 << 10;
        if (fileFull) {
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &bounded), 0);
        }
        std::string log, last;
        bool more = false;
        std::string file;
        {
            Runner runner(options);
            qel::runner::ProgramExit exit = runner.wait(60);
            log = runner.standardError();
            last = runner.standardErrorEnd(4000, more);
            setrlimit(RLIMIT_FSIZE, &unbounded);
            EXPECT_TRUE(exit.exited && exit.status == 3) << qel::runner::describe(exit);
            file = fileBytes(runner.folder() + "/err");
        }
        EXPECT_EQ(log.size(), kept.size());
        EXPECT_TRUE(log == kept) << "what is kept differs";
        EXPECT_TRUE(more);
        EXPECT_EQ(last, end.substr(end.size() - 4000));
        if (fileFull) {
            EXPECT_EQ(file.size(), 64u << 10);
            EXPECT_TRUE(file == kept.substr(0, file.size()));
        } else {
            EXPECT_TRUE(file == kept) << "the file holds " << file.size() << " bytes";
        }
    }
    // A quarter of the log: the test's own copies of what is kept, and the sanitizers' shadow
    // of them, stay well within it (some 6 MB here, 33 MB under the thread sanitizer).
    long grown = peakKilobytesOfThisProcess() - before;
    EXPECT_LT(grown, (long)(qeltest::kFloodBytes / 4 / 1024)) << grown << " kB";
    RecordProperty("peakGrowthKilobytes", std::to_string(grown));
}

TEST(RunnerClient, ALongLogIsKeptWithinItsBound)
{
    qeltest::AloneRun run = qeltest::runAlone("RunnerAloneChild.ALongLogIsKeptWithinItsBound");
    EXPECT_TRUE(run.passed) << run.output;
}

// Run alone by the test below, as it spends this process's descriptors: the log is read
// whole with no descriptor left to open its file with, and after its file is gone from the
// runner's folder.
TEST(RunnerAloneChild, TheLogIsReadWithNoDescriptorLeftAndNoFile)
{
    if (!qeltest::runsAlone())
        GTEST_SKIP() << "runs alone, started by RunnerClient.TheLogIsReadWithNoDescriptorLeftAndNoFile";
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);  // little to fill
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    qeltest::TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    Runner runner(script(folder.path + "/saying", "echo 'stand-in: said' >&2"));
    EXPECT_EQ(runner.wait(30).status, 0);
    std::string log;
    {
        DescriptorFiller filler;
        filler.fill();
        log = runner.standardError();
    }
    EXPECT_EQ(log, "stand-in: said\n");
    ASSERT_EQ(unlink((runner.folder() + "/err").c_str()), 0);
    EXPECT_EQ(runner.standardError(), "stand-in: said\n");
}

TEST(RunnerClient, TheLogIsReadWithNoDescriptorLeftAndNoFile)
{
    qeltest::AloneRun run = qeltest::runAlone("RunnerAloneChild.TheLogIsReadWithNoDescriptorLeftAndNoFile");
    EXPECT_TRUE(run.passed) << run.output;
}

namespace {

// Whether every thread of the process is stopped (state T) within 10 s: a stop signal takes a
// moment to reach each.
bool everyThreadStopped(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (int wait = 0; wait < 1000; ++wait) {
        bool stopped = true;
        std::error_code error;
        for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
            std::string line = qeltest::fileText((task.path() / "stat").string());
            size_t end = line.rfind(')');
            stopped = stopped && end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'T';
        }
        if (stopped && !error)
            return true;
        usleep(10000);
    }
    return false;
}

}  // namespace

// A wait that runs out says it was a wait and how long it was, for the reply of a request to a
// program that is stopped (SIGSTOP) and for its image; then the program, which does not answer,
// is ended soon: not asked to stop (which was waited for 20 s, and its end 20 s more), but sent
// SIGTERM and killed FrameSession::kGraceSeconds later.
TEST(RunnerClient, AWaitThatRunsOutSaysSoAndTheProgramIsEndedSoon)
{
    const double kWait = 0.5;
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%g s", kWait * qel::runner::waitScale());
    for (bool image : {false, true}) {
        SCOPED_TRACE(image ? "its image" : "a reply");
        FrameSession session(program());
        Runner &runner = session.runner();
        ASSERT_EQ(kill(runner.pid(), SIGSTOP), 0);
        ASSERT_TRUE(everyThreadStopped(runner.pid())) << "the program did not stop";
        std::string error;
        if (image) {
            ASSERT_TRUE(session.start({8, 8, 0}, error)) << error;
            EXPECT_FALSE(session.take(nullptr, error, kWait));
            EXPECT_EQ(error, std::string("the wait for its image ran out after ") + seconds);
        } else {
            EXPECT_FALSE(session.set({8, 8, 0}, kWait));
            EXPECT_EQ(runner.silence(), std::string("the wait for the program's reply ran out after ") + seconds);
        }
        double start = qel::runner::monotonicSeconds();
        qel::runner::ProgramExit exit = session.stop();
        double took = qel::runner::monotonicSeconds() - start;
        EXPECT_EQ(exit.signal, SIGKILL) << qel::runner::describe(exit);
        EXPECT_LT(took, (FrameSession::kGraceSeconds + 1) * qel::runner::waitScale());
    }
}

// A child that does not end after SIGKILL (a stand-in whose end goes to a tracer that never
// collects it, as a process the kernel takes long to tear down is not reported either): a
// wait, and the destructor, give it up after ChildProcess::kKillSeconds, and say so.
TEST(ChildProcessWaits, AChildThatOutlivesSigkillIsGivenUp)
{
    for (bool waited : {true, false}) {
        SCOPED_TRACE(waited ? "waited for" : "destroyed");
        qeltest::TemporaryFolder folder;
        ASSERT_FALSE(folder.path.empty());
        std::string tracerFile = folder.path + "/tracer", log = folder.path + "/log";
        pid_t child = 0, tracer = 0;
        {
            qel::runner::ChildProcess unending(
                {{std::string(QEL_BUILD_DIR) + "/bin/qel_test_stand_in", "unending", tracerFile}, {}, log, log, {}});
            child = unending.pid();
            for (int wait = 0; wait < 3000 && qeltest::fileText(tracerFile).empty() && unending.isRunning(); ++wait)
                usleep(10000);
            if (!unending.isRunning() && qeltest::fileText(log).find("can't be traced") != std::string::npos)
                GTEST_SKIP() << "no process may trace another here";
            tracer = (pid_t)atoi(qeltest::fileText(tracerFile).c_str());
            ASSERT_GT(tracer, 0) << qeltest::fileText(log);
            if (waited) {
                qel::runner::ProgramExit exit = unending.wait(0);
                EXPECT_TRUE(exit.survivedKill && exit.timedOut && !exit.exited);
                EXPECT_EQ(qel::runner::describe(exit), "the program did not end within 5 s after SIGKILL");
                EXPECT_TRUE(unending.isRunning());
            }
        }  // the destructor waits no longer than its bound
        // The tracer gone, the child's end is told to this process, which reaps it.
        kill(tracer, SIGKILL);
        pid_t reaped = 0;
        for (int wait = 0; wait < 1000 && reaped == 0; ++wait) {
            reaped = waitpid(child, nullptr, WNOHANG);
            if (reaped == 0)
                usleep(10000);
        }
        EXPECT_EQ(reaped, child);
    }
}
