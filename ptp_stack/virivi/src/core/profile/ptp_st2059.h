#pragma once
// The SMPTE ST 2059-2 profile: the profile identifier, the synchronization
// metadata (SM) TLV a master sends once a second and a slave takes over
// from its master (received through the management module's extension
// table), the per-channel media rates with their part of the alignment-pulse
// lock, and the arithmetic of alignment points, time code and date. Runs on
// the stack thread or under sem_app.

#include "virivi/src/core/ptp_calc.h"

#include <cstdint>

#define PTP_PROFILE_CHANNELS 16u
// A channel's video rate code that stands for the master's rate.
#define PTP_ST2059_RATE_MASTER 11u
// Audio alignment points lie on this grid whatever the sample rate.
#define PTP_ST2059_AUDIO_GRID_NS 4000000u
// Octets of the SM TLV (type, length and 48 octets of value) and of the
// Management message that carries it.
#define PTP_ST2059_SM_TLV_LENGTH 52u
#define PTP_ST2059_SM_MESSAGE_LENGTH 100u

struct ptp_profile_channel_t {
    uint32_t videoRate;   // rate code, 0 none
    uint32_t audioRate;   // any non-zero sample rate aligns on the audio grid
    uint8_t aligned;
};

struct ptp_profile_state_t {
    ptp_profile_channel_t channel[PTP_PROFILE_CHANNELS];
    uint8_t smEnable;
    uint32_t masterRateCode;   // rate of the last SM TLV received, 0 none
    // The SM fields, as in the TLV.
    uint8_t masterLockingStatus;
    uint8_t timeAddressFlags;   // bit 0 drop frame
    int32_t currentLocalOffset;
    int32_t jumpSeconds;
    uint64_t timeOfNextJump;   // s, 48 bits
    uint64_t timeOfNextJam;
    uint64_t timeOfPreviousJam;
    int32_t previousJamLocalOffset;
    uint8_t daylightSaving;
    uint8_t leapSecondJump;
};

struct ptp_timecode_t {
    uint8_t hours;
    uint8_t minutes;
    uint8_t seconds;
    uint8_t frames;
};

struct ptp_date_t {
    uint64_t mjd;   // Modified Julian Day
    uint16_t year;
    uint8_t month;   // 1-12
    uint8_t day;     // 1-31
};

// m frames per n ns of a rate code, with its time-code count base and the
// defaultSystemFrameRate of the SM TLV; 0 and unknown codes give m = n = 0.
struct ptp_st2059_rate_t {
    uint32_t m;
    uint32_t n;
    uint32_t countBase;
    uint32_t numerator;
    uint32_t denominator;
};
ptp_st2059_rate_t ptp_st2059_rate(uint32_t code);

extern ptp_profile_state_t* gp_profile;

int ptp_profile_open(ptp_profile_state_t* state);
void ptp_profile_close(void);
// The six octets 68 97 E8 00 01 00; returns out.
uint8_t* ptp_profile_get_profile_identifier(uint8_t* out);

// Cycle timer 6 (MASTER): sends the SM TLV.
void ptp_st2059_cycle_send_sm_tlv(void);
// The SM TLV from the context, 52 octets from its tlvType.
void ptp_st2059_write_sm_tlv(uint8_t* tlv);
// Management extension handler of tlvType 3: the TLV and the octets from
// its start to the end of the message.
void ptp_st2059_rcv_sm_tlv(uint8_t actionField, const uint8_t* tlv, uint32_t length);

int ptp_st2059_set_video_frame_rate(uint32_t code, uint32_t channel);
int ptp_st2059_set_audio_sample_rate(uint32_t rate, uint32_t channel);

// Whole frames of rate m/n before t: floor(t x m / n). -5 when m or n is 0.
int ptp_st2059_frames(ptp_int128_t* frames, const ptp_int128_t* t, uint32_t m, uint32_t n);
// Time of frame k: ceil(k x n / m). -5 when m or n is 0.
int ptp_st2059_frame_start(ptp_int128_t* start, const ptp_int128_t* k, uint32_t m, uint32_t n);

// The alignment point after now, ahead frames further on, of a channel's
// video rate, with the time code and date of its time-code frame. Any
// output may be null. 0 or -5.
int ptp_st2059_get_next_video_alignment_point(ptp_int128_t* next, ptp_timecode_t* timecode, ptp_date_t* date,
                                              uint32_t* code, uint8_t* dropFrame, const ptp_int128_t* now,
                                              uint32_t ahead, uint32_t channel);
// The 4 ms audio grid point after now, ahead periods further on. 0 or -5.
int ptp_st2059_get_next_audio_alignment_point(ptp_int128_t* next, uint32_t* code, const ptp_int128_t* now,
                                              uint32_t ahead, uint32_t channel);
// Time code and date of the time-code frame at f, of rate code (m/n) with
// drop-frame flag d, following the daily jams of the SM fields. Either
// output may be null. 0 or -5.
int ptp_st2059_calc_timecode(ptp_timecode_t* timecode, ptp_date_t* date, const ptp_int128_t* f, uint32_t code,
                             uint32_t m, uint32_t n, uint8_t d);

// The profile's part of the alignment-pulse lock.
int ptp_profile_disable_pulse(uint32_t channel);
// Starts every media channel not yet aligned on its next alignment point;
// 1 when all are started, 0 when the generator kept refusing.
int ptp_profile_exec_pulse_lock(void);
void ptp_profile_exec_pulse_unlock(void);
