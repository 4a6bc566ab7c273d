// The library's result record, descriptor holder and readiness wait.

#include "NetPeers.h"
#include "net/FdWait.h"
#include "net/FileDescriptor.h"
#include "net/PipeRet.h"

#include <gtest/gtest.h>

#include <chrono>

#include <fcntl.h>

// Checks three small pieces of the TCP library by themselves: the success-or-message result, the
// holder that closes a descriptor, and the wait for readability. The descriptor tests run on real
// pipes, so that ownership and timing are those of the system. They also show the wait's three
// results: 0 for failure, 1 for timeout and 2 for readable.
TEST(PipeRetTest, FlagsAndMessages)
{
    EXPECT_FALSE(pipe_ret_t().isSuccessful());
    EXPECT_EQ(pipe_ret_t().message(), "");
    const pipe_ret_t ok = pipe_ret_t::success();
    EXPECT_TRUE(ok.isSuccessful());
    EXPECT_EQ(ok.message(), "");
    const pipe_ret_t failed = pipe_ret_t::failure("client not found");
    EXPECT_FALSE(failed.isSuccessful());
    EXPECT_EQ(failed.message(), "client not found");
    pipe_ret_t copy = failed;
    const pipe_ret_t moved = std::move(copy);
    EXPECT_EQ(moved.message(), "client not found");
    EXPECT_TRUE(pipe_ret_t(true, "").isSuccessful());
}

TEST(FileDescriptorTest, ClosesTheHeldNumberOnlyOnce)
{
    // Compared with the count at the end, so a descriptor left open by the holder or by the test
    // shows up.
    const int before = NetTest::OpenDescriptors();
    {
        FileDescriptor empty;
        EXPECT_EQ(empty.get(), -1);
        EXPECT_FALSE(empty.isOpen());
        EXPECT_EQ(empty.close(), 0); // holds nothing: standard input stays open
        EXPECT_NE(fcntl(0, F_GETFD), -1);
    }
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    {
        FileDescriptor holder;
        holder.set(pipeEnds[0]);
        EXPECT_EQ(holder.close(), 0);
        EXPECT_EQ(holder.get(), -1);
        // The number is handed out again; a second close and the destructor
        // must leave the new owner's descriptor alone.
        int reused[2];
        // The system hands out the lowest free number, so the one just closed normally comes back
        // here.
        ASSERT_EQ(pipe2(reused, O_CLOEXEC), 0);
        EXPECT_EQ(holder.close(), 0);
        EXPECT_NE(fcntl(reused[0], F_GETFD), -1);
        close(reused[0]);
        close(reused[1]);
    }
    close(pipeEnds[1]);
    EXPECT_EQ(NetTest::OpenDescriptors(), before);
}

TEST(FdWaitTest, FailedTimeoutAndReadable)
{
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    FileDescriptor readEnd;
    readEnd.set(pipeEnds[0]);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fd_wait::waitFor(readEnd, 1), 1);
    // The wait is one second; the lower bound of 900 ms leaves room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

    ASSERT_EQ(write(pipeEnds[1], "x", 1), 1);
    EXPECT_EQ(fd_wait::waitFor(readEnd, 1), 2);
    close(pipeEnds[1]);

    // A wait that cannot be made: an interrupting signal.
    struct sigaction quiet {};
    // The default action of SIGALRM would end the process, so a handler that does nothing is
    // installed. Its flags are zero, without SA_RESTART.
    quiet.sa_handler = [](int) {};
    struct sigaction previous {};
    sigaction(SIGALRM, &quiet, &previous);
    int empty[2];
    ASSERT_EQ(pipe2(empty, O_CLOEXEC), 0);
    FileDescriptor idle;
    idle.set(empty[0]);
    // The signal comes after about 1 second, well inside the 10-second wait, so the result is a
    // failure with EINTR and not a timeout.
    alarm(1);
    EXPECT_EQ(fd_wait::waitFor(idle, 10), 0);
    EXPECT_EQ(errno, EINTR);
    // Puts the earlier handler back, so later tests in the process are not affected.
    sigaction(SIGALRM, &previous, nullptr);
    close(empty[1]);
}
