// The MAC time-stamp unit's tap of a link, inside a namespace lab: PTP event
// messages leaving and reaching the unit's eth0 become transmit and receive
// records timed by the epoch counter; nothing else does, nothing while
// capture is off, and no tap at all with the link gate closed.

#include "NetnsLab.h"
#include "ReadySignal.h"
#include "RegisterModel.h"
#include "simboard/PtpTimerModel.h"
#include "simboard/PtpTimestampModel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using SimBoard::PtpTimestampModel;
using Fifo = PtpTimestampModel::Fifo;
constexpr unsigned MAC = PtpTimestampModel::BASE;
constexpr unsigned RX = PtpTimestampModel::RX;
constexpr int64_t SECOND = 1000000000;
const char* const UNIT = "192.0.2.10";
const char* const PEER = "192.0.2.20";

// A PTP header of the message type with the sequenceId, from clock
// 02 00 00 ff fe 00 02 xx port 1.
std::vector<uint8_t> Message(uint8_t type, uint16_t sequenceId, uint8_t clock)
{
    std::vector<uint8_t> m(44, 0);
    m[0] = type;
    m[1] = 2;
    m[3] = 44;
    const uint8_t identity[8] = {0x02, 0x00, 0x00, 0xff, 0xfe, 0x00, 0x02, clock};
    std::copy(identity, identity + 8, m.begin() + 20);
    m[29] = 1;
    m[30] = static_cast<uint8_t>(sequenceId >> 8);
    m[31] = static_cast<uint8_t>(sequenceId);
    return m;
}

// From the host's own address (the lab has no multicast route).
void Send(const char* from, const std::string& to, uint16_t port, const std::vector<uint8_t>& message)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr local{};
    inet_pton(AF_INET, from, &local);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, to.c_str(), &at.sin_addr);
    sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at);
    close(fd);
}

struct Unit {
    TestSupport::RegisterModel mem;
    SimBoard::PtpTimerModel timer{mem.Model()};
    PtpTimestampModel mac{mem.Model(), MAC, &timer};

    Unit()
    {
        mem.Write(MAC + PtpTimestampModel::CONTROL, 1);
        mem.Write(MAC + RX + PtpTimestampModel::CONTROL, 1);
    }
    // A status read drains the tap; the number of records queued.
    unsigned Level(Fifo fifo) { return (mem.Read(MAC + (fifo == Fifo::Rx ? RX : 0) + PtpTimestampModel::STATUS) >> 8) & 0xff; }
    struct Popped {
        unsigned identityHigh, identityMiddle, port, sequenceId, type;
        int64_t epochNs;
    };
    Popped Pop(Fifo fifo)
    {
        const unsigned set = MAC + (fifo == Fifo::Rx ? RX : 0);
        mem.Write(set + PtpTimestampModel::POP, 0);
        mem.Write(set + PtpTimestampModel::POP, 1);
        return {mem.Read(set + PtpTimestampModel::IDENTITY_HIGH), mem.Read(set + PtpTimestampModel::IDENTITY_MIDDLE),
                mem.Read(set + PtpTimestampModel::PORT_NUMBER), mem.Read(set + PtpTimestampModel::SEQUENCE_ID),
                mem.Read(set + PtpTimestampModel::MESSAGE_TYPE),
                int64_t{mem.Read(set + PtpTimestampModel::SECONDS)} * SECOND +
                    mem.Read(set + PtpTimestampModel::NANOSECONDS)};
    }
};

} // namespace

