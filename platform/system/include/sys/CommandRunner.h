#pragma once
// The one way the server runs a program. Commands are argument vectors
// (fork/exec, never a shell). On the simulated board nothing is run: the
// command is recorded in a journal and answered by the program's own
// simulation answer when it has one, else by the catch-all handler (exit
// status 0 unless a handler says otherwise). Answers per program let a stand-
// in of the board (a service script) and a test's catch-all coexist.

#include <functional>
#include <string>
#include <vector>

namespace Sys {

using Argv = std::vector<std::string>;

class CommandRunner {
public:
    // Runs argv[0] (searched in PATH) with the arguments; returns the exit
    // status, 128 + signal when killed by a signal, -1 when it cannot start.
    static int Run(const Argv& argv);

    // As Run, and collects the command's standard output.
    static int Run(const Argv& argv, std::string& output);
    // As Run, and collects standard output and standard error together.
    static int RunWithErrors(const Argv& argv, std::string& output);

    // Commands seen on the simulated board, oldest first.
    static std::vector<Argv> Journal();
    static void ClearJournal();

    // Answers commands on the simulated board (exit status and output).
    using SimHandler = std::function<int(const Argv& argv, std::string& output)>;
    static void SetSimHandler(SimHandler handler);
    // The answer to one program (argv[0] as given); an empty handler removes
    // it, so the catch-all answers again.
    static void SetSimAnswer(const std::string& program, SimHandler handler);

    // Text form of a command for logs: arguments joined by spaces.
    static std::string ToText(const Argv& argv);
};

} // namespace Sys
