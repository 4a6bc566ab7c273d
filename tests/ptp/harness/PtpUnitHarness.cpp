// ptp_unit_harness: the unit's PTP side alone, for lab tests and benches.
// Run inside the unit's network namespace (scripts/netns-lab exec LAB unit
// ...): a temporary system root with the simulated FPGA window, the epoch
// counter and the MAC time-stamp unit (whose tap watches "eth0"), and one
// PtpControl driven as the controller drives it: stop, the addresses eth0
// has, start on "eth0" port 0, domain, announce interval.
//
// It first prints {"startNs":N}, its start on CLOCK_MONOTONIC (t = 0, so
// that a test can place its own moments on the harness's time), then every
// 100 ms one JSON line
//   {"t":S,"presence":0|1,"sampleOffsetNs":N,"trueOffsetNs":N,"coefficient":X,"rate":X}
// (t: seconds since start; trueOffsetNs: epoch E minus CLOCK_REALTIME;
// coefficient: the epoch frequency programmed, relative to nominal; rate:
// epoch nanoseconds per host nanosecond, reference error included), and for
// each master event of the stack
//   {"t":S,"masterEvent":K,"clockIdentity":"hex","ip":"a.b.c.d","mac":"aa:..","priority1":N,"domain":N,"isSyncMaster":0|1}
//
// Options: --reference-error-ppb N (the epoch reference's error, default 0),
// --domain N (default 127), --announce-interval N (default -2),
// --duration SECONDS (default 10; SIGTERM or SIGINT end it sooner).
// Exit status 0, or 2 on bad usage or when eth0 has no address.

#include "RegisterModel.h"
#include "TempRoot.h"
#include "dlv/Arp.h"
#include "hal/FpgaMemAdapter.h"
#include "ptp/PtpControl.h"
#include "simboard/PtpTimerModel.h"
#include "simboard/PtpTimestampModel.h"

#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

const char* const INTERFACE = "eth0";
constexpr int64_t SECOND = 1000000000;
constexpr int64_t PERIOD_NS = 100000000;

std::atomic<bool> s_Stop{false};
std::mutex s_Print;
int64_t s_Start = 0;   // monotonic ns

void OnSignal(int)
{
    s_Stop = true;
}

int64_t Monotonic()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * SECOND + t.tv_nsec;
}

void SleepUntil(int64_t monotonicNs)
{
    const timespec t{static_cast<time_t>(monotonicNs / SECOND), static_cast<long>(monotonicNs % SECOND)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR && !s_Stop) {
    }
}

void OnMaster(void*, const IVelmoraInterface::VelmorPtpMasterInfo_t& info,
              IVelmoraInterface::VelmoraPtpMasterEventType_e kind)
{
    uint8_t mac[6];
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(info.srcMacAddress >> (40 - 8 * i));
    std::lock_guard<std::mutex> hold(s_Print);
    printf("{\"t\":%.2f,\"masterEvent\":%d,\"clockIdentity\":\"%016" PRIx64 "\",\"ip\":\"%s\",\"mac\":\"%s\",\"priority1\":%u,"
           "\"domain\":%u,\"isSyncMaster\":%u}\n",
           static_cast<double>(Monotonic() - s_Start) / SECOND, static_cast<int>(kind), info.clockIdentity, ZQ::CIpAddress(info.srcIpAddress).ToString().c_str(),
           ZQ::CMacAddress(mac).ToString().c_str(), unsigned{info.priority1}, unsigned{info.domainNumber},
           unsigned{info.isSyncMaster});
}

bool Number(const char* text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

int Usage()
{
    fprintf(stderr, "usage: ptp_unit_harness [--reference-error-ppb N] [--domain N] [--announce-interval N] "
                    "[--duration SECONDS]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    double errorPpb = 0, domain = 127, interval = -2, duration = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        double* target = option == "--reference-error-ppb" ? &errorPpb
                         : option == "--domain"            ? &domain
                         : option == "--announce-interval" ? &interval
                         : option == "--duration"          ? &duration
                                                           : nullptr;
        if (!target || i + 1 == argc || !Number(argv[++i], *target))
            return Usage();
    }
    if (domain < 0 || domain > 255 || interval < -128 || interval > 127 || duration < 0)
        return Usage();

    ZQ::CMacAddress mac;
    ZQ::CIpAddress ip;
    if (!Dlv::InterfaceAddresses(INTERFACE, mac, ip) || ip.GetValue() == 0) {
        fprintf(stderr, "ptp_unit_harness: %s has no IPv4 address here (run it in the unit's namespace)\n", INTERFACE);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    s_Start = Monotonic();
    printf("{\"startNs\":%" PRId64 "}\n", s_Start);
    struct sigaction action{};
    action.sa_handler = OnSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    FpgaMemAdapter& window = TestSupport::SimFpgaWindow();
    SimBoard::FpgaWindowModel& model = TestSupport::SimFpgaWindowModel();
    TestSupport::TempRoot root;
    root.Write("/var/log/ptp.log", "");
    SimBoard::PtpTimerModel timer(model, PtpControl::TIMER_BASE);
    SimBoard::PtpTimestampModel unit(model, PtpControl::MAC_BASE, &timer);
    timer.SetReferenceErrorPpb(errorPpb);
    {
        PtpControl control(window);
        // The stack reports to a subscriber with a user pointer only.
        control.SubscribeMasterCbFunc(OnMaster, &s_Print);
        // The addresses before the start: the stack takes its clock identity
        // from the MAC it has when the start opens it.
        control.StopSynchronization();
        control.SetIpAddress(ip, mac);
        control.StartSynchronization(INTERFACE, 0);
        control.SetGrandMasterDomain(static_cast<uint8_t>(domain));
        control.SetPtpLogAnnounceInterval(static_cast<int8_t>(interval));

        const int64_t start = s_Start;
        const int64_t end = start + static_cast<int64_t>(duration * SECOND);
        for (int64_t next = start + PERIOD_NS; next <= end && !s_Stop; next += PERIOD_NS) {
            SleepUntil(next);
            const bool presence = control.GetPtpPresence();
            int32_t seconds = 0, nanoseconds = 0;
            control.GetSampleOffset(seconds, nanoseconds);
            const int64_t offset = timer.OffsetNs();
            const unsigned num = model.Peek(PtpControl::TIMER_BASE + SimBoard::PtpTimerModel::FREQ_NUM);
            const unsigned den = model.Peek(PtpControl::TIMER_BASE + SimBoard::PtpTimerModel::FREQ_DEN);
            // The nominal ratio is 1/2 (a 10 ns increment at 100 MHz).
            const double coefficient = den ? 2.0 * num / den : 0.0;
            std::lock_guard<std::mutex> hold(s_Print);
            printf("{\"t\":%.1f,\"presence\":%d,\"sampleOffsetNs\":%" PRId64 ",\"trueOffsetNs\":%" PRId64
                   ",\"coefficient\":%.9f,\"rate\":%.9f}\n",
                   static_cast<double>(Monotonic() - start) / SECOND, presence ? 1 : 0,
                   int64_t{seconds} * SECOND + nanoseconds, offset, coefficient, timer.EpochRate());
        }
        control.StopSynchronization();
    }
    return 0;
}
