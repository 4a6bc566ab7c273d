// The UART: its line parameters in the core's registers, its bytes through
// a pseudo-terminal.

#include "FdRead.h"
#include "LogCapture.h"
#include "RegisterModel.h"
#include "TempRoot.h"
#include "WaitFor.h"
#include "serial/Rs232Hal.h"
#include "zq/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

namespace {

using Writes = std::vector<std::pair<unsigned, unsigned>>;

Rs232Hal::Bytes BytesOf(const std::string& text)
{
    return Rs232Hal::Bytes::Copy(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The UART on a pseudo-terminal linked at its device node below a temporary
// root; the test is the far end, on the master side.
struct PtyUart {
    TestSupport::TempRoot root;
    int master = -1;
    TestSupport::RegisterModel window;
    Rs232Hal uart{window};

    ~PtyUart()
    {
        if (master >= 0)
            close(master);
    }
    // Opens the pseudo-terminal and the UART on it, in raw input mode; the
    // UART's descriptor is then the terminal side's only one.
    bool Open()
    {
        int slave = -1;
        char name[128] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return false;
        std::filesystem::create_directories(root.Host("/dev"));
        std::filesystem::create_symlink(name, root.Host("/dev/ttyUL2"));
        const bool opened = uart.Open("/dev/ttyUL2");
        if (opened)
            uart.SetRawInputMode();
        close(slave);
        return opened;
    }
};

} // namespace

TEST(Rs232HalTest, SpeedIsProgrammedAndApplied)
{
    const std::vector<std::pair<uint32_t, unsigned>> cases = {
        {0, 115200}, {1, 1200}, {4, 9600}, {8, 115200}, {11, 921600}, {12, 115200}};
    for (const auto& c : cases) {
        TestSupport::RegisterModel window;
        Rs232Hal uart(window);
        uart.SetSpeed(c.first);
        EXPECT_EQ(window.Writes(), (Writes{{0x50101c, c.second}, {0x501020, 6250000}, {0x501024, 1}, {0x501024, 0}}))
            << "speed " << c.first;
    }
}

TEST(Rs232HalTest, LineFormatFieldsKeepEachOther)
{
    TestSupport::RegisterModel window;
    Rs232Hal uart(window);
    window.Preset(Rs232Hal::REG_FORMAT, 0xff);
    uart.SetParity(5);
    EXPECT_EQ(window.Peek(Rs232Hal::REG_FORMAT), 0x4ffu);
    uart.SetParity(1);
    EXPECT_EQ(window.Peek(Rs232Hal::REG_FORMAT), 0x0ffu);

    window.Preset(Rs232Hal::REG_FORMAT, 0);
    uart.SetDataBits(2);
    uart.SetStopBits(2);
    uart.SetParity(3);
    EXPECT_EQ(window.Peek(Rs232Hal::REG_FORMAT), 0x212u);
    uart.SetDataBits(4); // 8 bits
    uart.SetStopBits(1);
    EXPECT_EQ(window.Peek(Rs232Hal::REG_FORMAT), 0x200u);

    window.Preset(Rs232Hal::REG_FLOW, 0xabc3);
    uart.SetFlowControl(2);
    EXPECT_EQ(window.Peek(Rs232Hal::REG_FLOW), 0xabccu);
    uart.SetFlowControl(3);
    EXPECT_EQ(window.Peek(Rs232Hal::REG_FLOW), 0xabc3u);
    uart.SetFlowControl(1);
    EXPECT_EQ(window.Peek(Rs232Hal::REG_FLOW), 0xabc0u);
}

TEST(Rs232HalTest, CoreRegistersWithoutTheDevice)
{
    TestSupport::RegisterModel window;
    Rs232Hal uart(window);
    window.Script(Rs232Hal::REG_STATUS, {1, 0, 0});
    window.Preset(Rs232Hal::REG_RX_DATA, 0x1a5);
    uint8_t byte = 0;
    EXPECT_TRUE(uart.ReadByte(byte)); // taken
    EXPECT_EQ(byte, 0xa5);
    byte = 0;
    EXPECT_FALSE(uart.ReadByte(byte)); // nothing waiting
    EXPECT_EQ(byte, 0);

    uart.WriteBytes(BytesOf("ab"));
    window.Preset(Rs232Hal::REG_CONTROL, 0x3);
    uart.SetInterrupt(1);
    EXPECT_EQ(window.Peek(Rs232Hal::REG_CONTROL), 0x13u);
    uart.SetInterrupt(2);
    EXPECT_EQ(window.Peek(Rs232Hal::REG_CONTROL), 0x3u);
    const Writes writes = window.Writes();
    EXPECT_EQ(Writes(writes.begin(), writes.begin() + 2), (Writes{{0x501004, 'a'}, {0x501004, 'b'}}));
}

// With a terminal's usual settings a CR read becomes LF, an LF written
// becomes CR LF, and what the far end sends is echoed back to it.
TEST(Rs232HalTest, PseudoTerminalCarriesEveryByteUnchanged)
{
    PtyUart pty;
    ASSERT_TRUE(pty.Open());
    Rs232Hal& uart = pty.uart;
    const int master = pty.master;

    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    all += "0D0A\r\n\n\r";

    ASSERT_EQ(write(master, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    std::string received;
    while (received.size() < all.size()) {
        Rs232Hal::Bytes buffer(1024);
        const size_t n = uart.Read(buffer, 5000);
        if (n == 0)
            break;
        received.append(reinterpret_cast<const char*>(buffer.Data()), n);
    }
    EXPECT_EQ(received, all);

    EXPECT_EQ(uart.Write(BytesOf(all)), all.size());
    EXPECT_EQ(uart.Write(BytesOf("END")), 3u);
    EXPECT_TRUE(uart.Flush());
    EXPECT_EQ(TestSupport::ReadUpTo(master, all.size() + 3, 10000), all + "END"); // nothing added, nothing echoed
    EXPECT_TRUE(uart.Close());
    EXPECT_FALSE(uart.IsOpen());
}

// A read without a limit on a thread's body returns with the bytes when they
// come, and without any once the thread is cancelled.
TEST(Rs232HalTest, ReadWithoutALimitEndsWithTheBytesOrWithItsThread)
{
    PtyUart pty;
    ASSERT_TRUE(pty.Open());
    Rs232Hal& uart = pty.uart;

    std::mutex lock;
    std::string received;
    std::atomic<int> empty{0};
    auto body = [&] {
        Rs232Hal::Bytes buffer(64);
        const size_t n = uart.Read(buffer, Rs232Hal::WAIT_ALWAYS);
        std::lock_guard<std::mutex> g(lock);
        received.append(reinterpret_cast<const char*>(buffer.Data()), n);
        empty += n == 0 ? 1 : 0;
        return n != 0;
    };
    ZQ::CThread reader("Rs232HalTestRead", ZQ::CThread::Body(body));
    ASSERT_TRUE(reader.Run());
    ASSERT_EQ(write(pty.master, "abc", 3), 3);
    EXPECT_TRUE(TestSupport::WaitFor([&] {
        std::lock_guard<std::mutex> g(lock);
        return received == "abc";
    }));
    EXPECT_EQ(empty.load(), 0);
    // Cancelling ends the wait for further bytes.
    auto cancelled = std::async(std::launch::async, [&] { reader.Cancel(); });
    EXPECT_EQ(cancelled.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    cancelled.wait();
}

TEST(Rs232HalTest, WithoutTheDeviceEveryTransferIsEmptyAtOnce)
{
    TestSupport::TempRoot root;
    TestSupport::LogCapture log("quorlin.rs232Hal");
    TestSupport::RegisterModel window;
    Rs232Hal uart(window);
    EXPECT_FALSE(uart.Open("/dev/ttyUL2"));
    EXPECT_TRUE(log.Contains("Error opening port: No such file or directory"));
    uart.SetRawInputMode();
    Rs232Hal::Bytes buffer(16);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(uart.Read(buffer), 0u);
    EXPECT_EQ(uart.Read(buffer, 5000), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(uart.Write(BytesOf("x")), 0u);
    EXPECT_FALSE(uart.Flush());
    EXPECT_TRUE(uart.Close());
    // The line parameters still reach the registers.
    uart.SetDataBits(1);
    EXPECT_EQ(window.Peek(Rs232Hal::REG_FORMAT), 3u);
}
