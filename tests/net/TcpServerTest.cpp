// The server side against plain loopback peers.

#include "NetPeers.h"
#include "NetnsLab.h"
#include "net/TcpServer.h"
#include "zq/ServiceBounds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <netinet/tcp.h>

using NetTest::Heard;
using NetTest::Served;

namespace {

// Exercises a TCP server over loopback: starting, accepting, observers, sends, connection bounds,
// keep-alive and closing. Most tests build a Served, which holds the server, its port and a
// recorder named heard; Add() connects and accepts a peer and returns its index, under which peers
// has the test's end and fds the server's descriptor. What a peer writes reaches the recorder on
// another thread, so tests wait for it before they compare. Served(true) runs the remover thread,
// which destroys ended or marked clients; without it they stay listed until closed.
bool Readable(int fd, int limitMs)
{
    // poll reports a hang-up or an error even when not asked for, so a closed connection counts as
    // readable too. A false result therefore means that neither bytes nor an end came within
    // limitMs.
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, limitMs) == 1;
}

} // namespace

TEST(TcpServerTest, StartOnAPortInUseFailsWhileTheRemoverRunsUntilClose)
{
    // Holds the port for the whole test, so the server's bind has to fail.
    NetTest::Listener taken;
    const int threads = NetTest::Threads();
    TcpServer server;
    const pipe_ret_t started = server.start(taken.Port(), 5, true);
    EXPECT_FALSE(started.isSuccessful());
    EXPECT_EQ(started.message(), strerror(EADDRINUSE));
    // (A sanitizer may add a thread of its own at any time.)
    const int running = NetTest::Threads();
    // The failed start still leaves one more thread than before: the remover asked for by the last
    // argument.
    EXPECT_GE(running, threads + 1);
    EXPECT_TRUE(server.close().isSuccessful());
    // close() has to wait for the remover to finish, since the count is taken directly afterwards
    // and must be one lower.
    EXPECT_EQ(NetTest::Threads(), running - 1);
}

TEST(TcpServerTest, CloseTouchesOnlyWhatTheServerOpened)
{
    const int before = NetTest::OpenDescriptors();
    {
        // Unlike the client's close(), the server's succeeds without a start, and again when
        // repeated.
        TcpServer never;
        EXPECT_TRUE(never.close().isSuccessful());
        EXPECT_TRUE(never.close().isSuccessful());
    }
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    {
        // In a block of its own, so that the destructor has run before the descriptors are counted
        // again.
        Served s(true);
        s.Add();
        s.Add();
        EXPECT_TRUE(s.server.close().isSuccessful());
        // The clients are gone: their peers see the end.
        for (int peer : s.peers)
            EXPECT_EQ(TestSupport::ReadUpTo(peer, 1), "");
        // Closing again (and the destructor) must not hit a reused number.
        int reused[2];
        // New descriptors take the lowest free numbers, which are likely those the server has just
        // released. If a second close() still used its old numbers, it would close this pipe, and
        // fcntl below would notice.
        ASSERT_EQ(pipe2(reused, O_CLOEXEC), 0);
        EXPECT_TRUE(s.server.close().isSuccessful());
        EXPECT_NE(fcntl(reused[0], F_GETFD), -1);
        close(reused[0]);
        close(reused[1]);
    }
    EXPECT_EQ(NetTest::OpenDescriptors(), before);
}

