#pragma once
// A hardware core of the board costs the board's processor nothing; its model
// here costs this machine's. The model of such a core (the JPEG XS codecs,
// which code every frame of a stream) runs its thread on spare time only
// (SCHED_IDLE): it never takes the processor from the server it serves or
// from anything else running, and on a busy machine it falls behind and
// skips frames instead.

namespace SimBoard {

// Names the calling thread and puts it on spare time.
void RunOnSpareTime(const char* name);

} // namespace SimBoard
