#pragma once
// One real server on its own simulated board in a lab host, with trmctl run
// in the same host: the unit of the tests between two or more servers. Its
// files live in "<dir>/<host>" (the root and "server.log").

#include "NetnsLab.h"
#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ServerTest {

class LabUnit {
public:
    LabUnit(const TestSupport::NetnsLab& lab, std::string host, const std::string& dir)
        : m_Lab(lab), m_Host(std::move(host))
    {
        m_Dir = dir + "/" + m_Host;
        root = m_Dir + "/root";
        fs::create_directories(m_Dir);
    }
    ~LabUnit()
    {
        if (Running()) {
            m_Server->Signal(SIGTERM);
            m_Server->Wait(20000);
        }
    }

    // The unit's "eth0" is its port on the lab's link: the board's eth0 has
    // the veth's MAC and the stored adapter address is the veth's IPv4.
    // Called before Start.
    void OnLink() { m_OnLink = true; }
    // The board's FPGA is linked with the others linked to dir (sim-board
    // --link): RTP destinations and RTCP between them. Called before Start.
    void Link(const std::string& dir) { m_Link = dir; }
    // These log categories at debug level (called before Start).
    void DebugLog(std::vector<std::string> categories) { m_Debug = std::move(categories); }

    // A board of the mode ("rx", "tx") whose stored unit mode is unitMode,
    // then the server, until it is up.
    void Start(const char* mode, const char* unitMode)
    {
        std::vector<std::string> board{"/bin/sh", SOURCE + "/scripts/sim-board", "--mode", mode};
        if (!m_Link.empty())
            board.insert(board.end(), {"--link", m_Link});
        board.push_back(root);
        ASSERT_EQ(RunTool(board, m_Dir).status, 0);
        File("/var/config/save/Unit.0", std::string(R"({"unitMode": ")") + unitMode + "\"}");
        if (m_OnLink) {
            File("/sys/class/net/eth0/address", m_Lab.Mac(m_Host) + "\n");
            File("/var/config/save/NetworkAdapter.0",
                 R"({".1": {"networkadapterIpAddress": ")" + m_Lab.Address(m_Host) + R"("}})");
        }
        if (!m_Debug.empty())
            ServerTest::DebugLog(root, m_Debug);
        ASSERT_NO_FATAL_FAILURE(Run());
    }
    // The server again on the same board (after ExpectCleanStop), until it is up.
    void Run()
    {
        const std::string portFile = m_Dir + "/port";
        fs::remove(portFile);
        m_Server = std::make_unique<Process>(
            m_Lab.In(m_Host, {BIN + "/qrl-server", "--hw", "sim", "--root", root, "--listen", "127.0.0.1:0",
                              "--port-file", portFile}),
            Log(), Log());
        ASSERT_TRUE(WaitFor([&] { return fs::exists(portFile) || m_Server->Wait(0) >= 0; }, 60000)) << Text();
        ASSERT_TRUE(fs::exists(portFile)) << Text();
        m_Address = ReadFile(portFile);
        m_Address.erase(m_Address.find_last_not_of("\n") + 1);
        ASSERT_TRUE(WaitFor([&] { return Get("unitServerStatus.0") != ""; }, 60000)) << Text();
    }
    bool Running() const { return m_Server && m_Server->Wait(0) < 0; }

    ToolResult Ctl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {BIN + "/trmctl", "-c", m_Address});
        return RunTool(m_Lab.In(m_Host, args), m_Dir);
    }
    std::string Get(const std::string& path)
    {
        std::string out = Ctl({"get", path}).out;
        out.erase(out.find_last_not_of("\n") + 1);
        return out;
    }
    bool Set(const std::string& assignment) { return Ctl({"set", assignment}).status == 0; }
    bool WaitValue(const std::string& path, const std::string& value, int limitMs = 30000)
    {
        return WaitFor([&] { return Get(path) == value; }, limitMs);
    }
    void File(const std::string& path, const std::string& content)
    {
        fs::create_directories(fs::path(root + path).parent_path());
        std::ofstream(root + path, std::ios::trunc) << content;
    }
    bool Exists(const std::string& path) const { return fs::exists(root + path); }
    // The server's output (all its runs).
    std::string Text() const { return ReadFile(Log()); }
    const std::string& Host() const { return m_Host; }
    // SIGTERM ends the server with 0 and no sanitizer report in its log.
    void ExpectCleanStop()
    {
        m_Server->Signal(SIGTERM);
        EXPECT_EQ(m_Server->Wait(30000), 0) << m_Host;
        const std::string log = Text();
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"})
            EXPECT_EQ(log.find(report), std::string::npos) << m_Host << "\n" << log;
    }

    std::string root;

private:
    std::string Log() const { return m_Dir + "/server.log"; }

    const TestSupport::NetnsLab& m_Lab;
    std::string m_Host;
    std::string m_Dir;
    std::string m_Address;
    bool m_OnLink = false;
    std::string m_Link;
    std::vector<std::string> m_Debug;
    std::unique_ptr<Process> m_Server;
};

} // namespace ServerTest
