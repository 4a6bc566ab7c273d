/*
 * Serves the DateTime group: a new time zone is accepted without further work here, while the
 * current time is never stored but computed on each read, as UTC text, if its feature bit is set.
 */
#include "trm/DateTime.h"

#include "trm/DataEngine.h"

#include <ctime>

namespace TRM {

namespace {
const uint32_t FEATURE_CURRENT_TIME = 1u << 0;
} // namespace

CDateTime::CDateTime(CServerDataEngine& engine, uint32_t features) : m_Engine(engine), m_Features(features)
{
    m_Engine.CreateGroup("DateTime", COid(0), this);
}

CDateTime::~CDateTime()
{
    m_Engine.UnregHandler(this);
}

void CDateTime::ExecuteOp(COpS& op, CTxnS&, CServerDataEngine&)
{
    // The time zone is stored as it is; the server applies it.
    if (op.GetLabel() == "datetimeTimeZone")
        op.MarkExecuted();
}

CParam CDateTime::GetVolatileVal(const std::string& label, const COid&, CDataEngine&)
{
    // An empty CParam answers other labels, and the current time too when bit 0 of the features is
    // clear.
    if (label != "datetimeCurrentTime" || !(m_Features & FEATURE_CURRENT_TIME))
        return CParam();
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return CParam(text);
}

} // namespace TRM
