#ifndef OSTREL_SDK_TESTS_SUPPORT_CYCLE_CASES_H
#define OSTREL_SDK_TESTS_SUPPORT_CYCLE_CASES_H

// Object trees with a loop (an Object reachable from itself), shared by the tests of everything
// that walks a tree and must refuse a loop instead of recursing without end: equality and
// rendering. Each case builds its loop a different way (a direct self-reference, through Object
// arrays, below a root that is not part of the loop), so every walker meets each kind.

#include "Objects.h"

#include <Ostrel/SDK/Object.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace cycle_cases {

using test_objects::make;
using test_objects::ObjectPtr;

struct CycleCase {
    const char* name;
    // Builds a loop reachable from the returned root, and lists the Objects of the loop in its
    // argument so that the test can break the loop afterwards (a leaked loop would fail the leak
    // checker).
    std::function<ObjectPtr(std::vector<ObjectPtr>& loop)> build;
};

inline void PrintTo(const CycleCase& c, std::ostream* os) {
    *os << c.name;
}

// The case's name as the test's name, for INSTANTIATE_TEST_SUITE_P.
inline std::string caseName(const ::testing::TestParamInfo<CycleCase>& info) {
    return info.param.name;
}

inline std::vector<CycleCase> cycleCases() {
    return {
        {"DirectSelfReference",
         [](std::vector<ObjectPtr>& loop) {
             auto a = make({{"x", true}});
             (*a)["self"] = a;
             loop = {a};
             return a;
         }},
        {"SelfInOwnObjectArray",
         [](std::vector<ObjectPtr>& loop) {
             auto a = make({});
             (*a)["l"] = std::vector<ObjectPtr>{make({}), a};
             loop = {a};
             return a;
         }},
        {"TwoObjectsThroughObjectArray",
         [](std::vector<ObjectPtr>& loop) {
             auto a = make({});
             auto b = make({});
             (*b)["l"] = std::vector<ObjectPtr>{make({}), a};
             (*a)["c"] = b;
             loop = {a, b};
             return a;
         }},
        {"LoopOfValuesBelowRoot",
         [](std::vector<ObjectPtr>& loop) {
             auto root = make({});
             auto a = make({});
             auto b = make({});
             auto c = make({});
             (*root)["a"] = a;
             (*a)["b"] = b;
             (*b)["c"] = c;
             (*c)["a"] = a;
             loop = {a, b, c};
             return root;
         }},
        // The root writes an entry before it reaches the loop, and the loop passes through an
        // array.
        {"LoopThroughArrayBelowRootAfterSibling",
         [](std::vector<ObjectPtr>& loop) {
             auto root = make({{"first", true}});
             auto a = make({});
             auto b = make({});
             auto c = make({});
             (*root)["z"] = a;
             (*a)["b"] = b;
             (*b)["l"] = std::vector<ObjectPtr>{c};
             (*c)["a"] = a;
             loop = {a, b, c};
             return root;
         }},
    };
}

// Empties every Object of \p loop, so that the loop is freed once the test lets go of it.
inline void breakLoop(const std::vector<ObjectPtr>& loop) {
    for (const auto& object : loop) {
        std::vector<std::string> keys;
        for (const auto& entry : object->values()) {
            keys.push_back(entry.first);
        }
        for (const auto& key : keys) {
            object->erase(key);
        }
    }
}

} // namespace cycle_cases

#endif // OSTREL_SDK_TESTS_SUPPORT_CYCLE_CASES_H
