#pragma once
// The PTP stack's register access: 32-bit registers of the FPGA register
// window at byte offsets. No state of its own.

#include <cstdint>

class IMemAdapter;
namespace log4cpp { class Category; }

class PtpHal {
public:
    explicit PtpHal(IMemAdapter& window);
    ~PtpHal() {}
    PtpHal(const PtpHal&) = delete;
    PtpHal& operator=(const PtpHal&) = delete;

    int Read(uint32_t offset, uint32_t* value);
    int Write(uint32_t offset, uint32_t value);
    // values[i] = the register whose offset stands in word 4*i of addresses
    // (one address per 16-byte entry).
    int ReadBlock(uint32_t count, const uint32_t* addresses, uint32_t* values);

private:
    log4cpp::Category& m_Logger;
    IMemAdapter& m_Window;
};
