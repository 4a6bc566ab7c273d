/*
 * Declares the object through which an application opens, runs, feeds and drains the PTP stack.
 * Its own state is one callback and a user pointer: SetVelmoraMasterCbFunc fills the pair, and
 * PtpMasterCbFunc, static so that it fits a plain function pointer, finds it again through its
 * self argument. From that registration on the stack holds the object's address, which the
 * destructor withdraws.
 */
#pragma once
// The stack facade: each operation forwards to one entry point of the
// stack (library API, network layer, the register objects of ll_api).

#include "src/app/IVelmoraInterface.h"
#include "virivi/src/core/ptp_dataset.h"

#include <atomic>

class VelmoraInterface : public IVelmoraInterface {
public:
    VelmoraInterface() = default;
    ~VelmoraInterface() override;

    void PtpInit(ptp_reg_read_fn_t read, ptp_reg_write_fn_t write, ptp_reg_block_read_fn_t blockRead,
                 uint32_t timerBase, uint32_t macBase) override;
    int GetPtpState() override;
    void SetLogLevel(VelmoraLogLevel_e level) override;
    int SetGrandMasterDomain(uint8_t domain) override;
    int SetPtpLogAnnounceInterval(int8_t logInterval) override;
    void SetPtpIpAddress(const uint8_t ip[4], const uint8_t mac[6]) override;
    int PtpOpen(ptp_reg_read_fn_t read, ptp_reg_write_fn_t write, ptp_reg_block_read_fn_t blockRead,
                const uint8_t mac0[6], const uint8_t ip0[4], const uint8_t mac1[6], const uint8_t ip1[4],
                uint8_t unused) override;
    int PtpStart(uint32_t port) override;
    int PtpStop() override;
    int PtpClose() override;
    int PtpRcvPkt(const uint8_t* msg, uint32_t length, uint32_t ethNum, uint32_t senderIp,
                  const uint8_t senderMac[6]) override;
    bool WaitPtpRcvRoom(uint32_t timeoutMs) override;
    uint32_t PtpRcvTimestampClears() override;
    void WakePtpRcvRoom() override;
    int PtpSndPkt(uint8_t* frame, uint32_t* length, uint32_t* ethNum) override;
    int32_t GetPtpSampleOffset(int32_t* seconds, int32_t* nanoseconds) override;
    void SetVelmoraMasterCbFunc(VelmoraMasterCbFunc_t fnc, void* user) override;
    void WakePtpSndPkt() override;

    // The stack's master callback (stack thread, under the API lock).
    static void PtpMasterCbFunc(void* self, const ptp_master_record_t* entry, int32_t kind);

private:
    // Atomic because the application's thread writes it while the stack thread reads it. The
    // atomic members also make the class non-copyable, which matters as the stack keeps a pointer
    // to this one object.
    std::atomic<VelmoraMasterCbFunc_t> m_MasterCb{nullptr};
    // Handed back unchanged as the callback's first argument; while it is null, events are
    // dropped.
    std::atomic<void*> m_MasterCbUser{nullptr};
};
