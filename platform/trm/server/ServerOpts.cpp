/*
 * Turns the command line into the server's options and refuses a set it cannot run with. The
 * constructor lets TCLAP parse, then checks the root and the listen address; a failed check ends
 * the process through Refuse. Sys::Root and the back end are set only after these checks, so code
 * that depends on them has to run after this constructor.
 */
#include "trm/ServerOpts.h"

#include "sys/Backend.h"
#include "sys/Root.h"

#include <tclap/CmdLine.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#ifndef QRL_VERSION
#define QRL_VERSION "0.0.0"
#endif
#ifndef QRL_MODEL_DIRS
#define QRL_MODEL_DIRS ""
#endif

namespace TRM {

namespace {

// Does not return, so the code after a failed check can rely on the value being good.
[[noreturn]] void Refuse(const std::string& program, const std::string& message)
{
    std::cerr << program << ": " << message << "\n"
              << "Run '" << program << " --help' for the options.\n";
    std::exit(1);
}

// "host:port" with a numeric port (0 picks a free one).
bool SplitListen(const std::string& text, std::string& host, uint16_t& port)
{
    // The last colon divides, so "[::1]:4810" gives the host "[::1]", brackets kept, and port
    // 4810. An empty host or port is refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    const std::string portText = text.substr(colon + 1);
    // At most five digits reach stoul, so it can neither throw nor overflow; "99999" passes here
    // and fails the range check below. Signs and blanks, which stoul would accept, are refused as
    // well.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(portText);
    if (value > 65535)
        return false;
    // The outputs are written only when both parts are good.
    host = text.substr(0, colon);
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

CServerOpts::CServerOpts(int argc, char** argv, const std::string& name, const std::string& version)
{
    const std::string program = name.empty() ? "qrl-server" : name;
    TCLAP::CmdLine cmd(program + ": the endpoint's control and media server", ' ',
                       version.empty() ? QRL_VERSION : version);
    TCLAP::ValueArg<std::string> root("", "root", "system root: the directory holding the board's files "
                                      "(required with --hw sim; the board uses /)", false, "", "DIR", cmd);
    std::vector<std::string> backends{"sim", "board"};
    TCLAP::ValuesConstraint<std::string> backendValues(backends);
    TCLAP::ValueArg<std::string> hw("", "hw", "device back ends: the simulated board or the real one (default sim)",
                                    false, "sim", &backendValues, cmd);
    TCLAP::ValueArg<std::string> listen("", "listen", "client listener address (default 127.0.0.1:4810; "
                                        "port 0 picks a free port)", false, "127.0.0.1:4810", "HOST:PORT", cmd);
    TCLAP::SwitchArg daemon("", "daemon", "detach from the terminal", cmd, false);
    TCLAP::ValueArg<std::string> pidFile("", "pidfile", "pid file (a board path)", false, "", "PATH", cmd);
    TCLAP::ValueArg<std::string> modelDir("", "model-dir", "data-model directory (default: the built-in ones); "
                                          "several directories are separated by ':'", false, "", "DIR", cmd);
    TCLAP::ValueArg<std::string> portFile("", "port-file", "write the bound listener address to this file "
                                          "(a path of this machine)", false, "", "PATH", cmd);
    // TCLAP answers --help, --version and wrong options itself and ends the process.
    cmd.parse(argc, argv);

    m_Simulated = hw.getValue() != "board";
    m_Root = root.getValue();
    if (m_Simulated) {
        // The simulated board never works on the machine's own files.
        if (m_Root.empty())
            Refuse(program, "--hw sim needs --root DIR (a directory for the simulated board's files)");
        std::error_code ec;
        // Links and ".." are resolved before the comparison, so that another spelling of the root
        // directory is caught too: "/tmp/.." becomes "/" and is refused.
        const std::filesystem::path dir = std::filesystem::weakly_canonical(m_Root, ec);
        if (ec || !std::filesystem::is_directory(dir) || dir == dir.root_path())
            Refuse(program, "--root " + m_Root + " is not a directory other than /");
        m_Root = dir.string();
    } else if (m_Root.empty()) {
        m_Root = "/";
    }
    if (!SplitListen(listen.getValue(), m_ListenHost, m_ListenPort))
        Refuse(program, "--listen " + listen.getValue() + " is not HOST:PORT");
    // Without --model-dir the directories fixed at build time are used.
    m_ModelDir = modelDir.getValue().empty() ? std::string(QRL_MODEL_DIRS) : modelDir.getValue();
    m_PortFile = portFile.getValue();
    m_Daemon = daemon.getValue();
    m_PidFile = pidFile.getValue();

    Sys::Root::Set(m_Root);
    Sys::SetBackend(m_Simulated ? Sys::Backend::Sim : Sys::Backend::Board);
}

} // namespace TRM
