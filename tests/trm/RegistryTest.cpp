// Results, named functors and validators, version records.

#include "trm/DataEngine.h"
#include "trm/Ret.h"
#include "trm/TrmFunctor.h"
#include "trm/Validator.h"
#include "trm/Versions.h"

#include "TempRoot.h"

#include <gtest/gtest.h>

namespace {

using namespace TRM;

// Checks results and their messages, the lookup of functors and validators by name, and the list
// of version records. The creator objects at file scope enter Twice and Even into their registries
// before any test runs; the registry test then creates both by name and calls them with an engine
// built on an empty model.
TEST(Ret, FailFormatsTheMessage)
{
    CRet ok;
    EXPECT_TRUE(ok.IsSuccess());
    EXPECT_TRUE(ok.GetValue().IsNull());
    const CRet fail = CRet::Fail("Value %d of %s is out of range [%u..%u]", -4, "unitMode", 0u, 3u);
    EXPECT_FALSE(fail);
    EXPECT_EQ(fail.GetMessage(), "Value -4 of unitMode is out of range [0..3]");
    // Longer than a typical fixed buffer: all 5000 characters and the "!" must arrive uncut.
    const std::string longText(5000, 'x');
    EXPECT_EQ(CRet::Fail("%s!", longText.c_str()).GetMessage(), longText + "!");
    EXPECT_EQ(CRet::Ok(CParam("v")).GetValue().ToString(), "v");
}

class Twice : public CTrmFunctor {
public:
    CRet Execute(const CParam& args, CDataEngine&) override
    {
        CParam out;
        out["msg"] = args["text"].ToString() + args["text"].ToString();
        return CRet(out);
    }
};
class Other : public CTrmFunctor {
public:
    // Serves only as the rival in the refused registration; had it replaced Twice, the call would
    // fail with "other".
    CRet Execute(const CParam&, CDataEngine&) override { return CRet::Fail("other"); }
};

CTrmFunctorCreator<Twice> g_Twice("test.registry.twice");

class Even : public CValidator {
public:
    CRet ValidateOp(COpS& op, CTxnS&, const CParam&, const CDataEngine&) const override
    {
        // Judges the operation's own value and ignores the one passed beside it. The text "3"
        // becomes 3, leaves 1 and fails as odd; "4" passes.
        return op.GetValue().ToInt32() % 2 == 0 ? CRet::Ok() : CRet::Fail("odd");
    }
};
CConcreteValidatorCreator<Even> g_Even("test.registry.even");

TEST(Registry, FunctorsAndValidatorsByName)
{
    TestSupport::TempRoot root;
    CServerDataEngine engine{CModel()};
    // Registered at file scope, during static initialisation.
    EXPECT_TRUE(CTrmFunctorRegistry::Exists("test.registry.twice"));
    EXPECT_FALSE(CTrmFunctorRegistry::Exists("test.registry.none"));
    // An unknown name gives a null pointer, so callers must check before they call.
    EXPECT_EQ(CTrmFunctorRegistry::Create("test.registry.none"), nullptr);
    // The first registration of a name stays.
    EXPECT_FALSE(CTrmFunctorRegistry::Register("test.registry.twice",
                                               [] { return std::unique_ptr<CTrmFunctor>(new Other()); }));
    auto functor = CTrmFunctorRegistry::Create("test.registry.twice");
    ASSERT_NE(functor, nullptr);
    CParam args;
    args["text"] = "ab";
    // The call operator leads to Execute. "abab" also proves that the name still creates Twice
    // after the second registration.
    EXPECT_EQ((*functor)(args, engine).GetValue()["msg"].ToString(), "abab");

    EXPECT_TRUE(CValidatorRegistry::Exists("test.registry.even"));
    auto validator = CValidatorRegistry::Create("test.registry.even");
    ASSERT_NE(validator, nullptr);
    CTxnS txn("tester");
    COpS odd("x", COid(0), "3");
    COpS even("x", COid(0), "4");
    EXPECT_FALSE(validator->ValidateOp(odd, txn, odd.GetValue(), engine));
    EXPECT_TRUE(validator->ValidateOp(even, txn, even.GetValue(), engine));
    // Even sets no message of its own, so this is the base class's text.
    EXPECT_EQ(validator->PopulateDefaultErrorMessage(), "Invalid value");
}

TEST(Versions, FirstRecordOfAKeyStays)
{
    CVersions versions;
    EXPECT_TRUE(versions.AddVersion("fw", "Firmware", "1.2.3", "main image"));
    EXPECT_TRUE(versions.AddVersion("fpga", "FPGA", "7", ""));
    // Only the key decides: a different name and version do not make this a new record.
    EXPECT_FALSE(versions.AddVersion("fw", "Other", "9", "x"));
    const CParam list = versions.GetVersions();
    ASSERT_EQ(list.Length(), 2u);
    // Records come back in the order they were added, and "fw" still has its first values.
    EXPECT_EQ(list[0].Serialize(), R"({"key":"fw","name":"Firmware","version":"1.2.3","text":"main image"})");
    EXPECT_EQ(list[1]["key"].ToString(), "fpga");
}

} // namespace
