/*
 * Runs the library's life cycle and its public API. A virivi_ call takes sem_app and checks
 * g_main_loop_state; most then work directly on the modules. Open, start and close instead set a
 * command bit and block until the stack thread sets the matching done bit, while stop clears
 * s_running and wakes the receiver. The stack thread in main_loop goes from opening the modules to
 * starting the layers, then stays in run() until stopped, and shares the module data with API
 * callers under sem_app. Calls must follow the order open, start, stop, close.
 */
#include "virivi/src/core/ptp_main.h"

#include "src/arch/ptp_dev_kezo.h"
#include "src/arch/ptp_net_kezo.h"
#include "src/arch/ptp_sys_linux.h"
#include "virivi/src/core/ptp_dataset.h"
#include "virivi/src/core/ptp_master.h"
#include "virivi/src/core/ptp_pulse.h"
#include "virivi/src/core/ptp_rcv.h"
#include "virivi/src/core/ptp_ret.h"
#include "virivi/src/core/ptp_slave.h"

#include <atomic>
#include <cstring>

// Moves only after the stack thread has answered, so a failed open or start leaves the former
// state and the call can be tried again.
uint32_t g_main_loop_state = VIRIVI_STATE_CLOSED;

namespace {

// Command and acknowledgement bits of the event word.
enum : uint32_t {
    // Each done bit is its command shifted left by four, as 0x2 for open and 0x20 for its answer.
    // Stop has a done bit but no command bit, because s_running carries that request.
    EV_EXIT = 0x1,
    EV_OPEN = 0x2,
    EV_CLOSE = 0x4,
    EV_START = 0x8,
    EV_EXIT_DONE = 0x10,
    EV_OPEN_DONE = 0x20,
    EV_CLOSE_DONE = 0x40,
    EV_START_DONE = 0x80,
    EV_STOP_DONE = 0x100,
};

constexpr uint32_t PTP_GROUP = 0xE0000181; // 224.0.1.129
constexpr uint16_t EVENT_PORT = 319;
constexpr uint16_t GENERAL_PORT = 320;


// Written by the stack thread before it acknowledges, read by the waiter
// after the acknowledgement (the event mutex orders the two).
int32_t s_result = PTP_RET_OK;
// Owned by the stack thread: set in open_modules, freed on a failed open or at close, and null in
// between.
ptp_module_block_t* s_block = nullptr;
// Cleared by ptp_stop while the stack thread waits for a message.
std::atomic<uint8_t> s_running{0};
// How long the stack thread waits for sem_app before it looks at the
// running flag again.
constexpr uint32_t SEM_APP_POLL_MS = 10;

// Waits for one of the bits, clears what came and hands it back.
uint32_t take_event(uint32_t mask)
{
    uint32_t bits = 0;
    ptp_sys_wait_event(mask, &bits);
    ptp_sys_clear_event(bits);
    return bits;
}

// A module whose own open failed is not counted and so not closed: with opened = 3 the master,
// cycle and dataset modules are closed, in that order.
void close_modules(int opened)
{
    // In reverse of the open order; opened counts the modules opened.
    if (opened > 8)
        ptp_pulse_close();
    if (opened > 7)
        ptp_profile_close();
    if (opened > 6)
        ptp_mng_close();
    if (opened > 5)
        ptp_bmc_close();
    if (opened > 4)
        ptp_slave_close();
    if (opened > 3)
        ptp_servo_close();
    if (opened > 2)
        ptp_master_close();
    if (opened > 1)
        ptp_cycle_close();
    if (opened > 0)
        ptp_dataset_close();
}

int open_modules(void)
{
    s_block = static_cast<ptp_module_block_t*>(ptp_sys_malloc(sizeof(ptp_module_block_t)));
    if (!s_block)
        return PTP_RET_NO_SPACE;
    // Every module begins from zeros at each open, so nothing in the block carries over from an
    // earlier session.
    memset(static_cast<void*>(s_block), 0, sizeof(ptp_module_block_t));
    ptp_module_block_t& b = *s_block;
    int opened = 0;
    // The data sets and the cycle module must come before the master module, whose open reads
    // gp_portDS and programs a cycle timer.
    int ret = ptp_dataset_open(&b.defaultDS, &b.currentDS, &b.parentDS, &b.timePropertiesDS, &b.portDS, &b.origDS);
    // ++opened is never zero here, so it counts the module just opened and lets the next open run.
    // After a failure the && stops before it: if ptp_servo_open, the fourth, fails, opened stays
    // at 3 and the remaining opens are skipped.
    if (ret == PTP_RET_OK && ++opened)
        ret = ptp_cycle_open(&b.cycle);
    if (ret == PTP_RET_OK && ++opened)
        ret = ptp_master_open();
    if (ret == PTP_RET_OK && ++opened)
        ret = ptp_servo_open(&b.servo);
    if (ret == PTP_RET_OK && ++opened)
        ret = ptp_slave_open(&b.slave);
    if (ret == PTP_RET_OK && ++opened)
        ret = ptp_bmc_open(&b.foreignMasterDS);
    if (ret == PTP_RET_OK && ++opened)
        ret = ptp_mng_open(&b.mng);
    if (ret == PTP_RET_OK && ++opened)
        ret = ptp_profile_open(&b.profile);
    if (ret == PTP_RET_OK && ++opened)
        ret = ptp_pulse_open(&b.pulse);
    if (ret != PTP_RET_OK) {
        close_modules(opened);
        ptp_sys_free(s_block);
        s_block = nullptr;
        return ret;
    }
    ptp_set_portState(PTP_PORT_STATE_INITIALIZING);
    return PTP_RET_OK;
}

// Starts the tick, the device and the network in that order. A failure stops what had already
// started, in reverse, so the caller may simply try again.
int start_layers(void)
{
    int ret = ptp_sys_start(PTP_CYCLE_TICK_MS, ptp_cycle_callback);
    if (ret != PTP_RET_OK)
        return ret;
    ret = ptp_dev_start();
    if (ret != PTP_RET_OK) {
        ptp_sys_stop();
        return ret;
    }
    ret = ptp_net_start(PTP_GROUP, EVENT_PORT, GENERAL_PORT);
    if (ret != PTP_RET_OK) {
        ptp_dev_stop();
        ptp_sys_stop();
        return ret;
    }
    ptp_set_portState(PTP_PORT_STATE_LISTENING);
    // Set before main_loop acknowledges the start. Set later, it could overwrite the zero of a
    // ptp_stop that follows at once, and run() would never end.
    s_running = 1;
    return PTP_RET_OK;
}

// Receives and handles messages and timer expiries until ptp_stop.
void run(void)
{
    static ptp_net_rcv_message_t record; // only the stack thread uses it
    for (;;) {
        ptp_debug_core_loop_start();
        // Queued callbacks run before this pass takes sem_app, so this thread does not hold the
        // lock during them.
        ptp_callback_execute_queue();
        const int ret = ptp_net_rcv_message(&record);
        // Tested before ret, so a receive that was interrupted by a stop ends the loop whatever it
        // returned, and its record is not handled.
        if (!s_running)
            break;
        // A failed receive skips the cycle handler too; timers are looked at again on the next
        // good pass.
        if (ret != PTP_RET_OK) {
            PTP_NOTICE("ptp_rcv_message() can't get message. ret=%d\n", ret);
            continue;
        }
        // The API holds sem_app while it waits for this thread to stop: a
        // stop that comes while the lock is awaited ends the loop instead.
        bool locked = false;
        // A wait without limit would deadlock: virivi_stop keeps sem_app until EV_STOP_DONE, which
        // this thread sets only after leaving the loop. With the timeout it sees the cleared flag
        // after about 10 ms at most.
        while (s_running && !(locked = ptp_sys_get_sem_app_timeout(SEM_APP_POLL_MS) != 0)) {
        }
        if (!locked)
            break;
        // With a length of zero there is nothing to dispatch, yet the cycle handler still runs, so
        // timers are served without traffic.
        if (record.length != 0)
            ptp_rcv_handler(&record);
        ptp_cycle_handler();
        ptp_sys_put_sem_app();
    }
    PTP_LOG("--- VIRIVI main loop stop ---\n");
    // From here to the acknowledgement the thread works without sem_app; the caller of ptp_stop
    // holds it and is blocked. The layers stop in the reverse of start_layers.
    ptp_set_portState(PTP_PORT_STATE_INITIALIZING);
    ptp_net_stop();
    ptp_dev_stop();
    ptp_sys_stop();
    // Set only after all three layers are down, so a start that follows finds them stopped.
    ptp_sys_set_event(EV_STOP_DONE);
    // Callbacks left in the queue run after the acknowledgement and so do not hold up the caller
    // of ptp_stop.
    ptp_callback_execute_queue();
}

// The stack thread's body. A failed open ends the thread, as does exit:
// the next open makes a new one, so no two threads wait on the events.
void main_loop(void)
{
    for (;;) {
        PTP_LOG("--- VIRIVI main loop start ---\n");
        // Should both bits come back together, exit wins, and take_event has cleared the open as
        // well.
        if (take_event(EV_EXIT | EV_OPEN) & EV_EXIT) {
            PTP_LOG("--- VIRIVI main loop exit ---\n");
            ptp_sys_set_event(EV_EXIT_DONE);
            return;
        }
        PTP_LOG("--- VIRIVI main loop open ---\n");
        s_result = open_modules();
        // Copied before the acknowledgement: after a failed open the API may create a new thread
        // at once, and that thread writes s_result too.
        const bool opened = s_result == PTP_RET_OK;
        ptp_sys_set_event(EV_OPEN_DONE);
        if (!opened)
            return;
        for (;;) {
            ptp_callback_execute_queue();
            // Close wins over start in the same way. Neither bit is looked at while run() is
            // active, which is why a started library must be stopped before it is closed.
            if (take_event(EV_CLOSE | EV_START) & EV_CLOSE)
                break;
            PTP_LOG("--- VIRIVI main loop start ---\n");
            s_result = start_layers();
            ptp_sys_set_event(EV_START_DONE);
            // After a failed start the modules stay open and the thread waits again for a start or
            // a close. After a stop, run() returns to the same point.
            if (s_result == PTP_RET_OK)
                run();
        }
        PTP_LOG("--- VIRIVI main loop close ---\n");
        // Nine stands for all modules, since the last test in close_modules is opened > 8.
        close_modules(9);
        ptp_sys_free(s_block);
        s_block = nullptr;
        ptp_sys_set_event(EV_CLOSE_DONE);
    }
}

// The bit is consumed as it is seen, so the next wait for the same answer blocks until the stack
// thread sets it anew.
void wait_ack(uint32_t bit)
{
    take_event(bit);
}

bool is_open(void)
{
    return g_main_loop_state != VIRIVI_STATE_CLOSED;
}

// Runs fn under sem_app when the library is open, else -1; wake: the stack
// thread runs its cycle handler at once afterwards.
template <typename Fn>
int when_open(Fn fn, bool wake = false)
{
    // run() holds the same lock while it handles a message and the timers, so fn finds the module
    // data between two passes, not in the middle of one.
    ptp_sys_get_sem_app();
    int ret = PTP_RET_NOT_OPEN;
    if (is_open()) {
        ret = fn();
        // The wake follows whatever fn returned. It is sent with the lock still held, so the stack
        // thread can go on only after the release below.
        if (wake)
            ptp_net_interrupt_rcv_message();
    }
    ptp_sys_put_sem_app();
    return ret;
}

// Like when_open, but an open library that is not started is refused as well, and both refusals
// give PTP_RET_BAD_STATE.
template <typename Fn>
int when_started(Fn fn)
{
    ptp_sys_get_sem_app();
    int ret = PTP_RET_BAD_STATE;
    if (g_main_loop_state == VIRIVI_STATE_STARTED)
        ret = fn();
    ptp_sys_put_sem_app();
    return ret;
}

// The servo mode the holdover and free-run requests ask for.
void update_servo_mode(void)
{
    ptp_origDS_t& o = *gp_origDS;
    // Free-run has priority over holdover. With both requested the mode is free-run; when free-run
    // is then withdrawn, the holdover request still stands and the mode becomes holdover. The
    // servo is called only when the mode changes, so a repeated request does not enter it twice.
    if (o.freerunRequest) {
        if (o.servoMode != PTP_SERVO_FREERUN) {
            o.servoMode = PTP_SERVO_FREERUN;
            ptp_servo_freerun();
        }
    } else if (o.holdoverRequest) {
        if (o.servoMode != PTP_SERVO_HOLDOVER) {
            o.servoMode = PTP_SERVO_HOLDOVER;
            ptp_servo_holdover();
        }
    } else {
        // Going back to normal only records the mode; no servo function is called here.
        o.servoMode = PTP_SERVO_NORMAL;
    }
}

} // namespace

