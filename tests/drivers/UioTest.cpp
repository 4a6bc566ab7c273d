// The UIO device class on the simulated board's interrupt sources: enable,
// bounded wait, the count's read, an interrupt kept while masked.

#include "simboard/UioDev.h"
#include "uio/UioDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(UioDevice, WaitsForTheInterruptWithinItsBound)
{
    const std::string path = "/dev/uio-test-wait";
    UioDevice uio(path);
    ASSERT_TRUE(uio.IsOpen());
    uint32_t count = 0;

    // None comes: 0 after the bound.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(uio.WaitInterrupt(30, count), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(25));

    // One comes while the reader waits (the wait enabled it).
    std::thread device([&] {
        ASSERT_TRUE(SimBoard::UioDev::WaitArmed(path, 10000));
        SimBoard::UioDev::Raise(path);
    });
    EXPECT_EQ(uio.WaitInterrupt(10000, count), 4);
    EXPECT_EQ(count, 1u);
    device.join();

    // Raised while masked (after the interrupt, before the next enable): it
    // fires at the enable; two raised count once.
    SimBoard::UioDev::Raise(path);
    SimBoard::UioDev::Raise(path);
    EXPECT_EQ(uio.WaitInterrupt(10000, count), 4);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(uio.WaitInterrupt(20, count), 0);
    EXPECT_EQ(SimBoard::UioDev::Count(path), 2u);
}

TEST(UioDevice, ReadsOnlyAfterAnInterrupt)
{
    const int fd = SimBoard::UioDev::Open("/dev/uio-test-read");
    ASSERT_GE(fd, 0);
    uint32_t value = 0;
    EXPECT_EQ(SimBoard::UioDev::Read(fd, &value, sizeof value), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(SimBoard::UioDev::Write(fd, &value, 2), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(SimBoard::UioDev::Close(fd), 0);
    EXPECT_FALSE(SimBoard::UioDev::Owns(fd));
}

} // namespace
