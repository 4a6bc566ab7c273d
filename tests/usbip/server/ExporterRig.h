#pragma once
// One receiver's exporting side of USB over IP inside a lab of two network
// namespaces (scripts/netns-lab; the unit's port "eth0" is the interface the
// control connection is bound to): a framework server of
// unit mode 1 on a private root, the simulated USB host port, usbip-host
// driver and sysfs GPIO, and the private schedule on a clock the test moves
// (its tasks run on a thread of their own). The attaching unit is played by
// a TcpServer listening on 65128 in the peer namespace (192.0.2.20; the
// peer also has 192.0.2.21, an address that is not the attaching unit).
// Build both inside NetnsLab::RunInUnit.

#include "LogCapture.h"
#include "NetnsLab.h"
#include "RealPeer.h"
#include "UnitServer.h"
#include "WaitFor.h"
#include "net/TcpServer.h"
#include "simboard/SoundCards.h"
#include "simboard/SysfsGpio.h"
#include "simboard/Udev.h"
#include "simboard/UsbCatalogue.h"
#include "simboard/UsbHost.h"
#include "simboard/UsbipKernel.h"
#include "simboard/UsbVbus.h"
#include "sys/CommandRunner.h"
#include "trm/Op.h"
#include "usb/usbip/UsbIpServer.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"
#include "zq/Thread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ExporterTest {

const char* const UNIT_ADDRESS = "192.0.2.10";
const char* const PEER_ADDRESS = "192.0.2.20";
const char* const OTHER_ADDRESS = "192.0.2.21";
// The VBUS switch: MIO 16 of the SoC's GPIO controller.
const unsigned VBUS_GPIO = 350;

// Runs fn on a thread inside one of the lab's namespaces: the sockets it
// makes belong to that namespace whichever thread uses them later.
inline void InNamespace(const TestSupport::NetnsLab& lab, const char* side, const std::function<void()>& fn)
{
    std::thread worker([&] {
        const int fd = open(("/var/run/netns/" + lab.Name() + "-" + side).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "cannot enter the " << side << " namespace";
            if (fd >= 0)
                close(fd);
            return;
        }
        close(fd);
        fn();
    });
    worker.join();
}

// A TCP connection from one of the peer's addresses to a port of the unit
// (its usbipd by default); -1 when none was made.
inline int ConnectFrom(const TestSupport::NetnsLab& lab, const char* source, uint16_t port = 3240)
{
    int fd = -1;
    InNamespace(lab, "peer", [&] {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        inet_pton(AF_INET, UNIT_ADDRESS, &remote.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            close(fd);
            fd = -1;
        }
    });
    return fd;
}

inline int RunInLab(const TestSupport::NetnsLab& lab, const char* side, std::vector<std::string> argv)
{
    std::string out;
    Sys::Argv all{TestSupport::NetnsLab::Script(), "exec", lab.Name(), side};
    all.insert(all.end(), argv.begin(), argv.end());
    return TestSupport::RunPeer(all, out, true);
}

// The peer gets its second address. Call before RunInUnit.
inline bool PrepareLab(const TestSupport::NetnsLab& lab)
{
    return RunInLab(lab, "peer",
                    {"ip", "addr", "add", std::string(OTHER_ADDRESS) + "/24", "dev", TestSupport::NetnsLab::Port("peer")}) == 0;
}

// The attaching unit's control port: every receive of the one accepted
// connection is one message. Unless silent, it sends the heartbeat every
// second, as the attaching unit does.
class AttachingPeer {
public:
    explicit AttachingPeer(const TestSupport::NetnsLab& lab, bool heartbeats = true)
        : m_Heartbeats("PeerHeartbeat", ZQ::CThread::Body(this, &AttachingPeer::Heartbeat))
    {
        server_observer_t observer;
        observer.onMessage = [this](const std::string&, uint16_t, const std::string& msg) {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Messages.push_back(msg);
        };
        observer.onDisconnected = [this](const std::string&, uint16_t, const std::string&) {
            std::lock_guard<std::mutex> g(m_Lock);
            ++m_Ends;
        };
        m_Server.subscribe(observer);
        InNamespace(lab, "peer", [this] { m_Listening = m_Server.start(UsbIpServer::CONTROL_PORT, 8, false).isSuccessful(); });
        EXPECT_TRUE(m_Listening);
        if (heartbeats)
            m_Heartbeats.Run();
    }
    ~AttachingPeer()
    {
        m_Heartbeats.Cancel();
        m_Server.close();
    }

    // Accepts the exporting side's next connection.
    bool Accept(unsigned waitSeconds = 20)
    {
        try {
            std::string address;
            uint16_t port = 0;
            m_Fd = m_Server.acceptClient(waitSeconds, address, port);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }
    void Send(const std::string& text) { m_Server.sendToClient(m_Fd.load(), text.data(), text.size()); }
    void Close() { m_Server.close(m_Fd.exchange(-1)); }

    std::vector<std::string> Messages() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Messages;
    }
    size_t Count() const { return Messages().size(); }
    std::string Last() const
    {
        const auto all = Messages();
        return all.empty() ? "" : all.back();
    }
    // Waits for a message after the first `after` ones that holds the text.
    bool WaitFor(const std::string& text, size_t after = 0, int limitMs = 20000) const
    {
        return TestSupport::WaitFor(
            [&] {
                const auto all = Messages();
                for (size_t i = after; i < all.size(); ++i)
                    if (all[i].find(text) != std::string::npos)
                        return true;
                return false;
            },
            limitMs);
    }
    int Ends() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Ends;
    }

