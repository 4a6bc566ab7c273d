#pragma once
// The receiving end of a software media flow (pictures and sounds carried
// through the server's memory from a test source to a test sink): a
// picture functor and a sound functor that gets the sound's index too.

#include "dlv/Picture.h"
#include "dlv/Sound.h"
#include "zq/Functor.h"

struct FlowReceiver_t {
    ZQ::CFunctor<void(const Dlv::Picture&)> pictureFunctor;
    ZQ::CFunctor<void(unsigned long, const Dlv::Sound&)> soundFunctor;
};
