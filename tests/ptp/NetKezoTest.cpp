// The stack's network layer: whole Ethernet/IPv4/UDP frames out through
// the send ring, messages in through the receive ring with their receive
// time stamps and senders, and the header peeks they use.

#include "NetFixture.h"
#include "WaitFor.h"
#include "virivi/src/core/ptp_message.h"
#include "virivi/src/core/ptp_ret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using PtpTest::PtpBoard;
using Fifo = PtpBoard::Fifo;

constexpr uint8_t SYNC = 0x0;
constexpr uint8_t DELAY_REQ = 0x1;
constexpr uint8_t ANNOUNCE = 0xB;
constexpr uint32_t SENDER_IP = 0xC0A80A01; // 192.168.10.1
constexpr uint8_t SENDER_MAC[6] = {0x00, 0x1D, 0xC1, 0x12, 0x34, 0x56};

struct Net : PtpTest::NetFixture {
    int Count(const std::string& text) const
    {
        const auto lines = log.Taken();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    static int Receive(const std::vector<uint8_t>& m, uint32_t eth = 0)
    {
        return ptp_net_kezo_set_rcv_ptp_pkt(m.data(), static_cast<uint32_t>(m.size()), eth, SENDER_IP, SENDER_MAC);
    }
    // With dest null the message goes to the group that the fixture started the layer with.
    static int SendGeneral(const std::vector<uint8_t>& m, const ptp_net_address_t* dest = nullptr, uint32_t eth = 0)
    {
        return ptp_net_snd_general_message(m.data(), static_cast<uint32_t>(m.size()), dest, eth);
    }
};

uint16_t Word(const std::vector<uint8_t>& f, size_t at)
{
    return static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
}

// The header sums to all ones, its checksum included.
bool HeaderChecksumHolds(const std::vector<uint8_t>& frame)
{
    // Ones' complement addition folds the carries back in, which leaves the sum modulo 0xFFFF
    // unchanged, so a plain sum will do. 0x2FFFD folds to 2 + 0xFFFD = 0xFFFF and passes. The loop
    // covers the 20 octets of IPv4 header behind the 14 of Ethernet.
    uint64_t sum = 0;
    for (size_t i = 14; i < 34; i += 2)
        sum += Word(frame, i);
    return sum % 0xFFFF == 0;
}

TEST(PtpHeaderPeek, FieldsNeedTheirOctetsAndTheFullLengthCounts)
{
    // 600 octets, so that the longest length claimed below, 513, still lies inside the buffer.
    std::vector<uint8_t> m(600, 0);
    m[0] = 0x1B; // transportSpecific 1, Announce
    m[29] = 7;
    m[30] = 0x12;
    m[31] = 0x34;
    // A field can be read once its last octet is there: the type needs 1 octet, the identity at 20
    // to 29 needs 30, the sequenceId at 30 and 31 needs 32. Above 512 all three refuse, although
    // the octets are present.
    struct Case {
        uint32_t length;
        int type, identity, sequence;
    } cases[] = {
        {0, PTP_RET_BAD_ARG, PTP_RET_BAD_ARG, PTP_RET_BAD_ARG},
        {1, 0, PTP_RET_BAD_ARG, PTP_RET_BAD_ARG},
        {29, 0, PTP_RET_BAD_ARG, PTP_RET_BAD_ARG},
        {30, 0, 0, PTP_RET_BAD_ARG},
        {31, 0, 0, PTP_RET_BAD_ARG},
        {32, 0, 0, 0},
        {256, 0, 0, 0}, // not empty: the length is not cut to 8 bits
        {300, 0, 0, 0},
        {512, 0, 0, 0},
        {513, PTP_RET_TOO_LONG, PTP_RET_TOO_LONG, PTP_RET_TOO_LONG},
    };
    for (const Case& c : cases) {
        const uint8_t* msg = m.data();
        uint8_t type = 0xFF;
        ptp_PortIdentity_t identity{0, 0};
        uint16_t sequence = 0;
        EXPECT_EQ(ptp_header_get_messageType(msg, c.length, &type), c.type) << c.length;
        EXPECT_EQ(ptp_header_get_sourcePortIdentity(msg, c.length, &identity), c.identity) << c.length;
        EXPECT_EQ(ptp_header_get_sequenceId(msg, c.length, &sequence), c.sequence) << c.length;
        if (c.type == 0) {
            EXPECT_EQ(type, ANNOUNCE) << c.length;
        }
        if (c.identity == 0) {
            EXPECT_EQ(identity.portNumber, 7) << c.length;
        }
        if (c.sequence == 0) {
            EXPECT_EQ(sequence, 0x1234) << c.length;
        }
    }
}

TEST_F(Net, DelayReqGoesOutAsAWholeFrameToTheGroup)
{
    const std::vector<uint8_t> msg = Message(DELAY_REQ, 0x0102);
    // The transmit stamp has to be waiting, with the type and sequenceId of the message, for the
    // send to return 0. EventMessageWithoutTransmitStampFails shows the send without one.
    board.mac.Push(Fifo::Tx, PtpBoard::Record(DELAY_REQ, 0x0102, 1234, 5678));
    ptp_int128_t tod{0, 0};
    uint16_t captured = 0;
    ASSERT_EQ(ptp_net_snd_event_message(msg.data(), 44, &tod, nullptr, 0, &captured), 0);
    EXPECT_EQ(static_cast<int64_t>(tod.low), 1234 * PtpBoard::SECOND + 5678);
    EXPECT_EQ(captured, 0x0102);

    uint32_t eth = 9;
    const std::vector<uint8_t> frame = TakeFrame(&eth);
    ASSERT_EQ(frame.size(), 86u);
    EXPECT_EQ(eth, 0u);
    // Identification and checksum are copied from the frame, as the test can't know them
    // beforehand. The checksum is then proved by HeaderChecksumHolds, the identification by
    // comparison with the next frame.
    const uint8_t id[2] = {frame[18], frame[19]};
    const uint8_t sum[2] = {frame[24], frame[25]};
    // The lengths nest: 44 octets of message, 52 with the UDP header, 72 with IPv4 and 86 with
    // Ethernet. The group MAC is 01005E followed by the low 23 bits of 224.0.1.129.
    std::vector<uint8_t> expected = {
        0x01, 0x00, 0x5E, 0x00, 0x01, 0x81,  // group MAC
        0x02, 0x00, 0x5E, 0x10, 0x20, 0x30,  // interface 0's MAC
        0x08, 0x00,                          // IPv4
        0x45, 0xB8, 0x00, 72, id[0], id[1],  // version, TOS, total length, identification
        0x40, 0x00, 1, 17, sum[0], sum[1],   // DF, TTL, UDP, checksum
        192, 168, 10, 20,                    // interface 0's address
        224, 0, 1, 129,                      // the group
        0x01, 0x3F, 0x01, 0x3F, 0x00, 52, 0x00, 0x00, // ports 319, UDP length, no checksum
    };
    expected.insert(expected.end(), msg.begin(), msg.end());
    EXPECT_EQ(frame, expected);
    EXPECT_TRUE(HeaderChecksumHolds(frame));

    // The identification advances per frame.
    ASSERT_EQ(SendGeneral(Message(ANNOUNCE, 1, 64)), 0);
    const std::vector<uint8_t> next = TakeFrame();
    ASSERT_EQ(next.size(), 106u);
    // The cast lets the count wrap from 65535 to 0.
    EXPECT_EQ(Word(next, 18), static_cast<uint16_t>(Word(frame, 18) + 1));
    EXPECT_TRUE(HeaderChecksumHolds(next));
}

TEST_F(Net, FrameAddressesFollowTheDestinationAndTheInterface)
{
    const ptp_net_address_t unicast = {0xC0A80A05, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
    struct Case {
        const char* what;
        const ptp_net_address_t* dest;
        uint32_t eth;
        uint8_t dstMac[6];
        uint8_t dstIp[4];
        uint8_t srcMac[6];
    } cases[] = {
        {"group, interface 0", nullptr, 0, {0x01, 0x00, 0x5E, 0x00, 0x01, 0x81}, {224, 0, 1, 129},
         {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30}},
        {"unicast, interface 0", &unicast, 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {192, 168, 10, 5},
         {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30}},
        {"group, interface 1", nullptr, 1, {0x01, 0x00, 0x5E, 0x00, 0x01, 0x81}, {224, 0, 1, 129},
         {0x02, 0x00, 0x5E, 0x10, 0x20, 0x31}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(SendGeneral(Message(ANNOUNCE, 3, 64), c.dest, c.eth), 0) << c.what;
        // Starts at a value that no case uses, so a match proves that the call wrote it.
        uint32_t eth = 9;
        const std::vector<uint8_t> f = TakeFrame(&eth);
        ASSERT_EQ(f.size(), 106u) << c.what;
        EXPECT_EQ(eth, c.eth) << c.what;
        EXPECT_TRUE(std::equal(c.dstMac, c.dstMac + 6, f.begin())) << c.what;
        EXPECT_TRUE(std::equal(c.srcMac, c.srcMac + 6, f.begin() + 6)) << c.what;
        EXPECT_TRUE(std::equal(c.dstIp, c.dstIp + 4, f.begin() + 30)) << c.what;
        // Interface 0's address, whatever the interface.
        EXPECT_TRUE(std::equal(IP0, IP0 + 4, f.begin() + 26)) << c.what;
        // General messages use port 320.
        EXPECT_EQ(Word(f, 34), 320) << c.what;
        EXPECT_EQ(Word(f, 36), 320) << c.what;
        // The UDP length counts its own header: 8 + 64 = 72.
        EXPECT_EQ(Word(f, 38), 72) << c.what;
        EXPECT_TRUE(HeaderChecksumHolds(f)) << c.what;
    }
    // A new address of interface 0 is in force for the next frame.
    const uint8_t ip[4] = {10, 1, 2, 3};
    const uint8_t mac[6] = {0x02, 0x00, 0x5E, 0x77, 0x88, 0x99};
    ptp_net_kezo_set_src_ip_address(ip);
    ptp_net_kezo_set_src_mac_address(mac);
    EXPECT_EQ(ptp_net_get_ip_addr(0), 0x0A010203u);
    EXPECT_EQ(ptp_net_get_ip_addr(1), 0xC0A80B15u);
    ASSERT_EQ(SendGeneral(Message(ANNOUNCE, 4, 64)), 0);
    const std::vector<uint8_t> f = TakeFrame();
    ASSERT_EQ(f.size(), 106u);
    EXPECT_TRUE(std::equal(mac, mac + 6, f.begin() + 6));
    EXPECT_TRUE(std::equal(ip, ip + 4, f.begin() + 26));
}

TEST_F(Net, SendRingRefusesASixthFrameAndALongMessage)
{
    // Five frames fill the ring. The sixth is refused and logged instead of replacing one that
    // waits.
    for (uint16_t i = 0; i < 5; ++i)
        ASSERT_EQ(SendGeneral(Message(ANNOUNCE, i, 64)), 0);
    EXPECT_EQ(SendGeneral(Message(ANNOUNCE, 5, 64)), PTP_RET_NO_SPACE);
    EXPECT_EQ(Count("snd_ptp_message: overflow!"), 1);
    // Each frame comes out on its own call, in order.
    for (uint16_t i = 0; i < 5; ++i) {
        const std::vector<uint8_t> f = TakeFrame();
        ASSERT_EQ(f.size(), 106u);
        // The sequenceId sits at 30 in the message, behind 42 octets of headers.
        EXPECT_EQ(Word(f, 42 + 30), i);
    }
    EXPECT_EQ(SendGeneral(Message(ANNOUNCE, 6, 513)), PTP_RET_TOO_LONG);
    EXPECT_EQ(Count("snd_ptp_message: length over!"), 1);
    EXPECT_EQ(SendGeneral(Message(ANNOUNCE, 7, 512)), 0);
    // 42 + 512 = 554. Had one of the two refused messages been queued, it would come out here
    // first and with another size.
    EXPECT_EQ(TakeFrame().size(), 554u);
}

TEST_F(Net, EventMessageWithoutTransmitStampFails)
{
    const std::vector<uint8_t> msg = Message(SYNC, 9);
    ptp_int128_t tod{0, 0};
    uint16_t captured = 0;
    // The error tells only that there is no transmit stamp. A caller must not read it as "nothing
    // was sent", as the frame taken below shows.
    EXPECT_EQ(ptp_net_snd_event_message(msg.data(), 44, &tod, nullptr, 0, &captured), PTP_RET_BAD_MESSAGE);
    // The frame went out all the same, to the event port.
    const std::vector<uint8_t> f = TakeFrame();
    ASSERT_EQ(f.size(), 86u);
    EXPECT_EQ(Word(f, 34), 319);
    // No sequenceId to read.
    EXPECT_EQ(ptp_net_snd_event_message(msg.data(), 31, &tod, nullptr, 0, &captured), PTP_RET_BAD_MESSAGE);
}

TEST_F(Net, AWaitingSendCallerGetsAFrameQueuedMeanwhile)
{
    std::atomic<bool> got{false};
    std::vector<uint8_t> frame;
    std::thread sender([&] {
        // TakeFrame may come back empty before the frame is queued, so the thread keeps asking.
        // The limit of 20 seconds turns a lost frame into a failure instead of an endless loop.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!got && std::chrono::steady_clock::now() < end) {
            std::vector<uint8_t> f = TakeFrame();
            if (!f.empty()) {
                // Written before got is set and read by the test only after join(), so the vector
                // needs no lock.
                frame = f;
                got = true;
            }
        }
    });
    ASSERT_EQ(SendGeneral(Message(ANNOUNCE, 21, 64)), 0);
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(Word(frame, 42 + 30), 21);

    // Nothing queued: the call comes back empty after its bounded wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(TakeFrame().empty());
    // The 5 ms less leave some slack for timing. The point is that an empty ring makes the call
    // wait instead of returning at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(PTP_NET_SND_WAIT_MS - 5));
}

TEST_F(Net, ReceivedSyncCarriesItsTimeStampAndSender)
{
    // The stamp goes in before the message, since it is looked up while the message is being taken
    // in and not when the stack fetches it.
    board.mac.Push(Fifo::Rx, PtpBoard::Record(SYNC, 30, 77, 123));
    ASSERT_EQ(Receive(Message(SYNC, 30)), 0);
    ptp_net_rcv_message_t r;
    ASSERT_EQ(ptp_net_rcv_message(&r), 0);
    EXPECT_EQ(r.length, 44u);
    EXPECT_EQ(std::vector<uint8_t>(r.msg, r.msg + 44), Message(SYNC, 30));
    EXPECT_EQ(r.has_tod, 1);
    EXPECT_EQ(r.tod.seconds, 77u);
    EXPECT_EQ(r.tod.nanoseconds, 123);
    EXPECT_EQ(r.sender.ip, SENDER_IP);
    EXPECT_TRUE(std::equal(SENDER_MAC, SENDER_MAC + 6, r.sender.mac));
    EXPECT_EQ(r.eth_num, 0u);
}

TEST_F(Net, OnlyASyncNeedsItsReceiveTimeStamp)
{
    // Each length stops at a different step: 44 octets lack only the stamp, 29 cut the identity
    // short, 31 cut the sequenceId short and 0 have no type. Three of them return the same code,
    // so the log text tells them apart.
    EXPECT_EQ(Receive(Message(SYNC, 31)), PTP_RET_BAD_MESSAGE);
    EXPECT_EQ(Count("ptp_net_kezo_set_rcv_ptp_pkt() no timestamp"), 1);
    EXPECT_EQ(Receive(Message(SYNC, 31, 29)), PTP_RET_BAD_MESSAGE);
    EXPECT_EQ(Count("ptp_net_kezo_set_rcv_ptp_pkt() source identity"), 1);
    EXPECT_EQ(Receive(Message(SYNC, 31, 31)), PTP_RET_BAD_MESSAGE);
    EXPECT_EQ(Count("ptp_net_kezo_set_rcv_ptp_pkt() Seq Id"), 1);
    EXPECT_EQ(Receive(Message(SYNC, 31, 0)), PTP_RET_BAD_ARG);
    EXPECT_EQ(Count("ptp_net_kezo_set_rcv_ptp_pkt() msg type failed"), 1);
    EXPECT_EQ(Receive(Message(ANNOUNCE, 31, 513)), PTP_RET_TOO_LONG);

    // An Announce and a Delay_Req without one are queued; a Delay_Req with
    // one carries it.
    ASSERT_EQ(Receive(Message(ANNOUNCE, 32, 64)), 0);
    ASSERT_EQ(Receive(Message(DELAY_REQ, 33)), 0);
    // Pushed only now, so Delay_Req 33 before it was queued without a stamp and 34 gets this one.
    board.mac.Push(Fifo::Rx, PtpBoard::Record(DELAY_REQ, 34, 5, 6));
    ASSERT_EQ(Receive(Message(DELAY_REQ, 34)), 0);
    struct Expect {
        uint8_t type;
        uint32_t length;
        uint8_t has_tod;
        uint64_t seconds;
    } expected[] = {{ANNOUNCE, 64, 0, 0}, {DELAY_REQ, 44, 0, 0}, {DELAY_REQ, 44, 1, 5}};
    // The first message out is the Announce, so none of the refused ones took a slot.
    for (const Expect& e : expected) {
        ptp_net_rcv_message_t r;
        ASSERT_EQ(ptp_net_rcv_message(&r), 0);
        EXPECT_EQ(r.msg[0], e.type);
        EXPECT_EQ(r.length, e.length);
        EXPECT_EQ(r.has_tod, e.has_tod);
        EXPECT_EQ(r.tod.seconds, e.seconds);
    }
}

TEST_F(Net, ReceiveRingDeliversWhatWaitsBeforeAWake)
{
    for (uint16_t i = 0; i < 5; ++i)
        ASSERT_EQ(Receive(Message(ANNOUNCE, i, 64)), 0);
    EXPECT_EQ(Receive(Message(ANNOUNCE, 5, 64)), PTP_RET_NO_SPACE);
    EXPECT_EQ(Count("ptp_net_kezo_set_rcv_ptp_pkt(): overflow!"), 1);
    ptp_net_rcv_message_t r;
    for (uint16_t i = 0; i < 3; ++i) {
        ASSERT_EQ(ptp_net_rcv_message(&r), 0);
        // The low octet of the sequenceId is enough here, as the numbers stay below 5.
        EXPECT_EQ(r.msg[31], i);
    }
    // Two wait, then a wake: both come first, then length 0.
    ptp_net_interrupt_rcv_message();
    for (uint16_t i = 3; i < 5; ++i) {
        ASSERT_EQ(ptp_net_rcv_message(&r), 0);
        EXPECT_EQ(r.length, 64u);
        EXPECT_EQ(r.msg[31], i);
    }
    // A wake returns 0 just as a message does. Only length 0 tells them apart, so a caller has to
    // check it before using msg.
    ASSERT_EQ(ptp_net_rcv_message(&r), 0);
    EXPECT_EQ(r.length, 0u);
}

TEST_F(Net, AWakeEndsAWaitForAMessage)
{
    std::atomic<bool> done{false};
    ptp_net_rcv_message_t r;
    // Any value but 0 would do: the 0 expected at the end must come from the call.
    r.length = 99;
    std::thread stack([&] {
        ptp_net_rcv_message(&r);
        done = true;
    });
    // Nothing makes sure that the thread is waiting yet, so the wake may come before the wait or
    // during it. It has to end the wait in both orders.
    ptp_net_interrupt_rcv_message();
    EXPECT_TRUE(TestSupport::WaitFor([&] { return done.load(); }));
    stack.join();
    EXPECT_EQ(r.length, 0u);
}

// The receive thread waits for room before it reads a datagram: at once
// while a slot is free; with the ring full until the stack takes a message
// out, and a wake ends the wait (also one that came before it).
TEST_F(Net, AReceiverWaitsForRoomInAFullRingUntilTheStackTakesOneOrAWake)
{
    EXPECT_EQ(ptp_net_kezo_wait_rcv_room(0), 1);
    for (uint16_t i = 0; i < 5; ++i)
        ASSERT_EQ(Receive(Message(ANNOUNCE, i, 64)), 0);
    // Nobody takes a message out, so the wait runs to its limit and returns 0, where 1 means that
    // there is room.
    EXPECT_EQ(ptp_net_kezo_wait_rcv_room(10), 0);

    // -1 marks a wait that is still running, as the results expected from the call are 0 and 1.
    std::atomic<int> room{-1};
    std::thread receiver([&] { room = ptp_net_kezo_wait_rcv_room(60000); });
    ptp_net_rcv_message_t r;
    ASSERT_EQ(ptp_net_rcv_message(&r), 0);
    EXPECT_TRUE(TestSupport::WaitFor([&] { return room.load() != -1; }));
    receiver.join();
    EXPECT_EQ(room.load(), 1);
    // Fills the slot just freed. Otherwise the next waiter would find room and return 1 without
    // needing the wake.
    ASSERT_EQ(Receive(Message(ANNOUNCE, 5, 64)), 0);

    room = -1;
    std::thread woken([&] { room = ptp_net_kezo_wait_rcv_room(60000); });
    ptp_net_kezo_wake_rcv_room();
    EXPECT_TRUE(TestSupport::WaitFor([&] { return room.load() != -1; }));
    woken.join();
    EXPECT_EQ(room.load(), 0);

    // The ring is still full and nobody takes from it, so a forgotten wake would leave the next
    // call waiting out its whole limit.
    ptp_net_kezo_wake_rcv_room();
    EXPECT_EQ(ptp_net_kezo_wait_rcv_room(60000), 0);
    EXPECT_EQ(Count("overflow!"), 0);
}

// Run under ThreadSanitizer as well: the interface's address set while
// frames are queued and taken, and the receive ring between two threads.
TEST_F(Net, RingsAndAddressSettersAcrossThreads)
{
    const uint8_t macs[2][6] = {{0x02, 0, 0, 0, 0, 1}, {0x02, 0, 0, 0, 0, 2}};
    constexpr int FRAMES = 200;
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int i = 0; !stop; ++i) {
            ptp_net_kezo_set_src_mac_address(macs[i % 2]);
            const uint8_t ip[4] = {10, 0, 0, static_cast<uint8_t>(i)};
            ptp_net_kezo_set_src_ip_address(ip);
        }
    });
    // Plain counters are enough: only the sender thread touches them while it runs, and mixed is
    // read here after the join.
    int mixed = 0, taken = 0;
    std::thread sender([&] {
        while (taken < FRAMES) {
            const std::vector<uint8_t> f = TakeFrame();
            if (f.empty())
                continue;
            // One of the addresses set, or the one before them.
            if (!std::equal(f.begin() + 6, f.begin() + 12, macs[0]) &&
                !std::equal(f.begin() + 6, f.begin() + 12, macs[1]) && !std::equal(f.begin() + 6, f.begin() + 12, MAC0))
                ++mixed;
            // The messages are numbered from 0, so a lost, doubled or reordered frame breaks the
            // match with the count.
            EXPECT_EQ(Word(f, 42 + 30), taken);
            ++taken;
        }
    });
    // Each message is offered until its full ring takes it.
    const auto offerAll = [](const std::function<int(const std::vector<uint8_t>&)>& offer) {
        // i moves on only when a message has been accepted, so a full ring delays the sequence but
        // leaves no gap in it. yield() lets the taking thread run and free a slot.
        for (int i = 0; i < FRAMES;) {
            if (offer(Message(ANNOUNCE, static_cast<uint16_t>(i), 64)) == 0)
                ++i;
            else
                std::this_thread::yield();
        }
    };
    offerAll([](const std::vector<uint8_t>& m) { return SendGeneral(m); });
    sender.join();
    // Stopped only after the sender has all its frames, so the address keeps changing for as long
    // as frames are queued and taken.
    stop = true;
    setter.join();
    EXPECT_EQ(mixed, 0);

    int received = 0;
    std::thread stack([&] {
        ptp_net_rcv_message_t r;
        while (received < FRAMES) {
            ptp_net_rcv_message(&r);
            // The first 32 octets are enough for Word to read the sequenceId at 30 and 31. Nothing
            // wakes the receive ring in this test, so each return is counted as a message.
            EXPECT_EQ(Word(std::vector<uint8_t>(r.msg, r.msg + 32), 30), received);
            ++received;
        }
    });
    // An Announce needs no receive stamp, so nothing has to be pushed to the board for these
    // messages.
    offerAll([](const std::vector<uint8_t>& m) { return Receive(m); });
    stack.join();
    EXPECT_EQ(received, FRAMES);
}

} // namespace