// After a failed open the thread has ended by itself, so no EV_EXIT is owed to it.
int ptp_open(void)
{
    const int ret = ptp_sys_task_create(main_loop);
    if (ret != PTP_RET_OK)
        return ret;
    ptp_sys_set_event(EV_OPEN);
    wait_ack(EV_OPEN_DONE);
    return s_result;
}

int ptp_start(void)
{
    ptp_sys_set_event(EV_START);
    wait_ack(EV_START_DONE);
    return s_result;
}

int ptp_stop(void)
{
    // Cleared before the interrupt. The other way round, the thread could wake, still see one and
    // go back to waiting for a message.
    s_running = 0;
    ptp_net_interrupt_rcv_message();
    wait_ack(EV_STOP_DONE);
    return PTP_RET_OK;
}

int ptp_close(void)
{
    // The close leaves the thread at the top of main_loop, waiting for open or exit, so a second
    // exchange is needed to end it. Waiting for EV_EXIT_DONE keeps the old thread from taking the
    // EV_OPEN meant for the next one.
    ptp_sys_set_event(EV_CLOSE);
    wait_ack(EV_CLOSE_DONE);
    ptp_sys_set_event(EV_EXIT);
    wait_ack(EV_EXIT_DONE);
    return PTP_RET_OK;
}

