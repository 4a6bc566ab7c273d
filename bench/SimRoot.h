#pragma once
// A temporary system root with the simulated "/dev/mem" for a benchmark
// program, made on first use and removed when the program ends.

#include "hal/MemDevice.h"
#include "sys/Root.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace Bench {

struct SimRoot {
    std::string dir;
    SimRoot()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qrl-bench-XXXXXX").string();
        dir = mkdtemp(&pattern[0]) ? pattern : std::string();
        Sys::Root::Set(dir);
        MemDevice::CreateSim();
    }
    ~SimRoot()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

inline SimRoot& Root()
{
    static SimRoot root;
    return root;
}

} // namespace Bench
