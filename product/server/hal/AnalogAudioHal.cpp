/*
 * Switches an analog audio port between line input and line output, through GPIO lines for mute,
 * direction and reset and through FPGA registers for the output's control, source and volume. Both
 * full direction changes share SetDirection, which ends in a codec reset, and write the output
 * control register last. The ByGpio methods set one line alone, without the waits or the reset. No
 * port state is kept here; the status getters read an FPGA register at each call.
 */
#include "hal/AnalogAudioHal.h"

#include "common/IpmxCommon.h"
#include "hal/IMemAdapter.h"
#include "zq/Thread.h"

namespace {
constexpr unsigned REG_INPUT_ACTIVITY = 0x90630;
constexpr unsigned REG_OUTPUT_CONTROL = 0x90644;
constexpr unsigned REG_OUTPUT_SOURCE = 0x90648;
constexpr unsigned REG_OUTPUT_VOLUME = 0x90650;
constexpr unsigned REG_OUTPUT_ACTIVITY = 0x90678;
constexpr unsigned OUTPUT_OPEN = 9;
constexpr unsigned OUTPUT_CLOSED = 8;
constexpr auto MIO = GpioController::GPIO_PIN_TYPE_MIO;
// Settle and reset holds; they end early when the server stops meanwhile
// (the next start sets the direction again), the steps stay the same.
constexpr unsigned DIRECTION_SETTLE_MS = 50;
constexpr unsigned RESET_TIME_MS = 100;
} // namespace

AnalogAudioHal::AnalogAudioHal(IMemAdapter& mem, GpioController& gpio) : m_Mem(mem), m_Gpio(gpio) {}

void AnalogAudioHal::SetDirection(bool input)
{
    // Muted before the direction line moves and until a settle time after it, so that noise from
    // the switch stays off the audio.
    m_Gpio.SetValue(MUTE_MIO, MIO, true);
    ZQ::CThread::SleepUnlessStopped(DIRECTION_SETTLE_MS);
    m_Gpio.SetValue(DIRECTION_MIO, MIO, input);
    ZQ::CThread::SleepUnlessStopped(DIRECTION_SETTLE_MS);
    m_Gpio.SetValue(MUTE_MIO, MIO, false);
    ResetChip();
}

void AnalogAudioHal::SetDirectionAsInput()
{
    SetDirection(true);
    CloseAudioOutput();
}

void AnalogAudioHal::SetDirectionAsOutput(Enable_e enable)
{
    SetDirection(false);
    SetOutputChipRegisters(enable);
}

void AnalogAudioHal::ResetChip()
{
    // Driven high first so that the low write is a real falling edge whatever the level was
    // before; the line is left high, out of reset.
    m_Gpio.SetValue(RESET_MIO, MIO, true);
    ZQ::CThread::SleepUnlessStopped(RESET_TIME_MS);
    m_Gpio.SetValue(RESET_MIO, MIO, false);
    m_Gpio.SetValue(RESET_MIO, MIO, true);
}

void AnalogAudioHal::SetDirectionByGpio(bool input)
{
    m_Gpio.SetValue(DIRECTION_MIO, MIO, input);
}

void AnalogAudioHal::SetAudioMuteByGpio(bool mute)
{
    m_Gpio.SetValue(MUTE_MIO, MIO, mute);
}

void AnalogAudioHal::SetOutputChipRegisters(Enable_e enable)
{
    m_Mem.Write(REG_OUTPUT_CONTROL, enable == ENABLE_ON ? OUTPUT_OPEN : OUTPUT_CLOSED);
}

void AnalogAudioHal::OpenAudioOutput()
{
    m_Mem.Write(REG_OUTPUT_CONTROL, OUTPUT_OPEN);
}

void AnalogAudioHal::CloseAudioOutput()
{
    m_Mem.Write(REG_OUTPUT_CONTROL, OUTPUT_CLOSED);
}

unsigned AnalogAudioHal::GetInputStatus()
{
    return m_Mem.Read(REG_INPUT_ACTIVITY) != 0 ? 1 : 2;
}

unsigned AnalogAudioHal::GetOutputStatus()
{
    return m_Mem.Read(REG_OUTPUT_ACTIVITY) != 0 ? 1 : 2;
}

void AnalogAudioHal::SetAudioSource(InputAudioSource_e source, AudioCodecType_e codec)
{
    m_Mem.Write(REG_OUTPUT_SOURCE, IpmxCommon::GetTranslateAudioSourceValue(source, codec));
}

void AnalogAudioHal::SetOutputVolume(unsigned char volume)
{
    m_Mem.Write(REG_OUTPUT_VOLUME, volume);
}
