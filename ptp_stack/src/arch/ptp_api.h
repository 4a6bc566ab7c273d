#pragma once
// The FPGA's PTP time base: the epoch counter (PTP seconds and nanoseconds,
// advanced by a fractional divider of the 200 MHz reference) and the two
// media timers derived from it, RTP 90 kHz (timer 0, video) and RTP 48 kHz
// (timer 1, audio). It sets, steps and steers the epoch; once the epoch is
// locked it runs both timers at their nominal frequencies scaled by the
// epoch's correction and aligns their count and phase to PTP time (SMPTE
// ST 2059 alignment). It also keeps the servo's last sample offset.
//
// Registers are reached only through the callbacks given to init; the class
// takes no lock. Refusals are reported on standard output ("ERROR:",
// "WARNING:" lines); "INFO:" lines only while verbose is set.

#include "src/arch/ptp_reg_access.h"

#include <cstdint>

class ptp_api_class {
public:
    // Epoch counter registers (offsets from the base).
    static constexpr uint32_t PTP_EPOCH_SET_SEC = 0x20;
    static constexpr uint32_t PTP_EPOCH_SET_NSEC = 0x24;
    static constexpr uint32_t PTP_EPOCH_SET_STROBE = 0x28;
    static constexpr uint32_t PTP_EPOCH_FREQ_NUM = 0x30;
    static constexpr uint32_t PTP_EPOCH_FREQ_DEN = 0x34;
    static constexpr uint32_t PTP_EPOCH_FREQ_STROBE = 0x38;
    static constexpr uint32_t PTP_EPOCH_STEP_SEC = 0x40;
    static constexpr uint32_t PTP_EPOCH_STEP_NSEC = 0x44;
    static constexpr uint32_t PTP_EPOCH_STEP_STROBE = 0x48;
    static constexpr uint32_t PTP_EPOCH_SECONDS = 0x50;
    static constexpr uint32_t PTP_EPOCH_SECONDS_2 = 0x54;
    static constexpr uint32_t PTP_PHASE_LOAD = 0x80000000u;
    static constexpr uint32_t PTP_SLEW_IN_PROGRESS = 1u;
    // Rounds of the latch and seconds loops.
    static constexpr uint32_t PTP_READ_ROUNDS = 65536;

    // Register offsets of one media timer.
    struct timer_regs_t {
        uint32_t freq_num, freq_den, freq_strobe;
        uint32_t count_offset, phase;
        uint32_t latch_ctrl, latch_sec, latch_nsec, latch_count;
        uint32_t slew_num, slew_den, slew_strobe, slew_periods, slew_status;
    };
    static const timer_regs_t timer_regs[2];

    // Results of adjust_timer_offset.
    enum {
        ADJ_STARTED = 0,
        ADJ_EXCESSIVE_OFFSET = 1,
        ADJ_ONGOING = 2,
        ADJ_NOT_LOCKED = 3,
        ADJ_ARG_TOO_LARGE = 4,
        ADJ_NO_TIMER = 5,
        ADJ_NOT_NEEDED = 6,
    };
    static const char* adjust_text(int code);

    ptp_api_class() = default;

    // Stores the callbacks and the base; clears lock status and selection.
    void init(ptp_reg_read_fn_t read, ptp_reg_write_fn_t write, uint32_t base);

    int set_epoch_timer_increment(int32_t ns);
    int set_epoch_time(uint32_t seconds, uint32_t nanoseconds, uint32_t flag);
    int add_sub_epoch_time(int32_t seconds, int32_t nanoseconds);
    int set_epoch_timer_freq(double frequency, double* actual, double* error);
    int set_lock_status(uint32_t status);
    uint32_t get_lock_status() const { return lock_status; }

    int select_timer(uint32_t n);
    int set_timer_freq(double frequency, bool lock_to_epoch, bool store_nominal, double* actual, double* error);
    int set_all_timer_freqs(bool lock_to_epoch);
    int timer_set_adj_precalc(bool adjusting, uint32_t* count, uint32_t* phase, uint32_t* time_label,
                              double* error);
    int setup_timer_ofs_phase();
    int setup_all_timer_ofs_phase();
    int adjust_timer_offset(uint32_t max_diff_ns);
    // (timer 0 code << 16) | (timer 1 code << 8); flags bit n prints timer n.
    uint32_t adjust_all_timer_offsets(uint32_t max_diff_ns, uint32_t print_flags);

    // Count (the timer value at the next tick) and phase (reference clocks
    // to it) of a timer of frequency f at PTP time s, ns; error in ns.
    void calc_rtp_val_phase(uint32_t s, uint32_t ns, double f, uint32_t* count, uint32_t* phase, double* error);
    // Continued-fraction approximation num/den of x, to within x / 2^32;
    // with round, scaled towards the N value passed in den, in steps.
    void double_to_ratio(double x, bool round, double step, uint32_t* num, uint32_t* den, double* error);

    void set_sample_offset(int32_t seconds, int32_t nanoseconds);
    int32_t get_sample_offset(int32_t* seconds, int32_t* nanoseconds) const;

    uint32_t get_ptp_seconds();
    // "%6u %02u:%02u:%02u" (days, hours, minutes, seconds); valid until the
    // next call.
    const char* display_seconds(uint32_t seconds);
    int int_read_reg(uint32_t offset, uint32_t* value);
    int int_write_reg(uint32_t offset, uint32_t value);
    static double dabs(double x) { return x < 0 ? -x : x; }

    // The data model, in order, with the values of a new object.
    ptp_reg_write_fn_t write_fn = nullptr;
    ptp_reg_read_fn_t read_fn = nullptr;
    uint8_t verbose = 1;
    int32_t rtp90_mode = 2;
    int32_t rtp48_mode = 2;
    uint32_t base = 0;
    double ref_freq = 200000000.0;
    uint32_t ratio_precision = 32;
    double rtp90_nominal = 90000.0;
    double rtp48_nominal = 48000.0;
    uint32_t lock_status = 0;
    struct n_round_t {
        uint8_t enabled = 0;
        uint32_t n_value = 0;
        double step = 0.1;
    } n_round[2];
    uint32_t last_seconds[2] = {0, 0};
    int32_t epoch_increment = 0;
    double epoch_ratio = -1.0;
    uint8_t timer_freq_set[2] = {0, 0};
    uint32_t epoch_num = 0, epoch_den = 0;
    uint32_t timer_num[2] = {0, 0}, timer_den[2] = {0, 0};
    struct selected_t {
        timer_regs_t regs{};
        uint32_t number = 0;
        n_round_t n_round;
        uint8_t valid = 0;
    } selected;
    uint32_t latched_sec[2] = {0, 0}, latched_nsec[2] = {0, 0};
    int32_t sample_offset_sec = 0, sample_offset_nsec = 0;

private:
    void strobe(uint32_t offset);
    double nominal(uint32_t timer) const { return timer == 0 ? rtp90_nominal : rtp48_nominal; }
    char seconds_text[32] = {};
};
