#pragma once
// The servo with the pulse lock and the profile as the stack opens them,
// the device layer on the simulated board's epoch model (host clock moved
// by hand). Records what leaves the modules: notifications, the servo's
// analysis lines, and, through the device layer's seam, the epoch read,
// lock-status reports and generator starts.

#include "LogSink.h"
#include "PtpBoard.h"
#include "TimeValue.h"
#include "src/arch/ptp_dev_kezo.h"
#include "virivi/src/core/profile/ptp_st2059.h"
#include "virivi/src/core/ptp_cycle.h"
#include "virivi/src/core/ptp_dataset.h"
#include "virivi/src/core/ptp_pulse.h"
#include "virivi/src/core/ptp_servo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace PtpTest {

struct Notification {
    int32_t kind, value1, value2;
    bool operator==(const Notification& o) const
    {
        return kind == o.kind && value1 == o.value1 && value2 == o.value2;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Notification& n)
{
    return os << "(" << n.kind << ", " << n.value1 << ", " << n.value2 << ")";
}

struct GeneratorStart {
    uint32_t channel;
    int64_t start;
    uint32_t m, n;
    bool operator==(const GeneratorStart& o) const
    {
        return channel == o.channel && start == o.start && m == o.m && n == o.n;
    }
};

inline std::ostream& operator<<(std::ostream& os, const GeneratorStart& g)
{
    return os << "ch " << g.channel << " at " << g.start << " m " << g.m << " n " << g.n;
}

// One rig at a time: the stack's modules are process-wide.
struct ServoRig : testing::Test {
    LogSink log{PTP_LOG_LEVEL_DEBUG};
    PtpBoard board;
    ptp_portDS_t portDS{};
    std::unique_ptr<ptp_servo_state_t> servo{new ptp_servo_state_t()};
    ptp_cycle_state_t cycle{};
    ptp_pulse_state_t pulse{};
    ptp_profile_state_t profile{};

    // What the device layer's seam saw; the epoch read answers -14 until
    // a test gives it an epoch.
    static ServoRig*& Current()
    {
        static ServoRig* rig = nullptr;
        return rig;
    }
    bool epochReadable = false;
    int64_t epoch = 0;
    std::vector<uint32_t> lockStatus;
    std::vector<GeneratorStart> starts;
    std::vector<int> generatorAnswers;   // answered in turn, then 0
    std::vector<Notification> notifications;
    std::string analysis;

    bool TimerDisabled(uint8_t id) const { return cycle.enabled[id] == 0; }

    ServoRig()
    {
        Current() = this;
        static const ptp_dev_test_seam_t seam = {&GetEpoch, &SetLockStatus, &SetPulseGen};
        ptp_dev_set_test_seam(&seam);
        EXPECT_EQ(ptp_dev_kezo_open(), 0);
        portDS.logSyncInterval = -3;
        portDS.portState = PTP_PORT_STATE_SLAVE;
        gp_portDS = &portDS;
        timeError = 0;
        EXPECT_EQ(ptp_cycle_open(&cycle), 0);
        ptp_callback_set_fnc(&Notify);
        ptp_set_print_analysis_fnc(&Analysis);
        ptp_enable_print_analysis(1);
        EXPECT_EQ(ptp_servo_open(servo.get()), 0);
        EXPECT_EQ(ptp_profile_open(&profile), 0);
        EXPECT_EQ(ptp_pulse_open(&pulse), 0);
        Delivered();
    }
    ~ServoRig() override
    {
        ptp_pulse_close();
        ptp_profile_close();
        ptp_servo_close();
        ptp_enable_print_analysis(0);
        ptp_set_print_analysis_fnc(nullptr);
        ptp_callback_execute_queue();
        ptp_callback_set_fnc(nullptr);
        ptp_cycle_close();
        gp_portDS = nullptr;
        ptp_dev_kezo_close();
        ptp_dev_set_test_seam(nullptr);
        Current() = nullptr;
    }

    // The notifications queued since the last call.
    std::vector<Notification> Delivered()
    {
        ptp_callback_execute_queue();
        std::vector<Notification> taken;
        taken.swap(notifications);
        return taken;
    }
    int Count(const std::vector<Notification>& list, int32_t kind) const
    {
        return static_cast<int>(
            std::count_if(list.begin(), list.end(), [&](const Notification& n) { return n.kind == kind; }));
    }

    int Lines(const std::string& text) const
    {
        const auto lines = log.Taken();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }

    int Offset(int64_t ns)
    {
        const ptp_int128_t x = Ns(ns);
        return ptp_servo_set_sample_offset(&x);
    }
    void Pair(int64_t t1, int64_t t2)
    {
        const ptp_int128_t a = Ns(t1), b = Ns(t2);
        ptp_servo_set_t1_t2(&a, &b);
    }
    // Locks with a small offset; t1 of the lock's stage start is 0.
    void Lock()
    {
        Pair(0, 0);
        ASSERT_EQ(Offset(1000), 0);
        ASSERT_EQ(servo->servoState, uint32_t{PTP_SERVO_LOCKED});
    }
    // Runs the lock into the stage with pairs of t1, offsets 0.
    void ReachStage(uint32_t stage)
    {
        int64_t t1 = 0;
        while (servo->stageIndex < stage) {
            t1 += 125000000;
            Pair(t1, t1);
            ASSERT_LT(t1, 100 * PtpBoard::SECOND);
        }
    }

    static int GetEpoch(ptp_int128_t* time)
    {
        ServoRig* rig = Current();
        if (!rig->epochReadable)
            return -14;
        *time = Ns(rig->epoch);
        return 0;
    }
    static int SetLockStatus(uint32_t status)
    {
        Current()->lockStatus.push_back(status);
        return 0;
    }
    static int SetPulseGen(uint32_t channel, const ptp_int128_t* start, uint32_t m, uint32_t n)
    {
        ServoRig* rig = Current();
        rig->starts.push_back({channel, Ns(*start), m, n});
        if (rig->generatorAnswers.empty())
            return 0;
        const int answer = rig->generatorAnswers.front();
        rig->generatorAnswers.erase(rig->generatorAnswers.begin());
        return answer;
    }
    static void Notify(int32_t kind, int32_t value1, int32_t value2)
    {
        Current()->notifications.push_back({kind, value1, value2});
    }
    static void Analysis(const char* format, va_list args)
    {
        char text[256];
        vsnprintf(text, sizeof text, format, args);
        Current()->analysis += text;
    }
};

} // namespace PtpTest
