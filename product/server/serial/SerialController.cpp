/*
 * Relays bytes between the UART and a TCP link, and applies the settings and commands that the
 * data engine delivers. The constructor creates either a TcpServer or a TcpClient, and later code
 * picks its direction by testing which pointer is set. Live operations and the values stored in
 * the engine both pass through HandleVars, which acts on the UART at once but leaves connection
 * settings for the connect worker to pick up. Teardown first cuts off the engine, then stops the
 * threads and the TCP side, since the callbacks hold a plain pointer to this object.
 */
#include "serial/SerialController.h"

#include "common/CommonInterface.h"
#include "net/TcpClient.h"
#include "net/TcpServer.h"
#include "sys/FixedPort.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/Op.h"
#include "trm/Param.h"
#include "trm/TrmServer.h"
#include "zq/Time.h"

#include <log4cpp/Category.hh>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

const char* const GROUP = "Serial";
const char* const CMD_LIST = "SerialCustomerCmd";
const char* const DATA_LIST = "SerialData";
const char* const SERVER_STATUS = "serialConnectServerStatus";
const char* const CLIENT_STATUS = "serialConnectClientStatus";
const char* const ROW_RAW_CMD = "serialcustomercmdRawCmd";
const char* const ROW_HEX_MODE = "serialcustomercmdHexMode";
const unsigned READ_WAIT_MS = 1000;
const unsigned CONNECT_TIMEOUT_S = 5;
const unsigned LISTEN_RETRY_MS = 1000;

uint32_t Number(const std::string& text)
{
    return TRM::TextToNumber<uint32_t>(text, 0);
}

// Hexadecimal pairs to bytes; nothing for an empty or odd-length text.
std::vector<uint8_t> HexBytes(const std::string& text)
{
    std::vector<uint8_t> bytes;
    if (text.empty() || text.size() % 2 != 0)
        return bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        // The closing zero limits strtoul to two digits, so "0aff" gives 0x0a and 0xff. It stops
        // at the first character that is not a hexadecimal digit: "1g" gives 1 and "zz" gives 0.
        const char pair[3] = {text[i], text[i + 1], '\0'};
        bytes.push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16) & 0xffu));
    }
    return bytes;
}

// The engine's object read of one name: {instance: {label: value}}.
TRM::CParam ObjectVars(TRM::CServerDataEngine& engine, const std::string& name)
{
    TRM::CParam names(TRM::CParam::TYPE_ARRAY);
    names.Append(TRM::CParam(name));
    const TRM::CRet ret = engine.GetObjectVars("trm.server", names, TRM::COid(0));
    const TRM::CParam& value = ret.GetValue();
    // A name missing from the engine's answer gives a default CParam instead of an index into a
    // member that is not there.
    return value.HasMember(name) ? value[name] : TRM::CParam();
}

} // namespace

SerialController::SerialController(TRM::CTrmServer& server, IMemAdapter& window)
    : m_Logger(log4cpp::Category::getInstance("quorlin.serialContoller"))
    , m_DataEngine(server.GetDataEngine())
    , m_Rs232Hal(window)
    , m_ReadThread("SerialRs232ReadWorker", ZQ::CThread::Body(this, &SerialController::Rs232ReadWorker),
                   ZQ::CThread::GetPriority(), ZQ::CThread::GetPolicy())
    , m_Oid(1)
{
    // A failed open does not end construction; Rs232ReadWorker keeps trying the device.
    if (m_Rs232Hal.Open(DEVICE))
        m_Rs232Hal.SetRawInputMode();

    m_DataEngine.CreateGroup(GROUP, m_Oid, this);
    m_DataEngine.CreateList(CMD_LIST, m_Oid, this);
    m_DataEngine.CreateList(DATA_LIST, m_Oid, this);
    m_DataEngine.RegRecordRowHandler(CMD_LIST, m_Oid, this);

    if (CommonInterface::GetUnitMode(m_DataEngine, m_Logger) == UNIT_MODE_RECEIVER) {
        // Only created here. It runs at the end of the constructor, when the TCP object, its
        // callbacks and the stored settings are in place.
        m_ConnectThread = std::make_shared<ZQ::CThread>(
            "SerialClientConnectServerWorker", ZQ::CThread::Body(this, &SerialController::ClientConnectServerWorker),
            ZQ::CThread::GetPriority(), ZQ::CThread::GetPolicy());
        m_TcpClient = std::make_shared<TcpClient>();
        client_observer_t observer;
        observer.onMessage = [this](const char* data, size_t length) { ClientIncomingMsg(data, length); };
        observer.onDisconnected = [this](const pipe_ret_t& reason) { ClientDisconnection(reason); };
        m_TcpClient->subscribe(observer);
    } else {
        m_ConnectThread = std::make_shared<ZQ::CThread>(
            "SerialServerConnectClientWorker", ZQ::CThread::Body(this, &SerialController::ServerConnectClientWorker),
            ZQ::CThread::GetPriority(), ZQ::CThread::GetPolicy());
        m_TcpServer = std::make_shared<TcpServer>();
        m_Listening = Listen();
        // Only a port in use is worth waiting for. After any other failure construction ends here:
        // the stored settings are not applied and neither thread is run.
        if (!m_Listening && !m_RetryListen)
            return;
        server_observer_t observer;
        observer.onMessage = [this](const std::string& address, uint16_t port, const std::string& msg) {
            ServerIncomingMsg(address, port, msg);
        };
        observer.onDisconnected = [this](const std::string& address, uint16_t port, const std::string& reason) {
            ServerDisconnection(address, port, reason);
        };
        m_TcpServer->subscribe(observer);
    }

    // The statuses start at "2" before the connect worker runs: a peer it
    // takes at once is not then shown as gone.
    Initialize();
    m_ConnectThread->Run();
    m_ReadThread.Run();
}

