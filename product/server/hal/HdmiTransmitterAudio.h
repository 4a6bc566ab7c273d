#pragma once
// What the digital audio block asks of the HDMI transmitter chip: its audio
// commands (one byte of payload each) and the audio InfoFrame it sends. The
// transmitter's control class provides it.

#include "hal/LtCommon.h"

class IHdmiTransmitterAudio {
public:
    // The chip's command codes (ASCII '3' and '9').
    enum AudioCommand_e : unsigned char {
        AUDIO_COMMAND_SAMPLE_RATE = 51,
        AUDIO_COMMAND_MODE = 57,
    };

    virtual ~IHdmiTransmitterAudio() = default;

    // Sends one command with its one-byte payload; false when the chip did
    // not take it.
    virtual bool SendAudioCommand(AudioCommand_e command, unsigned char value) = 0;
    virtual void WriteAudioInfoFrame(LtCommon::AudioInfoFrame_u frame) = 0;
};
