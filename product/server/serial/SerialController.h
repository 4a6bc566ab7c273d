#pragma once
// The RS-232 over IP bridge: the unit's UART ("/dev/ttyUL2", Rs232Hal) over
// TCP port 65129. A receiver (unit mode 1) connects as client to
// `serialConnectIpAddress` while `serialConnectState` is 1; every other unit
// mode serves up to TCP_CLIENTS peers, TCP_CLIENTS_PER_ADDRESS of one
// address (zq/ServiceBounds.h; on every address: the protocol has no
// authentication), and refuses further ones with a closed connection and a
// log line. UART reads go to every peer and become rows of "SerialData"
// (the newest 200); a peer that fails or does not read is dropped while the
// others are served and the UART is read on. TCP data goes to the UART. Clients set the
// line and the connection through the group "Serial", send commands through
// `serialRawCmd` (hexadecimal pairs when `serialCmdHexMode` is 1) and keep
// named commands as rows of "SerialCustomerCmd" that `serialControlCmd`
// fires.
//
// Threads: the read thread "SerialRs232ReadWorker" sends what it reads to
// the peers itself; the connect thread ("SerialServerConnectClientWorker"
// accepts peers, or "SerialClientConnectServerWorker" keeps the
// connection); the TCP library's event loop (server) or receive thread
// (client) writes what a peer sends to the UART itself; the engine's
// threads for operations and rows. UART writes are serialised by one mutex.

#include "common/MediaTypes.h"
#include "net/PipeRet.h"
#include "serial/Rs232Hal.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Mutex.h"
#include "zq/PtrRef.h"
#include "zq/Thread.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>

class IMemAdapter;
class TcpClient;
class TcpServer;
namespace TRM {
class CServerDataEngine;
class CTrmServer;
} // namespace TRM
namespace log4cpp { class Category; }

class SerialController : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static constexpr const char* DEVICE = "/dev/ttyUL2";
    static constexpr int PORT = 65129;
    // The most "SerialData" rows the bridge keeps.
    static constexpr size_t MAX_DATA_ROWS = 200;

    SerialController(TRM::CTrmServer& server, IMemAdapter& window);
    ~SerialController() override;
    SerialController(const SerialController&) = delete;
    SerialController& operator=(const SerialController&) = delete;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;
    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void RecordRowCreate(TRM::CRowS& row, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void RecordRowDestroy(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;

    using Bytes = Rs232Hal::Bytes;
    bool ServerSendMessage(const Bytes& data);
    bool ClientSendMessage(const Bytes& data);
    bool SendIpMessage(const Bytes& data);

private:
    void HandleVars(const std::string& label, const TRM::COid& inst, const std::string& value);
    void Initialize();
    void SendUartMsg(const std::string& text, uint32_t hexMode);
    void WriteUart(const Bytes& data);
    void SetStatus(const char* label, const char* value);
    // The server status as the peers are now: "1" with a peer, else "2".
    void ShowServerStatus();

    void ServerIncomingMsg(const std::string& address, uint16_t port, const std::string& msg);
    void ServerDisconnection(const std::string& address, uint16_t port, const std::string& reason);
    void ClientIncomingMsg(const char* data, size_t length);
    void ClientDisconnection(const pipe_ret_t& reason);

    bool Rs232ReadWorker();
    // Opens the bridge's port: true when it listens. A port another unit of
    // this machine holds is tried again quietly by the accept worker.
    bool Listen();
    bool ServerConnectClientWorker();
    bool ClientConnectServerWorker();
    void RecordData(const Bytes& data);
    void StopTcpServer();
    void StopTcpClient();

    log4cpp::Category& m_Logger;
    TRM::CServerDataEngine& m_DataEngine;
    Rs232Hal m_Rs232Hal;
    ZQ::CThread m_ReadThread;
    ZQ::CPtrRef<ZQ::CThread> m_ConnectThread;
    ZQ::CPtrRef<TcpServer> m_TcpServer;
    bool m_Listening = false;   // accept worker (the constructor before it runs)
    bool m_RetryListen = false;
    ZQ::CPtrRef<TcpClient> m_TcpClient;
    std::atomic<bool> m_DropConnection{false};
    std::atomic<bool> m_Connected{false};
    const TRM::COid m_Oid;
    ZQ::CMutex m_SettingsMutex;
    ZQ::CMutex m_PeerMutex;
    // One server status write at a time (ShowServerStatus).
    ZQ::CMutex m_ServerStatusMutex;
    ZQ::CMutex m_UartMutex;

    // Connection settings (settings mutex).
    uint32_t m_ConnectState = 2;
    NetworkConnector_e m_NetworkInterface = NETWORK_CONNECTOR_NONE;
    std::string m_ServerAddress;
    uint32_t m_HexMode = ENABLE_OFF;
    bool m_SettingsChanged = false;

    // The server's peers by address and port (peer mutex, as m_Gone).
    std::set<std::pair<std::string, uint16_t>> m_Peers;
    // Peers whose departure came before the accept worker entered them.
    std::set<std::pair<std::string, uint16_t>> m_Gone;
    // "SerialCustomerCmd" rows: instance text -> (hex mode, raw command).
    std::map<std::string, std::pair<uint32_t, std::string>> m_Commands;
    // "SerialData" rows, oldest first (read thread only).
    std::deque<TRM::COid> m_DataRows;
    uint64_t m_LastDataTick = 0;
};
