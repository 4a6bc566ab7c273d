/*
 * Turns changes of the enable and port variables into bridge restarts and filter updates, and
 * moves received audio on to the FPGA. An enable change is recorded as a flag on the engine's
 * thread and carried out by CommitConfig on the schedule. A port change skips that path and
 * rewrites the filter at once under the port lock. Chunks pass from the bridge's callback straight
 * into the FPGA window and the dump, while metadata waits under its own lock for the next status
 * update.
 */
#include "audio/DanteAudioInput.h"

#include "common/DbAuthUser.h"
#include "hal/DanteAudioHal.h"
#include "hal/IpFpgaHal.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"
#include "zq/IpAddress.h"

#include <log4cpp/Category.hh>

namespace {

const char* const ENABLE_LABEL = "danteaudioinputEnableStatus";
const char* const NIC_LABEL = "dantedeviceNic";
const char* const CLEAR_LABEL = "danteaudioinputClearStatusApply";
const TRM::COid DEVICE_INSTANCE(1);

// The filter entry's fields: A, B and C of the control word.
constexpr unsigned FILTER_FIELD_A = 1;
constexpr unsigned FILTER_FIELD_B = 0;
constexpr unsigned FILTER_FIELD_C = 5;

} // namespace

DanteAudioInput::DanteAudioInput(TRM::CTrmServer& server, const TRM::COid& instance, ZQ::CSchedule& schedule,
                                 IpFpgaHal& ip, DanteAudioHal& dante)
    : m_Engine(server.GetDataEngine()),
      m_Tasks(schedule, ZQ::CSchedule::Task(this, &DanteAudioInput::CommitConfig),
              ZQ::CSchedule::Task(this, &DanteAudioInput::UpdateStatus)),
      m_Instance(instance),
      m_Ip(ip),
      m_Dante(dante),
      m_Logger(log4cpp::Category::getInstance("qrl.DanteAudioInput" + instance.OidStr()))
{
    server.RegTrmEventHandler(this);
    m_Engine.CreateGroup("DanteAudioInput", m_Instance, this);
    m_Engine.Subscribe(ENABLE_LABEL, this, m_Instance.OidStr());
    m_Engine.Subscribe(NIC_LABEL, this, DEVICE_INSTANCE.OidStr());
    // Both callbacks are in place before the first commit can start the bridge, so its first
    // layout and chunk are not missed.
    m_Receiver.SubscribeAudio(DanteAudioReceiver::AudioCallback(this, &DanteAudioInput::GetAudioData));
    m_Receiver.SubscribeAudioMetadata(DanteAudio::MetadataCallback(this, &DanteAudioInput::GetAudioMetadata));
    UpdateVars();
    // m_Changed starts out true, so this queues a commit even when no variable has changed; that
    // commit starts the status task and makes the last attempt at reading the port.
    HandleTrmEvent(TRM_EVENT_TXN_COMMITTED);
}

DanteAudioInput::~DanteAudioInput()
{
    // No notification or operation reaches the component once it is gone
    // and no commit starts the bridge again; the bridge delivers nothing
    // more before its subscriptions go.
    m_Engine.UnregHandler(this);
    m_Engine.Unsubscribe(ENABLE_LABEL, this, m_Instance.OidStr());
    m_Engine.Unsubscribe(NIC_LABEL, this, DEVICE_INSTANCE.OidStr());
    m_Tasks.CancelCommit();
    m_Receiver.Stop();
    m_Receiver.UnsubscribeAudio(DanteAudioReceiver::AudioCallback(this, &DanteAudioInput::GetAudioData));
    m_Receiver.UnsubscribeAudioMetadata(DanteAudio::MetadataCallback(this, &DanteAudioInput::GetAudioMetadata));
    m_Tasks.CancelStatus();
    // GetAudioData writes to the dump, so it is closed after Stop has ended the bridge's loop.
    m_Dump.Close();
}

void DanteAudioInput::UpdateVars()
{
    m_Logger.debug("%s", "UpdateVars");
    ApplyStoredPort(false);
}

void DanteAudioInput::ApplyStoredPort(bool lastChance)
{
    std::lock_guard<std::mutex> g(m_PortLock);
    // A port already delivered by HandleEvent must not be overwritten by the stored one; the flag
    // also makes later commits return here.
    if (m_PortKnown)
        return;
    // The device group is made by the audio controller, which is built
    // after the inputs: before it exists the port is read again at the first
    // commit, when every component is built; only then is a missing setting
    // its default, eth0.
    const TRM::CRet nic = m_Engine.GetVar(DB_AUTH_USER, NIC_LABEL, DEVICE_INSTANCE);
    if (!nic.IsSuccess() && !lastChance)
        return;
    m_Port = static_cast<NetworkConnector_e>(nic.GetValue().ToUInt32(NETWORK_CONNECTOR_ETH0));
    m_PortKnown = true;
    UpdateIpFilter(m_Port, m_Port);
}

