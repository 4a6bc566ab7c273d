/*
 * Applies the send settings and answers the bridge's requests for samples. ExecuteOp stores new
 * values and flags those that need a restart; after the transaction is committed, CommitConfig
 * stops the bridge, resets its working state, hands over the latency and starts it again if
 * enabled. From then on the bridge pulls: it asks GetAudioData for a number of samples per
 * channel, and the channel count it last announced decides how many words leave the ring.
 * UpdateStatus combines the bridge's state with that of the selected source.
 */
#include "audio/DanteAudioOutput.h"

#include "common/DbAuthUser.h"
#include "hal/DanteAudioHal.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

#include <algorithm>

namespace {

const char* const ENABLE_LABEL = "danteaudiooutputEnable";
const char* const SOURCE_LABEL = "danteaudiooutputAudioSource";
const char* const LATENCY_LABEL = "danteaudiooutputTxLatency";
const char* const CLEAR_LABEL = "danteaudiooutputClearStatusApply";

const TRM::COid UNIT_INSTANCE(0);
const TRM::COid PORT_INSTANCE(1);
// The audio rows of the IPMX inputs of IP groups 1 and 2 (network path 1).
const TRM::COid IPMX_AUDIO_ROW_1(".1.1.2.1");
const TRM::COid IPMX_AUDIO_ROW_2(".2.1.2.1");

uint32_t Status(bool on)
{
    return on ? 1 : 2;
}

} // namespace

DanteAudioOutput::DanteAudioOutput(TRM::CTrmServer& server, const TRM::COid& instance, ZQ::CSchedule& schedule,
                                   DanteAudioHal& dante)
    : m_Engine(server.GetDataEngine()),
      m_Tasks(schedule, ZQ::CSchedule::Task(this, &DanteAudioOutput::CommitConfig),
              ZQ::CSchedule::Task(this, &DanteAudioOutput::UpdateStatus)),
      m_Instance(instance),
      m_Dante(dante),
      m_Logger(log4cpp::Category::getInstance("qrl.DanteAudioOutput" + instance.OidStr()))
{
    server.RegTrmEventHandler(this);
    m_Engine.CreateGroup("DanteAudioOutput", m_Instance, this);
    m_Sender.SubscribeAudio(DanteAudioSender::AudioCallback(this, &DanteAudioOutput::GetAudioData));
    m_Sender.SubscribeAudioMetadata(DanteAudio::MetadataCallback(this, &DanteAudioOutput::GetAudioMetadata));
    UpdateVars();
    HandleTrmEvent(TRM_EVENT_TXN_COMMITTED);
}

DanteAudioOutput::~DanteAudioOutput()
{
    // No operation reaches the component once it is gone and no commit
    // starts the bridge again; the bridge asks for nothing more before its
    // subscriptions go.
    m_Engine.UnregHandler(this);
    m_Tasks.CancelCommit();
    m_Sender.Stop();
    m_Sender.UnsubscribeAudio(DanteAudioSender::AudioCallback(this, &DanteAudioOutput::GetAudioData));
    m_Sender.UnsubscribeAudioMetadata(DanteAudio::MetadataCallback(this, &DanteAudioOutput::GetAudioMetadata));
    m_Tasks.CancelStatus();
    m_Dump.Close();
}

uint32_t DanteAudioOutput::ReadVar(const char* label, const TRM::COid& inst) const
{
    return m_Engine.GetVar(DB_AUTH_USER, label, inst).GetValue().ToUInt32(0);
}

void DanteAudioOutput::UpdateVars()
{
    m_Logger.debug("%s", "UpdateVars");
    m_Enable = ReadVar(ENABLE_LABEL, m_Instance);
    m_AudioSource = ReadVar(SOURCE_LABEL, m_Instance);
    m_TxLatency = ReadVar(LATENCY_LABEL, m_Instance);
}

void DanteAudioOutput::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    const std::string& label = op.GetLabel();
    m_Logger.debug("%s(%u) %s", "ExecuteOp", unsigned(__LINE__), label.c_str());
    const uint32_t value = TRM::TextToNumber<uint32_t>(op.GetValueText(), 0);
    if (label == ENABLE_LABEL) {
        if (m_Enable.exchange(value) != value)
            m_Changed = true;
    } else if (label == SOURCE_LABEL) {
        // The source is read afresh at each status update and has no part in the transfer, so
        // changing it needs no restart.
        m_AudioSource = value;
    } else if (label == LATENCY_LABEL) {
        // An unchanged value does not raise the flag: writing 30 over 30 leaves the bridge
        // running.
        if (m_TxLatency.exchange(value) != value)
            m_Changed = true;
    } else if (label == CLEAR_LABEL) {
        m_Sender.ClearStatus();
    }
}

