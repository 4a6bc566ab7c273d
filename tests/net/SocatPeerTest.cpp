// socat as the real peer of both sides.

#include "NetPeers.h"
#include "PipedPeer.h"
#include "RealPeer.h"
#include "net/TcpClient.h"
#include "net/TcpServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>

using NetTest::Heard;

namespace {

// socat with its standard input and output on pipes of the test.
class Socat : public TestSupport::PipedPeer {
public:
    // Runs Argv before the base class starts the process, so the base gets the complete command
    // line.
    explicit Socat(const std::vector<std::string>& args) : PipedPeer(Argv(args)) {}

private:
    // Static because it runs while the base is still under construction. It puts the program name
    // in front: {"-", "TCP:..."} becomes {"socat", "-", "TCP:..."}.
    static std::vector<std::string> Argv(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{"socat"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

// An exit status of zero counts as installed; the version text collected in out is dropped.
bool HaveSocat()
{
    std::string out;
    return TestSupport::RunPeer({"socat", "-V"}, out) == 0;
}

} // namespace

TEST(SocatPeerTest, SocatAsAClientOfTheServer)
{
    if (!HaveSocat())
        GTEST_SKIP() << "socat is not installed (scripts/install-deps installs it)";
    NetTest::Served s(true);
    // "-" stands for socat's standard input and output, so the pipes of the test are joined to the
    // TCP connection.
    Socat socat({"-", "TCP:127.0.0.1:" + std::to_string(s.port)});
    EXPECT_EQ(s.server.acceptClient(20), "127.0.0.1");

    ASSERT_TRUE(s.server.sendToAllClients("to socat\n", 9).isSuccessful());
    EXPECT_EQ(socat.Read(9), "to socat\n");
    socat.Write("to the server\n");
    // The server's recorder puts the address before the text, so the wait is for 10 + 14 = 24
    // bytes, not 14.
    ASSERT_TRUE(s.heard.WaitForBytes(std::string("127.0.0.1 to the server\n").size()));
    EXPECT_EQ(s.heard.Joined(), "127.0.0.1 to the server\n");

    // End of file on its input makes socat shut down its sending side, which the server reads as
    // the client closing.
    socat.CloseInput();
    ASSERT_TRUE(s.heard.WaitForEnds(1));
    EXPECT_EQ(s.heard.Ends(), (std::vector<std::string>{"127.0.0.1 Client closed connection"}));
    EXPECT_TRUE(TestSupport::WaitFor([&] { return s.server.getClientNumber("127.0.0.1") == 0; }));
}

TEST(SocatPeerTest, SocatAsTheServerOfAClient)
{
    if (!HaveSocat())
        GTEST_SKIP() << "socat is not installed (scripts/install-deps installs it)";
    const int port = NetTest::FreePort();
    Socat socat({"TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "-"});
    Heard heard;
    TcpClient client;
    client.subscribe(heard.ClientObserver());
    // socat listens once it has started.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return client.connectTo("127.0.0.1", port, 2, "").isSuccessful(); }));

    ASSERT_TRUE(client.sendMsg("to socat\n", 9).isSuccessful());
    EXPECT_EQ(socat.Read(9), "to socat\n");
    socat.Write("to the client\n");
    // The client's recorder adds no address, so the 14 bytes of the text are the whole count.
    ASSERT_TRUE(heard.WaitForBytes(14));
    EXPECT_EQ(heard.Joined(), "to the client\n");

    socat.CloseInput();
    ASSERT_TRUE(heard.WaitForEnds(1));
    EXPECT_EQ(heard.Ends(), (std::vector<std::string>{"Server closed connection"}));
    EXPECT_TRUE(client.close().isSuccessful());
}
