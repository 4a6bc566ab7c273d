// Reports about system libraries that the tests cannot mend: the sanitizers
// leave them out (every test program links this), and so do those of the
// programs a test starts (servers, tools), which inherit the suppressions
// file through LSAN_OPTIONS.

#include <cstdlib>
#include <string>

extern "C" const char* __lsan_default_suppressions()
{
    // libx265 keeps copies of its parameter strings and some per-row filter
    // state past x265_encoder_close.
    return "leak:libx265.so\n";
}

extern "C" const char* __tsan_default_suppressions()
{
    // libavcodec's slice threads and libx265's worker threads synchronise
    // inside the libraries, which are not built for ThreadSanitizer: their
    // memory accesses are not ours.
    return "race:libavcodec.so\n"
           "race:libx265.so\n";
}

namespace {

const bool CHILDREN_SUPPRESSED = [] {
    const char* given = std::getenv("LSAN_OPTIONS");
    std::string options = given ? given : "";
    if (options.find("suppressions=") != std::string::npos)
        return false;
    options += (options.empty() ? "" : ":") + std::string("suppressions=") + QRL_LSAN_SUPPRESSIONS;
    return setenv("LSAN_OPTIONS", options.c_str(), 1) == 0;
}();

} // namespace