SerialController::~SerialController()
{
    // No operation or row reaches the bridge while it stops.
    m_DataEngine.UnregHandler(this);
    // The read thread sends through the TCP objects, so it is stopped before they are closed.
    m_ReadThread.Cancel();
    if (m_TcpServer)
        StopTcpServer();
    // A client that never connected has nothing to close (its own
    // destructor closes whatever is left).
    if (m_TcpClient && (m_Connected || m_TcpClient->isConnected()))
        StopTcpClient();
    if (m_ConnectThread)
        m_ConnectThread->Cancel();
    // The workers test and use these pointers without a lock, so they are cleared only after both
    // threads have been cancelled.
    m_TcpServer.reset();
    m_TcpClient.reset();
}

// Events are only logged. Settings take effect through ExecuteOp and, at start, through
// Initialize.
void SerialController::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string&,
                                   const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label = %s, inst = %s, value = %s", "HandleEvent", label.c_str(), inst.OidStr().c_str(),
                   newVal.c_str());
}

void SerialController::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    HandleVars(op.GetLabel(), op.GetInst(), op.GetValueText());
}

// Serves live operations and the replay of stored values alike, so the line settings reach the
// UART registers again after a restart. A label that matches no branch is ignored.
void SerialController::HandleVars(const std::string& label, const TRM::COid& inst, const std::string& value)
{
    m_Logger.debug("%s label = %s, inst = %s, value = %s", "HandleVars", label.c_str(), inst.OidStr().c_str(),
                   value.c_str());
    if (label == "serialSpeed") {
        m_Rs232Hal.SetSpeed(Number(value));
    } else if (label == "serialDataBits") {
        m_Rs232Hal.SetDataBits(Number(value));
    } else if (label == "serialStopBits") {
        m_Rs232Hal.SetStopBits(Number(value));
    } else if (label == "serialFlowControl") {
        m_Rs232Hal.SetFlowControl(Number(value));
    } else if (label == "serialParity") {
        m_Rs232Hal.SetParity(Number(value));
    } else if (label == "serialConnectState") {
        ZQ::CAutoLock g(m_SettingsMutex);
        m_ConnectState = Number(value);
        // Set even when the value is the same as before: writing any of the three connection
        // settings again makes the connect worker drop a live connection and, while the state is
        // 1, connect anew.
        m_SettingsChanged = true;
    } else if (label == "serialConnectIpAddress") {
        ZQ::CAutoLock g(m_SettingsMutex);
        m_ServerAddress = value;
        m_SettingsChanged = true;
    } else if (label == "serialConnectNic") {
        ZQ::CAutoLock g(m_SettingsMutex);
        m_NetworkInterface = static_cast<NetworkConnector_e>(Number(value));
        m_SettingsChanged = true;
    } else if (label == "serialControlCmd") {
        // Empty: no command named (the value stored before any was fired).
        if (value.empty())
            return;
        // The row's instance, as ".1.7" or "1.7".
        TRM::COid row;
        // OidStr brings both spellings to one form, the same that Initialize and RecordRowCreate
        // use as the key. Text that does not parse ends in the same not-found branch as an unknown
        // row.
        const auto found = row.Parse(value) ? m_Commands.find(row.OidStr()) : m_Commands.end();
        if (found == m_Commands.end()) {
            m_Logger.error("Not found in the cmd map.");
            return;
        }
        const auto command = found->second;
        // The pair holds the mode first and the text second, the reverse of the parameter order. A
        // named command uses its own mode, not m_HexMode.
        SendUartMsg(command.second, command.first);
    } else if (label == "serialRawCmd") {
        // Uses the mode as it is now, so serialCmdHexMode has to be set before the command it is
        // meant for.
        SendUartMsg(value, m_HexMode);
    } else if (label == "serialCmdHexMode") {
        m_HexMode = Number(value);
    } else if (label == ROW_RAW_CMD) {
        // Changes a column only for a command already in the map. An unknown row is left out here,
        // because RecordRowCreate takes both columns when the row is made.
        const auto found = m_Commands.find(inst.OidStr());
        if (found != m_Commands.end())
            found->second.second = value;
    } else if (label == ROW_HEX_MODE) {
        const auto found = m_Commands.find(inst.OidStr());
        if (found != m_Commands.end())
            found->second.first = Number(value);
    }
}

