/*
 * Answers whether a media function is available from the feature information the object holds.
 */
#include "core/DiscoverFeatures.h"

#include <log4cpp/Category.hh>

DiscoverFeatures::DiscoverFeatures(TRM::CServerDataEngine& engine)
    : m_DataEngine(engine)
    , m_Logger(log4cpp::Category::getInstance("qrl.DiscoverFeatures"))
{
}

bool DiscoverFeatures::GetFeatureAvail(FeatureInfo::Feature_e feature) const
{
    // Every state other than supported counts as unavailable.
    return m_FeatureInfo.GetFeatureState(feature) == FeatureInfo::STATE_SUPPORTED;
}
