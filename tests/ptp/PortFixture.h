#pragma once
// The port on the driven protocol core: crafted messages of any sender go
// in through the network layer (event messages with the receive time the
// MAC unit's record gives), the cycle timers run tick by tick on a clock
// the test advances, and the notifications, master-list reports and sent
// frames are collected.

#include "CoreFixture.h"
#include "virivi/src/core/ptp_bmc.h"
#include "virivi/src/core/ptp_master.h"
#include "virivi/src/core/ptp_slave.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace PtpTest {

// Where a received message came from.
struct From {
    uint32_t ip = CoreFixture::SENDER_IP;
    std::array<uint8_t, 6> mac = {0x00, 0x1D, 0xC1, 0x12, 0x34, 0x56};
    uint32_t eth = 0;
};

struct PortFixture : CoreFixture {
    static constexpr uint64_t OTHER_ID = 0x001DC1FFFE654321ull;
    static constexpr int64_t NS = 1;

    // A message as a peer writes it; the clock's domain unless told.
    struct Msg {
        uint8_t type = PTP_MSG_ANNOUNCE;
        uint16_t sequenceId = 0;
        uint64_t clock = MASTER_ID;
        uint16_t port = 1;
        int domain = -1;
        uint16_t flags = 0;        // first flag octet high
        int64_t correctionNs = 0;
        int8_t logInterval = 0;
    };

    static ptp_Announce_t Body(uint64_t grandmaster = MASTER_ID, uint8_t priority1 = 128)
    {
        ptp_Announce_t a{};
        a.currentUtcOffset = 37;
        a.grandmasterPriority1 = priority1;
        a.grandmasterClockQuality = {6, 0x21, 0x4E5D};
        a.grandmasterPriority2 = 128;
        a.grandmasterIdentity = grandmaster;
        a.stepsRemoved = 0;
        a.timeSource = 0x20;
        return a;
    }

    std::vector<uint8_t> Header(const Msg& m, size_t length) const
    {
        std::vector<uint8_t> w(length, 0);
        w[0] = m.type;
        w[1] = 2;
        ptp_conv_uint_to_array(&w[2], length, 2);
        w[4] = static_cast<uint8_t>(m.domain < 0 ? block.defaultDS.domainNumber : m.domain);
        ptp_conv_uint_to_array(&w[6], m.flags, 2);
        ptp_conv_uint_to_array(&w[8], static_cast<uint64_t>(m.correctionNs * 65536), 8);
        ptp_conv_clockid_to_array(&w[20], m.clock);
        ptp_conv_uint_to_array(&w[28], m.port, 2);
        ptp_conv_uint_to_array(&w[30], m.sequenceId, 2);
        w[33] = static_cast<uint8_t>(m.logInterval);
        return w;
    }
    std::vector<uint8_t> Announce(Msg m, const ptp_Announce_t& a) const
    {
        m.type = PTP_MSG_ANNOUNCE;
        std::vector<uint8_t> w = Header(m, PTP_ANNOUNCE_LENGTH);
        ptp_conv_Timestamp_to_array(&w[34], &a.originTimestamp);
        ptp_conv_uint_to_array(&w[44], static_cast<uint16_t>(a.currentUtcOffset), 2);
        w[47] = a.grandmasterPriority1;
        w[48] = static_cast<uint8_t>(a.grandmasterClockQuality.clockClass);
        w[49] = a.grandmasterClockQuality.clockAccuracy;
        ptp_conv_uint_to_array(&w[50], a.grandmasterClockQuality.offsetScaledLogVariance, 2);
        w[52] = a.grandmasterPriority2;
        ptp_conv_clockid_to_array(&w[53], a.grandmasterIdentity);
        ptp_conv_uint_to_array(&w[61], a.stepsRemoved, 2);
        w[63] = static_cast<uint8_t>(a.timeSource);
        return w;
    }
    // Sync, Follow_Up or Delay_Req with its one time stamp.
    std::vector<uint8_t> Timed(const Msg& m, ptp_Timestamp_t ts) const
    {
        std::vector<uint8_t> w = Header(m, 44);
        ptp_conv_Timestamp_to_array(&w[34], &ts);
        return w;
    }
    std::vector<uint8_t> DelayResp(Msg m, ptp_Timestamp_t t4, ptp_PortIdentity_t requesting) const
    {
        m.type = PTP_MSG_DELAY_RESP;
        std::vector<uint8_t> w = Header(m, PTP_DELAY_RESP_LENGTH);
        ptp_conv_Timestamp_to_array(&w[34], &t4);
        ptp_conv_PortIdentity_to_array(&w[44], &requesting);
        return w;
    }
    static ptp_Timestamp_t At(uint64_t seconds, int32_t nanoseconds) { return {seconds, nanoseconds}; }

    static std::array<uint8_t, 8> IdOctets(uint64_t clock)
    {
        std::array<uint8_t, 8> id{};
        ptp_conv_clockid_to_array(id.data(), clock);
        return id;
    }

