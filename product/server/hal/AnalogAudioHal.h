#pragma once
// The analog audio codec port: its direction (line input or line output),
// the codec's mute and reset lines on GPIO (MIO bank), the output enable, the
// audio source of the output, its volume, and the input and output activity.

#include "common/MediaTypes.h"
#include "gpio/GpioController.h"

class IMemAdapter;

class AnalogAudioHal {
public:
    static constexpr unsigned MUTE_MIO = 13;      // 1 muted
    static constexpr unsigned DIRECTION_MIO = 21; // 1 input, 0 output
    static constexpr unsigned RESET_MIO = 25;     // active low

    AnalogAudioHal(IMemAdapter& mem, GpioController& gpio);

    // Mute, 50 ms, direction input, 50 ms, unmute, codec reset, output closed.
    void SetDirectionAsInput();
    // As SetDirectionAsInput with the direction output; the output opens
    // only for ENABLE_ON.
    void SetDirectionAsOutput(Enable_e enable);
    // Reset line high, 100 ms, low, high again.
    void ResetChip();
    void SetDirectionByGpio(bool input);
    void SetAudioMuteByGpio(bool mute);

    // The output opens for ENABLE_ON and closes for any other value.
    void SetOutputChipRegisters(Enable_e enable);
    void OpenAudioOutput();
    void CloseAudioOutput();

    // 1 when the FPGA sees activity, else 2.
    unsigned GetInputStatus();
    unsigned GetOutputStatus();

    void SetAudioSource(InputAudioSource_e source, AudioCodecType_e codec);
    void SetOutputVolume(unsigned char volume);

private:
    void SetDirection(bool input);

    IMemAdapter& m_Mem;
    GpioController& m_Gpio;
};
