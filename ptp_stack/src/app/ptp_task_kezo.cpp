/*
 * Brings the layers under the protocol library up and down in a fixed order, and runs the library
 * on top of them. Opening goes log, system, network, device, and a failure undoes the layers
 * already opened in reverse. Start and stop handle the library alone, so the calls nest: open,
 * start, stop, close.
 */
#include "src/app/ptp_task_kezo.h"

#include "src/arch/ptp_dev_kezo.h"
#include "src/arch/ptp_net_kezo.h"
#include "src/arch/ptp_sys_linux.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_main.h"
#include "virivi/src/core/ptp_ret.h"

#include <cstdio>

int ptp_task_kezo_open(const uint8_t mac0[6], const uint8_t mac1[6], const uint8_t ip0[4], const uint8_t ip1[4])
{
    // The logger gets its writer before anything below can report through PTP_ERR or PTP_LOG.
    ptp_set_log_fnc(ptp_sys_log_write);
    if (ptp_sys_log_open() != PTP_RET_OK) {
        // With no log file, standard output is the one place left for this message; the flush
        // pushes it out at once.
        printf("fopen() error: file=%s\n", PTP_SYS_LOG_FILE);
        fflush(stdout);
        return PTP_RET_LOG_FILE;
    }
    ptp_sys_log_printf("PTP logging START: FW_version=0x%x\n", virivi_get_version());

    int ret = ptp_sys_linux_open();
    if (ret != PTP_RET_OK) {
        PTP_ERR("ptp_sys_linux_open() error: ret=%d\n", ret);
        return ret;
    }
    ret = ptp_net_kezo_open(mac0, mac1, ip0, ip1);
    if (ret != PTP_RET_OK) {
        PTP_ERR("ptp_net_kezo_open() error: ret=%d\n", ret);
        ptp_sys_linux_close();
        return ret;
    }
    ret = ptp_dev_kezo_open();
    if (ret != PTP_RET_OK) {
        PTP_ERR("ptp_dev_kezo_open() error: ret=%d\n", ret);
        ptp_net_kezo_close();
        ptp_sys_linux_close();
        return ret;
    }
    PTP_LOG("ptp_task_kezo_open finished\n");
    return PTP_RET_OK;
}

int ptp_task_kezo_start(void)
{
    int ret = virivi_open();
    if (ret != PTP_RET_OK) {
        PTP_ERR("virivi_open() error: ret=%d\n", ret);
        return ret;
    }
    ret = virivi_start();
    if (ret != PTP_RET_OK) {
        PTP_ERR("virivi_start() error: ret=%d\n", ret);
        return ret;
    }
    PTP_LOG("ptp_task_kezo_start finished\n");
    return PTP_RET_OK;
}

int ptp_task_kezo_stop(void)
{
    // A failed stop returns before virivi_close, so the library stays open in that case.
    int ret = virivi_stop();
    if (ret != PTP_RET_OK) {
        PTP_ERR("virivi_stop() error: ret=%d\n", ret);
        return ret;
    }
    ret = virivi_close();
    if (ret != PTP_RET_OK) {
        PTP_ERR("virivi_close() error: ret=%d\n", ret);
        return ret;
    }
    PTP_LOG("ptp_task_kezo_stop finished\n");
    return PTP_RET_OK;
}

// Reverse of the opening order, so each layer goes before the ones opened ahead of it. The library
// is not touched here; ptp_task_kezo_stop has to close it first.
int ptp_task_kezo_close(void)
{
    ptp_dev_kezo_close();
    ptp_net_kezo_close();
    ptp_sys_linux_close();
    PTP_LOG("ptp_task_kezo_close finished\n");
    return PTP_RET_OK;
}
