/*
 * Keeps a support state and a default on/off flag per feature number in fixed arrays, filled
 * during construction and read through two bounds-checked getters.
 */
#pragma once
// The base-feature list "/usr/share/subsystems/baseFeatures.json": which
// kinds of media function the unit's build supports, read once.

#include <array>
#include <string>

namespace log4cpp { class Category; }

class FeatureInfo {
public:
    static const char* const BASE_FEATURES_FILE;
    static const char* const BASE_FEATURES;

    // The values are both the "Feature_e" numbers of the list and the table indexes, so
    // renumbering one would misread the list. Slots 0 and 1 exist without a name.
    enum Feature_e : unsigned {
        FEATURE_DECODER = 2,
        FEATURE_ENCODER = 3,
        FEATURE_MPEGIP_INPUT = 4,
        FEATURE_ST2110_INPUT = 5,
        FEATURE_IPMX_INPUT = 6,
        FEATURE_NDI_INPUT = 7,
        FEATURE_HDMI_INPUT = 8,
        FEATURE_DP_INPUT = 9,
        FEATURE_SDI_INPUT = 10,
        FEATURE_USBC_INPUT = 11,
        FEATURE_MPEGIP_OUTPUT = 12,
        FEATURE_ST2110_OUTPUT = 13,
        FEATURE_IPMX_OUTPUT = 14,
        FEATURE_NDI_OUTPUT = 15,
        FEATURE_HDMI_OUTPUT = 16,
        FEATURE_DP_OUTPUT = 17,
        FEATURE_SDI_OUTPUT = 18,
        FEATURE_USBC_OUTPUT = 19,
        // One past the highest number, 19; it sizes both arrays.
        FEATURE_COUNT = 20,
    };

    // Both values are nonzero, so compare with STATE_SUPPORTED instead of testing for truth.
    enum SupportState_e : unsigned { STATE_SUPPORTED = 1, STATE_UNSUPPORTED = 3 };

    FeatureInfo();
    void DetermineBaseFeatures();
    // Features outside the table answer unsupported and off.
    unsigned GetFeatureState(Feature_e feature) const;
    bool GetFeatureDefState(Feature_e feature) const;

private:
    log4cpp::Category& m_Logger;
    std::array<unsigned, FEATURE_COUNT> m_FeatureState;
    std::array<bool, FEATURE_COUNT> m_FeatureDefState;
};
