#pragma once
// The unit's shared enumerations. Their values travel as decimal numbers in
// variables, registers, packets and files, so every value is fixed here.
// Each has a fixed underlying type: any number read from outside is a valid
// value of the type, and the lookups answer values without a meaning by
// their documented fallbacks. 0 means "not set" unless stated otherwise.

#include <cstdint>

// Video formats: active size, frame rate (for interlaced formats the frame
// rate, half the field rate) and scan type.
enum DisplayType_e : uint32_t {
    DISPLAY_TYPE_NONE = 0,
    DISPLAY_TYPE_640x480P_5000 = 1,
    DISPLAY_TYPE_640x480P_5994 = 2,
    DISPLAY_TYPE_640x480P_6000 = 3,
    DISPLAY_TYPE_720x480I_2997 = 4,
    DISPLAY_TYPE_720x480I_3000 = 5,
    DISPLAY_TYPE_720x480P_2997 = 6,
    DISPLAY_TYPE_720x480P_3000 = 7,
    DISPLAY_TYPE_720x480P_5994 = 8,
    DISPLAY_TYPE_720x480P_6000 = 9,
    DISPLAY_TYPE_720x576I_2500 = 10,
    DISPLAY_TYPE_720x576P_5000 = 11,
    DISPLAY_TYPE_800x600P_5994 = 12,
    DISPLAY_TYPE_800x600P_6000 = 13,
    DISPLAY_TYPE_1024x768P_5994 = 14,
    DISPLAY_TYPE_1024x768P_6000 = 15,
    DISPLAY_TYPE_1280x720P_2398 = 16,
    DISPLAY_TYPE_1280x720P_2400 = 17,
    DISPLAY_TYPE_1280x720P_2500 = 18,
    DISPLAY_TYPE_1280x720P_2997 = 19,
    DISPLAY_TYPE_1280x720P_3000 = 20,
    DISPLAY_TYPE_1280x720P_5000 = 21,
    DISPLAY_TYPE_1280x720P_5994 = 22,
    DISPLAY_TYPE_1280x720P_6000 = 23,
    DISPLAY_TYPE_1280x1024P_5994 = 24,
    DISPLAY_TYPE_1280x1024P_6000 = 25,
    DISPLAY_TYPE_1440x900P_5994 = 26,
    DISPLAY_TYPE_1440x900P_6000 = 27,
    DISPLAY_TYPE_1600x1200P_5994 = 28,
    DISPLAY_TYPE_1600x1200P_6000 = 29,
    DISPLAY_TYPE_1680x1050P_5994 = 30,
    DISPLAY_TYPE_1680x1050P_6000 = 31,
    DISPLAY_TYPE_1920x1080I_2500 = 32,
    DISPLAY_TYPE_1920x1080I_2997 = 33,
    DISPLAY_TYPE_1920x1080I_3000 = 34,
    DISPLAY_TYPE_1920x1080P_2398 = 35,
    DISPLAY_TYPE_1920x1080P_2400 = 36,
    DISPLAY_TYPE_1920x1080P_2500 = 37,
    DISPLAY_TYPE_1920x1080P_2997 = 38,
    DISPLAY_TYPE_1920x1080P_3000 = 39,
    DISPLAY_TYPE_1920x1080P_5000 = 40,
    DISPLAY_TYPE_1920x1080P_5994 = 41,
    DISPLAY_TYPE_1920x1080P_6000 = 42,
    DISPLAY_TYPE_1920x1200P_5994 = 43,
    DISPLAY_TYPE_1920x1200P_6000 = 44,
    DISPLAY_TYPE_2304x2880P_2997 = 45,
    DISPLAY_TYPE_2304x2880P_3000 = 46,
    DISPLAY_TYPE_2560x1080P_5994 = 47,
    DISPLAY_TYPE_2560x1080P_6000 = 48,
    DISPLAY_TYPE_2560x1440P_5994 = 49,
    DISPLAY_TYPE_2560x1440P_6000 = 50,
    DISPLAY_TYPE_2560x1600P_5994 = 51,
    DISPLAY_TYPE_2560x1600P_6000 = 52,
    DISPLAY_TYPE_3840x2160P_2398 = 53,
    DISPLAY_TYPE_3840x2160P_2400 = 54,
    DISPLAY_TYPE_3840x2160P_2500 = 55,
    DISPLAY_TYPE_3840x2160P_2997 = 56,
    DISPLAY_TYPE_3840x2160P_3000 = 57,
    DISPLAY_TYPE_3840x2160P_5000 = 58,
    DISPLAY_TYPE_3840x2160P_5994 = 59,
    DISPLAY_TYPE_3840x2160P_6000 = 60,
    DISPLAY_TYPE_4096x2160P_2398 = 61,
    DISPLAY_TYPE_4096x2160P_2400 = 62,
    DISPLAY_TYPE_4096x2160P_2500 = 63,
    DISPLAY_TYPE_4096x2160P_2997 = 64,
    DISPLAY_TYPE_4096x2160P_3000 = 65,
    DISPLAY_TYPE_4096x2160P_5000 = 66,
    DISPLAY_TYPE_4096x2160P_5994 = 67,
    DISPLAY_TYPE_4096x2160P_6000 = 68,
};

