// The client side against a plain loopback listener.

#include "NetPeers.h"
#include "NetnsLab.h"
#include "net/TcpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include <fcntl.h>

using NetTest::Heard;
using NetTest::Listener;

namespace {

// A client connected to a listener, with the accepted end at hand.
struct Connected {
    Listener listener;
    // Declared ahead of client and so destroyed after it: the recorder outlives the client whose
    // observers feed it.
    Heard heard;
    TcpClient client;
    // The accepted end, or -1 for none. A test that closes it early must put -1 back, or the
    // destructor would close that number a second time.
    int peer = -1;

    Connected()
    {
        // Subscribed before connecting, so that nothing the peer sends early can be missed.
        client.subscribe(heard.ClientObserver());
        const pipe_ret_t connected = client.connectTo("127.0.0.1", listener.Port(), 0, "");
        EXPECT_TRUE(connected.isSuccessful()) << connected.message();
        // Accepting after connectTo has returned works because the kernel completes the handshake
        // for a listening socket before accept is called.
        peer = listener.Accept();
    }
    ~Connected()
    {
        if (peer >= 0)
            close(peer);
    }
};

} // namespace

TEST(TcpClientTest, CloseWithoutConnectionTouchesNoDescriptor)
{
    const int before = NetTest::OpenDescriptors();
    {
        TcpClient client;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const pipe_ret_t closed = client.close();
            EXPECT_FALSE(closed.isSuccessful());
            EXPECT_EQ(closed.message(), "client is already closed");
        }
        // Standard input must have survived: a client that took 0 for its unset descriptor would
        // have closed it.
        EXPECT_NE(fcntl(0, F_GETFD), -1);
    }
    EXPECT_EQ(NetTest::OpenDescriptors(), before);

    Connected c;
    EXPECT_TRUE(c.client.close().isSuccessful());
    EXPECT_EQ(c.client.close().message(), "client is already closed");
    close(c.peer);
    c.peer = -1;
    EXPECT_EQ(NetTest::OpenDescriptors(), before + 1); // the listener only
}

TEST(TcpClientTest, FailedConnectionsReturnTheirReasonAndLeaveNoSocket)
{
    Listener listener;
    // Counted with the listener already open, so each failed attempt has to come back to exactly
    // this number.
    const int before = NetTest::OpenDescriptors();
    // Each row makes connectTo fail at a different step: resolving the name, binding to the
    // interface, connecting. The last two steps are tried with and without a limit, and both ways
    // have to return the same system text.
    const struct {
        const char* address;
        int port;
        unsigned timeout;
        const char* interfaceName;
        std::string reason;
    } cases[] = {
        {"no-such-host.invalid", listener.Port(), 0, "", "Failed to resolve hostname"},
        {"127.0.0.1", listener.Port(), 0, "qrl-no-such0", strerror(ENODEV)},
        {"127.0.0.1", listener.Port(), 2, "qrl-no-such0", strerror(ENODEV)},
        // A port nobody listens on: the pending error, with and without a limit.
        {"127.0.0.1", 1, 0, "", strerror(ECONNREFUSED)},
        {"127.0.0.1", 1, 2, "", strerror(ECONNREFUSED)},
    };
    for (const auto& c : cases) {
        TcpClient client;
        const pipe_ret_t connected = client.connectTo(c.address, c.port, c.timeout, c.interfaceName);
        EXPECT_FALSE(connected.isSuccessful()) << c.address << " " << c.interfaceName;
        EXPECT_EQ(connected.message(), c.reason) << c.address << " " << c.interfaceName;
        // Counted while the client still exists, so it is connectTo that must have closed the
        // socket and not the destructor.
        EXPECT_EQ(NetTest::OpenDescriptors(), before) << c.address << " " << c.interfaceName;
        EXPECT_EQ(client.close().message(), "client is already closed");
    }
}

