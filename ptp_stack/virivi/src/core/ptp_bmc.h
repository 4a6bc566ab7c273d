#pragma once
// Best master clock: takes the Announce messages, keeps the candidates of
// the own domain (ptp_bmc_table) and every master heard (ptp_bmc_list),
// decides the port state and carries every change of it to the datasets
// and the slave, master, cycle-timer and servo modules. It also owns the
// settings that restart the decision and sends Announce in MASTER.
// Everything runs on the stack thread or under sem_app.

#include "virivi/src/core/ptp_bmc_list.h"
#include "virivi/src/core/ptp_bmc_table.h"
#include "virivi/src/core/ptp_message.h"

#include <cstdint>

// Notifications the module queues.
enum {
    PTP_CB_PORT_STATE = 0,    // (new state, old state)
    PTP_CB_TIME_SOURCE = 1,   // (new timeSource, old timeSource)
    PTP_CB_PARENT = 2,        // (0, 0) another parent port
    PTP_CB_GRANDMASTER = 3,   // (0, 0) another grandmaster
    PTP_CB_MASTER_ETH = 4,    // (new eth_num, old eth_num)
};

// The master the port follows, as the library hands it out.
struct ptp_master_info_t {
    uint8_t portState;
    // Only in SLAVE:
    ptp_PortIdentity_t parentPortIdentity;
    uint8_t twoStep;   // the current Sync is two-step
    uint32_t timeSource;
    uint64_t grandmasterIdentity;
    uint8_t grandmasterPriority1;
    uint8_t grandmasterPriority2;
    ptp_ClockQuality_t grandmasterClockQuality;
    uint32_t masterEthNum;
    uint16_t stepsRemoved;   // between the grandmaster and the master
};

// table: the foreignMasterDS of the module block (zero). Allocates the
// master list (-7 when that fails) and programs timers 0, 3 and 4. 0.
int ptp_bmc_open(ptp_foreignMasterDS_t* table);
void ptp_bmc_close(void);

// The Announce handler of the receive dispatch. 0.
int ptp_bmc_rcv_Announce(const ptp_rcv_context_t* context);
// Handlers of cycle timers 0, 3, 4 and 7.
void ptp_bmc_cycle_send_Announce(void);
void ptp_bmc_cycle_foreign_master_window(void);
void ptp_bmc_cycle_announce_receipt_timeout(void);
void ptp_bmc_cycle_foreign_master_list_check(void);

// The library's state requests: -5 for MASTER and SLAVE, which only the
// decision takes. 0.
int ptp_set_portState(uint8_t state);
// Each new value drops a port in MASTER, PASSIVE or SLAVE to LISTENING so
// the decision runs again; the current value changes nothing. 0.
int ptp_set_domainNumber(uint8_t domainNumber);
int ptp_set_priority1(uint8_t priority1);
int ptp_set_priority2(uint8_t priority2);
int ptp_set_slaveOnly(uint8_t slaveOnly);
// -3..1, else -5; reprograms timers 0, 3 and 4.
int ptp_set_logAnnounceInterval(int8_t logAnnounceInterval);
// 2..10, else -5; reprograms timer 4.
int ptp_set_announceReceiptTimeout(uint8_t announceReceiptTimeout);

// Zero-fills info and sets the port state; in SLAVE also the master's
// fields. 0.
int ptp_bmc_get_master_info(ptp_master_info_t* info);
// Dumps foreignMasterDS at log level 7.
void ptp_bmc_dbg_print_foreignMasterDS(void);
