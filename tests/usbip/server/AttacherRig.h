#pragma once
// One transmitter's attaching side of USB over IP inside the exporter lab
// (ExporterRig.h): a framework server of unit mode 2 on a private root with
// the simulated virtual host controller, the side enabled on "eth0", and
// the private schedule on a clock the test moves. Exporting units are
// played from the peer namespace: control connections made by hand from
// the peer's two addresses, and the python exporter on the peer's port
// 3240 serving the imports. Build it inside NetnsLab::RunInUnit.

#include "ExporterRig.h"
#include "FdRead.h"
#include "Python.h"
#include "../UsbipFixture.h"
#include "usb/usbip/UsbIpClient.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>

namespace AttacherTest {

using ExporterTest::OTHER_ADDRESS;
using ExporterTest::PEER_ADDRESS;

const std::string PYTHON_EXPORTER = std::string(QRL_SOURCE_DIR) + "/tests/usbip/bad_exporter.py";

// The python exporter on the peer's port 3240: every import of a bus id gets
// the catalogue keyboard (strings "QRL", "KB"), but `unready` is answered
// and then left without service, so that it never shows up. Started before
// RunInUnit; false when it did not come up.
inline pid_t StartExporter(TestSupport::NetnsLab& lab, const std::string& log, const std::string& unready = "")
{
    const SimBoard::UsbDeviceSpec keyboard = SimBoard::UsbCatalogue::Keyboard();
    Sys::Argv argv{TestSupport::Python(), PYTHON_EXPORTER, "serve", "listen=0.0.0.0:3240",
                   "device=" + UsbipTest::Hex(keyboard.device),
                   "config=" + UsbipTest::Hex(keyboard.configurations.front()),
                   "report=" + UsbipTest::Hex(keyboard.hidReports.at(0)), "input=0000050000000000",
                   "string1=" + UsbipTest::Hex({'Q', 'R', 'L'}), "string2=" + UsbipTest::Hex({'K', 'B'})};
    if (!unready.empty())
        argv.push_back("unready=" + unready);
    const pid_t pid = lab.Start("peer", argv, log);
    const bool up = TestSupport::WaitFor([&] {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("3240") != std::string::npos;
    });
    return up ? pid : -1;
}

// One exporting unit's control connection from a peer address.
class ExportingPeer {
public:
    ExportingPeer(const TestSupport::NetnsLab& lab, const char* source)
        : m_Fd(ExporterTest::ConnectFrom(lab, source, UsbIpClient::CONTROL_PORT))
    {
        EXPECT_GE(m_Fd, 0) << source;
    }
    ~ExportingPeer()
    {
        if (m_Fd >= 0)
            close(m_Fd);
    }
    ExportingPeer(const ExportingPeer&) = delete;
    ExportingPeer& operator=(const ExportingPeer&) = delete;