TEST(TcpClientTest, ConnectsByNameWithLimitAndOverAnInterface)
{
    // One row for each way in: a name to resolve, a limit of 3 seconds, and the loopback interface
    // named explicitly.
    const struct {
        const char* address;
        unsigned timeout;
        const char* interfaceName;
    } cases[] = {{"localhost", 0, ""}, {"127.0.0.1", 3, ""}, {"127.0.0.1", 0, "lo"}};
    for (const auto& c : cases) {
        Listener listener;
        Heard heard;
        TcpClient client;
        client.subscribe(heard.ClientObserver());
        const pipe_ret_t connected = client.connectTo(c.address, listener.Port(), c.timeout, c.interfaceName);
        ASSERT_TRUE(connected.isSuccessful()) << c.address << ": " << connected.message();
        EXPECT_EQ(connected.message(), "");
        const int peer = listener.Accept();
        ASSERT_GE(peer, 0);
        // Blocking again after a connection with a limit.
        EXPECT_TRUE(client.sendMsg("ping", 4).isSuccessful());
        EXPECT_EQ(TestSupport::ReadUpTo(peer, 4), "ping");
        ASSERT_EQ(write(peer, "pong", 4), 4);
        EXPECT_TRUE(heard.WaitForBytes(4));
        EXPECT_EQ(heard.Joined(), "pong");
        EXPECT_TRUE(client.close().isSuccessful());
        close(peer);
    }
}

TEST(TcpClientTest, ServerClosingIsOneDisconnectionWithTheFlagAlreadyCleared)
{
    Listener listener;
    TcpClient client;
    // Shared with the receive thread. The callback raises ends last, so a test thread that has
    // seen ends == 1 may also read reason, which is a plain string.
    std::atomic<int> ends{0};
    // Starts as true, so that only a callback that really ran and found the flag cleared can make
    // it false.
    std::atomic<bool> connectedInCallback{true};
    std::string reason;
    client.subscribe({"", nullptr, [&](const pipe_ret_t& r) {
                          connectedInCallback = client.isConnected();
                          reason = r.message();
                          EXPECT_FALSE(r.isSuccessful());
                          ++ends;
                      }});
    ASSERT_TRUE(client.connectTo("127.0.0.1", listener.Port(), 0, "").isSuccessful());
    // Accepts and closes at once: the client's next read meets the end of the stream.
    close(listener.Accept());
    ASSERT_TRUE(TestSupport::WaitFor([&] { return ends == 1; }));
    EXPECT_FALSE(connectedInCallback);
    EXPECT_EQ(reason, "Server closed connection");
    // The ended client is closed by its user, once.
    EXPECT_TRUE(client.close().isSuccessful());
    // The user's own close() must not report a second end.
    EXPECT_EQ(ends, 1);
}

TEST(TcpClientTest, ABurstArrivesInChunksOfAtMost4096BytesZerosIncluded)
{
    Connected c;
    // 10000 bytes in pieces of at most 4096 take at least three: 4096 + 4096 + 1808. TCP may
    // deliver them in more, so the count below is only a lower limit.
    std::string burst(10000, '\0');
    // Every seventh byte is zero, starting with the first, so code that treated the data as a C
    // string would lose it at once.
    for (size_t i = 0; i < burst.size(); ++i)
        burst[i] = static_cast<char>(i % 7 == 0 ? 0 : i);
    ASSERT_EQ(send(c.peer, burst.data(), burst.size(), 0), static_cast<ssize_t>(burst.size()));
    ASSERT_TRUE(c.heard.WaitForBytes(burst.size()));
    const auto chunks = c.heard.Messages();
    EXPECT_GE(chunks.size(), 3u);
    for (const std::string& chunk : chunks)
        EXPECT_LE(chunk.size(), 4096u);
    EXPECT_EQ(c.heard.Joined(), burst);
}