private:
    bool Heartbeat()
    {
        if (m_Fd >= 0)
            Send("[hbeat]");
        m_Heartbeats.SleepWhileActive(1000);
        return true;
    }

    TcpServer m_Server;
    bool m_Listening = false;
    std::atomic<int> m_Fd{-1};
    ZQ::CThread m_Heartbeats;
    mutable std::mutex m_Lock;
    std::vector<std::string> m_Messages;
    int m_Ends = 0;
};

class ExporterRig {
public:
    ExporterRig() : m_Unit(1)
    {
        Empty();
        m_Kernel = std::make_unique<SimBoard::UsbipKernel>();
        std::filesystem::create_directories(m_Unit.Root().Host("/var/run"));
        Sys::CommandRunner::ClearJournal();
        m_ScheduleThread.Run();
    }
    ~ExporterRig()
    {
        if (m_Server) {
            m_Server->StopServer();
            m_Server.reset();
        }
        m_Vbus.reset();
        m_ScheduleThread.Cancel();
        m_Kernel.reset();
        Empty();
    }
    ExporterRig(const ExporterRig&) = delete;
    ExporterRig& operator=(const ExporterRig&) = delete;

    // Builds the side with its settings (the attaching unit's address, the
    // unit's "eth0", enabled) and starts it.
    void Start(const std::string& address = PEER_ADDRESS)
    {
        m_Server = std::make_unique<UsbIpServer>(m_Unit.Server(), m_Schedule);
        EXPECT_TRUE(m_Unit.Txn({TRM::COp("usbipserverServerIpAddress", TRM::COid(1), address),
                                TRM::COp("usbipserverNic", TRM::COid(1), "1"),
                                TRM::COp("usbipserverEnable", TRM::COid(1), "1")})
                        .IsSuccess());
        // The changes' close and reopen run before the side starts.
        const uint64_t runs = m_Schedule.Runs();
        Advance(220);
        EXPECT_TRUE(TestSupport::WaitFor([&] { return m_Schedule.Runs() >= runs + 2; }));
        m_Server->StartServer();
    }

    // The port's devices follow the VBUS line (without it they stay
    // whatever the line says).
    void WireVbus() { m_Vbus = std::make_unique<SimBoard::UsbVbus>(m_Gpio); }

    UsbIpServer& Server() { return *m_Server; }
    CoreTest::UnitServer& Unit() { return m_Unit; }
    TestSupport::LogCapture& Log() { return m_Log; }
    TestSupport::LogCapture& UtilsLog() { return m_UtilsLog; }
    SimBoard::SysfsGpio& Gpio() { return m_Gpio; }
    ZQ::CSchedule& Schedule() { return m_Schedule; }
    std::string Read(const std::string& path) { return m_Unit.Read(path); }
    bool WaitVar(const std::string& path, const std::string& value)
    {
        return TestSupport::WaitFor([&] { return Read(path) == value; });
    }
    TRM::CRet Set(const std::string& label, const TRM::COid& inst, const std::string& value)
    {
        return m_Unit.Txn({TRM::COp(label, inst, value)});
    }
    void Advance(uint64_t ms)
    {
        m_Clock.Advance(ms);
        m_Schedule.Wake();
    }
    bool WaitLog(const std::string& text, size_t count = 1, int limitMs = 20000)
    {
        return TestSupport::WaitFor([&] { return m_Log.Count(text) >= count; }, limitMs);
    }

    static SimBoard::UsbHost& Host() { return SimBoard::UsbHost::Instance(); }
    static void Plug(const std::string& busId, const SimBoard::UsbDeviceSpec& spec,
                     SimBoard::UsbHost::Plugged how = SimBoard::UsbHost::Plugged::Usable)
    {
        ASSERT_TRUE(Host().Plug(busId, spec, how));
    }

    // The values written to the VBUS line ("0", "1"), in order.
    std::vector<std::string> VbusWrites() const
    {
        std::vector<std::string> values;
        for (const auto& w : m_Gpio.Journal())
            if (w.gpio == VBUS_GPIO && w.attribute == "value")
                values.push_back(w.text);
        return values;
    }
    bool WaitVbus(const std::vector<std::string>& values, int limitMs = 20000)
    {
        return TestSupport::WaitFor([&] { return VbusWrites() == values; }, limitMs);
    }

private:
    static void Empty()
    {
        SimBoard::UsbHost::Instance().Reset();
        SimBoard::SoundCards::Instance().Reset();
        SimBoard::Udev::Instance().Reset();
    }

    CoreTest::UnitServer m_Unit;
    SimBoard::SysfsGpio m_Gpio;
    std::unique_ptr<SimBoard::UsbipKernel> m_Kernel;
    std::unique_ptr<SimBoard::UsbVbus> m_Vbus;
    ZQ::CManualClock m_Clock;
    ZQ::CSchedule m_Schedule{&m_Clock};
    ZQ::CThread m_ScheduleThread{"UsbSchedule", ZQ::CThread::Body(&m_Schedule, &ZQ::CSchedule::ProcessSchedule)};
    TestSupport::LogCapture m_Log{"qrl.usbipserver", true};
    TestSupport::LogCapture m_UtilsLog{"qrl.usbiputils", true};
    std::unique_ptr<UsbIpServer> m_Server;
};

} // namespace ExporterTest
