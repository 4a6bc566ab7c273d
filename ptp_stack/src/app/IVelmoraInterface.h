#pragma once
// The PTP stack as the server drives it: register access, addresses,
// domain and announce interval, start and stop, received datagrams in and
// finished Ethernet frames out, port state, sample offset, and the masters
// heard on the network.

#include "src/arch/ptp_reg_access.h"

#include <cstdint>

class IVelmoraInterface {
public:
    // One master of the stack's master list.
    struct VelmorPtpMasterInfo_t {
        uint8_t domainNumber;
        uint32_t srcIpAddress;
        uint64_t srcMacAddress;   // six octets, first most significant, in the low 48 bits
        uint8_t priority1;
        uint8_t priority2;
        uint64_t clockIdentity;   // first octet most significant
        uint32_t clockClass;
        uint8_t clockAccuracy;
        uint32_t timeSource;
        uint8_t isSyncMaster;     // the master the port follows
    };
    enum VelmoraPtpMasterEventType_e {
        VELMORA_PTP_MASTER_ADDED = 0,
        VELMORA_PTP_MASTER_REMOVED = 1,
        VELMORA_PTP_MASTER_CHANGED = 2,
    };
    // The stack's log levels, 0 (nothing) to 7 (dumps only).
    enum VelmoraLogLevel_e {
        VELMORA_LOG_NONE = 0,
        VELMORA_LOG_LOG = 1,
        VELMORA_LOG_ERR = 2,
        VELMORA_LOG_NOTICE = 3,
        VELMORA_LOG_INFO = 4,
        VELMORA_LOG_DEBUG = 5,
        VELMORA_LOG_FUNC = 6,
        VELMORA_LOG_DUMP = 7,
    };
    // Runs on the stack thread with the stack's API lock held: it must not
    // call back into the stack; the record is valid during the call only.
    typedef void (*VelmoraMasterCbFunc_t)(void* user, const VelmorPtpMasterInfo_t& info,
                                          VelmoraPtpMasterEventType_e kind);

    virtual ~IVelmoraInterface() = default;

    // Register offsets are relative to the FPGA register window.
    virtual void PtpInit(ptp_reg_read_fn_t read, ptp_reg_write_fn_t write, ptp_reg_block_read_fn_t blockRead,
                         uint32_t timerBase, uint32_t macBase) = 0;
    // 3 in SLAVE, 2 in any other port state, 0 while the stack is not open.
    virtual int GetPtpState() = 0;
    virtual void SetLogLevel(VelmoraLogLevel_e level) = 0;
    virtual int SetGrandMasterDomain(uint8_t domain) = 0;
    virtual int SetPtpLogAnnounceInterval(int8_t logInterval) = 0;
    // Interface 0's source addresses (IPv4 in network order).
    virtual void SetPtpIpAddress(const uint8_t ip[4], const uint8_t mac[6]) = 0;
    virtual int PtpOpen(ptp_reg_read_fn_t read, ptp_reg_write_fn_t write, ptp_reg_block_read_fn_t blockRead,
                        const uint8_t mac0[6], const uint8_t ip0[4], const uint8_t mac1[6], const uint8_t ip1[4],
                        uint8_t unused) = 0;
    // Writes the port value to the MAC unit, then opens and starts the stack.
    virtual int PtpStart(uint32_t port) = 0;
    virtual int PtpStop() = 0;
    virtual int PtpClose() = 0;
    // A received PTP message (the UDP payload) with its sender's addresses.
    virtual int PtpRcvPkt(const uint8_t* msg, uint32_t length, uint32_t ethNum, uint32_t senderIp,
                          const uint8_t senderMac[6]) = 0;
    // Before a received message is read: true once the stack's receive ring
    // has room for it, false when none came within timeoutMs or after
    // WakePtpRcvRoom (the message waits where it is meanwhile).
    virtual bool WaitPtpRcvRoom(uint32_t timeoutMs) = 0;
    // Ends a wait of WaitPtpRcvRoom at once; the facade's receive thread is
    // paused or cancelled.
    virtual void WakePtpRcvRoom() = 0;
    // Counts the stack's clears of the receive time stamps (a port taking
    // the slave or master state): a Sync that came before one and is handed
    // over after it finds no time stamp.
    virtual uint32_t PtpRcvTimestampClears() { return 0; }
    // The oldest frame to send; the buffer holds 554 octets. 0 when a frame
    // was copied, non-zero when none came within the send wait.
    virtual int PtpSndPkt(uint8_t* frame, uint32_t* length, uint32_t* ethNum) = 0;
    // The servo's last sample offset; returns the nanoseconds.
    virtual int32_t GetPtpSampleOffset(int32_t* seconds, int32_t* nanoseconds) = 0;
    virtual void SetVelmoraMasterCbFunc(VelmoraMasterCbFunc_t fnc, void* user) = 0;
    // Ends a wait of PtpSndPkt at once (none came); the facade's send thread
    // is paused or cancelled.
    virtual void WakePtpSndPkt() {}
};