uint32_t virivi_get_version(void)
{
    return VIRIVI_VERSION;
}

int virivi_open(void)
{
    // sem_app stays held while the stack thread works, here and in virivi_start and virivi_close.
    // What that thread does before it acknowledges must therefore not wait for sem_app.
    ptp_sys_get_sem_app();
    int ret = PTP_RET_BAD_STATE;
    if (g_main_loop_state == VIRIVI_STATE_CLOSED) {
        ret = ptp_open();
        if (ret == PTP_RET_OK)
            g_main_loop_state = VIRIVI_STATE_OPEN;
    }
    ptp_sys_put_sem_app();
    return ret;
}

int virivi_close(void)
{
    ptp_sys_get_sem_app();
    int ret = PTP_RET_BAD_STATE;
    // A started library is refused: virivi_stop has to come first.
    if (g_main_loop_state == VIRIVI_STATE_OPEN) {
        ret = ptp_close();
        g_main_loop_state = VIRIVI_STATE_CLOSED;
    }
    ptp_sys_put_sem_app();
    return ret;
}

int virivi_start(void)
{
    ptp_sys_get_sem_app();
    int ret = PTP_RET_BAD_STATE;
    if (g_main_loop_state == VIRIVI_STATE_OPEN) {
        ret = ptp_start();
        if (ret == PTP_RET_OK)
            g_main_loop_state = VIRIVI_STATE_STARTED;
    }
    ptp_sys_put_sem_app();
    return ret;
}