void SerialController::Initialize()
{
    // The group is replayed before m_Commands is filled from the engine, so a stored
    // serialControlCmd finds no command and sends nothing. With the two parts swapped, that
    // command would be fired again at every start.
    const TRM::CParam serial = ObjectVars(m_DataEngine, std::string(GROUP) + m_Oid.OidStr());
    for (const std::string& instText : serial.GetMemberNames()) {
        const TRM::CParam& vars = serial[instText];
        for (const std::string& label : vars.GetMemberNames())
            HandleVars(label, TRM::COid(instText), vars[label].ToString(""));
    }
    const TRM::CParam commands = ObjectVars(m_DataEngine, CMD_LIST);
    for (const std::string& instText : commands.GetMemberNames()) {
        const TRM::CParam& row = commands[instText];
        // A missing column counts as 0 or empty text, as in RecordRowCreate, so both ways of
        // filling the map give the same entry.
        const uint32_t hexMode = row.HasMember(ROW_HEX_MODE) ? Number(row[ROW_HEX_MODE].ToString("")) : 0;
        const std::string raw = row.HasMember(ROW_RAW_CMD) ? row[ROW_RAW_CMD].ToString("") : std::string();
        m_Commands[TRM::COid(instText).OidStr()] = {hexMode, raw};
    }
    // Both statuses are written whatever the role; the one for the unused role then stays at "2".
    m_DataEngine.UpdateVar(CLIENT_STATUS, m_Oid, "2");
    m_DataEngine.UpdateVar(SERVER_STATUS, m_Oid, "2");
}

