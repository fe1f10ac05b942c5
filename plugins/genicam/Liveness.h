#ifndef OSTREL_GENICAM_LIVENESS_H
#define OSTREL_GENICAM_LIVENESS_H

#include <arv.h>

namespace Ostrel::Genicam {

/// Whether the device still answers: for a GigE Vision device, one read of its version register
/// on a socket of our own, answered within a quarter of a second (twice); any answer counts,
/// a refusal included. Other devices are taken to be there.
bool deviceAnswers(ArvDevice* device);

} // namespace Ostrel::Genicam

#endif // OSTREL_GENICAM_LIVENESS_H
