/*
 * Runs a command as a child process, or on the simulated board records it and lets a handler
 * answer. The public Run calls meet in Dispatch, which picks the way by the calling thread's
 * backend and logs the outcome. The journal and the handlers are shared by the whole process
 * behind one lock.
 */
#include "sys/CommandRunner.h"

#include "sys/Backend.h"
#include "sys/Journal.h"

#include <log4cpp/Category.hh>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace Sys {

namespace {

struct Shared {
    std::mutex lock;
    Journal<Argv> journal{false}; // kept while device-model journals are off
    CommandRunner::SimHandler handler;
    std::map<std::string, CommandRunner::SimHandler> answers; // by program
};

Shared& State()
{
    static Shared s;
    return s;
}

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qrl.command");
}

int RunForReal(const Argv& argv, std::string* output, bool withErrors)
{
    if (argv.empty())
        return -1;
    // The pointers refer to argv's own strings, so argv must stay unchanged until the exec; execvp
    // needs the closing null.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int fds[2] = {-1, -1};
    // Close-on-exec keeps the pipe's own ends out of the program; the copies dup2 makes do not
    // inherit the flag and stay open.
    if (output && pipe2(fds, O_CLOEXEC) != 0)
        return -1;

    pid_t pid = fork();
    if (pid < 0) {
        if (output) {
            close(fds[0]);
            close(fds[1]);
        }
        return -1;
    }
    if (pid == 0) {
        if (output)
            dup2(fds[1], STDOUT_FILENO);
        if (output && withErrors)
            dup2(fds[1], STDERR_FILENO);
        // Returns only on failure. The child then leaves with 127, which the caller receives as an
        // exit status, and _exit skips the exit handlers copied from the parent.
        execvp(args[0], args.data());
        _exit(127);
    }
    if (output) {
        // While the parent held the write end open, read would never report the end of the output.
        close(fds[1]);
        char buf[4096];
        // The output is drained before waiting, since a child that fills the pipe would block and
        // never exit.
        for (;;) {
            ssize_t n = read(fds[0], buf, sizeof(buf));
            if (n > 0)
                output->append(buf, static_cast<size_t>(n));
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        close(fds[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A command killed by signal 9 gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

int Dispatch(const Argv& argv, std::string* output, bool withErrors = false)
{
    const std::string text = CommandRunner::ToText(argv);
    if (IsSimulated()) {
        CommandRunner::SimHandler handler;
        {
            // The handler is copied under the lock and called after its release, so it may itself
            // use the journal or run commands without deadlock. A program's own answer goes before
            // the catch-all, which also gets an empty argv.
            std::lock_guard<std::mutex> g(State().lock);
            State().journal.Add(argv);
            const auto answer = argv.empty() ? State().answers.end() : State().answers.find(argv[0]);
            handler = answer != State().answers.end() ? answer->second : State().handler;
        }
        int rc = 0;
        std::string out;
        if (handler)
            rc = handler(argv, out);
        if (output)
            *output = out;
        Log().info("simulated board, recorded: %s (status %d)", text.c_str(), rc);
        return rc;
    }
    Log().info("run: %s", text.c_str());
    int rc = RunForReal(argv, output, withErrors);
    if (rc != 0)
        Log().error("command %s ended with status %d", text.c_str(), rc);
    return rc;
}

} // namespace

int CommandRunner::Run(const Argv& argv)
{
    return Dispatch(argv, nullptr);
}

int CommandRunner::Run(const Argv& argv, std::string& output)
{
    // Cleared here because RunForReal appends, and so that a failed start leaves no old text.
    output.clear();
    return Dispatch(argv, &output);
}

int CommandRunner::RunWithErrors(const Argv& argv, std::string& output)
{
    output.clear();
    return Dispatch(argv, &output, true);
}

std::vector<Argv> CommandRunner::Journal()
{
    std::lock_guard<std::mutex> g(State().lock);
    return State().journal.Entries();
}

void CommandRunner::ClearJournal()
{
    std::lock_guard<std::mutex> g(State().lock);
    State().journal.Clear();
}

void CommandRunner::SetSimHandler(SimHandler handler)
{
    std::lock_guard<std::mutex> g(State().lock);
    State().handler = std::move(handler);
}

void CommandRunner::SetSimAnswer(const std::string& program, SimHandler handler)
{
    std::lock_guard<std::mutex> g(State().lock);
    // An empty handler is erased, not stored: Dispatch would find the stored entry and never reach
    // the catch-all.
    if (handler)
        State().answers[program] = std::move(handler);
    else
        State().answers.erase(program);
}

// Adds no quoting, so an argument with a space reads like two; the text is for display, not for
// running.
std::string CommandRunner::ToText(const Argv& argv)
{
    std::string text;
    for (const auto& a : argv) {
        if (!text.empty())
            text += ' ';
        text += a;
    }
    return text;
}

} // namespace Sys
