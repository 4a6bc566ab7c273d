// USB over IP between two running servers, each on its own simulated board
// and in its own lab namespace: a receiver ("unit", 192.0.2.10, its port
// "eth0") exports the keyboard plugged through its "sim/usb/", a
// transmitter ("peer", 192.0.2.20) attaches it over TCP 3240 and presents
// it to its host computer as the gadget's HID function; a second receiver
// ("second", its port renamed "eth1") takes over.

#include "ServerProcess.h"

#include "NetnsLab.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ServerTest::BIN;
using ServerTest::Process;
using ServerTest::RunTool;
using ServerTest::SOURCE;
using ServerTest::WaitFor;
using TestSupport::NetnsLab;

const std::string GADGET = "/sys/kernel/config/usb_gadget/korvat_gadget";

// One server in a lab host, with trmctl run in the same host.
class LabUnit {
public:
    LabUnit(const NetnsLab& lab, std::string host, const std::string& dir) : m_Lab(lab), m_Host(std::move(host))
    {
        m_Dir = dir + "/" + m_Host;
        root = m_Dir + "/root";
        fs::create_directories(m_Dir);
    }
    ~LabUnit()
    {
        if (m_Server && m_Server->Wait(0) < 0) {
            m_Server->Signal(SIGTERM);
            m_Server->Wait(20000);
        }
    }

    // A board of the mode ("rx", "tx") whose stored unit mode is unitMode,
    // then the server, until it listens.
    void Start(const char* mode, const char* unitMode)
    {
        ASSERT_EQ(RunTool({"/bin/sh", SOURCE + "/scripts/sim-board", "--mode", mode, root}, m_Dir).status, 0);
        File("/var/config/save/Unit.0", std::string(R"({"unitMode": ")") + unitMode + "\"}");
        const std::string portFile = m_Dir + "/port";
        m_Server = std::make_unique<Process>(
            m_Lab.In(m_Host, {BIN + "/qrl-server", "--hw", "sim", "--root", root, "--listen", "127.0.0.1:0",
                              "--port-file", portFile}),
            Log(), Log());
        ASSERT_TRUE(WaitFor([&] { return fs::exists(portFile) || m_Server->Wait(0) >= 0; }, 60000)) << Text();
        ASSERT_TRUE(fs::exists(portFile)) << Text();
        m_Address = ServerTest::ReadFile(portFile);
        m_Address.erase(m_Address.find_last_not_of("\n") + 1);
        ASSERT_TRUE(WaitFor([&] { return Get("unitServerStatus.0") != ""; }, 60000)) << Text();
    }
    ServerTest::ToolResult Ctl(std::vector<std::string> args)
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
    std::string Text() const { return ServerTest::ReadFile(Log()); }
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

    const NetnsLab& m_Lab;
    std::string m_Host;
    std::string m_Dir;
    std::string m_Address;
    std::unique_ptr<Process> m_Server;
};

class UsbTwoUnitsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qrl-usb-units-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
        else
            std::cerr << "server output kept in " << dir << "\n";
    }
    std::string dir;
};

TEST_F(UsbTwoUnitsTest, AKeyboardAtTheReceiverBecomesTheTransmittersHidFunction)
{
    NetnsLab lab({"unit", "peer", "second"});
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    std::string out;
    // The second receiver's port is its "eth1".
    for (const Sys::Argv& step : {Sys::Argv{"ip", "link", "set", "second", "down"},
                                  Sys::Argv{"ip", "link", "set", "second", "name", "eth1"},
                                  Sys::Argv{"ip", "link", "set", "eth1", "up"}})
        ASSERT_EQ(TestSupport::RunPeer(lab.In("second", step), out, true), 0) << out;

    LabUnit transmitter(lab, "peer", dir);
    ASSERT_NO_FATAL_FAILURE(transmitter.Start("tx", "2"));
    ASSERT_TRUE(transmitter.Set("usbipclientEnable.1=1"));
    LabUnit receiver(lab, "unit", dir);
    ASSERT_NO_FATAL_FAILURE(receiver.Start("rx", "1"));
    ASSERT_TRUE(receiver.Set("usbipserverServerIpAddress.1=" + lab.Address("peer")));
    ASSERT_TRUE(receiver.Set("usbipserverNic.1=1"));
    ASSERT_TRUE(receiver.Set("usbipserverEnable.1=1"));
    ASSERT_TRUE(receiver.WaitValue("usbipserverConnectStatus.1", "1")) << receiver.Text();

    // Plugged at the receiver: its row, then, attached over TCP 3240, the
    // transmitter's row on bus 3 and the gadget bound with a HID function.
    receiver.File("/sim/usb/1-1.2.json", R"({"device": "keyboard"})");
    EXPECT_TRUE(receiver.WaitValue("usbdeviceBusId.1.1.2", "1-1.2")) << receiver.Text();
    EXPECT_TRUE(transmitter.WaitValue("usbdeviceBusId.3.1", "3-1")) << transmitter.Text() << receiver.Text();
    EXPECT_EQ(transmitter.Get("usbdeviceProduct.3.1"), receiver.Get("usbdeviceProduct.1.1.2"));
    EXPECT_TRUE(WaitFor([&] { return transmitter.Exists(GADGET + "/functions/hid.1d6b_0201_0"); }, 30000))
        << transmitter.Text();
    EXPECT_TRUE(WaitFor([&] { return ServerTest::ReadFile(transmitter.root + GADGET + "/UDC").find("sim-udc") == 0; },
                        30000));

    // Unplugged: both rows go and, after the 2000 ms push, the gadget.
    fs::remove(receiver.root + "/sim/usb/1-1.2.json");
    EXPECT_TRUE(receiver.WaitValue("usbdeviceBusId.1.1.2", "")) << receiver.Text();
    EXPECT_TRUE(transmitter.WaitValue("usbdeviceBusId.3.1", "")) << transmitter.Text();
    EXPECT_TRUE(WaitFor([&] { return !transmitter.Exists(GADGET); }, 30000)) << transmitter.Text();

    // A second receiver takes over: the first is told to switch its export off.
    LabUnit second(lab, "second", dir);
    ASSERT_NO_FATAL_FAILURE(second.Start("rx", "1"));
    ASSERT_TRUE(second.Set("usbipserverServerIpAddress.1=" + lab.Address("peer")));
    ASSERT_TRUE(second.Set("usbipserverNic.1=2"));
    ASSERT_TRUE(second.Set("usbipserverEnable.1=1"));
    EXPECT_TRUE(second.WaitValue("usbipserverConnectStatus.1", "1")) << second.Text();
    EXPECT_TRUE(receiver.WaitValue("usbipserverEnable.1", "2")) << receiver.Text();
    EXPECT_TRUE(receiver.WaitValue("usbipserverConnectStatus.1", "2")) << receiver.Text();

    second.ExpectCleanStop();
    receiver.ExpectCleanStop();
    transmitter.ExpectCleanStop();
}

} // namespace
