#pragma once
// The simulated board's USB host port below a private system root, emptied
// (devices, udev records, waiting events) before and after each test; a
// switch to the board's back ends (which on this machine only initialise
// and list: nothing opens or claims a device of the machine); subscribers
// that keep what the device monitor and the early monitor report.

#include "TempRoot.h"
#include "WaitFor.h"
#include "simboard/SoundCards.h"
#include "simboard/Udev.h"
#include "simboard/UsbCatalogue.h"
#include "simboard/UsbHost.h"
#include "sys/Backend.h"
#include "sys/Root.h"
#include "usb/UsbDeviceMonitor.h"
#include "usb/UsbEarlyMonitor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace UsbTest {

class UsbFixture : public ::testing::Test {
protected:
    void SetUp() override { Empty(); }
    void TearDown() override { Empty(); }
    static void Empty()
    {
        SimBoard::UsbHost::Instance().Reset();
        SimBoard::SoundCards::Instance().Reset();
        SimBoard::Udev::Instance().Reset();
    }
    static SimBoard::UsbHost& Host() { return SimBoard::UsbHost::Instance(); }

    TestSupport::TempRoot root;
};

class BoardBackend : public ::testing::Test {
protected:
    void SetUp() override { Sys::SetBackend(Sys::Backend::Board); }
    void TearDown() override { Sys::SetBackend(Sys::Backend::Sim); }
};

// What a subscriber of the device monitor got, in order.
class Received {
public:
    void Put(const UsbDeviceNotifyMsg_t& msg)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Msgs.push_back(msg);
    }
    std::vector<UsbDeviceNotifyMsg_t> Msgs() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Msgs;
    }
    size_t Count() const { return Msgs().size(); }

private:
    mutable std::mutex m_Lock;
    std::vector<UsbDeviceNotifyMsg_t> m_Msgs;
};

class EarlyReports {
public:
    explicit EarlyReports(UsbEarlyMonitor& monitor) : m_Monitor(monitor) { m_Monitor.SubscribeNotifyMsg(m_Functor); }
    ~EarlyReports() { m_Monitor.UnsubscribeNotifyMsg(m_Functor); }

    std::vector<UsbEarlyNotifyMsg_t> Messages() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Messages;
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& m : Messages()) names.push_back(m.sysname);
        return names;
    }
    bool WaitForCount(size_t count) const
    {
        return TestSupport::WaitFor([&] { return Messages().size() >= count; });
    }

private:
    UsbEarlyMonitor& m_Monitor;
    mutable std::mutex m_Lock;
    std::vector<UsbEarlyNotifyMsg_t> m_Messages;
    UsbEarlyMonitor::NotifyFunctor m_Functor{[this](const UsbEarlyNotifyMsg_t& m) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Messages.push_back(m);
    }};
};

} // namespace UsbTest
