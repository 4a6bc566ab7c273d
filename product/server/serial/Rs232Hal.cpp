/*
 * Moves UART bytes through a file descriptor and sets the line through FPGA registers; neither
 * path needs the other, so the setters work even while no device is open. The setters turn small
 * option numbers into register codes, and those for data bits, stop bits and parity share one
 * register through SetField. Open has to succeed before the descriptor calls move data; until then
 * they answer 0 or false.
 */
#include "serial/Rs232Hal.h"

#include "hal/IMemAdapter.h"
#include "sys/Root.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Options 1 to 11 index the table from its first entry, so 6 gives 38400; 0 or 12 falls back to
// 115200.
uint32_t SpeedOf(uint32_t speed)
{
    static const uint32_t kSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
    return speed >= 1 && speed <= 11 ? kSpeeds[speed - 1] : 115200;
}

// The codes run against the options: 1 gives 3 and 3 gives 1, while anything else, 0 included,
// gives 0.
unsigned DataBitsCode(uint32_t dataBits)
{
    switch (dataBits) {
    case 1: return 3;
    case 2: return 2;
    case 3: return 1;
    default: return 0;
    }
}

unsigned ParityCode(uint32_t parity)
{
    return parity >= 2 && parity <= 5 ? parity - 1 : 0;
}

unsigned FlowCode(uint32_t flowControl)
{
    switch (flowControl) {
    case 2: return 0xc;
    case 3: return 3;
    default: return 0;
    }
}

} // namespace

Rs232Hal::Rs232Hal(IMemAdapter& window)
    : m_Logger(log4cpp::Category::getInstance("quorlin.rs232Hal"))
    , m_Window(window)
{
}

Rs232Hal::~Rs232Hal()
{
    Close();
}

bool Rs232Hal::Open(const std::string& device)
{
    m_Logger.debug("Connecting to device: %s", device.c_str());
    m_Fd = ::open(Sys::Path(device).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_Fd < 0) {
        m_Logger.error("Error opening port: %s", std::strerror(errno));
        return false;
    }
    m_Logger.debug("Connected to device: %s", device.c_str());
    // Drops input that arrived before the open, so old bytes are not taken for new data.
    tcflush(m_Fd, TCIFLUSH);
    return true;
}

void Rs232Hal::SetRawInputMode()
{
    termios tty{};
    if (m_Fd < 0 || tcgetattr(m_Fd, &tty) != 0)
        return;
    tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK | BRKINT);
    tty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG | IEXTEN);
    tty.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tty.c_cc[VMIN] = 1;
    tty.c_cc[VTIME] = 0;
    tcsetattr(m_Fd, TCSANOW, &tty);
}

bool Rs232Hal::Close()
{
    if (m_Fd < 0)
        return true;
    if (::close(m_Fd) != 0)
        return false;
    m_Fd = -1;
    return true;
}

size_t Rs232Hal::Read(Bytes& data) const
{
    if (m_Fd < 0 || data.IsEmpty())
        return 0;
    const ssize_t n = ::read(m_Fd, data.Data(), data.Length());
    return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t Rs232Hal::Read(Bytes& data, unsigned waitMs) const
{
    if (m_Fd < 0)
        return 0;
    pollfd entry{m_Fd, POLLIN, 0};
    // poll takes -1 as an endless wait. Other values are capped at INT_MAX, because a larger one
    // could turn negative in the cast and wait forever too.
    const int limitMs = waitMs == WAIT_ALWAYS ? -1 : static_cast<int>(std::min<unsigned>(waitMs, INT_MAX));
    if (ZQ::CThread::Poll(&entry, 1, limitMs) != 1 || !(entry.revents & POLLIN))
        return 0;
    return Read(data);
}

size_t Rs232Hal::Write(const Bytes& data) const
{
    if (m_Fd < 0 || data.IsEmpty())
        return 0;
    const ssize_t n = ::write(m_Fd, data.Data(), data.Length());
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool Rs232Hal::Flush() const
{
    return m_Fd >= 0 && tcdrain(m_Fd) == 0;
}

bool Rs232Hal::ReadByte(uint8_t& byte) const
{
    IMemAdapter::Hold hold(m_Window);
    bool taken = false;
    if (m_Window.Read(REG_STATUS) & 1u) {
        byte = static_cast<uint8_t>(m_Window.Read(REG_RX_DATA) & 0xffu);
        taken = true;
    }
    return taken || (m_Window.Read(REG_STATUS) & 1u);
}

void Rs232Hal::WriteBytes(const Bytes& data) const
{
    for (uint8_t byte : data)
        m_Window.Write(REG_TX_DATA, byte);
}

// Only 1 sets bit 4; every other value clears it, and the other control bits stay as they are.
void Rs232Hal::SetInterrupt(uint32_t enable)
{
    IMemAdapter::Hold hold(m_Window);
    const unsigned control = m_Window.Read(REG_CONTROL);
    m_Window.Write(REG_CONTROL, enable == 1 ? control | 0x10u : control & ~0x10u);
}

void Rs232Hal::SetSpeed(uint32_t speed)
{
    IMemAdapter::Hold hold(m_Window);
    // Rate and reference are in place before REG_APPLY goes to 1 and, after a pause, back to 0.
    m_Window.Write(REG_SPEED, SpeedOf(speed));
    m_Window.Write(REG_REFERENCE, REFERENCE_VALUE);
    m_Window.Write(REG_APPLY, 1);
    ZQ::CThread::Sleep(1);
    m_Window.Write(REG_APPLY, 0);
}

// Replaces only the bits in mask: 0x123 with mask 0xf00 and value 0x200 becomes 0x223. Masking the
// value too keeps an oversized code out of the neighbouring fields.
void Rs232Hal::SetField(unsigned reg, unsigned mask, unsigned value)
{
    IMemAdapter::Hold hold(m_Window);
    const unsigned current = m_Window.Read(reg);
    m_Window.Write(reg, (current & ~mask) | (value & mask));
}

void Rs232Hal::SetDataBits(uint32_t dataBits)
{
    SetField(REG_FORMAT, 0xfu, DataBitsCode(dataBits));
}

void Rs232Hal::SetStopBits(uint32_t stopBits)
{
    SetField(REG_FORMAT, 0x30u, (stopBits == 2 ? 1u : 0u) << 4);
}

void Rs232Hal::SetParity(uint32_t parity)
{
    // Option 3 becomes code 2 and lands in the third hex digit as 0x200.
    SetField(REG_FORMAT, 0xf00u, ParityCode(parity) << 8);
}

void Rs232Hal::SetFlowControl(uint32_t flowControl)
{
    SetField(REG_FLOW, 0xfu, FlowCode(flowControl));
}
