#pragma once
// The framework's command-line options (TCLAP): --help, --version and
//   --root DIR        system root (required on the simulated board; "/" on the board)
//   --hw sim|board    device back ends (default sim)
//   --listen A:P      client listener (default 127.0.0.1:4810; port 0 picks a free port)
//   --daemon          detach from the terminal
//   --pidfile PATH    pid file (a board path)
//   --model-dir DIR   data-model directories, separated by ':' (default: the
//                     framework's and the product's, built in)
//   --port-file PATH  write the bound listener address to this host file (tests)
// Building the options applies the system root and the back end for the
// whole process. The simulated board needs a root of its own (a directory
// other than /): it never works on the machine's files. Bad options print the
// usage and end the process (status 1).

#include <cstdint>
#include <string>

namespace TRM {

class CServerOpts {
public:
    // name and version: the program's name and version text ("" gives the
    // defaults "qrl-server" and the build's version).
    CServerOpts(int argc, char** argv, const std::string& name, const std::string& version);

    const std::string& GetRoot() const { return m_Root; }
    bool IsSimulated() const { return m_Simulated; }
    const std::string& GetListenHost() const { return m_ListenHost; }
    uint16_t GetListenPort() const { return m_ListenPort; }
    const std::string& GetModelDir() const { return m_ModelDir; }
    const std::string& GetPortFile() const { return m_PortFile; }
    // The flag and text handed to ZQ::CDaemon: detach, pid file.
    bool GetDaemonFlag() const { return m_Daemon; }
    const std::string& GetDaemonText() const { return m_PidFile; }

private:
    std::string m_Root;
    bool m_Simulated = true;
    std::string m_ListenHost = "127.0.0.1";
    uint16_t m_ListenPort = 4810;
    std::string m_ModelDir;
    std::string m_PortFile;
    bool m_Daemon = false;
    std::string m_PidFile;
};

} // namespace TRM
