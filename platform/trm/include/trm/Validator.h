#pragma once
// Per-variable validators: classes registered by name before start-up
// (file-scope CConcreteValidatorCreator objects); the data model names the
// validator of a variable, and every client operation on it is validated
// before anything of its transaction is executed. A failed CRet refuses the
// whole transaction with its message.

#include "trm/Op.h"
#include "trm/Param.h"
#include "trm/Ret.h"

#include <functional>
#include <memory>
#include <string>

namespace TRM {

class CDataEngine;

class CValidator {
public:
    virtual ~CValidator() = default;
    virtual CRet ValidateOp(COpS& op, CTxnS& txn, const CParam& value, const CDataEngine& engine) const = 0;
    virtual std::string PopulateDefaultErrorMessage() const { return "Invalid value"; }
};

class CValidatorRegistry {
public:
    using Factory = std::function<std::unique_ptr<CValidator>()>;
    static bool Register(const std::string& name, Factory factory);
    static std::unique_ptr<CValidator> Create(const std::string& name);
    static bool Exists(const std::string& name);
};

template <typename T>
class CConcreteValidatorCreator {
public:
    explicit CConcreteValidatorCreator(const std::string& name)
    {
        CValidatorRegistry::Register(name, [] { return std::unique_ptr<CValidator>(new T()); });
    }
};

} // namespace TRM