void SerialController::SendUartMsg(const std::string& text, uint32_t hexMode)
{
    Bytes bytes;
    if (hexMode == ENABLE_ON) {
        // Text of odd length, such as "abc", decodes to no bytes, and Rs232Hal::Write then returns
        // without writing.
        const std::vector<uint8_t> decoded = HexBytes(text);
        bytes = Bytes::Copy(decoded.data(), decoded.size());
    } else {
        bytes = Bytes::Copy(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    // A command goes to the network side as well as to the local UART. The send result is not
    // used, so an absent peer does not keep the command from the UART.
    if (m_TcpServer)
        ServerSendMessage(bytes);
    else if (m_TcpClient)
        ClientSendMessage(bytes);
    WriteUart(bytes);
}

// The flush stays inside the lock, so the next writer starts only once this message has left the
// port and two messages cannot mix. The caller waits that long: at 9600 baud and ten bits per
// byte, 960 bytes take about one second.
void SerialController::WriteUart(const Bytes& data)
{
    ZQ::CAutoLock g(m_UartMutex);
    m_Rs232Hal.Write(data);
    m_Rs232Hal.Flush();
}

// Called from the workers and the TCP callbacks, so the calling thread is attached to the engine
// just for this one write.
void SerialController::SetStatus(const char* label, const char* value)
{
    m_DataEngine.AttachThread();
    m_DataEngine.UpdateVar(label, m_Oid, value);
    m_DataEngine.DetachThread();
}

void SerialController::RecordRowCreate(TRM::CRowS& row, TRM::CTxnS&, TRM::CServerDataEngine& engine)
{
    const TRM::CParam& data = row.GetRowData();
    const int32_t status = row.GetRowStatus();
    const bool complete = data.HasMember(ROW_RAW_CMD) && data.HasMember(ROW_HEX_MODE);
    // ROW_CREATE_AND_GO is accepted even with columns missing, ROW_CREATE_AND_WAIT only when both
    // are present. Any other row is left alone: nothing enters the map and it is not marked as
    // recorded.
    if (status != TRM::ROW_CREATE_AND_GO && !(status == TRM::ROW_CREATE_AND_WAIT && complete))
        return;
    const uint32_t hexMode = data.HasMember(ROW_HEX_MODE) ? Number(data[ROW_HEX_MODE].ToString("")) : 0;
    const std::string raw = data.HasMember(ROW_RAW_CMD) ? data[ROW_RAW_CMD].ToString("") : std::string();
    m_Commands[row.GetInst().OidStr()] = {hexMode, raw};
    engine.InsertRow(CMD_LIST, m_Oid, row.GetInst(), data);
    row.MarkRecorded();
}

void SerialController::RecordRowDestroy(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine& engine)
{
    engine.RemoveRow(CMD_LIST, m_Oid, op.GetInst());
    // The map entry goes with the engine's row, so serialControlCmd can no longer fire a deleted
    // command. Erasing an instance that is not in the map does nothing.
    m_Commands.erase(op.GetInst().OidStr());
    op.MarkRecorded();
}

bool SerialController::ServerSendMessage(const Bytes& data)
{
    if (!m_TcpServer)
        return false;
    const pipe_ret_t sent =
        m_TcpServer->sendToAllClients(reinterpret_cast<const char*>(data.Data()), data.Length());
    if (!sent.isSuccessful())
        m_Logger.error("%s:%d Failed to sendToAllClient :%s", __func__, __LINE__, sent.message().c_str());
    return sent.isSuccessful();
}

bool SerialController::ClientSendMessage(const Bytes& data)
{
    if (!m_TcpClient)
        return false;
    return m_TcpClient->sendMsg(reinterpret_cast<const char*>(data.Data()), data.Length()).isSuccessful();
}

// Only one of the two ends exists, so the result is that end's own; with neither it is false.
bool SerialController::SendIpMessage(const Bytes& data)
{
    bool sent = false;
    if (m_TcpServer)
        sent = ServerSendMessage(data);
    if (m_TcpClient)
        sent = ClientSendMessage(data);
    return sent;
}

void SerialController::ServerIncomingMsg(const std::string&, uint16_t, const std::string& msg)
{
    m_Logger.debug("Server get msg %s", msg.c_str());
    // The length comes from size(), so zero bytes reach the UART too, although the log line above
    // stops at the first one.
    WriteUart(Bytes::Copy(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
}

void SerialController::ClientIncomingMsg(const char* data, size_t length)
{
    // The precision bounds the print to length, so the data needs no closing zero.
    m_Logger.debug("Client get msg %.*s", static_cast<int>(length), data);
    WriteUart(Bytes::Copy(reinterpret_cast<const uint8_t*>(data), length));
}

void SerialController::ServerDisconnection(const std::string& address, uint16_t port, const std::string&)
{
    bool noneLeft = false;
    {
        ZQ::CAutoLock g(m_PeerMutex);
        // If a peer leaves before the accept worker has entered it, erase finds nothing and the
        // peer is noted in m_Gone. The worker then uses up that note instead of entering a peer
        // that would never be removed.
        if (m_Peers.erase({address, port}) != 0)
            m_Logger.debug("Client ip: [%s]:[%d] disconnected!", address.c_str(), port);
        else
            m_Gone.insert({address, port}); // gone before the accept entered it
        noneLeft = m_Peers.empty();
    }
    // Called with m_PeerMutex released: ShowServerStatus takes m_ServerStatusMutex first and
    // m_PeerMutex second, and entering it with the peer mutex held would reverse that order and
    // could deadlock.
    if (noneLeft)
        ShowServerStatus();
}

void SerialController::ShowServerStatus()
{
    // A peer accepted while the last one leaves: whichever write comes last
    // looks at the peers as they are by then, so the status never stays at
    // the "2" of a peer that left after the next one came.
    ZQ::CAutoLock s(m_ServerStatusMutex);
    bool any = false;
    {
        ZQ::CAutoLock g(m_PeerMutex);
        any = !m_Peers.empty();
    }
    // The peer mutex is free again by now, so accepts and disconnections do not wait for the
    // engine; the status mutex still keeps these writes in order.
    SetStatus(SERVER_STATUS, any ? "1" : "2");
}

// Only raises a flag. Closing, status and reconnecting stay with ClientConnectServerWorker, which
// sees the flag on its next pass.
void SerialController::ClientDisconnection(const pipe_ret_t&)
{
    m_DropConnection = true;
}

bool SerialController::Rs232ReadWorker()
{
    if (!m_Rs232Hal.IsOpen()) {
        // The device did not open: try again every second.
        if (m_ReadThread.SleepWhileActive(READ_WAIT_MS) && m_Rs232Hal.Open(DEVICE))
            m_Rs232Hal.SetRawInputMode();
        return true;
    }
    // One pass takes at most 1024 bytes, so longer input is split into several messages and rows:
    // 2500 bytes need at least three passes.
    Bytes buffer(1024);
    // Until bytes come, or the thread stops.
    const size_t count = m_Rs232Hal.Read(buffer, Rs232Hal::WAIT_ALWAYS);
    if (count == 0) {
        // The thread stops, or the device fails (hung up): no empty
        // message, and no tight loop.
        m_ReadThread.SleepWhileActive(READ_WAIT_MS);
        return true;
    }
    // Cut to the bytes really read, so the unused rest of the buffer is neither sent nor stored.
    const Bytes data(buffer.Data(), count);
    m_Logger.debug("Rs232 receive %ld data %.*s\n", static_cast<long>(count), static_cast<int>(count),
                   reinterpret_cast<const char*>(data.Data()));
    if (m_TcpServer) {
        ServerSendMessage(data);
    } else if (m_TcpClient && !ClientSendMessage(data)) {
        m_Logger.debug("%s:%d Failed to sendMsg :%s\n", __func__, __LINE__, "not connected");
    }
    // Stored whether or not a peer took the data, and only after the send, so the engine's work
    // does not delay the peers.
    RecordData(data);
    return true;
}

void SerialController::RecordData(const Bytes& data)
{
    uint64_t tick = ZQ::Time::GetTicks1G();
    // The tick becomes the row's instance, so it has to be unique and rising. If 5000000007 comes
    // twice, the second read uses 5000000008, and the rows get the digits 5, 7 and 5, 8.
    if (tick <= m_LastDataTick)
        tick = m_LastDataTick + 1;
    m_LastDataTick = tick;
    // The tick count does not fit one instance digit: seconds and nanoseconds.
    const TRM::COid inst(std::vector<uint32_t>{static_cast<uint32_t>(tick / 1000000000ULL),
                                               static_cast<uint32_t>(tick % 1000000000ULL)});
    TRM::CParam row(TRM::CParam::TYPE_OBJECT);
    row["serialdataMessage"] = TRM::CParam(std::string(reinterpret_cast<const char*>(data.Data()), data.Length()));
    m_DataEngine.AttachThread();
    // Room is made before the insert: with 200 rows the oldest goes and the new one brings the
    // count back to 200. The front is the oldest because instances only rise and are added at the
    // back.
    while (m_DataRows.size() >= MAX_DATA_ROWS) {
        m_DataEngine.RemoveRow(DATA_LIST, m_Oid, m_DataRows.front());
        m_DataRows.pop_front();
    }
    m_DataEngine.InsertRow(DATA_LIST, m_Oid, inst, row);
    m_DataRows.push_back(inst);
    m_DataEngine.DetachThread();
}

bool SerialController::Listen()
{
    const pipe_ret_t started = m_TcpServer->start(PORT, 64, true);
    if (started.isSuccessful())
        return true;
    // The cause is judged by the message text. Only the text for EADDRINUSE, confirmed by
    // FixedPort::Taken, allows later retries; other failures are logged as errors.
    if (started.message() == std::strerror(EADDRINUSE) && Sys::FixedPort::Taken(PORT, "RS-232 bridge"))
        m_RetryListen = true;
    else
        m_Logger.error("start tcp server failed: %s", started.message().c_str());
    return false;
}

bool SerialController::ServerConnectClientWorker()
{
    if (!m_TcpServer)
        return false;
    if (!m_Listening) {
        m_Listening = Listen();
        if (!m_Listening) {
            m_ConnectThread->SleepWhileActive(LISTEN_RETRY_MS);
            return true;
        }
        m_Logger.info("RS-232 bridge: port %d free again, listening", PORT);
    }
    try {
        std::string address;
        uint16_t port = 0;
        // Waits a limited time for a peer and fills in address and port. Failure comes as an
        // exception, which skips the bookkeeping below.
        m_TcpServer->acceptClient(1, address, port);
        {
            // Entered before the status so that a quick disconnection finds it;
            // a peer that left before (its connection is read as soon as the
            // server has it) is not entered.
            ZQ::CAutoLock g(m_PeerMutex);
            // Erasing the note also clears the way for a later connection from the same address
            // and port, which is then entered normally.
            if (m_Gone.erase({address, port}) == 0)
                m_Peers.insert({address, port});
        }
        ShowServerStatus();
        m_Logger.debug("%s:%d Accepting new client with IP: [%s]:[%d]", __func__, __LINE__, address.c_str(), port);
    } catch (const std::runtime_error& error) {
        // A wait without a peer ends with "Timeout" in the text. That is the normal idle case, so
        // it is not logged.
        if (std::string(error.what()).find("Timeout") == std::string::npos)
            m_Logger.error("%s:%d Accepting client failed: %s", __func__, __LINE__, error.what());
    }
    return true;
}

bool SerialController::ClientConnectServerWorker()
{
    if (!m_TcpClient)
        return false;
    uint32_t state = 0;
    std::string address;
    NetworkConnector_e nic = NETWORK_CONNECTOR_NONE;
    {
        // The settings are copied; the connect runs without the mutex.
        ZQ::CAutoLock g(m_SettingsMutex);
        if (m_SettingsChanged) {
            // Without a connection there is nothing to drop; the new settings simply serve the
            // next attempt.
            if (m_Connected)
                m_DropConnection = true;
            m_SettingsChanged = false;
        }
        state = m_ConnectState;
        address = m_ServerAddress;
        nic = m_NetworkInterface;
    }
    if (m_DropConnection) {
        m_Logger.debug("%s Close old client connection", __func__);
        StopTcpClient();
        // Cleared after the close, so a disconnection reported while closing does not cause a
        // second drop.
        m_DropConnection = false;
        SetStatus(CLIENT_STATUS, "2");
    }
    // StopTcpClient has cleared m_Connected, so after a drop the new settings are tried in this
    // same pass. With any state other than 1 the link stays closed. A failed attempt leaves
    // m_Connected false and is repeated after the pause below.
    if (state == 1 && !m_Connected) {
        m_Connected = m_TcpClient
                          ->connectTo(address, PORT, CONNECT_TIMEOUT_S, CommonInterface::GetTranslateNetworkName(nic))
                          .isSuccessful();
        if (m_Connected) {
            m_Logger.debug("%s:%d Client connected successfully", __func__, __LINE__);
            SetStatus(CLIENT_STATUS, "1");
        }
    }
    m_ConnectThread->SleepWhileActive(1000);
    return true;
}

void SerialController::StopTcpServer()
{
    // No accept may run beside the close: the accept worker ends first (its
    // wait for a peer ends at once).
    if (m_ConnectThread)
        m_ConnectThread->Cancel();
    const pipe_ret_t closed = m_TcpServer->close();
    if (closed.isSuccessful())
        m_Logger.debug("%s:%d Server stop succeeded", __func__, __LINE__);
    else
        m_Logger.error("%s:%d Server stop failed :%s", __func__, __LINE__, closed.message().c_str());
}

void SerialController::StopTcpClient()
{
    const pipe_ret_t closed = m_TcpClient->close();
    if (closed.isSuccessful())
        m_Logger.debug("%s:%d closed client successfully", __func__, __LINE__);
    else
        m_Logger.error("%s:%d closing client failed :%s", __func__, __LINE__, closed.message().c_str());
    // Cleared even when the close reports a failure; otherwise the connect worker would take the
    // link as still up and not connect again.
    m_Connected = false;
}
