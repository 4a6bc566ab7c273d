#pragma once
// The listening side of the bridges' TCP library (IPv4). start binds the
// port and listens; acceptClient takes one connection at a time and gives
// it a Client, which the server's one event loop thread reads: each receive
// and the end of the connection are handed to the observers whose address
// filter matches the peer. The optional remover thread destroys the
// clients whose connection has ended, woken by each end and each client
// marked by close(address, true).
//
// Bounds (zq/ServiceBounds.h): at most TCP_CLIENTS connected clients, and
// TCP_CLIENTS_PER_ADDRESS from one address; a connection past them is
// closed at once and acceptClient raises "Refused client ...". A client
// whose unsent bytes pass TCP_UNSENT_BYTES, or whose send fails, is dropped
// (its end reported with the reason); the sends to the others go on.
// Accepted connections send without delay (TCP_NODELAY).
//
// Where it listens: on every local address where the link gate is open (the
// board, a test's network namespace); on the simulated board outside one,
// on 127.0.0.1 only.
//
// Threads: observer callbacks run on the event loop thread with the
// observer mutex held; they must not subscribe, must not close their own
// client and must not call the operations that take the client mutex (the
// sends to all, by address or by descriptor, and the close forms). The
// library never holds both mutexes at once.

#include "net/Client.h"
#include "net/PipeRet.h"
#include "net/ServerObserver.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TcpServer {
public:
    TcpServer();
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    void subscribe(const server_observer_t& observer);
    // The remover (when wanted) starts first and runs even when the rest
    // fails; close() stops it.
    pipe_ret_t start(int port, int maxNumOfClients, bool removeDeadClientsAutomatically);
    // Waits up to waitSeconds (0: as long as it takes) and accepts one
    // connection: its descriptor, with its peer's address and port. Raises
    // std::runtime_error on a failed wait or accept, "Timeout waiting for
    // client" when nobody came in time, "Refused client ADDRESS:PORT: ..."
    // when the connection passed a client bound (it is closed).
    int acceptClient(unsigned waitSeconds, std::string& address, uint16_t& port);
    std::string acceptClient(unsigned waitSeconds);
    // Keep-alive for every client accepted from now on.
    void setKeepAlive(int idleSeconds, int intervalSeconds, int probeCount);

    // Every connected client in order of acceptance; a failing one is
    // dropped and the others are sent to all the same. The first failure,
    // or success.
    pipe_ret_t sendToAllClients(const char* msg, size_t size);
    pipe_ret_t sendToClient(const Client& client, const char* msg, size_t size);
    // Every client with that peer address (that descriptor); the result of
    // the last send, or "client not found".
    pipe_ret_t sendToClient(const std::string& address, const char* msg, size_t size);
    pipe_ret_t sendToClient(int fd, const char* msg, size_t size);

    // Stops the remover and the event loop, closes and destroys every
    // client, closes the listening socket. Closing again touches nothing.
    pipe_ret_t close();
    // The first client with that address: only marked disconnected (markOnly)
    // or closed, destroyed and removed.
    pipe_ret_t close(const std::string& address, bool markOnly);
    pipe_ret_t close(int fd);

    unsigned getClientNumber(const std::string& address);
    void printClients();

private:
    using Clients = std::vector<std::shared_ptr<Client>>;

    void initializeSocket();
    void bindAddress(int port);
    void listenToClients(int maxNumOfClients);
    pipe_ret_t waitForClient(unsigned waitSeconds);
    // Why a new connection from address is refused; "" when it is taken.
    std::string refusal(const std::string& address);
    bool startEventLoop();
    // Ends the loop thread; releaseEventLoop then closes its descriptors,
    // once no client is in the set any more.
    void stopEventLoop();
    void releaseEventLoop();
    void eventLoop();
    std::shared_ptr<Client> findClient(uint64_t key);
    void removeDeadClients();
    // A client's connection ended or it was marked: the remover looks.
    void wakeRemover();
    void terminateDeadClientsRemover();
    void clientEventHandler(const Client& client, ClientEvent event, const std::string& msg);
    void publishClientMsg(const Client& client, const std::string& msg);
    void publishClientDisconnected(const Client& client, const std::string& msg);
    // Closes and destroys the client at `at` (client mutex held); the text
    // of a failed close, "" otherwise.
    std::string removeClient(Clients::iterator at);

    FileDescriptor m_SockFd;
    Clients m_Clients;
    std::vector<server_observer_t> m_Subscribers;
    std::mutex m_SubscribersMtx;
    std::mutex m_ClientsMtx;
    std::unique_ptr<std::thread> m_ClientsRemoverThread;
    std::atomic<bool> m_StopRemoveClientsTask{false};
    std::mutex m_RemoverMtx;
    std::condition_variable m_RemoverWake;
    bool m_ClientEnded = false; // under m_RemoverMtx: a connection ended since the remover looked
    bool m_KeepAlive = false;
    int m_KeepAliveIdle = 0;
    int m_KeepAliveInterval = 0;
    int m_KeepAliveCount = 0;
    // The event loop: an epoll set of the clients (keyed from 1) and its
    // wake-up (key 0).
    int m_PollFd = -1;
    int m_WakeFd = -1;
    std::atomic<bool> m_StopLoop{false};
    std::unique_ptr<std::thread> m_LoopThread;
    uint64_t m_NextKey = 1;
};
