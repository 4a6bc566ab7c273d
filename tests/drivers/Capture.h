#pragma once
// What a piece of code prints to standard output (the C driver layers print
// their messages there), and what the bridge chips' flash drivers say.

#include "LogCapture.h"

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

// What the bridge chips' flash drivers and image converters say while run
// runs: what the layers below them print to standard output, then the
// messages they log (category "quorlin.lontium"), one a line.
template <typename F>
std::string CaptureLontium(F&& run)
{
    TestSupport::LogCapture log("quorlin.lontium", true);
    std::string text = CaptureStdout(run);
    for (const std::string& line : log.Lines())
        text += line + "\n";
    return text;
}
