#pragma once
// The PTP stack's door to the world: register access through PtpHal,
// datagrams of the PTP multicast groups in on "PtpControlThread" (with their
// sender's addresses), finished Ethernet frames out on "PtpSendThread"
// through a raw packet socket, and the stack's start, stop, configuration
// and status calls with their log lines. The PTP controller owns one.

#include "ptp/PtpHal.h"
#include "src/app/IVelmoraInterface.h"
#include "zq/DatagramMultiSocket.h"
#include "zq/IpAddress.h"
#include "zq/MacAddress.h"
#include "zq/Slice.h"
#include "zq/Thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <string>
#include <set>
#include <vector>

class IMemAdapter;
namespace log4cpp { class Category; }

class PtpControl {
public:
    static const char* const PTP_IP[5];
    static const uint32_t PTP_PORT[2];
    static constexpr uint32_t TIMER_BASE = 0x90a00;
    static constexpr uint32_t MAC_BASE = 0x90400;
    static constexpr size_t RECEIVE_SIZE = 500;
    static constexpr size_t SEND_SIZE = 554;
    static constexpr unsigned WAIT_MS = 3000;
    // At most this many datagrams that waited for the start are dropped.
    static constexpr size_t DROP_LIMIT = 4096;

    explicit PtpControl(IMemAdapter& window);
    ~PtpControl();
    PtpControl(const PtpControl&) = delete;
    PtpControl& operator=(const PtpControl&) = delete;

    int StartSynchronization(const std::string& ifname, uint32_t port);
    void StopSynchronization();
    void SetIpAddress(const ZQ::CIpAddress& ip, const ZQ::CMacAddress& mac);
    void SetGrandMasterDomain(uint8_t domain);
    void SetPtpLogAnnounceInterval(int8_t interval);
    void SetVelmoraLogLevel(uint32_t level);
    bool GetPtpPresence();
    void GetSampleOffset(int32_t& seconds, int32_t& nanoseconds);
    void SubscribeMasterCbFunc(IVelmoraInterface::VelmoraMasterCbFunc_t fnc, void* user);

    bool HandlePtp();
    bool SendPtpReq();
    size_t Write(const ZQ::CSlice<uint8_t>& frame);
    int CRawSocket(const std::string& ifname);

    // The open connections, in the order they were made.
    std::vector<int32_t> Connections() const;

    static int ReadReg(uint32_t offset, uint32_t* value);
    static int WriteReg(uint32_t offset, uint32_t value);
    static int ReadRegBlock(uint32_t count, uint32_t* addresses, uint32_t* values);

private:
    void PauseThreads();
    void RunThreads(); // once the stack runs and the sockets are made
    // Reads and drops what waits in the sockets; with eventOnly, only in the
    // event port's (the messages that need a receive time stamp).
    size_t DropWaiting(bool eventOnly);
    void RemoveConnections();

    log4cpp::Category& m_Logger;
    IMemAdapter& m_Window;
    PtpHal m_Hal;
    std::shared_ptr<IVelmoraInterface> m_Velmora;
    std::vector<uint8_t> m_ReceiveBuffer;
    std::vector<uint8_t> m_SendBuffer;
    mutable std::mutex m_ConnectionLock;
    std::vector<int32_t> m_Connections;
    std::set<int32_t> m_EventConnections; // those of the event port
    bool m_Started = false; // between the stack's start and stop (m_ConnectionLock)
    uint32_t m_SeenClears = 0; // the stack's time-stamp clears the receive thread knows of
    ZQ::CDatagramMultiSocket m_Sockets;
    ZQ::CThread m_ReceiveThread;
    ZQ::CThread m_SendThread;
    std::mutex m_RawLock;   // the descriptor and the interface record
    int m_RawSocket = -1;
    std::atomic<bool> m_Presence{false};
    ifreq m_Ifr{};
};
