// A studio as a user makes it (scripts/studio up): a PTP grandmaster, the
// NMOS registry, a transmitter and a receiver on the lab's link, reached
// from the test's own namespace through the lab's port as from the machine.
// The two units are units of their own (identity), lock to the grandmaster,
// register and find each other, carry a keyboard over USB/IP and a line over
// the RS-232 bridge, log no error; `down` leaves nothing behind.

#include "FdRead.h"
#include "Process.h"
#include "WaitFor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ServerTest::ReadFile;
using ServerTest::RunTool;
using TestSupport::WaitFor;

const std::string BIN = QRL_BIN_DIR;
const std::string SOURCE = QRL_SOURCE_DIR;
const char* const REGISTRY = "http://198.18.0.3:8010";

std::string Trim(std::string text)
{
    text.erase(text.find_last_not_of("\n") + 1);
    return text;
}

struct Unit {
    std::string name, root, address, mac, serial;
};

class StudioLabTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the studio is made of network namespaces: this test runs as root";
        if (RunTool({"/bin/sh", "-c", "command -v ptp4l"}, "/tmp").status != 0)
            GTEST_SKIP() << "install linuxptp (scripts/install-deps)";
        std::string pattern = (fs::temp_directory_path() / "qrl-studio-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
        studio = dir + "/studio";
    }
    void TearDown() override
    {
        if (dir.empty())
            return;
        if (!down)
            RunTool({SOURCE + "/scripts/studio", "down", studio}, dir, 120000);
        if (!HasFailure())
            fs::remove_all(dir);
        else
            std::cerr << "studio output kept in " << studio << "\n";
    }

    Unit Read(const std::string& name)
    {
        Unit u;
        u.name = name;
        u.root = studio + "/" + name;
        u.mac = Trim(ReadFile(u.root + "/sys/class/net/eth0/address"));
        u.address = json::parse(ReadFile(u.root + "/var/config/save/NetworkAdapter.0"))[".1"]["networkadapterIpAddress"];
        u.serial = json::parse(ReadFile(u.root + "/tmp/systemconfig.json"))["Unit"]["UnitSerial"];
        return u;
    }
    // A variable of a unit, read from here through its address.
    std::string Get(const Unit& u, const std::string& path)
    {
        return Trim(RunTool({BIN + "/trmctl", "-c", u.address, "get", path}, dir).out);
    }
    std::string List(const Unit& u, const std::string& pattern)
    {
        return RunTool({BIN + "/trmctl", "-c", u.address, "list", pattern}, dir).out;
    }
    json Http(const std::string& url)
    {
        return json::parse(RunTool({"/usr/bin/curl", "-sSf", "--max-time", "10", url}, dir, 20000).out, nullptr, false);
    }
    std::string Log(const Unit& u) { return ReadFile(studio + "/" + u.name + ".log"); }

    std::string dir, studio;
    bool down = false;
};

