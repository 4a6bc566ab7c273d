#pragma once
// The protocol library: its entry points (virivi_...), each guarded by the
// API state and sem_app, and the main module, whose stack thread builds and
// tears down the protocol modules, receives messages and runs the cycle
// timers. Results are 0 or a negative stack code.
//
// API state: closed (0) -> virivi_open -> open (1) -> virivi_start ->
// started (2) -> virivi_stop -> open (1) -> virivi_close -> closed (0).
// Every open creates one stack thread and every close ends it.

#include "virivi/src/core/profile/ptp_st2059.h"
#include "virivi/src/core/ptp_bmc.h"
#include "virivi/src/core/ptp_calc.h"
#include "virivi/src/core/ptp_cycle.h"
#include "virivi/src/core/ptp_dataset.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_mng.h"
#include "virivi/src/core/ptp_pulse.h"
#include "virivi/src/core/ptp_servo.h"
#include "virivi/src/core/ptp_slave.h"

#include <cstdint>

#define VIRIVI_VERSION 0x04020000u

// Every module's state, made at each open and freed at close.
struct ptp_module_block_t {
    ptp_defaultDS_t defaultDS;
    ptp_currentDS_t currentDS;
    ptp_parentDS_t parentDS;
    ptp_timePropertiesDS_t timePropertiesDS;
    ptp_portDS_t portDS;
    ptp_origDS_t origDS;
    ptp_cycle_state_t cycle;
    ptp_servo_state_t servo;
    ptp_slave_context_t slave;
    ptp_foreignMasterDS_t foreignMasterDS;
    ptp_mng_context_t mng;
    ptp_profile_state_t profile;
    ptp_pulse_state_t pulse;
};

enum { VIRIVI_STATE_CLOSED = 0, VIRIVI_STATE_OPEN = 1, VIRIVI_STATE_STARTED = 2 };

// Read and written under sem_app only.
extern uint32_t g_main_loop_state;

// Main module, called under sem_app; each waits for the stack thread.
int ptp_open(void);
int ptp_start(void);
int ptp_stop(void);
int ptp_close(void);

uint32_t virivi_get_version(void);
// -6 in the wrong state, else the main module's result.
int virivi_open(void);
int virivi_close(void);
int virivi_start(void);
int virivi_stop(void);
int virivi_change_state_faulty(void);
int virivi_change_state_disabled(void);

// The rest: -1 while the library is not open.
int virivi_get_ptp_state(uint8_t* state);
int virivi_get_domainNumber(uint8_t* domainNumber);
int virivi_get_logAnnounceInterval(int8_t* logAnnounceInterval);
int virivi_get_announceReceiptTimeout(uint8_t* announceReceiptTimeout);
int virivi_get_unicast_delay_req(uint8_t* enable);
int virivi_get_master_info(ptp_master_info_t* info);
int virivi_get_tuning_param(ptp_servo_param_t* param);
int virivi_get_epoch(ptp_int128_t* time);
int virivi_set_domainNumber(uint8_t domainNumber);
int virivi_set_logAnnounceInterval(int8_t logAnnounceInterval);
int virivi_set_announceReceiptTimeout(uint8_t announceReceiptTimeout);
int virivi_set_unicast_delay_req(uint8_t enable);
int virivi_holdover(uint8_t on);
int virivi_freerun(uint8_t on);
int virivi_enable_ki_coef(uint32_t stage, uint8_t flag);
int virivi_enable_avg_coef(uint32_t stage, uint8_t flag);
int virivi_set_tuning_param(const ptp_servo_param_t* param);
int virivi_set_pulse_gen(uint32_t m, uint32_t channel);
int virivi_set_video_frame_rate(uint32_t code, uint32_t channel);
int virivi_set_audio_sample_rate(uint32_t rate, uint32_t channel);
int virivi_get_next_video_alignment_point(ptp_int128_t* next, ptp_timecode_t* timecode, ptp_date_t* date,
                                          uint32_t* code, uint8_t* dropFrame, const ptp_int128_t* now,
                                          uint32_t ahead, uint32_t channel);
int virivi_get_next_audio_alignment_point(ptp_int128_t* next, uint32_t* code, const ptp_int128_t* now,
                                          uint32_t ahead, uint32_t channel);
int virivi_enable_management(uint8_t flag);
int virivi_set_mng_cmd_support_table(const ptp_mng_cmd_support_t* support);
int virivi_set_manufacturerIdentity(uint32_t id);
int virivi_set_productDescription(const char* text, uint8_t length);
int virivi_set_revisionData(const char* text, uint8_t length);
int virivi_set_callback_fnc(ptp_callback_fnc_t fnc);
int virivi_set_print_analysis_fnc(ptp_print_analysis_fnc_t fnc);
// Any state, without the lock.
void virivi_enable_print_analysis(uint8_t enable);
int virivi_dbg_callback(int32_t value1, int32_t value2);
int virivi_dbg_print_checkpoint(void);
int virivi_dbg_print_foreignMasterDS(void);
