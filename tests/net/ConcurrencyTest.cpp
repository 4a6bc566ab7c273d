// The library's threads meeting: sends, disconnections, the remover and
// closes at once (run under ThreadSanitizer by the tsan preset).

#include "NetPeers.h"
#include "net/TcpClient.h"
#include "net/TcpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using NetTest::Heard;

namespace {

// Writes to fd until told to stop or the connection ends.
class Flood {
public:
    explicit Flood(int fd)
        : m_Thread([this, fd] {
              const std::string chunk(1000, 'f');
              // MSG_NOSIGNAL turns a broken connection into a failed send, which ends the loop,
              // where SIGPIPE would end the process.
              while (!m_Stop && send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0)
                  ++m_Sent;
          })
    {
    }
    ~Flood()
    {
        // The flag has to be set before the join, or a loop whose sends keep succeeding would
        // never finish.
        m_Stop = true;
        m_Thread.join();
    }
    bool Started() const
    {
        return TestSupport::WaitFor([this] { return m_Sent > 10; });
    }

private:
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_Sent{0};
    // Declared last because members are initialised in this order: the thread uses both atomics as
    // soon as it starts.
    std::thread m_Thread;
};

} // namespace

TEST(TcpConcurrencyTest, SendsFromTwoThreadsWhilePeersLeaveAndTheRemoverRuns)
{
    NetTest::Served s(true);
    for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"})
        s.Add(source);
    TcpServer& server = s.server;
    std::vector<int>& peers = s.peers;

    std::atomic<bool> stop{false};
    // Their results depend on who has left yet.
    const auto sender = [&](bool toAll) {
        while (!stop) {
            if (toAll)
                server.sendToAllClients("x", 1);
            else
                server.sendToClient("127.0.0.1", "y", 1);
        }
    };
    std::thread all(sender, true);
    std::thread byAddress(sender, false);
    {
        // Peer 3 keeps sending while peers 0 and 2 leave, one from each address, the first by a
        // reset and the other by an orderly close.
        Flood talking(peers[3]);
        EXPECT_TRUE(talking.Started());
        NetTest::Reset(peers[0]);
        close(peers[2]);
        // Marks both as closed, so that the destructor of Served does not close numbers that may
        // belong to someone else by then.
        peers[0] = peers[2] = -1;
        EXPECT_TRUE(s.heard.WaitForEnds(2));
        EXPECT_TRUE(TestSupport::WaitFor([&] {
            // Of two clients per address one has left, so each count falls to 1 once the remover
            // has done its work.
            return server.getClientNumber("127.0.0.1") == 1 && server.getClientNumber("127.0.0.2") == 1;
        }));
    }
    stop = true;
    // Both senders are joined before the server closes; they use it by reference.
    all.join();
    byAddress.join();
    EXPECT_TRUE(server.close().isSuccessful());
}

TEST(TcpConcurrencyTest, CloseWhileTheReceiveThreadsPublish)
{
    for (int round = 0; round < 3; ++round) {
        NetTest::Listener listener;
        Heard heard;
        TcpClient client;
        client.subscribe(heard.ClientObserver());
        ASSERT_TRUE(client.connectTo("127.0.0.1", listener.Port(), 0, "").isSuccessful());
        const int peer = listener.Accept();
        {
            Flood flood(peer);
            EXPECT_TRUE(heard.WaitForBytes(5000));
            // Closes while the peer is still flooding, so the receive thread is likely to be
            // publishing at that moment.
            EXPECT_TRUE(client.close().isSuccessful());
        }
        close(peer);
        // Whether the observer hears an end depends on timing, but it must not hear two.
        EXPECT_LE(heard.Ends().size(), 1u);
    }

    NetTest::Served s(true);
    for (int i = 0; i < 3; ++i)
        s.Add();
    {
        Flood a(s.peers[0]);
        Flood b(s.peers[1]);
        EXPECT_TRUE(s.heard.WaitForBytes(5000));
        // The same for the server, with two clients sending and a third one silent.
        EXPECT_TRUE(s.server.close().isSuccessful());
    }
}