void DanteAudioOutput::HandleTrmEvent(TrmEvent_e event)
{
    if (event != TRM_EVENT_TXN_COMMITTED || !m_Changed)
        return;
    m_Tasks.PostCommit();
}

void DanteAudioOutput::CommitConfig()
{
    // Cleared before the settings are loaded, so an operation that changes one during the restart
    // is picked up by the next commit.
    if (!m_Changed.exchange(false))
        return;
    m_Sender.Stop();
    {
        std::lock_guard<std::mutex> g(m_MetadataLock);
        // The old layout is dropped, so the status shows the defaults until the bridge announces
        // its next one.
        m_Metadata = DanteAudio::AudioMetadata_t();
    }
    m_ReadOffset = 0;
    // Set between Stop and Start, so the new run begins with the committed latency.
    m_Sender.SetTxLatency(m_TxLatency);
    if (m_Enable == ENABLE_ON) {
        m_Logger.debug("%s Start dante audio send", "CommitConfig");
        m_Sender.Start();
    }
    m_Tasks.StartStatus();
}

uint32_t DanteAudioOutput::GetAudioInputStatus(InputAudioSource_e source)
{
    switch (source) {
    case INPUT_AUDIO_SOURCE_HDMI:
        // The test is inverted here: 1 is the one value that counts as no audio, so a 0 from
        // ReadVar gives active.
        return Status(ReadVar("hdmiinputAudioSourceType", PORT_INSTANCE) != 1);
    case INPUT_AUDIO_SOURCE_DANTE:
        // Passed on unmapped; UpdateStatus accepts 1 alone, so a 0 counts as inactive.
        return ReadVar("danteaudioinputActiveStatus", PORT_INSTANCE);
    case INPUT_AUDIO_SOURCE_ANALOG:
        return Status(ReadVar("analogaudioInputStatus", PORT_INSTANCE) == 1);
    case INPUT_AUDIO_SOURCE_IPMX: {
        // Group 1 selects the first row and every other value, 0 included, the second.
        const TRM::COid& row =
            ReadVar("inputselectionAudioIpGroup", UNIT_INSTANCE) == 1 ? IPMX_AUDIO_ROW_1 : IPMX_AUDIO_ROW_2;
        return Status(ReadVar("ipmxinputConnectionStatus", row) == 1);
    }
    default:
        // An unlisted source counts as having audio, which leaves the decision to the bridge's own
        // status.
        return 1;
    }
}

void DanteAudioOutput::UpdateStatus()
{
    const DanteAudio::Status_t status = m_Sender.GetStatus();
    const uint32_t input = GetAudioInputStatus(static_cast<InputAudioSource_e>(m_AudioSource.load()));
    DanteAudio::AudioMetadata_t metadata;
    {
        std::lock_guard<std::mutex> g(m_MetadataLock);
        metadata = m_Metadata;
    }
    DanteComponent::PublishStatus(m_Engine, "danteaudiooutput", m_Instance, metadata, status.status && input == 1, status);
}

void DanteAudioOutput::GetAudioMetadata(const DanteAudio::AudioMetadata_t& metadata)
{
    std::lock_guard<std::mutex> g(m_MetadataLock);
    m_Metadata = metadata;
}

void DanteAudioOutput::GetAudioData(uint32_t count, DanteAudio::Slices_t& slices)
{
    if (count == 0)
        return;
    uint32_t channels;
    {
        std::lock_guard<std::mutex> g(m_MetadataLock);
        channels = m_Metadata.channels;
    }
    ZQ::CSlice<int> block(size_t(count) * channels);
    // A read reaching the ring's end goes on from its start: frames stay
    // whole and nothing past the ring is read.
    size_t done = 0;
    uint32_t offset = m_ReadOffset;
    while (done < block.Length()) {
        // Takes what is still wanted or what is left before the ring's end, whichever is less. If
        // a word is 4 bytes, 32 samples of 6 channels are 192 words: from offset 0x7E00 the first
        // pass reads 128 words up to the end, the second 64 from 0, and the offset finishes at
        // 0x100. The modulo keeps the offset below the ring size, so a pass does not come out with
        // 0 words and loop forever.
        const size_t words =
            std::min(block.Length() - done, size_t(SEND_RING_BYTES - offset) / DanteAudioHal::ONE_WORD_BYTES);
        ZQ::CSlice<int> part(block.Data() + done, words);
        m_Dante.ReadAudioData(offset, part);
        done += words;
        offset = static_cast<uint32_t>((offset + words * DanteAudioHal::ONE_WORD_BYTES) % SEND_RING_BYTES);
    }
    m_ReadOffset = offset;
    slices.push_back(block);
    m_Dump.Write(block);
}
