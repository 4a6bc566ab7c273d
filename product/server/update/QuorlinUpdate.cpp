/*
 * Runs an installation through the base class's PerformUpdate and publishes its stage and
 * completion code as variables of group 0 around that call.
 */
#include "update/QuorlinUpdate.h"

#include "trm/Convert.h"
#include "trm/DataEngine.h"

#include <log4cpp/Category.hh>

QuorlinUpdate::QuorlinUpdate(TRM::CServerDataEngine& engine)
    : CImageUpdate(engine, VERSION_FILE), m_QuorlinLogger(log4cpp::Category::getInstance("QuorlinUpdate"))
{
}

QuorlinUpdate::~QuorlinUpdate()
{
    // The update thread calls UpdateUnit: it ends while this part exists.
    StopWork();
}

int QuorlinUpdate::UpdateUnit()
{
    const TRM::COid group(0);
    const TRM::CParam text(TRM::CParam::TYPE_STRING);
    m_QuorlinLogger.debug("%s()", "UpdateUnit");
    m_Engine.UpdateVar("updateStage", group, TRM::NumberToText(UPDATE_STAGE_STARTING), false, text, true);
    m_Engine.UpdateVar("updateCompletionCode", group, TRM::NumberToText(UPDATE_RUNNING), false, text, true);
    const int result = PerformUpdate();
    // The result is written before the ended stage, so whoever reacts to that stage finds the
    // final code and not UPDATE_RUNNING.
    m_Engine.UpdateVar("updateCompletionCode", group, TRM::NumberToText(result), false, text, true);
    m_Engine.UpdateVar("updateStage", group, TRM::NumberToText(UPDATE_STAGE_ENDED), false, text, true);
    return result;
}
