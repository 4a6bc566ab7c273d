#pragma once
// Named functors: classes registered by name before start-up (file-scope
// CTrmFunctorCreator objects) and created by name when needed. The first
// registration of a name wins. The registry is safe to use during static
// initialisation.
//
// The engine calls "quorlin.logmsg.<label>" whenever a variable whose label
// ends in "Cond" changes, with args {"newVal", "label", "inst"}.

#include "trm/Param.h"
#include "trm/Ret.h"

#include <functional>
#include <memory>
#include <string>

namespace TRM {

class CDataEngine;

class CTrmFunctor {
public:
    virtual ~CTrmFunctor() = default;
    virtual CRet Execute(const CParam& args, CDataEngine& engine) = 0;
    CRet operator()(const CParam& args, CDataEngine& engine) { return Execute(args, engine); }
};

class CTrmFunctorRegistry {
public:
    using Factory = std::function<std::unique_ptr<CTrmFunctor>()>;
    // False when the name was registered before (the first stays).
    static bool Register(const std::string& name, Factory factory);
    // A new functor, or null when the name is unknown.
    static std::unique_ptr<CTrmFunctor> Create(const std::string& name);
    static bool Exists(const std::string& name);
};

template <typename T>
class CTrmFunctorCreator {
public:
    explicit CTrmFunctorCreator(const std::string& name)
    {
        CTrmFunctorRegistry::Register(name, [] { return std::unique_ptr<CTrmFunctor>(new T()); });
    }
    std::unique_ptr<CTrmFunctor> Create() const { return std::unique_ptr<CTrmFunctor>(new T()); }
};

} // namespace TRM
