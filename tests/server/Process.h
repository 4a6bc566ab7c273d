#pragma once
// Starts the programs under test (the built server and client) as child
// processes with their output in files, for the integration tests. A test
// program that starts them runs in a network namespace of its own (see
// Process.cpp): their ports are the test's alone.

#include <string>
#include <sys/types.h>
#include <vector>

namespace ServerTest {

class Process {
public:
    // argv[0] is a path; standard output and error go to the files
    // (appended); standard input is /dev/null.
    Process(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool IsStarted() const { return m_Pid > 0; }
    pid_t Pid() const { return m_Pid; }
    void Signal(int sig);
    // The exit status (128 + signal when killed); -1 when it did not end in time.
    int Wait(int limitMs);

private:
    pid_t m_Pid = -1;
    int m_Status = -1;
};

struct ToolResult {
    int status;
    std::string out, err;
};

// Runs a program to its end (at most limitMs) and collects its output.
ToolResult RunTool(const std::vector<std::string>& argv, const std::string& scratchDir, int limitMs = 60000);

std::string ReadFile(const std::string& path);

} // namespace ServerTest
