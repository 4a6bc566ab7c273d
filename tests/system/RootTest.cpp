/*
 * Runs a table of root and path pairs through the resolver; an empty root or "/" leaves paths
 * unchanged.
 */
#include "sys/Root.h"

#include <gtest/gtest.h>

namespace {

struct RootCase {
    const char* root;
    const char* path;
    const char* expected;
};

TEST(Root, ResolvesBoardPathsBelowTheRoot)
{
    const RootCase cases[] = {
        {"", "/etc/timezone", "/etc/timezone"},
        {"/", "/etc/timezone", "/etc/timezone"},
        {"/tmp/r", "/etc/timezone", "/tmp/r/etc/timezone"},
        {"/tmp/r/", "/dev/mem", "/tmp/r/dev/mem"},
        {"/tmp/r", "relative/file", "relative/file"},
        {"/tmp/r", "", ""},
        {"/tmp/r", "/tmp/r/etc/x", "/tmp/r/etc/x"},    // already resolved
        {"/tmp/r", "/tmp/r", "/tmp/r"},
        {"/tmp/r", "/tmp/rx/etc", "/tmp/r/tmp/rx/etc"}, // only a whole component matches
    };
    // In the last case "/tmp/r" is a prefix of "/tmp/rx/etc" as text, but the next character is no
    // separator, so the root is still prepended.
    for (const auto& c : cases) {
        Sys::Root::Set(c.root);
        EXPECT_EQ(Sys::Root::Resolve(c.path), c.expected) << "root '" << c.root << "' path '" << c.path << "'";
    }
    Sys::Root::Set("");
}

} // namespace
