#pragma once
// The messages of the bridge chips' flash drivers and image converters, each
// call one message as the drivers word it (its lines split at '\n', empty
// lines and '\r' dropped), go to the log category "quorlin.lontium": lines
// that tell of a failure ("Error", "error", "fail", "Fail", "out of range")
// at error level, the firmware's version and upgrade lines at info level,
// the rest (sizes, progress, chip identities) at debug level.

void lt_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
