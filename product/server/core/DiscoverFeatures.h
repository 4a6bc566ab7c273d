/*
 * Offers a yes or no answer for each media codec, input and output. Every named getter passes its
 * own constant to GetFeatureAvail, which reduces the state held in m_FeatureInfo to a bool. The
 * methods are const and the class changes nothing after construction, so the getters can be called
 * in any order.
 */
#pragma once
// Availability of each media function of the unit's build (base features).

#include "core/FeatureInfo.h"

namespace TRM { class CServerDataEngine; }

class DiscoverFeatures {
public:
    // Keeps a reference to the engine and does not take ownership of it.
    explicit DiscoverFeatures(TRM::CServerDataEngine& engine);
    DiscoverFeatures(const DiscoverFeatures&) = delete;
    DiscoverFeatures& operator=(const DiscoverFeatures&) = delete;

    bool GetFeatureAvail(FeatureInfo::Feature_e feature) const;
    // The reference points into this object and is valid only as long as the object lives. Callers
    // that must tell the unsupported states apart need this, since the bool getters merge them.
    const FeatureInfo& GetFeatureInfo() const { return m_FeatureInfo; }

    // A shortcut holds no state of its own, so it cannot disagree with GetFeatureAvail for the
    // same constant.
    bool GetDecoderAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_DECODER); }
    bool GetEncoderAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_ENCODER); }
    bool GetMpegipInputAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_MPEGIP_INPUT); }
    bool GetSt2110InputAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_ST2110_INPUT); }
    bool GetIpmxInputAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_IPMX_INPUT); }
    bool GetNdiInputAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_NDI_INPUT); }
    bool GetHdmiInputAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_HDMI_INPUT); }
    bool GetDpInputAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_DP_INPUT); }
    bool GetSdiInputAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_SDI_INPUT); }
    bool GetUsbcInputAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_USBC_INPUT); }
    bool GetMpegipOutputAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_MPEGIP_OUTPUT); }
    bool GetSt2110OutputAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_ST2110_OUTPUT); }
    bool GetIpmxOutputAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_IPMX_OUTPUT); }
    bool GetNdiOutputAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_NDI_OUTPUT); }
    bool GetHdmiOutputAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_HDMI_OUTPUT); }
    bool GetDpOutputAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_DP_OUTPUT); }
    bool GetSdiOutputAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_SDI_OUTPUT); }
    bool GetUsbcOutputAvail() const { return GetFeatureAvail(FeatureInfo::FEATURE_USBC_OUTPUT); }

private:
    TRM::CServerDataEngine& m_DataEngine;
    // Built before the constructor's body runs, so the getters can be used as soon as the object
    // exists.
    FeatureInfo m_FeatureInfo;
    log4cpp::Category& m_Logger;
};
