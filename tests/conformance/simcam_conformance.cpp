// The simulated camera through the conformance checks' GoogleTest entry point: one test per
// check, covering both of its cameras; every one of them passes.

#include <Ostrel/Conformance/GTest.h>

OSTREL_CONFORMANCE_TESTS(SimcamConformance, OSTREL_TEST_SIMCAM_FILE);
