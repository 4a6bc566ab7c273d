// socat as the real peer of both sides.

#include "NetPeers.h"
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
class Socat {
public:
    explicit Socat(const std::vector<std::string>& args)
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<char*> argv;
        std::vector<std::string> all{"socat"};
        all.insert(all.end(), args.begin(), args.end());
        for (std::string& arg : all)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        m_Pid = fork();
        if (m_Pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execvp("socat", argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_In = in[1];
        m_Out = out[0];
    }
    ~Socat()
    {
        CloseInput();
        if (m_Pid > 0) {
            kill(m_Pid, SIGTERM);
            waitpid(m_Pid, nullptr, 0);
        }
        if (m_Out >= 0)
            close(m_Out);
    }
    Socat(const Socat&) = delete;
    Socat& operator=(const Socat&) = delete;

    void Write(const std::string& text) { EXPECT_EQ(write(m_In, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    std::string Read(size_t count) { return NetTest::ReadSome(m_Out, count); }
    // End of its input: socat ends the connection and exits.
    void CloseInput()
    {
        if (m_In >= 0)
            close(m_In);
        m_In = -1;
    }

private:
    pid_t m_Pid = -1;
    int m_In = -1;
    int m_Out = -1;
};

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
    Socat socat({"-", "TCP:127.0.0.1:" + std::to_string(s.port)});
    EXPECT_EQ(s.server.acceptClient(20), "127.0.0.1");

    ASSERT_TRUE(s.server.sendToAllClients("to socat\n", 9).isSuccessful());
    EXPECT_EQ(socat.Read(9), "to socat\n");
    socat.Write("to the server\n");
    ASSERT_TRUE(s.heard.WaitForBytes(std::string("127.0.0.1 to the server\n").size()));
    EXPECT_EQ(s.heard.Joined(), "127.0.0.1 to the server\n");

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
    ASSERT_TRUE(heard.WaitForBytes(14));
    EXPECT_EQ(heard.Joined(), "to the client\n");

    socat.CloseInput();
    ASSERT_TRUE(heard.WaitForEnds(1));
    EXPECT_EQ(heard.Ends(), (std::vector<std::string>{"Server closed connection"}));
    EXPECT_TRUE(client.close().isSuccessful());
}
