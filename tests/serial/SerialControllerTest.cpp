// The bridge's variables, commands and received-data rows. A receiver
// (TCP client) that is told to connect nowhere binds no port, so these run
// in the machine's own namespace.

#include "SerialRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

using SerialTest::SerialRig;

TEST(SerialControllerTest, StoredSettingsReachTheUartAtStart)
{
    SerialRig rig(1);
    rig.Unit().Group("Serial", TRM::COid(1),
                     {{"serialSpeed", "4"}, {"serialParity", "5"}, {"serialStopBits", "2"}, {"serialFlowControl", "2"},
                      {"serialRawCmd", "boot\r\n"}});
    rig.Start();
    EXPECT_EQ(rig.DeviceRead(6), "boot\r\n");
    EXPECT_EQ(rig.Window().Peek(Rs232Hal::REG_SPEED), 9600u);
    EXPECT_EQ(rig.Window().Peek(Rs232Hal::REG_FORMAT), 0x410u); // 8 bits, 2 stop bits, parity 4
    EXPECT_EQ(rig.Window().Peek(Rs232Hal::REG_FLOW), 0xcu);
    EXPECT_EQ(rig.Read("serialConnectServerStatus.1"), "2");
    EXPECT_EQ(rig.Read("serialConnectClientStatus.1"), "2");

    // A stored raw command is sent again at every start.
    rig.Stop();
    rig.Start();
    EXPECT_EQ(rig.DeviceRead(6), "boot\r\n");

    // A speed outside its list is refused; a change takes effect at once.
    EXPECT_FALSE(rig.Set({{"serialSpeed", "12"}}).IsSuccess());
    EXPECT_EQ(rig.Window().Peek(Rs232Hal::REG_SPEED), 9600u);
    EXPECT_TRUE(rig.Set({{"serialSpeed", "8"}, {"serialDataBits", "1"}}).IsSuccess());
    EXPECT_EQ(rig.Window().Peek(Rs232Hal::REG_SPEED), 115200u);
    EXPECT_EQ(rig.Window().Peek(Rs232Hal::REG_FORMAT), 0x413u);
}

TEST(SerialControllerTest, RawAndHexadecimalCommands)
{
    SerialRig rig(1);
    rig.Start();
    struct Case {
        const char* hexMode;
        const char* text;
        std::string sent;
    };
    const Case cases[] = {
        {"1", "0D0A", "\r\n"},
        {"1", "0D0", ""},
        {"1", "", ""},
        {"1", "41zz0G7f", std::string("A\0\0\x7f", 4)}, // a pair is read as far as it is hexadecimal
        {"2", "0D0A", "0D0A"},
        {"2", "a\r\nb", "a\r\nb"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(rig.Set({{"serialCmdHexMode", c.hexMode}, {"serialRawCmd", c.text}}).IsSuccess());
        // A marker after it shows that nothing else was sent.
        EXPECT_TRUE(rig.Set({{"serialCmdHexMode", "2"}, {"serialRawCmd", "|"}}).IsSuccess());
        EXPECT_EQ(rig.DeviceRead(c.sent.size() + 1), c.sent + "|") << c.hexMode << " " << c.text;
    }
}

TEST(SerialControllerTest, CustomerCommandsAreRecordedAndFired)
{
    SerialRig rig(1);
    rig.Start();
    const auto create = [&](const TRM::COid& row, const char* status, std::vector<TRM::COp> values) {
        TRM::CTxnS txn("test");
        txn.AddOp(TRM::COp("serialcustomercmdRowStatus", row, status));
        for (const auto& op : values)
            txn.AddOp(op);
        const TRM::CRet ret = rig.Engine().ExecuteTransaction(txn);
        rig.Engine().Flush();
        return ret.IsSuccess();
    };
    EXPECT_TRUE(create(TRM::COid(1, 7), "4",
                       {TRM::COp("serialcustomercmdRawCmd", TRM::COid(1, 7), "50574f4e0d"),
                        TRM::COp("serialcustomercmdHexMode", TRM::COid(1, 7), "1")}));
    EXPECT_TRUE(create(TRM::COid(1, 8), "5",
                       {TRM::COp("serialcustomercmdRawCmd", TRM::COid(1, 8), "off"),
                        TRM::COp("serialcustomercmdHexMode", TRM::COid(1, 8), "2")}));
    // Waiting creation needs both values.
    EXPECT_FALSE(create(TRM::COid(1, 9), "5", {TRM::COp("serialcustomercmdRawCmd", TRM::COid(1, 9), "lost")}));
    EXPECT_EQ(rig.Read("serialcustomercmdRawCmd.1.9"), "");

    EXPECT_TRUE(rig.Set({{"serialControlCmd", ".1.7"}}).IsSuccess());
    EXPECT_EQ(rig.DeviceRead(5), "PWON\r");
    EXPECT_TRUE(rig.Set({{"serialControlCmd", "1.8"}}).IsSuccess());
    EXPECT_EQ(rig.DeviceRead(3), "off");

    // A changed row sends its new command.
    EXPECT_TRUE(rig.Unit().Txn({TRM::COp("serialcustomercmdRawCmd", TRM::COid(1, 8), "standby")}).IsSuccess());
    EXPECT_TRUE(rig.Set({{"serialControlCmd", ".1.8"}}).IsSuccess());
    EXPECT_EQ(rig.DeviceRead(7), "standby");

    for (const char* row : {".1.9", ".1.3", ".7"}) {
        rig.Log().Clear();
        EXPECT_TRUE(rig.Set({{"serialControlCmd", row}}).IsSuccess());
        EXPECT_TRUE(rig.Log().Contains("Not found in the cmd map.")) << row;
    }

    // A destroyed row fires nothing; the rows come back at the next start.
    EXPECT_TRUE(create(TRM::COid(1, 8), "6", {}));
    rig.Stop();
    rig.Start();
    rig.Log().Clear();
    EXPECT_TRUE(rig.Set({{"serialControlCmd", ".1.8"}}).IsSuccess());
    EXPECT_TRUE(rig.Log().Contains("Not found in the cmd map."));
    EXPECT_TRUE(rig.Set({{"serialControlCmd", ".1.7"}}).IsSuccess());
    EXPECT_EQ(rig.DeviceRead(5), "PWON\r");
}

TEST(SerialControllerTest, ReceivedDataKeepsTheNewest200Rows)
{
    SerialRig rig(1);
    rig.Start();
    char message[8];
    for (int i = 0; i <= 200; ++i) {
        std::snprintf(message, sizeof(message), "m%03d", i);
        rig.DeviceWrite(message);
        // One read per message: the next goes once this one is a row.
        ASSERT_TRUE(TestSupport::WaitFor([&] {
            const auto rows = rig.DataRows();
            return !rows.empty() && rows.back() == message;
        })) << message;
    }
    const std::vector<std::string> rows = rig.DataRows();
    ASSERT_EQ(rows.size(), 200u);
    EXPECT_EQ(rows.front(), "m001");
    EXPECT_EQ(rows.back(), "m200");
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
}
