#pragma once
// The servo: disciplines the epoch counter, the clock the media timers
// follow, to the followed master. Large offsets step the epoch; a small one
// locks, after which a first-order filter of the offset drives a staged
// proportional-integral frequency correction, with limits, holdover on the
// average of recent coefficients and free run.
//
// Coefficients are frequency ratios with 50 fraction bits (1.0 is 2^50),
// applied through the device layer; the rings keep them with 30 fraction
// bits. Runs on the stack thread or under sem_app.

#include "virivi/src/core/ptp_calc.h"

#include <cstdint>

#define PTP_SERVO_STAGES 5u
#define PTP_SERVO_HOLDOVER_MAX 230400u
#define PTP_SERVO_FREQ_SAMPLES 23040u
#define PTP_SERVO_COEF_ONE (uint64_t{1} << 50)
#define PTP_SERVO_COEF_MIN uint64_t{0x3999999999999}   // 0.9
#define PTP_SERVO_COEF_MAX uint64_t{0x4666666666666}   // 1.1

enum { PTP_SERVO_UNLOCKED = 0, PTP_SERVO_LOCKED = 1 };

// Notifications the servo queues.
enum {
    PTP_CB_SERVO_STAGE = 6,          // (new stage, 0)
    PTP_CB_SERVO_OFFSET_LIMIT = 19,  // (offset, 0)
    PTP_CB_SERVO_JUMP_LIMIT = 20,    // (jump, 0)
    PTP_CB_SERVO_WARN_LIMIT = 21,    // (offset, 0)
    PTP_CB_SERVO_COEF_LIMITED = 22,  // (requested >> 20, limited >> 20)
};

// One stage of the lock. A zero duration makes the stage final; a zero
// limit switches its check off.
struct ptp_servo_stage_t {
    uint8_t avgEnable;
    uint8_t kiEnable;
    ptp_int128_t duration;      // ns of t1
    ptp_int128_t offsetLimit;   // ns
    uint32_t countLimit;        // rejections in a row before a reset
    ptp_int128_t jumpLimit;     // ns between two offsets
    ptp_int128_t warnLimit;     // ns
    int64_t coefStepLimit;      // coefficient units (2^-50)
    uint32_t kp;                // configured value x 2^10
    uint32_t ki;
    uint32_t a1;
    uint32_t b0;
    uint16_t kiBase;
    uint16_t b0Base;
};

// The servo's part of the module block (about 1 MB).
struct ptp_servo_state_t {
    ptp_servo_stage_t stage[PTP_SERVO_STAGES];
    ptp_int128_t calibration;     // added to every offset
    ptp_int128_t lockThreshold;   // largest |offset| that locks instead of stepping
    uint32_t holdoverSamples;     // 0: no holdover
    uint32_t holdoverRing[PTP_SERVO_HOLDOVER_MAX];
    uint32_t holdoverIndex;
    uint8_t holdoverFull;
    uint32_t freqRingSize;
    uint32_t freqRing[PTP_SERVO_FREQ_SAMPLES];
    uint16_t freqIndex;
    uint8_t freqFull;
    uint32_t servoState;
    uint32_t stageIndex;
    uint32_t outOfRangeCount;
    uint64_t baseCoef;
    uint64_t currentCoef;
    int64_t filterState;   // 1/1024 ns
    ptp_int128_t prevT1;
    ptp_int128_t prevT2;
    ptp_int128_t stageStartT1;
    ptp_int128_t prevOffset;
    uint8_t prevOffsetValid;
};

// The parameter record of set and get (176 octets).
struct ptp_servo_stage_param_t {
    uint32_t duration;        // ms
    uint32_t offsetLimit;     // ns
    uint32_t countLimit;
    uint32_t jumpLimit;       // ns
    uint32_t warnLimit;       // ns
    uint32_t coefStepLimit;   // coefficient units of 2^-30
    uint16_t kp;
    uint16_t ki;
    uint16_t b0;
    uint16_t reserved;
};
struct ptp_servo_param_t {
    ptp_servo_stage_param_t stage[PTP_SERVO_STAGES];
    int32_t calibration;      // ns
    uint32_t lockThreshold;   // ns
    uint32_t holdoverSamples;
    uint32_t reserved;
};
static_assert(sizeof(ptp_servo_param_t) == 176, "the servo parameter record is 176 octets");

extern ptp_servo_state_t* gp_servo;
// Abnormal samples in a row while locked; one counter for the process.
extern int32_t timeError;

// The parameters every open starts from.
void ptp_servo_default_parameter(ptp_servo_param_t* param);

int ptp_servo_open(ptp_servo_state_t* state);
void ptp_servo_close(void);
int ptp_servo_set_parameter(const ptp_servo_param_t* param);
int ptp_servo_get_parameter(ptp_servo_param_t* param);
int ptp_servo_enable_ki_coef(uint32_t stage, uint8_t flag);
int ptp_servo_enable_avg_coef(uint32_t stage, uint8_t flag);
// Rescales the filter for portDS.logSyncInterval.
void ptp_servo_set_logSyncInterval(void);
// Frequency sampling: the master's t1 (corrections added) and the local t2.
void ptp_servo_set_t1_t2(const ptp_int128_t* t1, const ptp_int128_t* t2);
// The control step; 1 when the epoch was stepped, else 0.
int ptp_servo_set_sample_offset(const ptp_int128_t* offset);
void ptp_servo_change_portState(uint8_t oldState, uint8_t newState);
void ptp_servo_holdover(void);
void ptp_servo_freerun(void);
void ptp_servo_force_unlock(void);
