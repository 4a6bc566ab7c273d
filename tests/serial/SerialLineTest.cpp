// The simulated board's serial line: two pseudo-terminals joined like a
// null-modem cable.

#include "FdRead.h"
#include "TempRoot.h"
#include "simboard/SerialLine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Every byte value, in an order that does not repeat for a long while.
std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xffu);
    return bytes;
}

// Writes all of bytes to a non-blocking descriptor as the far end takes
// them; gives up after limit.
size_t WriteAll(int fd, const std::string& bytes, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    size_t sent = 0;
    while (sent < bytes.size() && std::chrono::steady_clock::now() < end) {
        const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        pollfd entry{fd, POLLOUT, 0};
        poll(&entry, 1, 100);
    }
    return sent;
}

} // namespace

// One end sends far more than the line holds while the other end does not
// read: the other direction carries its bytes all the same, and once read
// everything arrives unchanged and in order.
TEST(SerialLineTest, EachDirectionHoldsWhatIsNotReadWithoutStoppingTheOther)
{
    TestSupport::TempRoot root;
    SimBoard::SerialLine line("/dev/ttyUL2", "/dev/ttyUL2.peer");
    ASSERT_TRUE(line.IsReady());
    int ends[2];
    ends[0] = open(root.Host("/dev/ttyUL2").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ends[1] = open(root.Host("/dev/ttyUL2.peer").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(ends[0], 0);
    ASSERT_GE(ends[1], 0);

    const std::string flood = Pattern(1024 * 1024);
    for (int from = 0; from < 2; ++from) {
        SCOPED_TRACE(from == 0 ? "device end floods" : "peer end floods");
        const int sender = ends[from];
        const int receiver = ends[1 - from];
        std::atomic<size_t> sent{0};
        std::thread writer([&] { sent = WriteAll(sender, flood, std::chrono::seconds(60)); });

        const std::string reply = "reply " + std::to_string(from) + std::string("\r\n\0\xff", 4);
        EXPECT_EQ(WriteAll(receiver, reply, std::chrono::seconds(20)), reply.size());
        EXPECT_EQ(TestSupport::ReadUpTo(sender, reply.size()), reply);

        const std::string got = TestSupport::ReadUpTo(receiver, flood.size());
        writer.join();
        EXPECT_EQ(sent.load(), flood.size());
        EXPECT_EQ(got.size(), flood.size());
        EXPECT_TRUE(got == flood) << "the bytes differ";
    }
    close(ends[0]);
    close(ends[1]);
}
