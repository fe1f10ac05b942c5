#ifndef OSTREL_SDK_TESTS_SUPPORT_OBJECTS_H
#define OSTREL_SDK_TESTS_SUPPORT_OBJECTS_H

// Building Object trees in tests in one expression: make({{"a", true}, {"b", make({})}}).

#include <Ostrel/SDK/Object.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test_objects {

using ObjectPtr = std::shared_ptr<Ostrel::SDK::Object>;
using Entries = std::vector<std::pair<std::string, Ostrel::SDK::ObjectValue>>;

// A new Object holding \p entries; of two entries with one key, the later one stays.
inline ObjectPtr make(const Entries& entries) {
    auto object = std::make_shared<Ostrel::SDK::Object>();
    for (const auto& [key, value] : entries) {
        (*object)[key] = value;
    }
    return object;
}

} // namespace test_objects

#endif // OSTREL_SDK_TESTS_SUPPORT_OBJECTS_H
