/*
 * Serves the "Utility" group: writing "1" to utilityResetSettings makes the engine reset its
 * persisted settings. The object is the group's handler from construction until its destructor
 * unregisters it.
 */
#include "trm/Utility.h"

#include "trm/DataEngine.h"

#include <log4cpp/Category.hh>

namespace TRM {

CUtility::CUtility(CServerDataEngine& engine) : m_Engine(engine)
{
    m_Engine.CreateGroup("Utility", COid(0), this);
}

CUtility::~CUtility()
{
    m_Engine.UnregHandler(this);
}

void CUtility::ExecuteOp(COpS& op, CTxnS&, CServerDataEngine& engine)
{
    if (op.GetLabel() != "utilityResetSettings")
        return;
    if (op.GetValueText() == "1") {
        log4cpp::Category::getInstance("trm.utility").warn("persisted settings cleared; defaults at the next start");
        engine.ResetSettings();
    }
    // Reached for values other than "1" too: they count as executed but reset nothing.
    op.MarkExecuted();
}

} // namespace TRM
