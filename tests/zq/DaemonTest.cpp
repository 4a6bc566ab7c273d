/*
 * Drives a daemon object through its life: the constructor writes the pid file and blocks SIGTERM
 * and SIGINT, Block waits for a stop, and the destructor removes the file. Block returns 0 after
 * RequestStop and the signal number after a signal.
 */
#include "zq/Daemon.h"

#include "TempRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <pthread.h>
#include <thread>
#include <unistd.h>

using ZQ::CDaemon;

namespace {

bool StopSignalsBlocked()
{
    // With a null new set, pthread_sigmask changes nothing and just reports the current mask.
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGTERM) == 1 && sigismember(&now, SIGINT) == 1;
}

TEST(Daemon, WritesThePidFileAndBlocksUntilAskedToStop)
{
    TestSupport::TempRoot root;
    std::filesystem::create_directories(root.Host("/run"));
    {
        CDaemon daemon(false, "/run/qrl-server.pid");
        EXPECT_EQ(root.Read("/run/qrl-server.pid"), std::to_string(getpid()) + "\n");
        ASSERT_TRUE(StopSignalsBlocked());
        bool inherited = false;
        // A new thread inherits its creator's mask, so threads must start after the daemon exists.
        std::thread([&] { inherited = StopSignalsBlocked(); }).join();
        EXPECT_TRUE(inherited) << "threads started later keep the stop signals blocked";

        std::thread stopper([] { CDaemon::RequestStop(); });
        EXPECT_EQ(daemon.Block(), 0);
        stopper.join();

        // Directed at this thread, so that no other thread of the test
        // program can take them.
        for (int sig : {SIGTERM, SIGINT}) {
            // The signal is blocked, so it stays pending instead of ending the process until Block
            // picks it up.
            pthread_kill(pthread_self(), sig);
            EXPECT_EQ(daemon.Block(), sig);
        }
        // Sent while Block waits (or just before it begins).
        const pthread_t blocking = pthread_self();
        for (int sig : {SIGTERM, SIGINT}) {
            std::thread sender([blocking, sig] { pthread_kill(blocking, sig); });
            EXPECT_EQ(daemon.Block(), sig);
            sender.join();
        }
    }
    EXPECT_FALSE(root.Exists("/run/qrl-server.pid")) << "the pid file goes with the daemon";
}

TEST(Daemon, WithoutAPidFileOrWhereItCannotBeWritten)
{
    TestSupport::TempRoot root;
    {
        CDaemon daemon(false, "/missing-dir/qrl-server.pid");
        EXPECT_FALSE(root.Exists("/missing-dir/qrl-server.pid"));
        // The request comes before Block and must be remembered, or Block would wait forever.
        CDaemon::RequestStop();
        EXPECT_EQ(daemon.Block(), 0);
    }
    CDaemon none(false, "");
    CDaemon::RequestStop();
    EXPECT_EQ(none.Block(), 0);
}

} // namespace
