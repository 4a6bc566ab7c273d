/*
 * Puts one object in front of the PTP stack and turns its calls into calls on the stack task, the
 * packet layer, the protocol library and the register objects in ll_api. PtpInit hands over the
 * register callbacks and bases, which PtpStart needs for its port write; PtpOpen and PtpStart then
 * bring the stack up, and PtpStop and PtpClose take it down. Packets pass in through PtpRcvPkt and
 * out through PtpSndPkt. News of masters travels the other way, from the stack through the static
 * PtpMasterCbFunc to the function the application registered.
 */
#include "src/app/VelmoraInterface.h"

#include "src/app/ptp_task_kezo.h"
#include "src/arch/ptp_dev_kezo.h"
#include "src/arch/ptp_net_kezo.h"
#include "src/arch/ptp_sys_linux.h"
#include "src/arch/velmora_ll_api.h"
#include "virivi/src/core/ptp_bmc_list.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_main.h"
#include "virivi/src/core/ptp_ret.h"

VelmoraInterface::~VelmoraInterface()
{
    // The stack must not call into a facade that is gone.
    ptp_set_master_callback_fn(nullptr, nullptr);
}

void VelmoraInterface::PtpInit(ptp_reg_read_fn_t read, ptp_reg_write_fn_t write, ptp_reg_block_read_fn_t blockRead,
                               uint32_t timerBase, uint32_t macBase)
{
    // A macBase of 0 leaves this unit refusing every access, because it takes base 0 as not
    // initialised.
    ll_api.durvane[0].init(read, write, blockRead, macBase, 0);
    ll_api.ptp.init(read, write, timerBase);
}

// Folds the port state into three values: 3 for slave, 2 for any other state, and 0 when the
// library cannot report one.
int VelmoraInterface::GetPtpState()
{
    uint8_t state = 0;
    if (virivi_get_ptp_state(&state) != PTP_RET_OK)
        return 0;
    PTP_DEBUG("*p_state = %d\n", state);
    return state == PTP_PORT_STATE_SLAVE ? 3 : 2;
}

void VelmoraInterface::SetLogLevel(VelmoraLogLevel_e level)
{
    // A level above VELMORA_LOG_DUMP falls back to errors alone rather than reaching the logger
    // out of range.
    ptp_set_log_level(level > VELMORA_LOG_DUMP ? VELMORA_LOG_ERR : level);
}

int VelmoraInterface::SetGrandMasterDomain(uint8_t domain)
{
    return virivi_set_domainNumber(domain);
}

int VelmoraInterface::SetPtpLogAnnounceInterval(int8_t logInterval)
{
    return virivi_set_logAnnounceInterval(logInterval);
}

void VelmoraInterface::SetPtpIpAddress(const uint8_t ip[4], const uint8_t mac[6])
{
    ptp_net_kezo_set_src_ip_address(ip);
    ptp_net_kezo_set_src_mac_address(mac);
}

// The register callbacks and the last argument are ignored here; the callbacks in force are those
// given to PtpInit. Addresses arrive as MAC and IP per port but go on as both MACs, then both IPs.
int VelmoraInterface::PtpOpen(ptp_reg_read_fn_t, ptp_reg_write_fn_t, ptp_reg_block_read_fn_t, const uint8_t mac0[6],
                              const uint8_t ip0[4], const uint8_t mac1[6], const uint8_t ip1[4], uint8_t)
{
    return ptp_task_kezo_open(mac0, mac1, ip0, ip1);
}

int VelmoraInterface::PtpStart(uint32_t port)
{
    // The port goes into the capture unit before the stack starts, so it is in place when the
    // first messages pass.
    ll_api.durvane[0].SetPtpPort(port);
    return ptp_task_kezo_start();
}

int VelmoraInterface::PtpStop()
{
    return ptp_task_kezo_stop();
}

int VelmoraInterface::PtpClose()
{
    return ptp_task_kezo_close();
}

int VelmoraInterface::PtpRcvPkt(const uint8_t* msg, uint32_t length, uint32_t ethNum, uint32_t senderIp,
                                const uint8_t senderMac[6])
{
    return ptp_net_kezo_set_rcv_ptp_pkt(msg, length, ethNum, senderIp, senderMac);
}

bool VelmoraInterface::WaitPtpRcvRoom(uint32_t timeoutMs)
{
    return ptp_net_kezo_wait_rcv_room(timeoutMs) == 1;
}

uint32_t VelmoraInterface::PtpRcvTimestampClears()
{
    return ptp_dev_kezo_rcv_tod_clears();
}

void VelmoraInterface::WakePtpRcvRoom()
{
    ptp_net_kezo_wake_rcv_room();
}

int VelmoraInterface::PtpSndPkt(uint8_t* frame, uint32_t* length, uint32_t* ethNum)
{
    // Shifts the network layer's result down by one: its 1 becomes 0 and its 0 becomes -1.
    return ptp_net_kezo_get_snd_ptp_pkt(frame, length, ethNum) - 1;
}

void VelmoraInterface::WakePtpSndPkt()
{
    ptp_net_kezo_wake_snd();
}

// The return value is the nanosecond part again, not a status: an offset of 0 s and 250 ns returns
// 250.
int32_t VelmoraInterface::GetPtpSampleOffset(int32_t* seconds, int32_t* nanoseconds)
{
    // The servo stores both parts on the stack thread under sem_app: read
    // them as one pair.
    ptp_sys_get_sem_app();
    const int32_t result = ll_api.ptp.get_sample_offset(seconds, nanoseconds);
    ptp_sys_put_sem_app();
    return result;
}

void VelmoraInterface::SetVelmoraMasterCbFunc(VelmoraMasterCbFunc_t fnc, void* user)
{
    ptp_set_master_callback_fn(&VelmoraInterface::PtpMasterCbFunc, this);
    m_MasterCb = fnc;
    m_MasterCbUser = user;
}

void VelmoraInterface::PtpMasterCbFunc(void* self, const ptp_master_record_t* entry, int32_t kind)
{
    auto* facade = static_cast<VelmoraInterface*>(self);
    // Both pointers are copied once, so the test below and the call at the end see the same values
    // even if the application changes them meanwhile.
    const VelmoraMasterCbFunc_t fnc = facade->m_MasterCb;
    void* const user = facade->m_MasterCbUser;
    // A null user pointer silences the events just as a null function does, so a registration
    // needs both.
    if (!fnc || !user || !entry)
        return;
    VelmorPtpMasterInfo_t info{};
    info.domainNumber = entry->domainNumber;
    info.srcIpAddress = entry->address.ip;
    // Earlier octets move up eight bits each time, so the first ends most significant: 0x12 then
    // 0x34 gives 0x1234. The sum relies on info starting zeroed.
    for (uint8_t octet : entry->address.mac)
        info.srcMacAddress = (info.srcMacAddress << 8) | octet;
    info.priority1 = entry->grandmasterPriority1;
    info.priority2 = entry->grandmasterPriority2;
    info.clockIdentity = entry->grandmasterIdentity;
    info.clockClass = entry->grandmasterClockQuality.clockClass;
    info.clockAccuracy = entry->grandmasterClockQuality.clockAccuracy;
    info.timeSource = entry->timeSource;
    info.isSyncMaster = entry->selected;
    fnc(user, info, static_cast<VelmoraPtpMasterEventType_e>(kind));
}