TEST(TcpServerTest, AcceptWaitsUpToTheLimitOrWithoutOne)
{
    Served s;
    const auto start = std::chrono::steady_clock::now();
    // A timeout arrives as an exception and not as a return value, so simply getting past the call
    // is already the failure.
    try {
        s.server.acceptClient(5);
        ADD_FAILURE() << "accepted without a peer";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Timeout waiting for client");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // 100 ms under the 5 seconds asked for, as allowance for the timers; the upper limit only
    // catches a wait that does not end in reasonable time.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(15));

    std::atomic<bool> accepted{false};
    std::string address;
    std::thread acceptor([&] {
        // Zero means no limit, the opposite of an immediate return. The call needs its own thread
        // because the peer connects only later.
        address = s.server.acceptClient(0);
        accepted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // it must still be waiting
    EXPECT_FALSE(accepted);
    s.peers.push_back(NetTest::Connect(s.port, "127.0.0.2"));
    EXPECT_TRUE(TestSupport::WaitFor([&] { return accepted.load(); }));
    // Joined before address is compared, so the other thread is done with the string.
    acceptor.join();
    EXPECT_EQ(address, "127.0.0.2");
}

TEST(TcpServerTest, ObserversHearOnlyTheirAddress)
{
    Served s;
    Heard one;
    Heard two;
    // These two filter by address, while s.heard hears both clients and serves as the reference.
    s.server.subscribe(one.ServerObserver("127.0.0.1"));
    s.server.subscribe(two.ServerObserver("127.0.0.2"));
    const int a = s.Add("127.0.0.1");
    const int b = s.Add("127.0.0.2");
    ASSERT_EQ(write(s.peers[a], "from-a", 6), 6);
    ASSERT_TRUE(s.heard.WaitForBytes(std::string("127.0.0.1 from-a").size()));
    ASSERT_EQ(write(s.peers[b], "from-b", 6), 6);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return s.heard.Messages().size() == 2; }));
    s.Kill(a);
    s.Kill(b);

    EXPECT_EQ(s.heard.Messages(), (std::vector<std::string>{"127.0.0.1 from-a", "127.0.0.2 from-b"}));
    EXPECT_EQ(one.Messages(), (std::vector<std::string>{"127.0.0.1 from-a"}));
    EXPECT_EQ(two.Messages(), (std::vector<std::string>{"127.0.0.2 from-b"}));
    ASSERT_EQ(one.Ends().size(), 1u);
    // rfind(prefix, 0) == 0 means "begins with". Only the address is compared, the reason after it
    // is left open.
    EXPECT_EQ(one.Ends()[0].rfind("127.0.0.1 ", 0), 0u);
    ASSERT_EQ(two.Ends().size(), 1u);
    EXPECT_EQ(two.Ends()[0].rfind("127.0.0.2 ", 0), 0u);
}

TEST(TcpServerTest, APeerClosingIsOneDisconnectionAndTheRemoverDestroysTheClient)
{
    Served s(true);
    const int a = s.Add();
    s.Add("127.0.0.2");
    close(s.peers[a]);
    // Already closed above; -1 keeps Served from closing the number again.
    s.peers[a] = -1;
    ASSERT_TRUE(s.heard.WaitForEnds(1));
    // The end is reported first and the client destroyed later by the remover, so the number has
    // to be polled.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return s.server.getClientNumber("127.0.0.1") == 0; }, 5000));
    EXPECT_EQ(s.server.getClientNumber("127.0.0.2"), 1u);
    EXPECT_EQ(s.heard.Ends(), (std::vector<std::string>{"127.0.0.1 Client closed connection"}));
    // Gone: nothing matches its address nor its descriptor any more.
    EXPECT_EQ(s.server.sendToClient(s.fds[a], "x", 1).message(), "client not found");
}

TEST(TcpServerTest, MarkingAClientEndsItSilentlyAndTheRemoverTakesIt)
{
    Served s(true);
    const int a = s.Add();
    // With true the client is only marked; closing and destroying it is left to the remover, and
    // no observer is told.
    EXPECT_TRUE(s.server.close("127.0.0.1", true).isSuccessful());
    // The read returns at the end of the stream, so it doubles as the wait for the remover.
    EXPECT_EQ(TestSupport::ReadUpTo(s.peers[a], 1), ""); // the remover closed it
    EXPECT_EQ(s.server.getClientNumber("127.0.0.1"), 0u);
    EXPECT_TRUE(s.heard.Ends().empty());
}

TEST(TcpServerTest, SendToAllReachesEveryLiveClient)
{
    Served s;
    // With no clients there is nothing that can fail, so the broadcast counts as a success.
    EXPECT_TRUE(s.server.sendToAllClients("x", 1).isSuccessful());
    for (int i = 0; i < 3; ++i)
        s.Add();
    // The middle one of three, so that a loop stopping at the dead client would leave the last one
    // without its bytes.
    s.Kill(1);
    // The one that left is skipped; the one after it gets the bytes as well.
    EXPECT_TRUE(s.server.sendToAllClients("hello", 5).isSuccessful());
    EXPECT_EQ(TestSupport::ReadUpTo(s.peers[0], 5), "hello");
    EXPECT_EQ(TestSupport::ReadUpTo(s.peers[2], 5), "hello");
    // Without the remover the dead client stays until its user closes it.
    EXPECT_EQ(s.server.getClientNumber("127.0.0.1"), 3u);
}

