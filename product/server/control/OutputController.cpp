/*
 * Keeps the published output format in step with the source that feeds the unit, and owns the
 * output endpoints. Construction reads the unit mode, publishes a first format, builds the
 * endpoints and subscribes last. From then on a followed change enters through HandleEvent, which
 * stores what concerns the active source, flags a difference in m_Changed and posts a commit to
 * the schedule. CommitConfig then lets UpdateVars read the variables afresh and publish, so the
 * stored fields serve mainly to detect change. Destruction ends the subscriptions first, then the
 * pending commits, then the endpoints.
 */
#include "control/OutputController.h"

#include "audio/DanteAudioOutput.h"
#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "endpoints/HdmiOutput.h"
#include "endpoints/IpmxOutput.h"
#include "endpoints/MockOutput.h"
#include "endpoints/NdiTables.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"
#include "zq/Schedule.h"

#include <log4cpp/Category.hh>

#include <utility>

namespace {

using Followed = std::pair<const char*, const char*>;

// Label and instance of what is followed in every unit mode. A label added here also needs a
// branch in HandleEvent, whose last else returns without posting a commit.
const Followed FOLLOWED[] = {
    {"inputselectionActiveSrc", ".%"},
    {"hdmiinputVideoFormat", ".1"},
    {"hdmiinputVideoChromaFormat", ".1"},
    {"hdmiinputVideoBitDepth", ".1"},
    {"hdmiinputVideoTimingStandard", ".1"},
    {"inputselectionActiveVideoChromaFormat", ".0"},
    {"inputselectionActiveVideoColorDepth", ".0"},
};
const Followed FOLLOWED_RECEIVER[] = {
    {"testmodedecodeEnable", ".1"},
    {"testmodedecodeVideoFormat", ".1"},
    {"testmodedecodeVideoChromaFormat", ".1"},
    {"testmodedecodeVideoColorDepth", ".1"},
    {"videowallVideoOutputFormat", ".1"},
    {"videodecodeOutputTimingStandard", ".1"},
    {"videodecodeOutputChromaFormat", ".1"},
    {"videodecodeOutputColorDepth", ".1"},
};

const TRM::COid ZERO(0);
const TRM::COid ONE(1);
const TRM::COid TWO(2);

bool IsHdmiSource(uint32_t source)
{
    return source == INPUT_TYPE_HDMI || source == INPUT_TYPE_USBC;
}

} // namespace

OutputController::OutputController(TRM::CTrmServer& server, ZQ::CSchedule& schedule, IpFpgaHal& ip,
                                   MipiControlHal& mipi, Lt9611uxcControlHal& lt9611uxc,
                                   Lt86121exControlHal& lt86121ex, DanteAudioHal& dante)
    : m_Logger(log4cpp::Category::getInstance("qrl.OutputController"))
    , m_DataEngine(&server.GetDataEngine())
    , m_Schedule(schedule)
    , m_Ip(ip)
    , m_Mipi(mipi)
    , m_Oid(ZERO)
{
    m_DataEngine->CreateGroup("Output", m_Oid, this);
    // Needed before UpdateVars and Follow, which both branch on the unit mode.
    m_UnitMode = CommonInterface::GetUnitMode(*m_DataEngine, m_Logger);
    // Published before the outputs exist: the HDMI output reads its format
    // when built. Its group instance is made here so that the format lands;
    // the output takes it over as its handler.
    m_DataEngine->CreateGroup("HdmiOutput", ONE, nullptr);
    UpdateVars();
    BuildOutputs(server, lt9611uxc, lt86121ex, dante);
    Follow(true);
}

OutputController::~OutputController()
{
    // No callback of the engine and no commit after this, then the outputs.
    Follow(false);
    m_DataEngine->UnregHandler(this);
    // Comes after the subscriptions are gone, as HandleEvent could otherwise post a new commit
    // behind the cancellation.
    m_Commits.CancelAll();
    m_DanteOutputs.clear();
    m_NdiOutputs.clear();
    m_IpmxOutputs.clear();
    m_HdmiOutputs.clear();
    m_TestSinks.clear();
}