// The three progressive sizes of the format shortcuts: 1 1280x720,
// 2 1920x1080, every other value 3840x2160.
enum VideoResolution_e : uint32_t {
    VIDEO_RESOLUTION_NONE = 0,
    VIDEO_RESOLUTION_1280x720 = 1,
    VIDEO_RESOLUTION_1920x1080 = 2,
    VIDEO_RESOLUTION_3840x2160 = 3,
};

enum VideoFrameRate_e : uint32_t {
    VIDEO_FRAME_RATE_NONE = 0,
    VIDEO_FRAME_RATE_23_98 = 1,
    VIDEO_FRAME_RATE_24 = 2,
    VIDEO_FRAME_RATE_25 = 3,
    VIDEO_FRAME_RATE_29_97 = 4,
    VIDEO_FRAME_RATE_30 = 5,
    VIDEO_FRAME_RATE_50 = 6,
    VIDEO_FRAME_RATE_59_94 = 7,
    VIDEO_FRAME_RATE_60 = 8,
    VIDEO_FRAME_RATE_100 = 9,
    VIDEO_FRAME_RATE_120 = 10,
    VIDEO_FRAME_RATE_UNDEFINED = 11,
};

enum VideoScanType_e : uint32_t {
    VIDEO_SCAN_TYPE_NONE = 0,
    VIDEO_SCAN_TYPE_INTERLACED = 1,
    VIDEO_SCAN_TYPE_PROGRESSIVE = 2,
};

enum VideoChromaFormat_e : uint32_t {
    VIDEO_CHROMA_FORMAT_NONE = 0,
    VIDEO_CHROMA_FORMAT_RGB = 1,
    VIDEO_CHROMA_FORMAT_YCBCR420 = 2,
    VIDEO_CHROMA_FORMAT_YCBCR422 = 3,
    VIDEO_CHROMA_FORMAT_YCBCR444 = 4,
};

enum VideoColorDepth_e : uint32_t {
    VIDEO_COLOR_DEPTH_NONE = 0,
    VIDEO_COLOR_DEPTH_8BIT = 1,
    VIDEO_COLOR_DEPTH_10BIT = 2,
    VIDEO_COLOR_DEPTH_12BIT = 3,
};

// The texts beside the values are those of the RTCP media-information blocks.
enum Colorimetry_e : uint32_t {
    COLORIMETRY_NONE = 0,
    COLORIMETRY_NO_DATA = 1,       // "NO_DATA"
    COLORIMETRY_SMPTE_ST_170 = 2,  // "SMPTE_ST_170"
    COLORIMETRY_BT709 = 3,         // "BT709"
    COLORIMETRY_XVYCC601 = 4,      // "xvYCC601"
    COLORIMETRY_XVYCC709 = 5,      // "xvYCC709"
    COLORIMETRY_SYCC601 = 6,       // "sYCC601"
    COLORIMETRY_OPYCC601 = 7,      // "opYCC601"
    COLORIMETRY_OPRGB = 8,         // "opRGB"
    COLORIMETRY_BT2020CYCC = 9,    // "BT2020cYCC"
    COLORIMETRY_BT2020YCCRGB = 10, // "BT2020YCCRGB"
    COLORIMETRY_P3_D65 = 11,       // "P3-D65"
    COLORIMETRY_P3_DCI = 12,       // "P3-DCI"
    COLORIMETRY_BT2100 = 13,       // "BT2100"
};

