/*
 * The constructor forks a child whose output goes to a file and reads the port it was given back
 * out of that file; the destructor stops the child before deleting what it used. Until a port has
 * been read, IsRunning() is false and Base() names port 0.
 */
#pragma once
// python3's http.server on a free loopback port, serving a temporary
// directory, for tests that fetch over HTTP.

#include "Python.h"
#include "WaitFor.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

class HttpServer {
public:
    HttpServer()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qrl-http-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so pattern then holds the real
        // path.
        if (!mkdtemp(&pattern[0]))
            return;
        m_Dir = pattern;
        // Beside the directory rather than in it, so the server does not list its own output.
        const std::string out = m_Dir + ".out";
        m_Pid = fork();
        if (m_Pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            // Port 0 lets the system pick a free one; -u stops Python holding back the line
            // awaited below.
            execl(Python(), "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                   m_Dir.c_str(), "0", static_cast<char*>(nullptr));
            _exit(127);
        }
        // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
        WaitFor([&] {
            std::ifstream in(out);
            std::string line;
            std::getline(in, line);
            const size_t at = line.find(" port ");
            // 6 is the length of " port "; atoi stops at the blank after the digits, giving 41234
            // for the line above.
            if (at != std::string::npos)
                m_Port = std::atoi(line.c_str() + at + 6);
            return m_Port > 0;
        });
    }
    ~HttpServer()
    {
        if (m_Pid > 0) {
            kill(m_Pid, SIGTERM);
            // Reaps the child, so it is gone before its directory is removed.
            waitpid(m_Pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(m_Dir, ec);
        std::filesystem::remove(m_Dir + ".out", ec);
    }
    bool IsRunning() const { return m_Port > 0; }
    // What the server printed: its first line and one line per request.
    std::string Output() const
    {
        std::ifstream in(m_Dir + ".out");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_Port) + "/"; }
    std::string File(const std::string& name) const
    {
        // Creates only the parent directories, so "a/b.txt" can be written at once.
        std::filesystem::create_directories(std::filesystem::path(m_Dir + "/" + name).parent_path());
        return m_Dir + "/" + name;
    }

private:
    std::string m_Dir;
    pid_t m_Pid = -1;
    int m_Port = 0;
};

} // namespace TestSupport