int virivi_stop(void)
{
    // when_started keeps sem_app through the whole shutdown, which run() allows for by polling for
    // the lock.
    return when_started([] {
        const int ret = ptp_stop();
        g_main_loop_state = VIRIVI_STATE_OPEN;
        return ret;
    });
}

int virivi_change_state_faulty(void)
{
    // A state forced here or by virivi_change_state_disabled does not outlast a stop: run() sets
    // INITIALIZING as it ends, and the next start sets LISTENING.
    return when_started([] { return ptp_set_portState(PTP_PORT_STATE_FAULTY); });
}

int virivi_change_state_disabled(void)
{
    return when_started([] { return ptp_set_portState(PTP_PORT_STATE_DISABLED); });
}

int virivi_get_ptp_state(uint8_t* state)
{
    // As in the other getters, the output is written only when the library is open; at -1 the
    // caller's variable keeps its old value.
    return when_open([state] {
        *state = gp_portDS->portState;
        return PTP_RET_OK;
    });
}

int virivi_get_domainNumber(uint8_t* domainNumber)
{
    return when_open([domainNumber] {
        *domainNumber = gp_defaultDS->domainNumber;
        return PTP_RET_OK;
    });
}

int virivi_get_logAnnounceInterval(int8_t* logAnnounceInterval)
{
    // A power of two in seconds: 1 means an announce every two seconds, -1 one every half second.
    return when_open([logAnnounceInterval] {
        *logAnnounceInterval = gp_portDS->logAnnounceInterval;
        return PTP_RET_OK;
    });
}