// Timing variant of a display type. 0 is also the CTA-861 timing of the
// interlaced display types.
enum VideoTimingStandard_e : uint32_t {
    VIDEO_TIMING_STANDARD_NONE = 0,
    VIDEO_TIMING_STANDARD_CTA861 = 1,
    VIDEO_TIMING_STANDARD_CVT = 2,
    VIDEO_TIMING_STANDARD_CVT_RB = 3,
    VIDEO_TIMING_STANDARD_CVT_RB2 = 4,
    VIDEO_TIMING_STANDARD_DMT = 5,
};

// 3 and 4 are the two JPEG XS code-stream variants the decoder front reports.
enum VideoCodec_e : uint32_t {
    VIDEO_CODEC_NONE = 0,
    VIDEO_CODEC_AVC = 1,
    VIDEO_CODEC_HEVC = 2,
    VIDEO_CODEC_JPEGXS_PROFILE75 = 3,
    VIDEO_CODEC_JPEGXS = 4,
};

// 1 to 3 choose the bits per pixel from the pixel rate (growing from 1 to
// 3), 4 takes a bitrate in Mbit/s, 5 the codec unit's automatic bitrate of
// the format, 6 takes a VideoBpp_e.
enum VideoBitrateMode_e : uint32_t {
    VIDEO_BITRATE_MODE_NONE = 0,
    VIDEO_BITRATE_MODE_LOW = 1,
    VIDEO_BITRATE_MODE_MEDIUM = 2,
    VIDEO_BITRATE_MODE_HIGH = 3,
    VIDEO_BITRATE_MODE_MBPS = 4,
    VIDEO_BITRATE_MODE_AUTO = 5,
    VIDEO_BITRATE_MODE_BPP = 6,
};

// Bits-per-pixel steps of the JPEG XS encoder.
enum VideoBpp_e : uint32_t {
    VIDEO_BPP_NONE = 0,
    VIDEO_BPP_0_5 = 1,
    VIDEO_BPP_0_8 = 2,
    VIDEO_BPP_1_0 = 3,
    VIDEO_BPP_1_2 = 4,
    VIDEO_BPP_1_5 = 5,
    VIDEO_BPP_1_7 = 6,
    VIDEO_BPP_2_0 = 7,
    VIDEO_BPP_2_5 = 8,
    VIDEO_BPP_3_0 = 9,
    VIDEO_BPP_3_5 = 10,
    VIDEO_BPP_4_0 = 11,
    VIDEO_BPP_6_0 = 12,
    VIDEO_BPP_8_0 = 13,
    VIDEO_BPP_10_0 = 14,
    VIDEO_BPP_12_0 = 15,
    VIDEO_BPP_16_0 = 16,
};

// 1 follows the input; every other value (normally 2) is manual.
enum VideoColorMode_e : uint32_t {
    VIDEO_COLOR_MODE_NONE = 0,
    VIDEO_COLOR_MODE_AUTO = 1,
    VIDEO_COLOR_MODE_MANUAL = 2,
};

enum ModeAutoManual_e : uint32_t {
    MODE_NONE = 0,
    MODE_AUTO = 1,
    MODE_MANUAL = 2,
};

// Equal to the CTA-861 sampling-frequency codes.
enum AudioSampleRate_e : uint32_t {
    AUDIO_SAMPLE_RATE_NONE = 0,
    AUDIO_SAMPLE_RATE_32000 = 1,
    AUDIO_SAMPLE_RATE_44100 = 2,
    AUDIO_SAMPLE_RATE_48000 = 3,
    AUDIO_SAMPLE_RATE_88200 = 4,
    AUDIO_SAMPLE_RATE_96000 = 5,
    AUDIO_SAMPLE_RATE_176400 = 6,
    AUDIO_SAMPLE_RATE_192000 = 7,
};