void OutputController::BuildOutputs(TRM::CTrmServer& server, Lt9611uxcControlHal& lt9611uxc,
                                    Lt86121exControlHal& lt86121ex, DanteAudioHal& dante)
{
    m_IpmxOutputs.emplace_back(new IpmxOutput(server, ONE, m_Schedule, m_Ip));
    m_IpmxOutputs.emplace_back(new IpmxOutput(server, TWO, m_Schedule, m_Ip));
    m_NdiOutputs.emplace_back(new NdiOutput(server, ONE, m_Schedule));
    m_HdmiOutputs.emplace_back(new HdmiOutput(server, ONE, m_Schedule, m_Mipi, lt9611uxc, lt86121ex));
    m_DanteOutputs.emplace_back(new DanteAudioOutput(server, ONE, m_Schedule, dante));
}

// m_UnitMode does not change after construction, so the destructor's pass removes exactly the
// entries the constructor's pass added.
void OutputController::Follow(bool follow)
{
    auto apply = [&](const Followed& f) {
        if (follow)
            m_DataEngine->Subscribe(f.first, this, f.second);
        else
            m_DataEngine->Unsubscribe(f.first, this, f.second);
    };
    for (const auto& f : FOLLOWED)
        apply(f);
    if (m_UnitMode == UNIT_MODE_RECEIVER)
        for (const auto& f : FOLLOWED_RECEIVER)
            apply(f);
}

uint32_t OutputController::ReadVar(const char* label, const TRM::COid& inst) const
{
    return m_DataEngine->GetVar(DB_AUTH_USER, label, inst).GetValue().ToUInt32(0);
}

void OutputController::Publish(const char* label, const TRM::COid& inst, uint32_t value)
{
    m_DataEngine->UpdateVar(label, inst, std::to_string(value));
}

// Assigns the fields directly and not through Store, so zeros read from the engine are taken over
// and a recomputation does not raise m_Changed again.
void OutputController::UpdateVars()
{
    m_ActiveSource = ReadVar("inputselectionActiveSrc", ZERO);
    bool testPattern = false;
    if (m_UnitMode == UNIT_MODE_RECEIVER) {
        m_DecodeTestMode = ReadVar("testmodedecodeEnable", ONE);
        if (m_DecodeTestMode == ENABLE_ON) {
            // The timing standard stays that of the last source.
            m_OutputFormat = ReadVar("testmodedecodeVideoFormat", ONE);
            m_ChromaFormat = ReadVar("testmodedecodeVideoChromaFormat", ONE);
            m_ColorDepth = ReadVar("testmodedecodeVideoColorDepth", ONE);
            testPattern = true;
        }
    }
    if (!testPattern) {
        const uint32_t source = m_ActiveSource;
        if (IsHdmiSource(source)) {
            m_OutputFormat = ReadVar("hdmiinputVideoFormat", ONE);
            m_TimingStandard = ReadVar("hdmiinputVideoTimingStandard", ONE);
            m_ChromaFormat = ReadVar("hdmiinputVideoChromaFormat", ONE);
            m_ColorDepth = ReadVar("hdmiinputVideoBitDepth", ONE);
            // The pair is replaced by the input controller's active values only when both are
            // NONE; with just one of them NONE, the HDMI input's values are used as they are.
            if (m_ChromaFormat == VIDEO_CHROMA_FORMAT_NONE && m_ColorDepth == VIDEO_COLOR_DEPTH_NONE) {
                m_ChromaFormat = ReadVar("inputselectionActiveVideoChromaFormat", ZERO);
                m_ColorDepth = ReadVar("inputselectionActiveVideoColorDepth", ZERO);
            }
        } else if (source == INPUT_TYPE_IPMX) {
            m_OutputFormat = ReadVar("videowallVideoOutputFormat", ONE);
            m_TimingStandard = ReadVar("videodecodeOutputTimingStandard", ONE);
            m_ChromaFormat = ReadVar("videodecodeOutputChromaFormat", ONE);
            m_ColorDepth = ReadVar("videodecodeOutputColorDepth", ONE);
        }
    }
    Publish("outputVideoFormat", m_Oid, m_OutputFormat);
    Publish("outputVideoTimingStandard", m_Oid, m_TimingStandard);
    Publish("outputVideoChromaFormat", m_Oid, m_ChromaFormat);
    Publish("outputVideoColorDepth", m_Oid, m_ColorDepth);
    // The HDMI output has its own copy of the format at instance 1; the other three values go out
    // in the Output group only.
    Publish("hdmioutputVideoFormat", ONE, m_OutputFormat);
}