int virivi_get_announceReceiptTimeout(uint8_t* announceReceiptTimeout)
{
    // Counted in announce intervals, not seconds: 3 with a logAnnounceInterval of 1 makes six
    // seconds.
    return when_open([announceReceiptTimeout] {
        *announceReceiptTimeout = gp_portDS->announceReceiptTimeout;
        return PTP_RET_OK;
    });
}

int virivi_get_unicast_delay_req(uint8_t* enable)
{
    return when_open([enable] {
        *enable = ptp_slave_get_unicast_delay_req();
        return PTP_RET_OK;
    });
}

int virivi_get_master_info(ptp_master_info_t* info)
{
    return when_open([info] {
        ptp_bmc_get_master_info(info);
        return PTP_RET_OK;
    });
}

int virivi_get_tuning_param(ptp_servo_param_t* param)
{
    return when_open([param] {
        ptp_servo_get_parameter(param);
        return PTP_RET_OK;
    });
}

int virivi_get_epoch(ptp_int128_t* time)
{
    return when_open([time] { return ptp_dev_get_epoch(time); });
}

int virivi_set_domainNumber(uint8_t domainNumber)
{
    // The wake lets the timers react to the new value now and not only after the next message.
    return when_open([domainNumber] { return ptp_set_domainNumber(domainNumber); }, true);
}

int virivi_set_logAnnounceInterval(int8_t logAnnounceInterval)
{
    return when_open([logAnnounceInterval] { return ptp_set_logAnnounceInterval(logAnnounceInterval); }, true);
}

int virivi_set_announceReceiptTimeout(uint8_t announceReceiptTimeout)
{
    return when_open([announceReceiptTimeout] { return ptp_set_announceReceiptTimeout(announceReceiptTimeout); },
                     true);
}

int virivi_set_unicast_delay_req(uint8_t enable)
{
    return when_open([enable] {
        ptp_slave_set_unicast_delay_req(enable);
        return PTP_RET_OK;
    });
}

int virivi_holdover(uint8_t on)
{
    // The request is stored even while free-run overrides it, and takes effect once free-run is
    // switched off.
    return when_open(
        [on] {
            gp_origDS->holdoverRequest = on;
            update_servo_mode();
            return PTP_RET_OK;
        },
        true);
}

int virivi_freerun(uint8_t on)
{
    return when_open(
        [on] {
            gp_origDS->freerunRequest = on;
            update_servo_mode();
            return PTP_RET_OK;
        },
        true);
}

int virivi_enable_ki_coef(uint32_t stage, uint8_t flag)
{
    return when_open([stage, flag] { return ptp_servo_enable_ki_coef(stage, flag); });
}

int virivi_enable_avg_coef(uint32_t stage, uint8_t flag)
{
    return when_open([stage, flag] { return ptp_servo_enable_avg_coef(stage, flag); });
}

int virivi_set_tuning_param(const ptp_servo_param_t* param)
{
    return when_open([param] { return ptp_servo_set_parameter(param); }, true);
}

