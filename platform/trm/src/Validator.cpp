/*
 * Forwards registering, creating and looking up CValidator objects by name to one ValidatorTable
 * instance, so all three calls work on the same table.
 */
#include "trm/Validator.h"

#include "NamedRegistry.h"

namespace TRM {

using ValidatorTable = CNamedRegistry<CValidator>;

bool CValidatorRegistry::Register(const std::string& name, Factory factory)
{
    return ValidatorTable::Instance().Register(name, std::move(factory));
}

std::unique_ptr<CValidator> CValidatorRegistry::Create(const std::string& name)
{
    return ValidatorTable::Instance().Create(name);
}

bool CValidatorRegistry::Exists(const std::string& name)
{
    return ValidatorTable::Instance().Exists(name);
}

} // namespace TRM
