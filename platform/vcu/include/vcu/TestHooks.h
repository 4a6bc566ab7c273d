#pragma once
// Failures a test can make the codec unit's library report: the next count
// calls of a kind fail as they would on the board (a null handle, false or
// the error code given). Thread-safe; ClearFailures forgets every pending one.

#include "vcu/Codec.h"

namespace Vcu {

enum class TestFailure {
    DmaAlloc,          // AL_DmaAlloc_Create gives null
    DecScheduler,      // AL_DecSchedulerMcu_Create gives null
    BufPoolInit,       // AL_BufPool_Init gives false
    DecSettingsValid,  // AL_DecSettings_CheckValidity finds one error
    DecSettingsCohere, // AL_DecSettings_CheckCoherency gives -1
    DecoderCreate,     // AL_Decoder_Create gives the error code
    DecoderPush,       // AL_Decoder_PushStreamBuffer gives false
};

void TestFailNext(TestFailure what, unsigned count = 1, AL_ERR code = AL_ERROR);
void ClearFailures();

// Whether this call is to fail (used by the library itself); code, when
// given, receives the error code to report.
bool TakeTestFailure(TestFailure what, AL_ERR* code = nullptr);

} // namespace Vcu
