// Leaks of system libraries that the tests cannot mend: the leak checker
// leaves them out of its report (every test program links this).

extern "C" const char* __lsan_default_suppressions()
{
    // libx265 keeps copies of its parameter strings and some per-row filter
    // state past x265_encoder_close.
    return "leak:libx265.so\n";
}
