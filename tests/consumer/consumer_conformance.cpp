// The consumer plug-in through the installed conformance checks, as GoogleTest tests: what a
// plug-in author's own test program looks like. Built against the install only; the plug-in's
// file comes from the build (CONSUMER_PLUGIN_FILE).
#include <Ostrel/Conformance/GTest.h>

OSTREL_CONFORMANCE_TESTS(ConsumerConformance, CONSUMER_PLUGIN_FILE);