// Equal to the CTA-861 sample-size codes.
enum AudioBitDepth_e : uint32_t {
    AUDIO_BIT_DEPTH_NONE = 0,
    AUDIO_BIT_DEPTH_16 = 1,
    AUDIO_BIT_DEPTH_20 = 2,
    AUDIO_BIT_DEPTH_24 = 3,
};

enum AudioCodecType_e : uint32_t {
    AUDIO_CODEC_TYPE_NONE = 0,
    AUDIO_CODEC_TYPE_PCM = 1,
    AUDIO_CODEC_TYPE_AAC = 2,
    AUDIO_CODEC_TYPE_OTHER_COMPRESSED = 3,
};

// AAC profile of the compressed-audio settings: 1 to 4 are translated for
// the encoder, 0 and 5 are invalid.
enum AudioProfile_e : uint32_t {
    AUDIO_PROFILE_NONE = 0,
    AUDIO_PROFILE_1 = 1,
    AUDIO_PROFILE_2 = 2,
    AUDIO_PROFILE_3 = 3,
    AUDIO_PROFILE_4 = 4,
    AUDIO_PROFILE_INVALID = 5,
};

// Index of the compressed-audio encoder's bit-rate table (3 = 32 kbit/s up
// to 17 = 448 kbit/s; 10 = 128 kbit/s).
enum AudioBitrate_e : uint32_t {
    AUDIO_BITRATE_NONE = 0,
    AUDIO_BITRATE_128K = 10,
};

// Digital audio path mode; 5 leaves the choice to the chips.
enum AudioMode_e : uint32_t {
    AUDIO_MODE_NONE = 0,
    AUDIO_MODE_I2S_PCM = 1,
    AUDIO_MODE_I2S_PCM_MULTICHANNEL = 2,
    AUDIO_MODE_I2S_HBR = 3,
    AUDIO_MODE_SPDIF = 4,
    AUDIO_MODE_AUTO = 5,
};

// Audio kind of the HDMI input and of the selected audio source.
enum AudioSourceType_e : uint32_t {
    AUDIO_SOURCE_TYPE_NONE = 0,
    AUDIO_SOURCE_TYPE_NO_PCM_RATE = 1,
    AUDIO_SOURCE_TYPE_SPDIF = 2,
    AUDIO_SOURCE_TYPE_I2S_PCM = 3,
    AUDIO_SOURCE_TYPE_HBR = 4,
    AUDIO_SOURCE_TYPE_MULTICHANNEL_PCM = 5,
};

// The CTA-861 channel allocation code (CA, 0 to 31) of an audio InfoFrame,
// carried as one byte. Named here: the allocations chosen for 2, 4, 6 and 8
// channels.
enum AudioChannelLayout_e : uint8_t {
    AUDIO_CHANNEL_LAYOUT_2CH = 0,
    AUDIO_CHANNEL_LAYOUT_4CH = 3,
    AUDIO_CHANNEL_LAYOUT_6CH = 11,
    AUDIO_CHANNEL_LAYOUT_8CH = 19,
};

// A number of audio channels.
enum AudioChannelNumber_e : uint32_t {
    AUDIO_CHANNELS_NONE = 0,
    AUDIO_CHANNELS_1 = 1,
    AUDIO_CHANNELS_2 = 2,
    AUDIO_CHANNELS_3 = 3,
    AUDIO_CHANNELS_4 = 4,
    AUDIO_CHANNELS_5 = 5,
    AUDIO_CHANNELS_6 = 6,
    AUDIO_CHANNELS_7 = 7,
    AUDIO_CHANNELS_8 = 8,
};

enum AudioPacketInterval_e : uint32_t {
    AUDIO_PACKET_INTERVAL_NONE = 0,
    AUDIO_PACKET_INTERVAL_125US = 1,
    AUDIO_PACKET_INTERVAL_1MS = 2,
};

enum InputAudioSource_e : uint32_t {
    INPUT_AUDIO_SOURCE_NONE = 0,
    INPUT_AUDIO_SOURCE_HDMI = 1,
    INPUT_AUDIO_SOURCE_DANTE = 2,
    INPUT_AUDIO_SOURCE_ANALOG = 3,
    INPUT_AUDIO_SOURCE_IPMX = 4,
};

