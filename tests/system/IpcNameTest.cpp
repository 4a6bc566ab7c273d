/*
 * Checks that the simulated board derives an IPC name from both the root and the given name, while
 * the real board uses the name unchanged.
 */
#include "sys/Backend.h"
#include "sys/IpcName.h"
#include "sys/Root.h"

#include <gtest/gtest.h>

TEST(IpcName, SimulatedBoardsBelowDifferentRootsGetDifferentNamesTheBoardTheNameAsGiven)
{
    Sys::Root::Set("/tmp/root-a");
    const std::string a = Sys::IpcName("DanteEP");
    EXPECT_EQ(a, Sys::IpcName("DanteEP"));
    EXPECT_EQ(a + "Tx", Sys::IpcName("DanteEPTx")); // a name's suffix stays a suffix
    EXPECT_EQ(std::string::npos, a.find('/'));     // no path separator anywhere
    // "DanteEP" has 7 characters, so the result must stay below 19: at most 11 may be added.
    EXPECT_LT(a.size(), std::string("DanteEP").size() + 12);
    Sys::Root::Set("/tmp/root-b");
    EXPECT_NE(a, Sys::IpcName("DanteEP"));

    Sys::SetBackend(Sys::Backend::Board);
    EXPECT_EQ("DanteEP", Sys::IpcName("DanteEP"));
    // Backend and root are process-wide; both go back for later tests.
    Sys::SetBackend(Sys::Backend::Sim);
    Sys::Root::Set("");
}
