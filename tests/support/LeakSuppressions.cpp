// Reports about system libraries that the tests cannot mend: the sanitizers
// leave them out (every test program links this).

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
