#pragma once
// The main of a Google Benchmark program whose --help first says what it
// measures and against what, then lists the library's own options.

#include <benchmark/benchmark.h>

#include <cstdio>

namespace Bench {

inline const char*& Description()
{
    static const char* text = "";
    return text;
}

inline void PrintHelp()
{
    std::printf("%s\n", Description());
    benchmark::PrintDefaultHelp();
}

inline int Main(int argc, char** argv, const char* description)
{
    Description() = description;
    benchmark::Initialize(&argc, argv, &PrintHelp);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace Bench
