#ifndef OSTREL_PYTHON_RECORDING_H
#define OSTREL_PYTHON_RECORDING_H

// ostrel.Recorder: images (grabbed or received) recorded into one HDF5 file by the recorder of
// Ostrel::Recording, without copying their pixels.

#include <pybind11/pybind11.h>

namespace Ostrel::Python {

/// Binds ostrel.Recorder and ostrel.RecordError (derived from \p error, ostrel.Error) into
/// \p module.
void bindRecording(pybind11::module_& module, pybind11::handle error);

} // namespace Ostrel::Python

#endif // OSTREL_PYTHON_RECORDING_H
