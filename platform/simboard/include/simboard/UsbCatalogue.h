#pragma once
// Descriptor bytes of USB devices, as the USB 2.0, HID 1.11, UVC 1.1 and
// USB Audio 1.0 specifications lay them out, and a catalogue of sample
// devices for the simulated board's USB host port (SimBoard::UsbHost).
// The builders write every length and count field from what they hold;
// a test that wants a broken descriptor edits the bytes afterwards.

#include "simboard/UsbHost.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace SimBoard {
namespace UsbDescriptors {

using Bytes = std::vector<uint8_t>;

Bytes Device(uint16_t vendor, uint16_t product, uint8_t deviceClass = 0, uint8_t subClass = 0,
             uint8_t protocol = 0, uint8_t manufacturer = 1, uint8_t productString = 2);
// A configuration descriptor followed by the given pieces; wTotalLength and
// bNumInterfaces (distinct interface numbers) are computed.
Bytes Configuration(std::initializer_list<Bytes> pieces);
Bytes Interface(uint8_t number, uint8_t alt, uint8_t endpoints, uint8_t cls, uint8_t subClass, uint8_t protocol,
                uint8_t string = 0);
Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval = 1, bool audio = false);
Bytes Concat(std::initializer_list<Bytes> pieces);

// USB Audio 1.0, AudioControl interface: the header's wTotalLength covers
// the header and the descriptors given after it.
Bytes AcHeader(std::initializer_list<uint8_t> streamingInterfaces, std::initializer_list<Bytes> units);
Bytes InputTerminal(uint8_t id, uint16_t type, uint8_t channels, uint16_t channelConfig = 0, uint8_t assoc = 0);
Bytes OutputTerminal(uint8_t id, uint16_t type, uint8_t source, uint8_t assoc = 0);
Bytes FeatureUnit(uint8_t id, uint8_t source, std::initializer_list<uint8_t> controls);
Bytes MixerUnit(uint8_t id, std::initializer_list<uint8_t> sources, uint8_t channels = 1);
// AudioStreaming interface.
Bytes AsGeneral(uint8_t terminalLink, uint16_t formatTag = 0x0001, uint8_t delay = 1);
// Type I format; an empty list of frequencies with lower/upper gives a continuous range.
Bytes FormatType1(uint8_t channels, uint8_t subframeSize, uint8_t bits, std::initializer_list<uint32_t> freqs,
                  uint32_t lower = 0, uint32_t upper = 0);
Bytes AsIsoEndpoint(uint8_t address, uint16_t maxPacket, uint8_t attributes = 0x05);
Bytes EpGeneral(uint8_t attributes = 0x01);
// HID class descriptor with one report descriptor of the given length.
Bytes Hid(uint16_t reportLength);

} // namespace UsbDescriptors

namespace UsbCatalogue {

// A plain USB Audio 1.0 microphone: input terminal 1 (0x0201),
// feature unit 2 (mute, volume), output terminal 3 (USB streaming), one
// AudioStreaming interface 1 of 16-bit mono at 8 kHz.
UsbDeviceSpec Microphone();
// Speaker path (USB streaming -> feature -> headphones) and microphone path,
// 48 kHz 16-bit stereo out and mono in.
UsbDeviceSpec Headset();
// The 0x534d:0x2109 capture device: one stereo 16-bit input announced as
// mono at 44.1 and 48 kHz (the library patches it).
UsbDeviceSpec CaptureDevice();
UsbDeviceSpec Keyboard();
UsbDeviceSpec Mouse();
// One receiver with two HID interfaces: keyboard and mouse.
UsbDeviceSpec KeyboardMouseReceiver();
// A UVC camera with a UAC microphone (interface association descriptors).
// Video formats: 1 MJPEG (640x480 at 30/s), 2 uncompressed YUY2 (640x480
// at 30 or 15/s, 320x240 at 30/s). The HID devices carry boot-protocol
// report descriptors (keyboard 63 bytes, mouse 50 bytes).
UsbDeviceSpec WebcamWithMicrophone();
UsbDeviceSpec MassStorage();
UsbDeviceSpec Hub();

// A sample device by its short name: "microphone", "headset",
// "capture-device", "keyboard", "mouse", "keyboard-mouse-receiver",
// "webcam", "mass-storage", "hub". False for any other name.
bool Find(const std::string& shortName, UsbDeviceSpec& spec);

} // namespace UsbCatalogue
} // namespace SimBoard