int virivi_set_pulse_gen(uint32_t m, uint32_t channel)
{
    return when_open(
        [m, channel] {
            // The code returned is that of ptp_pulse_set_freq; the profile and servo calls after
            // it do not depend on it.
            const int ret = ptp_pulse_set_freq(m, channel);
            ptp_profile_disable_pulse(channel);
            ptp_servo_force_unlock();
            return ret;
        },
        true);
}

int virivi_set_video_frame_rate(uint32_t code, uint32_t channel)
{
    return when_open(
        [code, channel] {
            const int ret = ptp_st2059_set_video_frame_rate(code, channel);
            ptp_servo_force_unlock();
            return ret;
        },
        true);
}

int virivi_set_audio_sample_rate(uint32_t rate, uint32_t channel)
{
    return when_open(
        [rate, channel] {
            const int ret = ptp_st2059_set_audio_sample_rate(rate, channel);
            ptp_servo_force_unlock();
            return ret;
        },
        true);
}

int virivi_get_next_video_alignment_point(ptp_int128_t* next, ptp_timecode_t* timecode, ptp_date_t* date,
                                          uint32_t* code, uint8_t* dropFrame, const ptp_int128_t* now,
                                          uint32_t ahead, uint32_t channel)
{
    // [=] copies the pointers, not what they point to, so the results land directly in the
    // caller's variables before the lock is released.
    return when_open([=] {
        return ptp_st2059_get_next_video_alignment_point(next, timecode, date, code, dropFrame, now, ahead, channel);
    });
}

int virivi_get_next_audio_alignment_point(ptp_int128_t* next, uint32_t* code, const ptp_int128_t* now,
                                          uint32_t ahead, uint32_t channel)
{
    return when_open([=] { return ptp_st2059_get_next_audio_alignment_point(next, code, now, ahead, channel); });
}

int virivi_enable_management(uint8_t flag)
{
    return when_open(
        [flag] {
            ptp_mng_enable(flag);
            return PTP_RET_OK;
        },
        true);
}

int virivi_set_mng_cmd_support_table(const ptp_mng_cmd_support_t* support)
{
    return when_open(
        [support] {
            ptp_mng_set_cmd_support_table(support);
            return PTP_RET_OK;
        },
        true);
}

int virivi_set_manufacturerIdentity(uint32_t id)
{
    return when_open(
        [id] {
            ptp_mng_set_manufacturerIdentity(id);
            return PTP_RET_OK;
        },
        true);
}

int virivi_set_productDescription(const char* text, uint8_t length)
{
    return when_open([text, length] { return ptp_set_productDescription(text, length); }, true);
}

int virivi_set_revisionData(const char* text, uint8_t length)
{
    return when_open([text, length] { return ptp_set_revisionData(text, length); }, true);
}

int virivi_set_callback_fnc(ptp_callback_fnc_t fnc)
{
    // Registration needs an open library, so it cannot be done ahead of virivi_open.
    return when_open([fnc] {
        ptp_callback_set_fnc(fnc);
        return PTP_RET_OK;
    });
}

int virivi_set_print_analysis_fnc(ptp_print_analysis_fnc_t fnc)
{
    return when_open([fnc] {
        ptp_set_print_analysis_fnc(fnc);
        return PTP_RET_OK;
    });
}

void virivi_enable_print_analysis(uint8_t enable)
{
    ptp_enable_print_analysis(enable);
}

int virivi_dbg_callback(int32_t value1, int32_t value2)
{
    // The wake sends a running stack thread round its loop, and the next pass begins with the
    // callback queue.
    return when_open(
        [value1, value2] {
            ptp_callback_execute(255, value1, value2);
            return PTP_RET_OK;
        },
        true);
}

int virivi_dbg_print_checkpoint(void)
{
    return when_open([] {
        ptp_dbg_print_checkpoint();
        return PTP_RET_OK;
    });
}

int virivi_dbg_print_foreignMasterDS(void)
{
    // Printed under sem_app, so the message handlers in run() cannot change the table halfway.
    return when_open([] {
        ptp_bmc_dbg_print_foreignMasterDS();
        return PTP_RET_OK;
    });
}
