#pragma once
// The real server on a simulated board prepared by scripts/sim-board below a
// private root, with trmctl as its client.

#include "Process.h"
#include "WaitFor.h"
#include "trm/TrmClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ServerTest {

namespace fs = std::filesystem;

const std::string BIN = QRL_BIN_DIR;
const std::string SOURCE = QRL_SOURCE_DIR;

using TestSupport::WaitFor;

// The log configuration the server below root loads (the simulated board's,
// made by scripts/sim-board) gets these categories at debug level.
inline void DebugLog(const std::string& root, const std::vector<std::string>& categories)
{
    const std::string file = root + "/etc/log4cpp/server-log4cpp.init";
    std::string config = ReadFile(file);
    for (const auto& c : categories)
        config += "log4cpp.category." + c + "=DEBUG\n";
    std::ofstream(file, std::ios::trunc) << config;
}

class ServerProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qrl-server-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
        root = dir + "/root";
        const ToolResult board = RunTool({"/bin/sh", SOURCE + "/scripts/sim-board", root}, dir);
        ASSERT_EQ(board.status, 0) << board.err;
    }

    void TearDown() override
    {
        if (server && server->Wait(0) < 0) {
            server->Signal(SIGTERM);
            server->Wait(20000);
        }
        server.reset();
        if (!HasFailure())
            fs::remove_all(dir);
        else
            std::cerr << "server output kept in " << dir << "/server.log\n";
    }

    // Starts a server program with "--port-file" added and waits for the
    // listener address it writes there.
    void Launch(std::vector<std::string> argv)
    {
        fs::remove(dir + "/port");
        argv.insert(argv.end(), {"--port-file", dir + "/port"});
        server.reset(new Process(argv, dir + "/server.log", dir + "/server.log"));
        ASSERT_TRUE(server->IsStarted());
        ASSERT_TRUE(WaitFor([&] { return fs::exists(dir + "/port") || server->Wait(0) >= 0; }, 60000))
            << ServerLog();
        ASSERT_TRUE(fs::exists(dir + "/port")) << ServerLog();
        address = ReadFile(dir + "/port");
        address.erase(address.find_last_not_of("\n") + 1);
    }

    // Starts the server (more options in extra) and waits until it is ready.
    void Start(const std::vector<std::string>& extra = {})
    {
        fs::remove(root + BOOT_MARK);
        std::vector<std::string> argv = {BIN + "/qrl-server", "--hw", "sim", "--root", root, "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(Launch(argv));
        // Ready once the server object published its status and the
        // unit-wide settings took over: they follow their variables, light
        // the LEDs and, last, mark the boot as good.
        TRM::CTrmClient client(address, 5000);
        ASSERT_TRUE(WaitFor([&] { return client.Get("test", "unitServerStatus.0").GetValue().ToString("") == "1"; },
                            30000))
            << ServerLog();
        ASSERT_TRUE(WaitFor([&] { return ReadFile(root + BOOT_MARK) == "boot_failure_cnt=0\n\n"; }, 30000))
            << ServerLog();
    }

    // A simulated board of the mode ("tx" or "rx") whose stored unit mode is
    // unitMode, then Start.
    void StartAs(const char* mode, const char* unitMode)
    {
        ASSERT_EQ(RunTool({"/bin/sh", SOURCE + "/scripts/sim-board", "--mode", mode, root}, dir).status, 0);
        BoardFile("/var/config/save/Unit.0", std::string(R"({"unitMode": ")") + unitMode + "\"}");
        Start();
    }

    int Stop()
    {
        server->Signal(SIGTERM);
        return server->Wait(30000);
    }
    // SIGTERM ends the server with 0 and no sanitizer report in its log.
    void ExpectCleanStop()
    {
        EXPECT_EQ(Stop(), 0);
        const std::string log = ServerLog();
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"})
            EXPECT_EQ(log.find(report), std::string::npos) << log;
    }

    ToolResult Ctl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {BIN + "/trmctl", "-c", address});
        return RunTool(args, dir);
    }

    std::string ServerLog() { return ReadFile(dir + "/server.log"); }

    // A variable's value text ("" when it cannot be read), read without
    // starting a client program.
    std::string Value(const std::string& path)
    {
        TRM::CTrmClient client(address, 5000);
        return client.Get("test", path).GetValue().ToString("");
    }
    // A file of the board (below the root), written whole.
    void BoardFile(const std::string& path, const std::string& content)
    {
        fs::create_directories(fs::path(root + path).parent_path());
        std::ofstream(root + path, std::ios::trunc) << content;
    }
    // The log configuration the server loads: the sim board's, with these
    // categories at debug level.
    void DebugLog(const std::vector<std::string>& categories) { ServerTest::DebugLog(root, categories); }
    // An FPGA register of the simulated window (the device file below the
    // root is the physical memory; the window starts at 0x80000000).
    unsigned Register(unsigned offset)
    {
        unsigned value = 0;
        std::ifstream mem(root + "/dev/mem", std::ios::binary);
        mem.seekg(0x80000000ll + offset);
        mem.read(reinterpret_cast<char*>(&value), sizeof(value));
        return value;
    }
    void SetRegister(unsigned offset, unsigned value)
    {
        std::fstream mem(root + "/dev/mem", std::ios::binary | std::ios::in | std::ios::out);
        mem.seekp(0x80000000ll + offset);
        mem.write(reinterpret_cast<const char*>(&value), sizeof(value));
    }

    // Written at every start, after the status LEDs.
    static constexpr const char* BOOT_MARK = "/media/bootconf/boot_failure_cnt";

    std::string dir, root, address;
    std::unique_ptr<Process> server;
};

} // namespace ServerTest
