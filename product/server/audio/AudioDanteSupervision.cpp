// Supervision of the Dante service, on the controller's private thread:
// after every commit it decides whether the service is needed (Dante is the
// selected or the analog source while the outputs are on, or the Dante send
// is enabled), tells the Dante receive component, sets the Dante input
// clock, rewrites the service's configuration and (re)starts it. A service
// that is no longer needed keeps running for DANTE_IDLE_LIMIT periods of
// DANTE_IDLE_PERIOD_MS and is then stopped.

#include "audio/AudioController.h"

#include "common/IpmxCommon.h"
#include "hal/DanteAudioHal.h"

#include <log4cpp/Category.hh>

namespace {

enum Wanted_e : uint32_t { WANTED_UNDECIDED = 0, WANTED_YES = 1, WANTED_NO = 2 };

} // namespace

void AudioController::UpdateDanteAudio()
{
    if (m_DanteChanged.exchange(false)) {
        m_Logger.debug("%s(%u) Dante config is changed", "UpdateDanteAudio", unsigned(__LINE__));
        m_DanteWanted = WANTED_NO;
        const bool receive = m_OutputState != ENABLE_OFF &&
            (m_AudioSource == INPUT_AUDIO_SOURCE_DANTE || m_AnalogSource == INPUT_AUDIO_SOURCE_DANTE);
        WriteVar("danteaudioinputEnableStatus", m_Oid, receive ? "1" : "2");
        if (receive)
            m_DanteWanted = WANTED_YES;
        // Only an enabled send needs the service: the send component sends
        // for 1 alone, and 0 is an enable that could not be read.
        if (m_DanteSendEnable == ENABLE_ON)
            m_DanteWanted = WANTED_YES;
        m_Dante.SetAudioInputMclk(
            IpmxCommon::GetTranslateAudioSampleRate(static_cast<AudioSampleRate_e>(m_DanteRate.load())));
        if (m_DanteConfigChanged.exchange(false)) {
            m_DanteDep.UpdateConfigFile(DanteConfig());
            if (m_DanteWanted == WANTED_NO) {
                // Nothing to stop for a service never started here (every
                // start-up without Dante): DanteDep would refuse it with an
                // error line.
                if (m_DanteDep.IsStarted())
                    m_DanteDep.Stop();
            } else if (m_DanteWanted == WANTED_YES) {
                m_DanteDep.IsRunning();
                m_DanteDep.Restart();
                m_DanteStopped = false;
            } else {
                m_IdlePeriods = 0;
                return;
            }
        } else if (m_DanteWanted == WANTED_YES) {
            if (!m_DanteDep.IsRunning() || m_DanteStopped) {
                m_DanteDep.Restart();
                m_DanteStopped = false;
            }
        }
        m_IdlePeriods = 0;
    }
    if (m_DanteWanted != WANTED_NO || m_DanteStopped)
        return;
    if (++m_IdlePeriods > DANTE_IDLE_LIMIT) {
        m_Logger.debug("The dante does not need to be used for a long time, need to stop dep service.");
        m_DanteDep.Stop();
        m_IdlePeriods = 0;
        m_DanteStopped = true;
        return;
    }
    ScheduleDante(DANTE_IDLE_PERIOD_MS);
}