TEST_F(StudioLabTest, TwoUnitsOfTheirOwnWorkTogetherInTheStudio)
{
    const ServerTest::ToolResult up = RunTool({SOURCE + "/scripts/studio", "up", "--bin", BIN, studio}, dir, 600000);
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    const Unit tx = Read("tx"), rx = Read("rx");
    for (const Unit* u : {&tx, &rx})
        EXPECT_NE(up.out.find(BIN + "/trmctl -c " + u->address + " get unitStatus.0"), std::string::npos) << up.out;

    // Units of their own: serial number, MAC, address and NMOS name.
    EXPECT_NE(tx.serial, rx.serial);
    EXPECT_NE(tx.mac, rx.mac);
    EXPECT_NE(tx.address, rx.address);
    for (const Unit* u : {&tx, &rx}) {
        EXPECT_EQ(Get(*u, "unitSerialNumber.0"), u->serial);
        EXPECT_EQ(Get(*u, "networkadapterMacAddress.1"), u->mac);
    }
    const json txSelf = Http("http://" + tx.address + ":8181/x-nmos/node/v1.3/self");
    const json rxSelf = Http("http://" + rx.address + ":8181/x-nmos/node/v1.3/self");
    ASSERT_TRUE(txSelf.is_object() && rxSelf.is_object()) << txSelf << rxSelf;
    EXPECT_NE(txSelf["label"], rxSelf["label"]);

    // The receiver locks to the grandmaster.
    EXPECT_TRUE(WaitFor([&] { return Get(rx, "ptpState.1") == "1"; }, 60000)) << List(rx, "ptp%");

    // Both in the registry, each a peer of the other.
    EXPECT_TRUE(WaitFor(
        [&] {
            const json nodes = Http(std::string(REGISTRY) + "/x-nmos/query/v1.3/nodes");
            if (!nodes.is_array())
                return false;
            size_t found = 0;
            for (const json& node : nodes)
                found += node.value("id", "") == txSelf["id"] || node.value("id", "") == rxSelf["id"];
            return found == 2;
        },
        120000))
        << Http(std::string(REGISTRY) + "/x-nmos/query/v1.3/nodes");
    EXPECT_TRUE(WaitFor([&] { return List(tx, "nmosdeviceIp.%").find("=" + rx.address + "\n") != std::string::npos; },
                        120000))
        << List(tx, "nmosdevice%");
    EXPECT_TRUE(WaitFor([&] { return List(rx, "nmosdeviceIp.%").find("=" + tx.address + "\n") != std::string::npos; },
                        120000))
        << List(rx, "nmosdevice%");

    // A keyboard plugged at the receiver appears at the transmitter.
    std::ofstream(rx.root + "/sim/usb/1-1.2.json") << R"({"device": "keyboard"})";
    EXPECT_TRUE(WaitFor([&] { return Get(rx, "usbdeviceBusId.1.1.2") == "1-1.2"; }, 60000)) << List(rx, "usb%");
    EXPECT_TRUE(WaitFor([&] { return Get(tx, "usbdeviceBusId.3.1") == "3-1"; }, 120000))
        << List(tx, "usb%") << List(rx, "usb%");
    EXPECT_EQ(Get(tx, "usbdeviceProduct.3.1"), Get(rx, "usbdeviceProduct.1.1.2"));

    // A line from here to the transmitter's RS-232 bridge reaches its serial
    // device, and the device's answer comes back.
    const int device = open((tx.root + "/dev/ttyUL2.peer").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(device, 0);
    const int bridge = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(65129);
    inet_pton(AF_INET, tx.address.c_str(), &at.sin_addr);
    ASSERT_EQ(connect(bridge, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_TRUE(WaitFor([&] { return Get(tx, "serialConnectServerStatus.1") == "1"; }, 30000));
    const std::string line = "hello from the studio\r\n";
    ASSERT_EQ(send(bridge, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(TestSupport::ReadUntilEnd(device, line, 30000), line);
    const std::string answer = "ok\r\n";
    ASSERT_EQ(write(device, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(TestSupport::ReadUntilEnd(bridge, answer, 30000), answer);
    close(bridge);
    close(device);

    // Not one error in either unit's log.
    for (const Unit* u : {&tx, &rx}) {
        std::istringstream lines(Log(*u));
        for (std::string l; std::getline(lines, l);)
            EXPECT_EQ(l.find(" ERROR "), std::string::npos) << u->name << ": " << l;
    }

    // Down: no namespace, process or mount of the studio is left.
    std::vector<pid_t> pids;
    for (const char* part : {"tx", "rx", "gm", "registry"})
        pids.push_back(static_cast<pid_t>(std::atol(ReadFile(studio + "/" + part + ".pid").c_str())));
    const std::string lab = Trim(ReadFile(studio + "/lab"));
    ASSERT_FALSE(lab.empty());
    const ServerTest::ToolResult stopped = RunTool({SOURCE + "/scripts/studio", "down", studio}, dir, 120000);
    down = true;
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    for (pid_t pid : pids)
        EXPECT_TRUE(pid > 0 && kill(pid, 0) != 0) << pid;
    EXPECT_EQ(RunTool({"/bin/sh", "-c", "ip netns list"}, dir).out.find(lab), std::string::npos);
    EXPECT_EQ(ReadFile("/proc/mounts").find(lab), std::string::npos);
}

} // namespace