TEST(TcpClientTest, ObserversHearOnlyTheKindTheySetInOrder)
{
    Listener listener;
    TcpClient client;
    std::vector<std::string> order; // written on the receive thread only
    Heard all;
    client.subscribe({"", [&](const char*, size_t) { order.push_back("messages-only"); }, nullptr});
    client.subscribe({"", nullptr, [&](const pipe_ret_t&) { order.push_back("ends-only"); }});
    // The client side does not apply the filter: this observer still hears "m", although its text
    // matches no address.
    client.subscribe({"ignored filter", [&](const char*, size_t) { order.push_back("both"); },
                      [&](const pipe_ret_t&) { order.push_back("both-end"); }});
    // The recorder is subscribed last. Observers are called in the order of their subscription, so
    // once it has heard an event the other three have already written to order, and the test
    // thread may read it.
    client.subscribe(all.ClientObserver());
    ASSERT_TRUE(client.connectTo("127.0.0.1", listener.Port(), 0, "").isSuccessful());
    const int peer = listener.Accept();
    ASSERT_EQ(write(peer, "m", 1), 1);
    ASSERT_TRUE(all.WaitForBytes(1));
    close(peer);
    ASSERT_TRUE(all.WaitForEnds(1));
    EXPECT_EQ(order, (std::vector<std::string>{"messages-only", "both", "ends-only", "both-end"}));
    client.close();
}

TEST(TcpClientTest, KeepAliveOnAConnectedSocketOnly)
{
    Connected c;
    EXPECT_TRUE(c.client.setKeepAlive(10, 2, 3).isSuccessful());
    // Values the system refuses, and no socket at all: its text.
    EXPECT_EQ(c.client.setKeepAlive(-1, 2, 3).message(), strerror(EINVAL));
    TcpClient unconnected;
    EXPECT_EQ(unconnected.setKeepAlive(10, 2, 3).message(), strerror(EBADF));
}

TEST(TcpClientTest, APeerResettingWhileWeSendFailsTheSendAndTheProcessLives)
{
    // Only read here, not changed. With the default action a SIGPIPE would kill the test process,
    // so reaching the end shows that the sends raise none.
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    ASSERT_EQ(current.sa_handler, SIG_DFL);

    Connected c;
    NetTest::Reset(c.peer);
    // The destructor must not close this number again.
    c.peer = -1;
    // The client has seen the reset before the first send, so the failure below does not depend on
    // timing.
    ASSERT_TRUE(c.heard.WaitForEnds(1));
    const std::string block(65536, 'x');
    pipe_ret_t sent = pipe_ret_t::success();
    // Stops at the first send that fails; 20 is only a ceiling that keeps the loop finite if none
    // does.
    for (int i = 0; i < 20 && sent.isSuccessful(); ++i)
        sent = c.client.sendMsg(block.data(), block.size());
    EXPECT_FALSE(sent.isSuccessful());
    EXPECT_EQ(sent.message(), "Only 0 bytes out of 65536 was sent to client");
}

TEST(TcpClientTest, ALargeSendGoesOutWhole)
{
    Connected c;
    // 4 MiB with a letter at the start of each 4096-byte block, cycling through the alphabet:
    // block 1 starts with 'b', block 25 with 'z', block 26 with 'a' again. Blocks that change
    // places can so be noticed in the comparison.
    std::string big(4 << 20, 'a');
    for (size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>('a' + i / 4096 % 26);
    std::string got;
    // Read on a second thread because the socket buffers need not hold 4 MiB: with nobody reading,
    // sendMsg could wait forever. The join comes before got is looked at.
    std::thread reader([&] { got = TestSupport::ReadUpTo(c.peer, big.size()); });
    const pipe_ret_t sent = c.client.sendMsg(big.data(), big.size());
    reader.join();
    EXPECT_TRUE(sent.isSuccessful()) << sent.message();
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(got == big);
}

TEST(TcpClientTest, NoAnswerFailsAfterTheLimit)
{
    TestSupport::NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    EXPECT_TRUE(lab.RunInUnit([] {
        // Nobody has this address on the lab's link: the connection stays in
        // progress until the limit.
        TcpClient client;
        const auto start = std::chrono::steady_clock::now();
        const pipe_ret_t connected = client.connectTo("192.0.2.99", 65129, 2, "");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(connected.isSuccessful());
        // Running into the limit is reported with the text of the connection's last state,
        // EINPROGRESS, and not as a timeout.
        EXPECT_EQ(connected.message(), strerror(EINPROGRESS));
        // 100 ms below the limit of 2 seconds leaves room for coarse timers; the upper limit is
        // wide so that a loaded machine still passes.
        EXPECT_GE(took, std::chrono::milliseconds(1900));
        EXPECT_LT(took, std::chrono::seconds(10));
    }));
}