    void Send(const std::string& text) { EXPECT_EQ(send(m_Fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
    // What arrived by now (or within limitMs), and whether the side closed.
    std::string Received(int limitMs = 0)
    {
        for (;;) {
            pollfd entry{m_Fd, POLLIN, 0};
            if (m_Ended || poll(&entry, 1, limitMs) != 1)
                return m_Got;
            char buffer[4096];
            const ssize_t n = recv(m_Fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                m_Ended = true;
                return m_Got;
            }
            m_Got.append(buffer, static_cast<size_t>(n));
            limitMs = 0;
        }
    }
    // The side closes the connection within the limit.
    bool Ends(int limitMs = 20000)
    {
        return TestSupport::WaitFor([&] {
            Received(50);
            return m_Ended;
        }, limitMs);
    }

private:
    int m_Fd;
    std::string m_Got;
    bool m_Ended = false;
};

class AttacherRig {
public:
    AttacherRig() : m_Unit(2)
    {
        SimBoard::UsbHost::Instance().Reset();
        SimBoard::Udev::Instance().Reset();
        m_Kernel = std::make_unique<SimBoard::UsbipKernel>();
        std::filesystem::create_directories(m_Unit.Root().Host("/var/run"));
        Sys::CommandRunner::ClearJournal();
        m_ScheduleThread.Run();
        m_Client = std::make_unique<UsbIpClient>(m_Unit.Server(), m_Schedule);
        m_Client->SubscribeDeviceList(UsbIpClient::DeviceListFunctor(this, &AttacherRig::Pushed));
    }
    ~AttacherRig()
    {
        ReleaseSchedule();
        m_Client->StopClient();
        m_Client.reset();
        m_ScheduleThread.Cancel();
        m_Kernel.reset();
        SimBoard::UsbHost::Instance().Reset();
        SimBoard::Udev::Instance().Reset();
    }
    AttacherRig(const AttacherRig&) = delete;
    AttacherRig& operator=(const AttacherRig&) = delete;

    // Enabled on the unit's "eth0", then started.
    void Start(const std::string& enable = "1")
    {
        EXPECT_TRUE(Set("usbipclientNic", "1").IsSuccess());
        EXPECT_TRUE(Set("usbipclientEnable", enable).IsSuccess());
        m_Client->StartClient();
    }

    UsbIpClient& Client() { return *m_Client; }
    CoreTest::UnitServer& Unit() { return m_Unit; }
    TestSupport::LogCapture& Log() { return m_Log; }
    TestSupport::LogCapture& UtilsLog() { return m_UtilsLog; }
    std::string Read(const std::string& path) { return m_Unit.Read(path); }
    bool WaitVar(const std::string& path, const std::string& value)
    {
        return TestSupport::WaitFor([&] { return Read(path) == value; });
    }
    TRM::CRet Set(const std::string& label, const std::string& value)
    {
        return m_Unit.Txn({TRM::COp(label, TRM::COid(1), value)});
    }
    // Moves the clock and waits until the tasks due by then ran (a marker
    // task due now runs after them).
    void Advance(uint64_t ms)
    {
        m_Clock.Advance(ms);
        std::atomic<bool> ran{false};
        ZQ::CSchedule::CEvent marker = m_Schedule.AddEvent([&ran] { ran = true; }, 0, false);
        m_Schedule.Wake();
        EXPECT_TRUE(TestSupport::WaitFor([&] { return ran.load(); }));
        marker.Cancel();
    }
    // Holds the schedule until ReleaseSchedule: a task due now waits, so
    // what the side posts meanwhile runs after the release.
    void HoldSchedule()
    {
        {
            std::lock_guard<std::mutex> g(m_HoldLock);
            m_Held = true;
            m_Holding = false;
        }
        m_Hold = m_Schedule.AddEvent(
            [this] {
                std::unique_lock<std::mutex> g(m_HoldLock);
                m_Holding = true;
                m_HoldChanged.notify_all();
                m_HoldChanged.wait(g, [this] { return !m_Held; });
            },
            0, false);
        m_Schedule.Wake();
        std::unique_lock<std::mutex> g(m_HoldLock);
        EXPECT_TRUE(m_HoldChanged.wait_for(g, std::chrono::seconds(20), [this] { return m_Holding; }));
    }
    void ReleaseSchedule()
    {
        std::lock_guard<std::mutex> g(m_HoldLock);
        m_Held = false;
        m_HoldChanged.notify_all();
    }
    bool WaitLog(const std::string& text, size_t count = 1, int limitMs = 20000)
    {
        return TestSupport::WaitFor([&] { return m_Log.Count(text) >= count; }, limitMs);
    }
    // Sends and waits until the side has read what it got (its reading task
    // ran on the schedule).
    void SendAndRead(ExportingPeer& peer, const std::string& text)
    {
        const uint64_t runs = m_Schedule.Runs();
        peer.Send(text);
        EXPECT_TRUE(TestSupport::WaitFor([&] { return m_Schedule.Runs() > runs; }));
    }

    // The lists pushed to the subscriber, in order.
    std::vector<std::vector<UsbDeviceId_t>> Pushes() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Pushes;
    }
    size_t PushCount() const { return Pushes().size(); }
    // Tasks armed on the side's schedule.
    size_t Armed() const { return m_Schedule.Pending(); }

private:
    void Pushed(const std::vector<UsbDeviceId_t>& list)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Pushes.push_back(list);
    }

    CoreTest::UnitServer m_Unit;
    std::unique_ptr<SimBoard::UsbipKernel> m_Kernel;
    ZQ::CManualClock m_Clock;
    ZQ::CSchedule m_Schedule{&m_Clock};
    ZQ::CThread m_ScheduleThread{"UsbSchedule", ZQ::CThread::Body(&m_Schedule, &ZQ::CSchedule::ProcessSchedule)};
    TestSupport::LogCapture m_Log{"qrl.usbipclient", true};
    TestSupport::LogCapture m_UtilsLog{"qrl.usbiputils", true};
    mutable std::mutex m_Lock;
    std::vector<std::vector<UsbDeviceId_t>> m_Pushes;
    std::mutex m_HoldLock;
    std::condition_variable m_HoldChanged;
    bool m_Held = false;
    bool m_Holding = false;
    ZQ::CSchedule::CEvent m_Hold;
    std::unique_ptr<UsbIpClient> m_Client;
};

} // namespace AttacherTest