TEST(PtpTapNetnsTest, EventMessagesOnTheLinkBecomeRecordsTimedByTheEpoch)
{
    TestSupport::NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    // The peer sends one Sync to the group and a Follow_Up (general, port
    // 320) and a Management-typed message on 319, which the unit ignores.
    // Sent once the unit's epoch is set.
    const TestSupport::ReadySignal ready;
    const pid_t peer = lab.Spawn("peer", [&ready] {
        EXPECT_TRUE(ready.Wait(30000));
        Send(PEER, "224.0.1.129", 319, Message(0x0, 7, 0x14));
        Send(PEER, "224.0.1.129", 320, Message(0x8, 7, 0x14));
        Send(PEER, "224.0.1.129", 319, Message(0xd, 8, 0x14));
        Send(PEER, "192.0.2.10", 319, Message(0x1, 9, 0x14));
    });
    EXPECT_TRUE(lab.RunInUnit([&ready] {
        Unit unit;
        unit.mem.Write(MAC + PtpTimestampModel::PORT, 0);
        unit.mem.Write(MAC + RX + PtpTimestampModel::PORT, 0);
        EXPECT_EQ(unit.mac.TapInterface(), "eth0");
        // The epoch: 1000 s at this instant, running 10 ppm fast.
        unit.mem.Write(SimBoard::PtpTimerModel::BASE + SimBoard::PtpTimerModel::SET_SECONDS, 1000);
        unit.mem.Write(SimBoard::PtpTimerModel::BASE + SimBoard::PtpTimerModel::SET_STROBE, 1);
        unit.timer.SetReferenceErrorPpb(10000);
        ready.Tell();

        ASSERT_TRUE(TestSupport::WaitFor([&] { return unit.Level(Fifo::Rx) >= 2; }, 10000));
        // Steps after the frames arrived do not move their time stamps.
        unit.mem.Write(SimBoard::PtpTimerModel::BASE + SimBoard::PtpTimerModel::STEP_SECONDS, 500);
        unit.mem.Write(SimBoard::PtpTimerModel::BASE + SimBoard::PtpTimerModel::STEP_STROBE, 1);
        const int64_t now = unit.timer.EpochNs();
        const Unit::Popped sync = unit.Pop(Fifo::Rx);
        EXPECT_EQ(sync.identityHigh, 0x020000ffu);
        EXPECT_EQ(sync.identityMiddle, 0xfe000214u);
        EXPECT_EQ(sync.port, 1u);
        EXPECT_EQ(sync.sequenceId, 7u);
        EXPECT_EQ(sync.type, 0u);
        EXPECT_GT(sync.epochNs, 1000 * SECOND);
        EXPECT_LT(now - sync.epochNs, 510 * SECOND) << "timed before the step, with the mapping of its instant";
        EXPECT_GT(now - sync.epochNs, 500 * SECOND);
        const Unit::Popped request = unit.Pop(Fifo::Rx);
        EXPECT_EQ(request.sequenceId, 9u);
        EXPECT_EQ(request.type, 1u);
        EXPECT_GE(request.epochNs, sync.epochNs);
        EXPECT_EQ(unit.Level(Fifo::Rx), 0u);

        // An outgoing event message goes to the transmit FIFO; with capture
        // off, nothing is recorded.
        Send(UNIT, "224.0.1.129", 319, Message(0x1, 21, 0x0a));
        ASSERT_TRUE(TestSupport::WaitFor([&] { return unit.Level(Fifo::Tx) == 1; }, 10000));
        const Unit::Popped sent = unit.Pop(Fifo::Tx);
        EXPECT_EQ(sent.sequenceId, 21u);
        EXPECT_EQ(sent.identityMiddle, 0xfe00020au);
        EXPECT_LE(std::llabs(unit.timer.EpochNs() - sent.epochNs), 2 * SECOND);
        unit.mem.Write(MAC + PtpTimestampModel::CONTROL, 0);
        Send(UNIT, "224.0.1.129", 319, Message(0x1, 22, 0x0a));
        usleep(200000);
        EXPECT_EQ(unit.Level(Fifo::Tx), 0u);

        // A frame that came while capture was off gets no record, even when
        // the tap is read only after capture came on again.
        Send(UNIT, "224.0.1.129", 319, Message(0x1, 23, 0x0a));
        unit.mem.Write(MAC + PtpTimestampModel::CONTROL, 1);
        Send(UNIT, "224.0.1.129", 319, Message(0x1, 24, 0x0a));
        ASSERT_TRUE(TestSupport::WaitFor([&] { return unit.Level(Fifo::Tx) >= 1; }, 10000));
        EXPECT_EQ(unit.Pop(Fifo::Tx).sequenceId, 24u);
        EXPECT_EQ(unit.Level(Fifo::Tx), 0u);
    }));
    EXPECT_TRUE(lab.Join(peer));
}

TEST(PtpTapNetnsTest, TheClosedGateOpensNoTap)
{
    // The machine's own namespace: the gate is closed on the simulated board.
    Unit unit;
    unit.mem.Write(MAC + PtpTimestampModel::PORT, 0);
    EXPECT_EQ(unit.mac.TapInterface(), "");
    EXPECT_EQ(unit.Level(Fifo::Rx), 0u);
}