void OutputController::CommitConfig()
{
    // The flag is cleared before the work, so a change stored while UpdateVars runs raises it
    // again for the next commit. If three events store before the first commit runs, that one
    // recomputes and the other two find the flag down.
    if (m_Changed.exchange(false))
        UpdateVars();
}

// Zero is ignored, field and flag alike. With 5 in the field, another 5 changes nothing, 7 is
// stored and sets m_Changed, and a following 0 leaves 7 in place.
void OutputController::Store(std::atomic<uint32_t>& field, uint32_t value)
{
    if (value != 0 && field.exchange(value) != value)
        m_Changed = true;
}

// Moves the recomputation, which reads and writes engine variables, off the thread that delivered
// the event. m_Commits keeps the event so that the destructor can cancel it.
void OutputController::Post()
{
    m_Commits.Add(m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &OutputController::CommitConfig), 0, false));
}

void OutputController::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                   const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    const uint32_t value = TRM::TextToNumber<uint32_t>(newVal, 0);
    // Format, chroma and depth of a source that is not active are ignored below; a later change of
    // source makes UpdateVars read them.
    const bool hdmiSource = IsHdmiSource(m_ActiveSource);
    const bool networkSource = m_ActiveSource == INPUT_TYPE_IPMX;
    if (label == "inputselectionActiveSrc") {
        Store(m_ActiveSource, value);
    } else if (label == "testmodedecodeEnable") {
        Store(m_DecodeTestMode, value);
    } else if (label == "testmodedecodeVideoFormat" || label == "testmodedecodeVideoChromaFormat" ||
               label == "testmodedecodeVideoColorDepth") {
        // Re-read by UpdateVars; nothing to do while the pattern is off.
        if (value == 0 || m_DecodeTestMode != ENABLE_ON)
            return;
        m_Changed = true;
    } else if (label == "hdmiinputVideoFormat") {
        if (hdmiSource)
            Store(m_OutputFormat, value);
    } else if (label == "hdmiinputVideoChromaFormat") {
        if (hdmiSource)
            Store(m_ChromaFormat, value);
    } else if (label == "hdmiinputVideoBitDepth") {
        if (hdmiSource)
            Store(m_ColorDepth, value);
    } else if (label == "videowallVideoOutputFormat") {
        if (networkSource)
            Store(m_OutputFormat, value);
    } else if (label == "videodecodeOutputTimingStandard" || label == "hdmiinputVideoTimingStandard") {
        Store(m_TimingStandard, value);
    } else if (label == "videodecodeOutputChromaFormat") {
        if (networkSource)
            Store(m_ChromaFormat, value);
    } else if (label == "videodecodeOutputColorDepth") {
        if (networkSource)
            Store(m_ColorDepth, value);
    } else if (label == "inputselectionActiveVideoChromaFormat" || label == "inputselectionActiveVideoColorDepth") {
        // These feed the fallback in UpdateVars and have no field of their own to compare with, so
        // each report raises the flag.
        m_Changed = true;
    } else {
        return;
    }
    // Posted even if nothing changed; CommitConfig then returns without work.
    Post();
}

// The list is filled in the constructor and emptied in the destructor, so UnsubscribeResetHdmi
// reaches the same outputs.
void OutputController::SubscribeResetHdmi(const ZQ::CFunctor<void()>& functor)
{
    for (auto& output : m_HdmiOutputs)
        output->SubscribeResetChip(functor);
}

void OutputController::UnsubscribeResetHdmi(const ZQ::CFunctor<void()>& functor)
{
    for (auto& output : m_HdmiOutputs)
        output->UnsubscribeResetChip(functor);
}

bool OutputController::GetFlow(OutputType_e type, unsigned long index, FlowReceiver_t& receiver)
{
    // The bound is checked before a sink is touched; with an empty list even index 0 fails, as 0
    // >= 0.
    if (type != OUTPUT_TYPE_SOFTWARE_TEST || index >= m_TestSinks.size())
        return false;
    receiver = m_TestSinks[index]->GetFlow();
    return true;
}