enum InputType_e : uint32_t {
    INPUT_TYPE_NONE = 0,
    INPUT_TYPE_HDMI = 1,
    INPUT_TYPE_USBC = 2,
    INPUT_TYPE_IPMX = 3,
    INPUT_TYPE_TEST_GENERATOR = 4,
};

// Outputs of software media flows; only the software test output exists.
enum OutputType_e : uint32_t {
    OUTPUT_TYPE_SOFTWARE_TEST = 0,
};

// A network port as the settings number it: 1 "eth0", 2 "eth1", 3 "eth2".
enum NetworkConnector_e : uint32_t {
    NETWORK_CONNECTOR_NONE = 0,
    NETWORK_CONNECTOR_ETH0 = 1,
    NETWORK_CONNECTOR_ETH1 = 2,
    NETWORK_CONNECTOR_ETH2 = 3,
};

// The MAC controller whose MDIO bus serves a PHY: 0 "eth0" to 2 "eth2".
enum EthType_e : uint32_t {
    ETH_TYPE_ETH0 = 0,
    ETH_TYPE_ETH1 = 1,
    ETH_TYPE_ETH2 = 2,
};

enum LinkStatus_e : uint32_t {
    LINK_STATUS_NONE = 0,
    LINK_STATUS_DOWN = 1,
    LINK_STATUS_UP = 2,
};

// 0 is also the PHY's reserved speed code.
enum LinkSpeed_e : uint32_t {
    LINK_SPEED_UNKNOWN = 0,
    LINK_SPEED_1000 = 3,
    LINK_SPEED_100_FULL = 4,
    LINK_SPEED_100_HALF = 5,
    LINK_SPEED_10_FULL = 6,
    LINK_SPEED_10_HALF = 7,
    LINK_SPEED_NO_LINK = 8,
};

enum Duplex_e : uint32_t {
    DUPLEX_NONE = 0,
    DUPLEX_HALF = 1,
    DUPLEX_FULL = 2,
};

enum Enable_e : uint32_t {
    ENABLE_NONE = 0,
    ENABLE_ON = 1,
    ENABLE_OFF = 2,
};

enum Lock_e : uint32_t {
    LOCK_NONE = 0,
    LOCK_LOCKED = 1,
    LOCK_UNLOCKED = 2,
};

// The grid of a video wall: 2 is 2 x 2, 3 is 3 x 3, 4 is 3 x 1 (three
// columns), 5 is 1 x 3; any other value one panel.
enum DisplayMatrix_e : uint32_t {
    DISPLAY_MATRIX_NONE = 0,
    DISPLAY_MATRIX_1X1 = 1,
    DISPLAY_MATRIX_2X2 = 2,
    DISPLAY_MATRIX_3X3 = 3,
    DISPLAY_MATRIX_3X1 = 4,
    DISPLAY_MATRIX_1X3 = 5,
};

// A panel of a video wall, numbered column by column, four per column: 1-4
// the first column from the top, 5-8 the second, up to 16.
enum PanelId_e : uint32_t {
    PANEL_ID_NONE = 0,
    PANEL_ID_1 = 1,
    PANEL_ID_16 = 16,
};

// 1: a scaled picture keeps its aspect ratio (bars around it).
enum AspectRatioMode_e : uint32_t {
    ASPECT_RATIO_MODE_NONE = 0,
    ASPECT_RATIO_MODE_KEEP = 1,
};

// What a receiver's output shows when its input is lost: 1 the last
// picture (no black frame).
enum OutputVideoMode_e : uint32_t {
    OUTPUT_VIDEO_MODE_BLACK = 0,
    OUTPUT_VIDEO_MODE_KEEP = 1,
};

// unitStatus and unitServerStatus.
enum Status_e : uint32_t {
    STATUS_NONE = 0,
    STATUS_NORMAL = 1,
    STATUS_ALARM = 2,
};

// 3 is refused exactly like 0.
enum UnitMode_e : uint32_t {
    UNIT_MODE_NONE = 0,
    UNIT_MODE_RECEIVER = 1,
    UNIT_MODE_TRANSMITTER = 2,
    UNIT_MODE_INVALID = 3,
};