// A client that never reads among two that do: its unsent bytes pass the
// bound and it is dropped (its end reported), the broadcast goes on and no
// send waits for it.
TEST(TcpServerTest, AClientThatNeverReadsIsDroppedAndTheOthersGetEveryByte)
{
    Served s;
    const int reader = s.Add();
    const int sleeper = s.Add("127.0.0.2");
    const int other = s.Add();
    const int small = 4096;
    // A small receive buffer makes the kernel take little on the sleeper's behalf, so its backlog
    // builds up in the server sooner.
    setsockopt(s.peers[sleeper], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::string sent;
    // At least 1 MiB of numbered lines: a piece that was lost, repeated or moved changes the text.
    for (int i = 0; sent.size() < (1u << 20); ++i)
        sent += "chunk " + std::to_string(i) + " for every client\n";
    // The readers read as a serial peer would; the sender keeps at most
    // 32 KiB ahead of them, so that only the sleeper falls behind.
    std::atomic<size_t> readOneCount{0}, readTwoCount{0};
    std::string gotReader, gotOther;
    const auto readAll = [&](int fd, std::string& got, std::atomic<size_t>& count) {
        // The condition runs on what has been read so far, so it also publishes the progress that
        // the sending loop waits for.
        got = TestSupport::ReadWhile(fd, [&](const std::string& sofar) {
            count = sofar.size();
            return sofar.size() < sent.size();
        });
        count = got.size();
    };
    std::thread readOne([&] { readAll(s.peers[reader], gotReader, readOneCount); });
    std::thread readTwo([&] { readAll(s.peers[other], gotOther, readTwoCount); });
    size_t failures = 0;
    std::string failure;
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < sent.size(); at += 1024) {
        // Before the piece at 40960 goes out, both readers must have taken 40960 - 32768 = 8192
        // bytes. The sum is on the readers' side because at - 32768 would wrap around for the
        // first pieces, size_t being unsigned.
        if (!TestSupport::WaitFor([&] { return readOneCount + 32768 >= at && readTwoCount + 32768 >= at; }))
            break;
        const std::string chunk = sent.substr(at, 1024);
        const pipe_ret_t result = s.server.sendToAllClients(chunk.data(), chunk.size());
        if (!result.isSuccessful()) {
            ++failures;
            failure = result.message();
        }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    readOne.join();
    readTwo.join();
    EXPECT_TRUE(gotReader == sent) << gotReader.size() << " of " << sent.size();
    EXPECT_TRUE(gotOther == sent) << gotOther.size() << " of " << sent.size();
    // Only the broadcast that drops the sleeper fails. The later ones skip it and succeed again,
    // so a higher count would mean that a dropped client was still being sent to.
    EXPECT_EQ(failures, 1u);
    // The failed result is the text for a partial send, "Only n bytes out of ...", while the
    // reason for the drop goes to the observers.
    EXPECT_EQ(failure.rfind("Only ", 0), 0u) << failure;
    ASSERT_TRUE(s.heard.WaitForEnds(1));
    EXPECT_EQ(s.heard.Ends(),
              (std::vector<std::string>{"127.0.0.2 more than " + std::to_string(ZQ::ServiceBounds::TCP_UNSENT_BYTES) +
                                        " bytes unsent"}));
    EXPECT_LT(took, std::chrono::seconds(60));
}

// More connections than the bounds: the ones past them are closed at once,
// the others served; the server's threads do not grow with its clients.
TEST(TcpServerTest, ConnectionsPastTheBoundsAreClosed)
{
    Served s;
    // Counted with the server already running and no client yet, as the base for the comparison
    // after eight clients.
    const int threads = NetTest::Threads();
    const struct {
        const char* source;
        bool taken;
        const char* refusal;
    } cases[] = {
        {"127.0.0.1", true, ""},  {"127.0.0.1", true, ""},  {"127.0.0.1", true, ""},
        {"127.0.0.1", true, ""},  {"127.0.0.1", false, "4 clients from that address"},
        {"127.0.0.2", true, ""},  {"127.0.0.3", true, ""},  {"127.0.0.4", true, ""},
        {"127.0.0.5", true, ""},  {"127.0.0.6", false, "8 clients connected"},
    };
    static_assert(ZQ::ServiceBounds::TCP_CLIENTS == 8 && ZQ::ServiceBounds::TCP_CLIENTS_PER_ADDRESS == 4,
                  "the table follows the bounds");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // Even a connection that will be refused succeeds here: the kernel completes it, and the
        // server applies its bounds only in acceptClient.
        const int peer = NetTest::Connect(s.port, c.source);
        ASSERT_GE(peer, 0);
        s.peers.push_back(peer);
        try {
            std::string address;
            uint16_t port = 0;
            s.server.acceptClient(5, address, port);
            EXPECT_TRUE(c.taken);
        } catch (const std::runtime_error& error) {
            EXPECT_FALSE(c.taken);
            // The text names the peer as address and colon, then the reason. The test looks for
            // the two parts separately, so what stands between them is not compared.
            EXPECT_EQ(std::string(error.what()).rfind(std::string("Refused client ") + c.source + ":", 0), 0u)
                << error.what();
            EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
            // An empty read is the end of the stream: the refused peer is closed and not left
            // hanging.
            EXPECT_EQ(TestSupport::ReadUpTo(peer, 1), "");
        }
    }
    EXPECT_LE(NetTest::Threads(), threads + 1); // (a sanitizer may add one)
    EXPECT_TRUE(s.server.sendToAllClients("all", 3).isSuccessful());
    EXPECT_EQ(TestSupport::ReadUpTo(s.peers[0], 3), "all");
    // One leaves: room for one more.
    s.Kill(0);
    // This Served has no remover, so the client that left may still be listed. Its place is free
    // all the same: the bound counts live clients.
    s.Add("127.0.0.6");
}

