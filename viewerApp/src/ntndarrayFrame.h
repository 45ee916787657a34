// Reads a frame out of an NTNDArray structure, as the image channel sends it.
#pragma once
#include <string>

#include <pv/pvData.h>

#include "frame.h"

namespace kxview {

// Fills `frame` from `ntnd` without copying the samples: the frame holds a
// reference to the structure's value array. Any structure is accepted as input:
// what is not a frame the viewer can show (compressed, no value, a geometry
// that does not match the samples, an unknown colour mode) returns false with
// the reason in `error`, and `frame` is left as it was.
bool frameFromNTNDArray(const epics::pvData::PVStructure &ntnd, Frame *frame, std::string *error);

} // namespace kxview
