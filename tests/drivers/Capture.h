#pragma once
// What a piece of code prints to standard output (the C driver layers print
// their messages there).

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

template <typename F>
std::string CaptureStdout(F&& run)
{
    testing::internal::CaptureStdout();
    run();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
