/*
 * Registers a handler for the "Security" group with the data engine while the object lives.
 */
#include "trm/Security.h"

#include "trm/DataEngine.h"

namespace TRM {

CSecurity::CSecurity(CServerDataEngine& engine) : m_Engine(engine)
{
    m_Engine.CreateGroup("Security", COid(0), this);
}

CSecurity::~CSecurity()
{
    m_Engine.UnregHandler(this);
}

} // namespace TRM
