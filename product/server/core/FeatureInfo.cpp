/*
 * Loads the base-feature list from JSON into two tables indexed by feature number and answers
 * lookups from them. The constructor first sets every entry to unsupported and off, then reads the
 * list, so a feature the list does not name keeps those answers. The getters work from the tables
 * alone.
 */
#include "core/FeatureInfo.h"

#include "trm/Param.h"

#include <log4cpp/Category.hh>

const char* const FeatureInfo::BASE_FEATURES_FILE = "/usr/share/subsystems/baseFeatures.json";
const char* const FeatureInfo::BASE_FEATURES = "BaseFeatures";

FeatureInfo::FeatureInfo()
    : m_Logger(log4cpp::Category::getInstance("quorlin.feature"))
{
    m_FeatureState.fill(STATE_UNSUPPORTED);
    m_FeatureDefState.fill(false);
    DetermineBaseFeatures();
}

// Writes only the entries the list names, so a repeated call leaves the others as they were. For
// example, number 10 with "Supported" and "enable" sets entry 10 to state 1 and default true.
void FeatureInfo::DetermineBaseFeatures()
{
    TRM::CParam doc;
    doc.DeserializeFile(BASE_FEATURES_FILE);
    if (!doc.HasMember(BASE_FEATURES)) {
        m_Logger.error("%s unable to find BASE_FEATURES", "DetermineBaseFeatures");
        return;
    }
    const TRM::CParam& features = doc[BASE_FEATURES];
    for (size_t i = 0; i < features.Length(); ++i) {
        const TRM::CParam& feature = features[i];
        const uint32_t number = feature["Feature_e"].ToUInt32(0);
        const std::string support = feature["SupportState"].ToString("");
        const std::string defState = feature["DefaultState"].ToString("");
        // The tables hold FEATURE_COUNT entries; a number past them names no
        // feature of this build.
        if (number >= FEATURE_COUNT) {
            m_Logger.error("%s feature number %u out of range", "DetermineBaseFeatures", number);
            continue;
        }
        if (support == "Supported")
            m_FeatureState[number] = STATE_SUPPORTED;
        else if (support == "Unsupported")
            m_FeatureState[number] = STATE_UNSUPPORTED;
        else
            m_Logger.error("%s Unknown feature state", "DetermineBaseFeatures");
        // The match is exact: other text, such as "Enable", counts as off. The flag is stored even
        // when the support text was not recognised.
        m_FeatureDefState[number] = defState == "enable";
    }
}

unsigned FeatureInfo::GetFeatureState(Feature_e feature) const
{
    return feature < FEATURE_COUNT ? m_FeatureState[feature] : static_cast<unsigned>(STATE_UNSUPPORTED);
}

bool FeatureInfo::GetFeatureDefState(Feature_e feature) const
{
    return feature < FEATURE_COUNT && m_FeatureDefState[feature];
}