void DanteAudioInput::HandleTrmEvent(TrmEvent_e event)
{
    if (event != TRM_EVENT_TXN_COMMITTED || !m_Changed)
        return;
    m_Tasks.PostCommit();
}

void DanteAudioInput::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                  const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    if (label == ENABLE_LABEL) {
        const uint32_t enable = TRM::TextToNumber<uint32_t>(newVal, 0);
        // Writing the value already held leaves the flag alone, so a repeated 1 does not interrupt
        // running audio.
        if (m_EnableStatus.exchange(enable) != enable)
            m_Changed = true;
    } else if (label == NIC_LABEL) {
        const auto port = TRM::TextToNumber<NetworkConnector_e>(newVal, NETWORK_CONNECTOR_NONE);
        // The lock spans the filter and m_Port together: otherwise ApplyStoredPort on the schedule
        // could slip in between and leave the entry enabled on a port that m_Port does not name.
        std::lock_guard<std::mutex> g(m_PortLock);
        UpdateIpFilter(m_Port, port);
        m_Port = port;
        m_PortKnown = true;
    } else {
        return;
    }
    // Queues the commit without waiting for a further transaction event. A port change alone does
    // not set the flag, so it does not restart the bridge.
    if (m_Changed)
        HandleTrmEvent(TRM_EVENT_TXN_COMMITTED);
}

void DanteAudioInput::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    if (op.GetLabel() == CLEAR_LABEL)
        m_Receiver.ClearStatus();
}

void DanteAudioInput::CommitConfig()
{
    ApplyStoredPort(true);
    // The flag is cleared before the enable value is read, so a change arriving during this commit
    // sets it again and gets a commit of its own.
    if (!m_Changed.exchange(false))
        return;
    m_Receiver.Stop();
    m_WriteOffset = 0;
    m_BlockCount = 0;
    if (m_EnableStatus == ENABLE_ON) {
        m_Logger.debug("%s Start dante audio receive", "CommitConfig");
        m_Receiver.Start();
    }
    m_Tasks.StartStatus();
}

void DanteAudioInput::UpdateStatus()
{
    const DanteAudio::Status_t status = m_Receiver.GetStatus();
    DanteAudio::AudioMetadata_t metadata;
    {
        std::lock_guard<std::mutex> g(m_MetadataLock);
        metadata = m_Metadata;
    }
    DanteComponent::PublishStatus(m_Engine, "danteaudioinput", m_Instance, metadata, status.status, status);
}

void DanteAudioInput::UpdateIpFilter(NetworkConnector_e oldPort, NetworkConnector_e newPort)
{
    const ZQ::CIpAddress address(FILTER_ADDRESS);
    // Off before on matters when both ports are the same, as on the stored read: the reverse order
    // would leave the entry disabled.
    m_Ip.SetRxDestinationIpAndPort(oldPort, ENABLE_OFF, FILTER_CPU_SLOT, FILTER_CHANNEL, FILTER_FIELD_A,
                                   FILTER_FIELD_B, address, FILTER_PORT, FILTER_FIELD_C);
    m_Ip.SetRxDestinationIpAndPort(newPort, ENABLE_ON, FILTER_CPU_SLOT, FILTER_CHANNEL, FILTER_FIELD_A,
                                   FILTER_FIELD_B, address, FILTER_PORT, FILTER_FIELD_C);
}

void DanteAudioInput::GetAudioMetadata(const DanteAudio::AudioMetadata_t& metadata)
{
    std::lock_guard<std::mutex> g(m_MetadataLock);
    m_Metadata = metadata;
}

void DanteAudioInput::GetAudioData(uint64_t, const DanteAudio::Slices_t& slices)
{
    if (slices.empty())
        return;
    const ZQ::CSlice<int>& block = slices[0];
    const uint32_t bytes = static_cast<uint32_t>(block.Length() * DanteAudioHal::ONE_WORD_BYTES);
    const uint32_t offset = m_WriteOffset;
    // The data goes before the registers, so they do not announce a block that has yet to be
    // written.
    m_Dante.WriteAudioInputData(offset, block);
    m_Dante.WriteAudioInputMetadata(0, offset, bytes);
    const uint32_t count = m_BlockCount + 1;
    // Blocks of b bytes land at 0, b, 2b and 3b; the fourth makes count 4, so the fifth starts at
    // 0 again. A shorter chunk moves the next offset by its own length.
    if (count % BLOCKS_PER_CYCLE == 0) {
        m_WriteOffset = 0;
        m_BlockCount = 0;
    } else {
        m_WriteOffset = offset + bytes;
        m_BlockCount = count;
    }
    m_Dump.Write(block);
}
