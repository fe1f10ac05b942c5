// Cameras of the nonconforming test plug-in through the conformance checks' GoogleTest entry
// point, one suite each: conformance_gtest_test runs this program and checks which tests fail,
// which are skipped and what their messages say.

#include <Ostrel/Conformance/GTest.h>

OSTREL_CONFORMANCE_TESTS(EmptyVersion, OSTREL_TEST_NONCONFORMING_FILE, "empty-version");
OSTREL_CONFORMANCE_TESTS(AcceptsUnknown, OSTREL_TEST_NONCONFORMING_FILE, "accepts-unknown");
OSTREL_CONFORMANCE_TESTS(NullImage, OSTREL_TEST_NONCONFORMING_FILE, "null-image");