TEST(TcpServerTest, SendToAnAddressReachesEveryClientAndReturnsTheLastResult)
{
    const struct {
        int dead;
        bool succeeds;
    } cases[] = {{-1, true}, {0, true}, {1, false}};
    // Two clients share the address and the later one decides the result. With client 0 dead the
    // send still succeeds; with client 1 dead it fails, although client 0 has received its bytes.
    for (const auto& c : cases) {
        Served s;
        s.Add();
        s.Add();
        const int other = s.Add("127.0.0.2");
        if (c.dead >= 0)
            s.Kill(c.dead);
        const pipe_ret_t sent = s.server.sendToClient("127.0.0.1", "abc", 3);
        EXPECT_EQ(sent.isSuccessful(), c.succeeds) << "dead " << c.dead;
        for (int i = 0; i < 2; ++i) {
            if (i != c.dead) {
                EXPECT_EQ(TestSupport::ReadUpTo(s.peers[i], 3), "abc") << "dead " << c.dead;
            }
        }
        // The client with the other address must stay silent; 100 ms is how long the test listens
        // for stray bytes.
        EXPECT_FALSE(Readable(s.peers[other], 100));
        EXPECT_TRUE(s.server.sendToClient(s.fds[other], "d", 1).isSuccessful());
        EXPECT_EQ(TestSupport::ReadUpTo(s.peers[other], 1), "d");
    }
}

TEST(TcpServerTest, UnknownAddressOrDescriptorIsClientNotFound)
{
    Served s;
    const int a = s.Add();
    const pipe_ret_t results[] = {
        s.server.sendToClient("127.0.0.9", "x", 1),
        s.server.sendToClient(s.fds[a] + 100, "x", 1),
        s.server.close("127.0.0.9", false),
        s.server.close("127.0.0.9", true),
        s.server.close(s.fds[a] + 100),
    };
    for (const pipe_ret_t& r : results) {
        EXPECT_FALSE(r.isSuccessful());
        EXPECT_EQ(r.message(), "client not found");
    }
    // The failed calls must leave the one real client connected, and the check after this shows
    // that it received neither bytes nor an end.
    EXPECT_EQ(s.server.getClientNumber("127.0.0.1"), 1u);
    EXPECT_FALSE(Readable(s.peers[a], 100));
}

