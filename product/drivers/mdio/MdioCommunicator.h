#pragma once
// Clause-22 MDIO register access through the PHY maintenance register of one
// Ethernet MAC controller block (the Cadence GEM register layout).
//
// One access: the bus must be idle (network status bit 2), else 1004 at once
// and nothing is written; then the frame word goes to the maintenance
// register and the idle bit is polled up to 30 times, 100 ms apart. A frame
// that does not complete in that time is reported as MDIO_TIMEOUT, and a read
// then leaves its output untouched: the maintenance register does not hold an
// answer. Copies share the window; each access holds the window while it runs.

#include "hal/IMemAdapter.h"
#include "zq/PtrRef.h"

namespace log4cpp { class Category; }

class MdioCommunicator {
public:
    static constexpr unsigned NETWORK_STATUS = 0x08;
    static constexpr unsigned PHY_MAINTENANCE = 0x34;
    static constexpr unsigned PHY_MGMT_IDLE = 1u << 2;
    static constexpr unsigned READ_FRAME = 0x60020000u;
    static constexpr unsigned WRITE_FRAME = 0x50020000u;
    static constexpr unsigned MAX_ADDRESS = 31;  // PHY address and register number
    static constexpr unsigned POLL_COUNT = 30;
    static constexpr unsigned POLL_INTERVAL_MS = 100;

    // Results: 0 success, -1 a refused argument (an address or register
    // beyond 31, no output), 1004 the bus was busy, 1005 no completion.
    static constexpr int MDIO_OK = 0;
    static constexpr int MDIO_REFUSED = -1;
    static constexpr int MDIO_BUSY = 1004;
    static constexpr int MDIO_TIMEOUT = 1005;

    // The MAC block at a physical base, size bytes (MacWindow::Open).
    MdioCommunicator(unsigned physicalBase, unsigned size);
    // A given window; pollIntervalMs apart polls (tests).
    explicit MdioCommunicator(ZQ::CPtrRef<IMemAdapter> window, unsigned pollIntervalMs = POLL_INTERVAL_MS);

    int XEmacPsPhyRead(unsigned address, unsigned reg, unsigned short* value) const;
    int XEmacPsPhyWrite(unsigned address, unsigned reg, unsigned short value);

    static unsigned ReadFrame(unsigned address, unsigned reg) { return READ_FRAME | address << 23 | reg << 18; }
    static unsigned WriteFrame(unsigned address, unsigned reg, unsigned short value)
    {
        return WRITE_FRAME | address << 23 | reg << 18 | value;
    }

private:
    int RunFrame(const char* operation, unsigned word, unsigned short* value) const;

    ZQ::CPtrRef<IMemAdapter> m_Window;
    unsigned m_PollIntervalMs;
    log4cpp::Category* m_Logger;
};