    // Through the network layer and the receive dispatch, as the stack
    // thread takes it; rx: the receive time the MAC unit captured, if any.
    void Receive(const std::vector<uint8_t>& msg, const ptp_Timestamp_t* rx = nullptr, const From& from = From())
    {
        if (rx) {
            board.mac.Push(PtpBoard::Fifo::Rx,
                           PtpBoard::Record(msg[0] & 0x0F, static_cast<uint16_t>(ptp_conv_uint_from_array(&msg[30], 2)),
                                            static_cast<uint32_t>(rx->seconds), static_cast<uint32_t>(rx->nanoseconds),
                                            IdOctets(ptp_conv_clockid_from_array(&msg[20])),
                                            static_cast<uint16_t>(ptp_conv_uint_from_array(&msg[28], 2))));
        }
        ASSERT_EQ(ptp_net_kezo_set_rcv_ptp_pkt(msg.data(), static_cast<uint32_t>(msg.size()), from.eth, from.ip,
                                               from.mac.data()),
                  0);
        ptp_net_rcv_message_t record;
        ASSERT_EQ(ptp_net_rcv_message(&record), 0);
        ptp_rcv_handler(&record);
        Deliver();
    }
    void Receive(const std::vector<uint8_t>& msg, ptp_Timestamp_t rx) { Receive(msg, &rx); }

    // The MAC unit's transmit record of the next event message.
    void Transmitted(uint8_t type, uint16_t sequenceId, ptp_Timestamp_t tx)
    {
        board.mac.Push(PtpBoard::Fifo::Tx,
                       PtpBoard::Record(type, sequenceId, static_cast<uint32_t>(tx.seconds),
                                        static_cast<uint32_t>(tx.nanoseconds), IdOctets(OWN_ID)));
    }

    // Notifications and master-list reports, with the time they came.
    struct Note {
        int32_t kind, value1, value2;
        uint32_t at_ms = 0;
        bool operator==(const Note& o) const { return kind == o.kind && value1 == o.value1 && value2 == o.value2; }
    };
    struct MasterReport {
        uint64_t clock;
        int32_t kind;
        uint8_t syncMaster;
        uint32_t at_ms;
        bool operator==(const MasterReport& o) const
        {
            return clock == o.clock && kind == o.kind && syncMaster == o.syncMaster;
        }
    };
    std::vector<Note> notes;
    std::vector<MasterReport> reports;
    uint32_t now_ms = 0;

    static PortFixture*& Current()
    {
        static PortFixture* current = nullptr;
        return current;
    }
    PortFixture()
    {
        Current() = this;
        ptp_callback_set_fnc([](int32_t kind, int32_t v1, int32_t v2) {
            Current()->notes.push_back({kind, v1, v2, Current()->now_ms});
        });
        ptp_set_master_callback_fn(
            [](void* user, const ptp_master_record_t* r, int32_t kind) {
                PortFixture* f = static_cast<PortFixture*>(user);
                f->reports.push_back({r->sourcePortIdentity.clockIdentity, kind, r->selected, f->now_ms});
            },
            this);
    }
    ~PortFixture() override
    {
        ptp_set_master_callback_fn(nullptr, nullptr);
        Current() = nullptr;
    }
    static void Deliver() { ptp_callback_execute_queue(); }
    std::vector<Note> Notes(int32_t kind) const
    {
        std::vector<Note> n;
        for (const Note& note : notes)
            if (note.kind == kind)
                n.push_back(note);
        return n;
    }
    std::vector<MasterReport> TakeReports()
    {
        std::vector<MasterReport> r;
        r.swap(reports);
        return r;
    }

    // The port as the main loop's start leaves it.
    void Start()
    {
        ASSERT_EQ(ptp_set_portState(PTP_PORT_STATE_LISTENING), 0);
        Deliver();
    }

    // One 8 ms tick and the handlers of what expired; every returns false
    // to stop early.
    template <typename Every>
    void Run(uint32_t ms, Every every)
    {
        for (uint32_t end = now_ms + ms; now_ms < end;) {
            now_ms += PTP_CYCLE_TICK_MS;
            Tick();
            ptp_cycle_handler();
            Deliver();
            if (!every())
                return;
        }
    }
    void Run(uint32_t ms)
    {
        Run(ms, [] { return true; });
    }

    uint8_t State() const { return block.portDS.portState; }

    // Two identical Announce messages and the first receipt timeout: SLAVE.
    void FollowMaster()
    {
        Start();
        const std::vector<uint8_t> a = Announce(Msg(), Body());
        Receive(a);
        Receive(a);
        ptp_bmc_cycle_announce_receipt_timeout();
        Deliver();
        ASSERT_EQ(State(), PTP_PORT_STATE_SLAVE);
    }

    // Every frame taken from the send ring, in order.
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> Take(uint32_t* eth = nullptr)
    {
        std::vector<uint8_t> frame;
        std::vector<uint8_t> msg = TakeMessage(&frame, eth);
        if (!frame.empty())
            frames.push_back(frame);
        return msg;
    }
    // What the send ring holds now.
    std::vector<std::vector<uint8_t>> TakeAll()
    {
        std::vector<std::vector<uint8_t>> all;
        for (std::vector<uint8_t> m = Take(); !m.empty(); m = Take())
            all.push_back(m);
        return all;
    }
    static uint16_t Seq(const std::vector<uint8_t>& msg)
    {
        return static_cast<uint16_t>(ptp_conv_uint_from_array(&msg[30], 2));
    }
};

} // namespace PtpTest