TEST(TcpServerTest, CloseByDescriptorOrAddressRemovesThatClientOnly)
{
    Served s;
    const int a = s.Add();
    const int b = s.Add();
    const int c = s.Add("127.0.0.2");
    // Closing by descriptor takes effect before the call returns: there is no remover here, and
    // the number is compared without polling.
    EXPECT_TRUE(s.server.close(s.fds[b]).isSuccessful());
    EXPECT_EQ(TestSupport::ReadUpTo(s.peers[b], 1), "");
    EXPECT_EQ(s.server.getClientNumber("127.0.0.1"), 1u);
    // False closes at once, where true would only mark the client for the remover.
    EXPECT_TRUE(s.server.close("127.0.0.2", false).isSuccessful());
    EXPECT_EQ(TestSupport::ReadUpTo(s.peers[c], 1), "");
    EXPECT_EQ(s.server.sendToClient(s.fds[a], "ok", 2).message(), "");
    EXPECT_EQ(TestSupport::ReadUpTo(s.peers[a], 2), "ok");
    EXPECT_TRUE(s.heard.Ends().empty()); // closed by us, not by the peers
}

TEST(TcpServerTest, KeepAliveAppliesToClientsAcceptedAfterwards)
{
    Served s;
    const int before = s.Add();
    // Idle seconds, seconds between probes and number of probes, in that order, as the options
    // read back below show. The server keeps them for later clients and leaves connected ones
    // alone.
    s.server.setKeepAlive(30, 5, 4);
    const int after = s.Add();
    const auto option = [&](int fd, int level, int name) {
        // Starts at -1 so that a failed getsockopt gives a value that none of the comparisons
        // expects.
        int value = -1;
        socklen_t length = sizeof(value);
        getsockopt(fd, level, name, &value, &length);
        return value;
    };
    EXPECT_EQ(option(s.fds[before], SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(option(s.fds[after], SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(s.fds[after], IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(option(s.fds[after], IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(option(s.fds[after], IPPROTO_TCP, TCP_KEEPCNT), 4);
}

TEST(TcpServerTest, APeerResettingWhileWeSendFailsTheSendAndTheProcessLives)
{
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    // The check means something only under the default action, where a SIGPIPE from the send would
    // end the process.
    ASSERT_EQ(current.sa_handler, SIG_DFL);
    Served s;
    const int a = s.Add();
    s.Kill(a);
    const std::string block(65536, 'x');
    // Sent by descriptor to a client that has ended but is still listed, as no remover runs. The
    // result is therefore a failed send of 0 bytes and not "client not found".
    const pipe_ret_t sent = s.server.sendToClient(s.fds[a], block.data(), block.size());
    EXPECT_FALSE(sent.isSuccessful());
    EXPECT_EQ(sent.message(), "Only 0 bytes out of 65536 was sent to client");
    EXPECT_EQ(s.heard.Ends()[0].rfind("127.0.0.1 ", 0), 0u);
}

TEST(TcpServerTest, PrintsItsClients)
{
    Served s;
    testing::internal::CaptureStdout();
    s.server.printClients();
    // Called inside the capture on purpose: with no clients getClientNumber prints the same line
    // as printClients, which is why the text is expected twice.
    EXPECT_EQ(s.server.getClientNumber("127.0.0.1"), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "no connected clients\nno connected clients\n");
    s.Add();
    testing::internal::CaptureStdout();
    s.server.printClients();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "-----------------\nIP address: 127.0.0.1\nConnected?: True\nSocket FD: " +
                                                          std::to_string(s.fds[0]) + "\n");
}

// On the simulated board the server listens on 127.0.0.1 only, unless it
// runs in a network namespace of its own, where it takes every address.
TEST(TcpServerTest, ListensOnLoopbackOnlyOutsideANamespace)
{
    {
        Served s;
        const int other = NetTest::Connect(s.port, "127.0.0.1", "127.0.0.2");
        EXPECT_EQ(other, -1);
        EXPECT_EQ(errno, ECONNREFUSED);
        if (other >= 0)
            close(other);
    }
    TestSupport::NetnsLab lab;
    // The skip comes after the loopback half, so that half is tested even where no lab can be set
    // up.
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    EXPECT_TRUE(lab.RunInUnit([] {
        Served s;
        for (const char* address : {"127.0.0.2", "192.0.2.10"}) {
            s.peers.push_back(NetTest::Connect(s.port, "127.0.0.1", address));
            EXPECT_GE(s.peers.back(), 0) << address;
            EXPECT_EQ(s.server.acceptClient(5), "127.0.0.1") << address;
        }
    }));
}
