/*
 * Forwards registering, creating and looking up CTrmFunctor objects by name to one FunctorTable
 * instance, so all three calls work on the same table.
 */
#include "trm/TrmFunctor.h"

#include "NamedRegistry.h"

namespace TRM {

using FunctorTable = CNamedRegistry<CTrmFunctor>;

bool CTrmFunctorRegistry::Register(const std::string& name, Factory factory)
{
    return FunctorTable::Instance().Register(name, std::move(factory));
}

std::unique_ptr<CTrmFunctor> CTrmFunctorRegistry::Create(const std::string& name)
{
    return FunctorTable::Instance().Create(name);
}

bool CTrmFunctorRegistry::Exists(const std::string& name)
{
    return FunctorTable::Instance().Exists(name);
}

} // namespace TRM
