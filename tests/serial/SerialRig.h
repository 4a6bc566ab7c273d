#pragma once
// One unit with its RS-232 bridge: a framework server of a unit mode on a
// private system root, the simulated serial line ("/dev/ttyUL2" and the far
// end "/dev/ttyUL2.peer", where the test plays the serial device), the
// register model under the UART, and the bridge, built by Start().

#include "FdRead.h"
#include "LogCapture.h"
#include "RegisterModel.h"
#include "UnitServer.h"
#include "WaitFor.h"
#include "serial/SerialController.h"
#include "simboard/SerialLine.h"
#include "trm/DataEngine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace SerialTest {

class SerialRig {
public:
    // unitMode: 1 receiver (TCP client), 2 transmitter (TCP server).
    explicit SerialRig(unsigned unitMode) : m_Unit(unitMode)
    {
        EXPECT_TRUE(m_Line.IsReady());
        m_Device = open(m_Unit.Root().Host("/dev/ttyUL2.peer").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(m_Device, 0);
    }
    ~SerialRig()
    {
        m_Bridge.reset();
        if (m_Device >= 0)
            close(m_Device);
    }
    SerialRig(const SerialRig&) = delete;
    SerialRig& operator=(const SerialRig&) = delete;

    void Start() { m_Bridge.reset(new SerialController(m_Unit.Server(), m_Window)); }
    void Stop() { m_Bridge.reset(); }

    CoreTest::UnitServer& Unit() { return m_Unit; }
    TRM::CServerDataEngine& Engine() { return m_Unit.Engine(); }
    TestSupport::RegisterModel& Window() { return m_Window; }
    TestSupport::LogCapture& Log() { return m_Log; }
    std::string Read(const std::string& path) { return m_Unit.Read(path); }
    bool WaitVar(const std::string& path, const std::string& value)
    {
        return TestSupport::WaitFor([&] { return Read(path) == value; });
    }
    // A client transaction of "Serial.1" settings, in order.
    TRM::CRet Set(std::initializer_list<std::pair<const char*, std::string>> values)
    {
        TRM::CTxnS txn("test");
        for (const auto& v : values)
            txn.AddOp(TRM::COp(v.first, TRM::COid(1), v.second));
        const TRM::CRet ret = Engine().ExecuteTransaction(txn);
        Engine().Flush();
        return ret;
    }

    // The serial device's side.
    void DeviceWrite(const std::string& bytes)
    {
        EXPECT_EQ(write(m_Device, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string DeviceRead(size_t count, int limitMs = 20000) { return TestSupport::ReadUpTo(m_Device, count, limitMs); }

    // The "SerialData" messages, oldest first.
    std::vector<std::string> DataRows()
    {
        std::vector<std::string> rows;
        const TRM::CParam value = Engine().GetVars("trm.server", {"serialdataMessage"}).GetValue();
        if (value.HasMember("serialdataMessage")) {
            const TRM::CParam& byInst = value["serialdataMessage"];
            for (const std::string& inst : byInst.GetMemberNames())
                rows.push_back(byInst[inst].ToString(""));
        }
        return rows;
    }

private:
    CoreTest::UnitServer m_Unit;
    SimBoard::SerialLine m_Line{"/dev/ttyUL2", "/dev/ttyUL2.peer"};
    TestSupport::RegisterModel m_Window;
    TestSupport::LogCapture m_Log{"quorlin.serialContoller", true};
    int m_Device = -1;
    std::unique_ptr<SerialController> m_Bridge;
};

} // namespace SerialTest
