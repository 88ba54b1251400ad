#pragma once

// What every audio backend must do with the real sound path, checked the same way for each.
// Each check is a void function using Qt Test's macros: a failure marks the calling test as
// failed and returns from the check; a caller that goes on afterwards first asks
// QTest::currentTestFailed().

#include <cstdint>

class AudioBackend;

namespace contract {

// Full scale of the backends' volume.
constexpr std::uint32_t FullScale = 65535;

// A name that is not there plays the default tone instead, loud at full volume.
void missingFileIsHeardAsTheDefaultTone(AudioBackend& backend);
// A file whose header claims 2 GB plays and loops without being read into memory.
void hugeHeaderLoopsInLittleMemory(AudioBackend& backend);
// A synchronous play of Buzz.wav (2 s) returns when the sound has ended.
void synchronousPlayReturnsAtTheEnd(AudioBackend& backend);
// The stop request, in either mode, plays nothing.
void stopRequestIsSilent(AudioBackend& backend);

} // namespace contract
