// A shared library that links the SDK but exports no plug-in entry function.

#include <Ostrel/SDK/PluginLogger.h>

__attribute__((visibility("default"))) int ostrel_test_not_an_entry() {
    return 42;
}
