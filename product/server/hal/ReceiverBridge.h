#pragma once
// What the MIPI path asks of the HDMI / USB-C receiver bridge: which input it
// delivers and how it passes the input's audio on. The bridge's control class
// provides it; the MIPI path holds it by reference.

#include "core/MediaTypes.h"

class IReceiverBridge {
public:
    virtual ~IReceiverBridge() = default;

    // Selects the bridge's HDMI receiver for INPUT_TYPE_HDMI and its USB-C
    // receiver for any other type.
    virtual bool SetInputSelection(InputType_e input) = 0;
    // The audio output mode of the bridge (S/PDIF for AUDIO_MODE_SPDIF, else I2S).
    virtual void SetAudioMode(AudioMode_e mode) = 0;
};
