#pragma once
// Small translations and look-ups that components of every subsystem share:
// display-type names and VICs, output format selection by auto or manual
// mode, the chroma and depth the video path carries, audio channel counts and
// CTA-861 channel allocations, network interface names, a port's MAC address
// and the active input type (read from variables), a few file and text
// helpers, and the unit mode.
//
// Only static members and no state: every operation may be called from any
// thread. The two that read variables use the caller's thread, which must be
// allowed to use the data engine. No operation fails for any argument value;
// values without a meaning get the documented fallback.

#include "common/MediaTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace log4cpp { class Category; }
namespace TRM { class CServerDataEngine; }

class CommonInterface {
public:
    // Display types. A value outside the format catalogue (0 included) is
    // looked up as DISPLAY_TYPE_3840x2160P_6000, as every lookup by display
    // type is; a catalogue type without a name gives "display_type_unkown",
    // without a VIC (or with a timing standard other than CTA-861) VIC 0.
    static std::string GetDisplayTypeString(DisplayType_e type);
    static uint8_t GetTranslateVic(DisplayType_e type, VideoTimingStandard_e standard);

    // Output selection: the input's value in mode 1 (auto), else the manual
    // value (the CTA-861 timing for the timing standard).
    static DisplayType_e GetOutputFormat(DisplayType_e input, ModeAutoManual_e mode, DisplayType_e manual);
    static VideoTimingStandard_e GetOutputVideoTimingStd(VideoTimingStandard_e input, ModeAutoManual_e mode);
    static VideoChromaFormat_e GetOutputChromaFormat(VideoChromaFormat_e input, VideoColorMode_e mode,
        VideoChromaFormat_e manual);
    static VideoColorDepth_e GetOutputColorDepth(VideoColorDepth_e input, VideoColorMode_e mode,
        VideoColorDepth_e manual);
    // The chroma format and depth the video path carries for an input: 4:2:0
    // becomes 4:2:2; 4:2:2 is always carried at 12 bits; every other depth is
    // limited to 10 bits.
    static void GetTranslateInputVideoChromaFormat(VideoChromaFormat_e inChroma, VideoColorDepth_e inDepth,
        VideoChromaFormat_e& outChroma, VideoColorDepth_e& outDepth);

    // Audio. Channel class of an allocation code (2, 4, 6 or 8 channels; 2
    // for codes above 31), its exact channel count (2 for codes above 31),
    // and the allocation code of 4, 6 or 8 channels (0 for other counts).
    static AudioChannelNumber_e GetTranslateAudioChannelNumberLayout(AudioChannelLayout_e layout);
    static AudioChannelNumber_e GetTranslateAudioChannelNumber(AudioChannelLayout_e layout);
    static AudioChannelLayout_e GetTranslateAudioChannelLayout(AudioChannelNumber_e channels);

    // Network ports: "eth1" for 2, "eth2" for 3, "eth0" for every other
    // value; and back, by exact comparison, 1 for any other name.
    static std::string GetTranslateNetworkName(NetworkConnector_e connector);
    static NetworkConnector_e GetTranslateIfaceName(const std::string& name);

    // The MAC address of the network adapter whose zero-based index + 1 is
    // the connector; "" when none is.
    static std::string GetMacAddress(TRM::CServerDataEngine& engine, NetworkConnector_e connector);
    // The input type of the primary or the secondary input, whichever is
    // active; 0 when neither is.
    static InputType_e GetActiveInputType(TRM::CServerDataEngine& engine);

    // Files (board paths) and text.
    // A symbolic link's content as stored (not resolved); "" when the link
    // cannot be read or its content is 1024 bytes or longer.
    static std::string GetSoftLinkFileName(const std::string& path);
    // Creates or truncates the file and writes the text whole, synchronously;
    // true only when all of it was written.
    static bool WriteFile(const std::string& path, const std::string& text);
    // Every occurrence of from replaced by to, left to right; text inserted
    // is not searched again. An empty from leaves the text as it is.
    static std::string ReplaceString(const std::string& text, const std::string& from, const std::string& to);
    // Names (not paths) of the directory's entries that contain the pattern
    // (all of them for an empty pattern), in directory order; empty when the
    // directory cannot be opened.
    static std::vector<std::string> GetDirectoryName(const std::string& dir, const std::string& pattern);

    // Unit mode: the variable unitMode (".0") and the FPGA image link
    // "system.bit" in the boot directory must agree.
    // Points the link at the image of the mode in the value text (1 receive,
    // 2 transmit). True when the link already named it, or names it now and
    // the change was flushed; false for any other mode or when a step fails.
    // The link is replaced in one step, so a link always exists.
    static bool SetUnitMode(const std::string& value, log4cpp::Category& logger);
    // unitMode when the link names its image, else 0 (logged as an error).
    static UnitMode_e GetUnitMode(TRM::CServerDataEngine& engine, log4cpp::Category& logger);

    static const char* const BOOT_DIR;        // "/rfs/active/boot/"
    static const char* const SYSTEM_BIT_LINK; // "/rfs/active/boot/system.bit"

    CommonInterface() = delete;
};
