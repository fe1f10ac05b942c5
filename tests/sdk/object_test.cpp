// The store: lookups and their failures, insertion by operator[], erase, key order, deep
// equality (including the null-pointer and not-a-number rules and cycle refusal), the release of
// deep trees, and the ObjectContainer view semantics, moves of every record class included.
#include "../support/CycleCases.h"
#include "../support/Objects.h"

#include <Ostrel/SDK/CameraParameter.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <Ostrel/SDK/Object.h>
#include <cmath>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <ostream>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

using Ostrel::SDK::Object;
using Ostrel::SDK::ObjectContainer;
using Ostrel::SDK::ObjectValue;
using Ostrel::SDK::ValueTypeIndex;
using test_objects::Entries;
using test_objects::make;
using test_objects::ObjectPtr;

// Returns the keys in the order values() yields them, so one ElementsAre check covers both which
// entries exist and how they are ordered.
std::vector<std::string> keysOf(const Object& object) {
    std::vector<std::string> keys;
    for (const auto& entry : object.values()) {
        keys.push_back(entry.first);
    }
    return keys;
}

// ---------------------------------------------------------------------------------------------
// Store operations

class ObjectStoreTest : public ::testing::Test {
protected:
    // Each test gets its own freshly built Object, so a test may insert, overwrite or erase
    // entries without affecting the others. The text is wrapped in std::string because a bare
    // literal is a pointer, which can also convert to bool.
    void SetUp() override { m_object = make({{"a", std::int32_t{1}}, {"b", std::string("two")}}); }
    ObjectPtr m_object;
};

TEST_F(ObjectStoreTest, AtOnMissingKeyThrowsMapAtAndKeepsEntries) {
    // The const reference allows only const members here, so the lookup that fails is the
    // read-only one and has no way to add the key as operator[] would.
    const Object& object = *m_object;
    try {
        static_cast<void>(object.at("missing"));
        FAIL() << "at() returned for a missing key";
    } catch (const std::out_of_range& error) {
        // This is the wording libstdc++ uses when std::map::at misses, so the check holds only
        // while the lookup lets that exception through unchanged.
        EXPECT_STREQ(error.what(), "map::at");
    }
    EXPECT_THAT(keysOf(object), ::testing::ElementsAre("a", "b"));
    EXPECT_EQ(std::get<std::int32_t>(object.at("a")), 1);
}

TEST_F(ObjectStoreTest, SubscriptOnMissingKeyInsertsOneNullPointer) {
    ObjectValue& inserted = (*m_object)["c"];
    // This has to be an ASSERT: with another kind stored, the std::get below would throw
    // std::bad_variant_access and hide the real failure.
    ASSERT_EQ(inserted.index(), static_cast<std::size_t>(ValueTypeIndex::Object));
    EXPECT_EQ(std::get<ObjectPtr>(inserted), nullptr);
    EXPECT_TRUE(m_object->contains("c"));
    EXPECT_EQ(m_object->values().size(), 3U);
    // Comparing addresses shows that operator[] hands out the stored value itself and not a copy,
    // so an assignment through the reference reaches the Object.
    EXPECT_EQ(&inserted, &m_object->at("c"));
}

TEST_F(ObjectStoreTest, SubscriptOnExistingKeyReturnsStoredValueAndAddsNothing) {
    ObjectValue& existing = (*m_object)["b"];
    EXPECT_EQ(std::get<std::string>(existing), "two");
    EXPECT_EQ(m_object->values().size(), 2U);
    existing = 2.5; // any alternative may replace the stored one
    EXPECT_EQ(std::get<double>(m_object->at("b")), 2.5);
}

TEST(ObjectStore, NewObjectIsEmptyAndSubscriptMakesItNonEmpty) {
    Object object;
    EXPECT_TRUE(object.isEmpty());
    EXPECT_FALSE(object.contains(""));
    // The subscript alone inserts; no assignment is needed. The empty string is a key like any
    // other here, absent before this line and present after it.
    static_cast<void>(object[""]);
    EXPECT_FALSE(object.isEmpty());
    EXPECT_TRUE(object.contains(""));
}

TEST_F(ObjectStoreTest, EraseOfMissingKeyChangesNothing) {
    // Erasing an absent key must be a quiet no-op, unlike at(), which throws for one. The empty
    // key is tried too, since it is a valid key that merely isn't present.
    EXPECT_NO_THROW(m_object->erase("missing"));
    EXPECT_NO_THROW(m_object->erase(""));
    EXPECT_THAT(keysOf(*m_object), ::testing::ElementsAre("a", "b"));
}

TEST_F(ObjectStoreTest, EraseOfPresentKeyRemovesExactlyThatEntry) {
    m_object->erase("a");
    EXPECT_FALSE(m_object->contains("a"));
    EXPECT_THAT(keysOf(*m_object), ::testing::ElementsAre("b"));
    m_object->erase("b");
    EXPECT_TRUE(m_object->isEmpty());
}

TEST_F(ObjectStoreTest, ReferenceSurvivesInsertionAndErasureOfOtherKeys) {
    // Callers may keep a reference to one value while other entries come and go. The reference is
    // taken before 200 insertions, which would force a container that keeps its elements in one
    // growing block to relocate them.
    ObjectValue& held = (*m_object)["a"];
    for (int i = 0; i < 200; ++i) {
        (*m_object)["k" + std::to_string(i)] = i;
    }
    // Removes the even keys k0 to k198, 100 of the 200, so entries disappear from between
    // surviving ones. Erasing "b" then removes the other original entry as well.
    for (int i = 0; i < 200; i += 2) {
        m_object->erase("k" + std::to_string(i));
    }
    m_object->erase("b");
    // The address is compared before the value is read: if the entry had moved, the held reference
    // would dangle, and the new location would show up here.
    EXPECT_EQ(&held, &m_object->at("a"));
    EXPECT_EQ(std::get<std::int32_t>(held), 1);
}

TEST(ObjectStore, KeysAreExactByteStrings) {
    Object object;
    object["key"] = std::int32_t{1};
    object["Key"] = std::int32_t{2};
    // The explicit length 3 keeps the zero byte inside the key. Without it the literal would end
    // at that byte and give "k", the same key as the next line, and the size would be 3 instead of
    // 4.
    object[std::string("k\0y", 3)] = std::int32_t{3};
    object[std::string("k")] = std::int32_t{4};
    EXPECT_EQ(object.values().size(), 4U);
    EXPECT_EQ(std::get<std::int32_t>(object.at("key")), 1);
    EXPECT_EQ(std::get<std::int32_t>(object.at("Key")), 2);
    EXPECT_EQ(std::get<std::int32_t>(object.at(std::string("k\0y", 3))), 3);
    EXPECT_FALSE(object.contains("KEY"));
    EXPECT_FALSE(object.contains("ke"));
}

// Keys sort as unsigned bytes: a prefix first, upper case before '_' before lower case, and
// bytes of 128 and above last (a signed comparison would put them first).
TEST(ObjectStore, ValuesIterateInUnsignedByteOrderWhateverTheInsertionOrder) {
    const std::vector<std::string> sorted{"",     "A",    "AB",       "Z",   "_", "_Z",
                                          "_a",   "a",    "a\x01",    "aa",  "b", "z",
                                          "\x7f", "\x80", "\xc3\xa9", "\xff"};
    std::vector<std::string> insertion(sorted.rbegin(), sorted.rend());
    // The insertion order must be neither sorted nor exactly reversed. After the reversal, index 2
    // holds "\x80" and index 9 holds "_a"; index 0 holds "\xff" and index 5 holds "b". With both
    // swaps done, the first key inserted is "b".
    std::swap(insertion[2], insertion[9]);
    std::swap(insertion[0], insertion[5]);
    Object object;
    for (const auto& key : insertion) {
        object[key] = true;
    }
    EXPECT_EQ(keysOf(object), sorted);
}

TEST(ObjectValueModel, DefaultValueHoldsNullObjectPointerAndIndexIsTheKind) {
    // A default-constructed variant holds its first alternative, so this also pins the Object
    // pointer to the first place, with a null pointer in it.
    const ObjectValue value;
    EXPECT_EQ(static_cast<ValueTypeIndex>(value.index()), ValueTypeIndex::Object);
    EXPECT_EQ(std::get<ObjectPtr>(value), nullptr);

    // The enumerators must follow the order of the variant's alternatives, because the kind is
    // obtained by casting index(). Reordering one without the other would make rows of this table
    // fail. Each value is built with its exact type so that no conversion picks the alternative.
    const std::vector<std::pair<ObjectValue, ValueTypeIndex>> kinds{
        {ObjectValue(std::make_shared<Object>()), ValueTypeIndex::Object},
        {ObjectValue(false), ValueTypeIndex::Bool},
        {ObjectValue(std::int32_t{-1}), ValueTypeIndex::Int},
        {ObjectValue(std::uint32_t{1}), ValueTypeIndex::UInt},
        {ObjectValue(1.0), ValueTypeIndex::Double},
        {ObjectValue(std::string("s")), ValueTypeIndex::String},
        {ObjectValue(std::vector<ObjectPtr>{}), ValueTypeIndex::ObjectArray},
        {ObjectValue(std::vector<std::string>{}), ValueTypeIndex::StringArray},
    };
    for (const auto& [kindValue, kind] : kinds) {
        EXPECT_EQ(static_cast<ValueTypeIndex>(kindValue.index()), kind);
    }
}

// ---------------------------------------------------------------------------------------------
// Deep equality

struct EqualityCase {
    // Also becomes the suffix of the generated test name, so it must be unique in the list and
    // made only of characters GoogleTest accepts there.
    const char* name;
    // Both sides are factories, not ready-made Objects, so the trees are built inside the running
    // test and the two sides share no node. A result of true therefore can't come from comparing
    // addresses.
    std::function<ObjectPtr()> lhs;
    std::function<ObjectPtr()> rhs;
    bool equal;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const EqualityCase& c, std::ostream* os) {
    *os << c.name;
}

ObjectPtr single(const std::string& key, ObjectValue value) {
    return make({{key, std::move(value)}});
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two values are equal only if they have the same kind and the same content, at every depth. Int
// 1, UInt 1, Double 1.0 and true are thus pairwise different in these cases, though C++ would
// compare the bare numbers as equal.
std::vector<EqualityCase> equalityCases() {
    return {
        {"BothEmpty", [] { return make({}); }, [] { return make({}); }, true},
        {"SameEntriesInDifferentInsertionOrder",
         [] {
             return make({{"a", std::int32_t{1}}, {"b", true}, {"", std::string("e")}});
         },
         [] {
             return make({{"", std::string("e")}, {"b", true}, {"a", std::int32_t{1}}});
         },
         true},
        {"IntOneVsUIntOne", [] { return single("n", std::int32_t{1}); },
         [] { return single("n", std::uint32_t{1}); }, false},
        {"IntOneVsDoubleOne", [] { return single("n", std::int32_t{1}); },
         [] { return single("n", 1.0); }, false},
        {"UIntOneVsDoubleOne", [] { return single("n", std::uint32_t{1}); },
         [] { return single("n", 1.0); }, false},
        {"TrueVsIntOne", [] { return single("n", true); },
         [] { return single("n", std::int32_t{1}); }, false},
        {"NaNVsNaN", [] { return single("d", kNaN); }, [] { return single("d", kNaN); }, false},
        {"ZeroVsNegativeZero", [] { return single("d", 0.0); }, [] { return single("d", -0.0); },
         true},
        {"DifferentDoubles", [] { return single("d", 0.1); },
         [] { return single("d", std::nextafter(0.1, 1.0)); }, false},
        {"SameValueUnderDifferentKeys", [] { return single("a", true); },
         [] { return single("A", true); }, false},
        {"ExtraEntry", [] { return single("a", true); },
         [] {
             return make({{"a", true}, {"b", true}});
         },
         false},
        {"StringsDifferAfterZeroByte", [] { return single("s", std::string("a\0b", 3)); },
         [] { return single("s", std::string("a\0c", 3)); }, false},
        {"StringIsPrefixOfOther", [] { return single("s", std::string("a")); },
         [] { return single("s", std::string("a\0", 2)); }, false},
        {"EqualStringArrays",
         [] {
             return single("l", std::vector<std::string>{"x", "", "y"});
         },
         [] {
             return single("l", std::vector<std::string>{"x", "", "y"});
         },
         true},
        {"StringArraysInOtherOrder",
         [] {
             return single("l", std::vector<std::string>{"x", "y"});
         },
         [] {
             // Holds the same elements as the other side, so comparing arrays as sets would
             // wrongly report equality; position counts.
             return single("l", std::vector<std::string>{"y", "x"});
         },
         false},
        {"StringArraysOfDifferentLengths",
         [] { return single("l", std::vector<std::string>{"x"}); },
         [] {
             // The shared first element matches, so only the length separates the two. Comparing
             // just up to the shorter array would miss it.
             return single("l", std::vector<std::string>{"x", "x"});
         },
         false},
        {"EmptyStringArrayVsEmptyObjectArray",
         [] { return single("l", std::vector<std::string>{}); },
         [] { return single("l", std::vector<ObjectPtr>{}); }, false},
        {"DistinctNestedObjectsWithEqualEntries",
         [] { return single("c", single("x", std::string("1"))); },
         [] { return single("c", single("x", std::string("1"))); }, true},
        {"NestedObjectsDifferInOneDeepEntry",
         [] {
             return single("c", make({{"x", std::int32_t{1}}, {"y", single("z", 1.5)}}));
         },
         [] {
             // Everything matches except "z", two levels below the root, where 2.5 stands against
             // 1.5. A comparison that stopped at the first nested Object would not see it.
             return single("c", make({{"x", std::int32_t{1}}, {"y", single("z", 2.5)}}));
         },
         false},
        {"EqualObjectArraysOfDistinctObjects",
         [] {
             return single("l", std::vector<ObjectPtr>{make({}), single("k", false)});
         },
         [] {
             return single("l", std::vector<ObjectPtr>{make({}), single("k", false)});
         },
         true},
        {"ObjectArraysOfDifferentLengths",
         [] { return single("l", std::vector<ObjectPtr>{make({})}); },
         [] {
             return single("l", std::vector<ObjectPtr>{make({}), make({})});
         },
         false},
        {"ObjectArraysWithNullElement",
         [] {
             return single("l", std::vector<ObjectPtr>{make({}), nullptr});
         },
         [] {
             // Both sides have a null at the same index and are still unequal: a null pointer
             // never equals another one, and one such element makes the whole tree unequal.
             return single("l", std::vector<ObjectPtr>{make({}), nullptr});
         },
         false},
        {"NullPointerValues", [] { return single("p", ObjectPtr()); },
         [] { return single("p", ObjectPtr()); }, false},
        {"NullPointerDeepInTree",
         [] { return single("c", single("l", std::vector<ObjectPtr>{single("p", ObjectPtr())})); },
         [] { return single("c", single("l", std::vector<ObjectPtr>{single("p", ObjectPtr())})); },
         false},
        {"NullVsEmptyObject", [] { return single("p", ObjectPtr()); },
         [] { return single("p", make({})); }, false},
    };
}

class ObjectEqualityTest : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(ObjectEqualityTest, ComparesByContentSymmetrically) {
    const EqualityCase& c = GetParam();
    const ObjectPtr lhs = c.lhs();
    const ObjectPtr rhs = c.rhs();
    // Both operand orders are needed. In the ExtraEntry case the left side has only "a" and the
    // right side has "a" and "b"; a comparison that walked just the left side's keys would say
    // true one way and false the other.
    EXPECT_EQ(*lhs == *rhs, c.equal);
    EXPECT_EQ(*rhs == *lhs, c.equal);
    EXPECT_EQ(*lhs != *rhs, !c.equal);
    // The two pointers come from separate builds and have different addresses, so the cases
    // expecting true would fail if this picked the address comparison of std::shared_ptr.
    EXPECT_EQ(lhs == rhs, c.equal); // the free pointer comparison
    EXPECT_EQ(ObjectContainer(lhs) == ObjectContainer(rhs), c.equal);
}

INSTANTIATE_TEST_SUITE_P(Cases, ObjectEqualityTest, ::testing::ValuesIn(equalityCases()),
                         [](const ::testing::TestParamInfo<EqualityCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ObjectEquality, ObjectHoldingNullPointerOrNaNIsUnequalToItself) {
    const ObjectPtr withNull = make({{"a", true}, {"p", ObjectPtr()}});
    // Both operands are the same Object, so a shortcut that returned true for identical addresses
    // would break this rule. The null under "p" decides the result even though "a" matches.
    EXPECT_FALSE(*withNull == *withNull);
    EXPECT_TRUE(*withNull != *withNull);
    EXPECT_FALSE(withNull == withNull);

    const ObjectPtr withNaN = single("d", kNaN);
    EXPECT_FALSE(*withNaN == *withNaN);

    // The counterpart to the two Objects above: without a null pointer or a not-a-number value, an
    // Object does equal itself, nested Object included.
    const ObjectPtr plain = make({{"a", true}, {"c", single("x", 1.0)}});
    EXPECT_TRUE(*plain == *plain);
    EXPECT_TRUE(plain == plain);
}

TEST(ObjectEquality, FreePointerComparisonIsFalseForAnyNull) {
    const ObjectPtr none;
    const ObjectPtr empty = make({});
    // Differs from the usual std::shared_ptr rule, under which two null pointers are equal. Code
    // that wants to test for null must therefore use get() or the conversion to bool, not this
    // operator.
    EXPECT_FALSE(none == none);
    EXPECT_FALSE(none == ObjectPtr());
    EXPECT_FALSE(none == empty);
    EXPECT_FALSE(empty == none);
    EXPECT_TRUE(none != none);
    EXPECT_TRUE(empty == make({}));
    EXPECT_FALSE(empty != make({}));
}

// A DAG shares one Object under two keys: it is no cycle.
TEST(ObjectEquality, SharedSubObjectIsNoCycle) {
    const ObjectPtr shared = single("x", std::int32_t{7});
    // The same Object is reachable four times: under "a", under "b" and twice in "l". Cycle
    // detection that refused any Object it had met before would throw here; only meeting one again
    // below itself is a cycle.
    const ObjectPtr dag =
        make({{"a", shared}, {"b", shared}, {"l", std::vector<ObjectPtr>{shared, shared}}});
    // Has the same entries but four separate sub-objects, which shows that equality looks at
    // content and ignores how much of a tree is shared.
    const ObjectPtr copy = make({{"a", single("x", std::int32_t{7})},
                                 {"b", single("x", std::int32_t{7})},
                                 {"l", std::vector<ObjectPtr>{single("x", std::int32_t{7}),
                                                              single("x", std::int32_t{7})}}});
    EXPECT_TRUE(*dag == *dag);
    EXPECT_TRUE(*dag == *copy);
    EXPECT_TRUE(*copy == *dag);
}

// ---------------------------------------------------------------------------------------------
// Cycles: equality refuses them instead of recursing without end

class ObjectCycleEqualityTest : public ::testing::TestWithParam<cycle_cases::CycleCase> {};

TEST_P(ObjectCycleEqualityTest, ThrowsRuntimeErrorNamingTheCycle) {
    std::vector<ObjectPtr> loopA;
    std::vector<ObjectPtr> loopB;
    const ObjectPtr a = GetParam().build(loopA);
    const ObjectPtr b = GetParam().build(loopB);
    // The first pair compares a looping structure with itself, the second compares two separately
    // built ones. No identity shortcut can help in the second, so the descent itself has to notice
    // the loop.
    for (const auto& [lhs, rhs] : {std::pair{a, a}, std::pair{a, b}}) {
        try {
            static_cast<void>(*lhs == *rhs);
            // ADD_FAILURE lets the test go on, whereas FAIL would return at once and skip the
            // breakLoop calls below.
            ADD_FAILURE() << "equality returned on a cycle";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr("cycle"));
        }
    }
    EXPECT_THROW(static_cast<void>(a == b), std::runtime_error);
    // Objects that own each other through shared pointers are never released by counting alone, so
    // the loops have to be opened by hand once the comparisons are done.
    cycle_cases::breakLoop(loopA);
    cycle_cases::breakLoop(loopB);
}

INSTANTIATE_TEST_SUITE_P(Cases, ObjectCycleEqualityTest,
                         ::testing::ValuesIn(cycle_cases::cycleCases()), cycle_cases::caseName);

// ---------------------------------------------------------------------------------------------
// Destruction of deep trees

// The first Object pointer an Object holds, directly or as the first element of an array.
ObjectPtr firstChild(const Object& object) {
    // Entries are visited in key order and the first one that can hold children decides. Numbers
    // are skipped; in a chain linked through both "a" and "b", the pointer under "a" is found
    // first.
    for (const auto& entry : object.values()) {
        if (const auto* child = std::get_if<ObjectPtr>(&entry.second)) {
            return *child;
        }
        if (const auto* array = std::get_if<std::vector<ObjectPtr>>(&entry.second)) {
            // An empty array ends the search with null; later entries are not looked at.
            return array->empty() ? nullptr : array->front();
        }
    }
    return nullptr;
}

// How a parent holds its child in a chain.
struct DeepChainCase {
    const char* name;
    // Must store the child where firstChild finds it, or the walks over the chain would stop
    // early.
    std::function<void(Object& parent, const ObjectPtr& child)> link;
};

void PrintTo(const DeepChainCase& c, std::ostream* os) {
    *os << c.name;
}

class DeepChainTest : public ::testing::TestWithParam<DeepChainCase> {
protected:
    // A chain of \p levels Objects; level n holds its number under "n" (the leaf is 1).
    static ObjectPtr build(int levels) {
        // The chain grows from the leaf upwards in a loop, so building it needs no recursion. For
        // three levels the result is 3 -> 2 -> 1, and the returned pointer refers to level 3.
        ObjectPtr node = make({{"n", std::int32_t{1}}});
        for (int level = 2; level <= levels; ++level) {
            ObjectPtr parent = make({{"n", std::int32_t{level}}});
            GetParam().link(*parent, node);
            // Moving the new parent into node drops the local pointer to the child, leaving the
            // parent's entries as its only owners. Releasing the root can then release the whole
            // chain.
            node = std::move(parent);
        }
        return node;
    }
};

// Runs \p work on a new thread with a stack of \p bytes (smaller than a process's main stack,
// like many worker threads), and waits for it.
void runWithStackOf(std::size_t bytes, const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    // pthread_create passes a single void*, so the address of the callable is handed over and cast
    // back inside the thread. The caller's object is used directly, which is valid because the
    // join below keeps this function from returning before the thread has finished.
    const int started = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            (*static_cast<const std::function<void()>*>(argument))();
            return nullptr;
        },
        const_cast<std::function<void()>*>(&work));
    // Destroying the attributes does not affect a thread already created from them. It happens
    // before the check of the start result, so they are released on a failed start too.
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(started, 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// 100000 levels on a stack of 1 MiB leave about ten bytes per level, too little for even one call
// frame each.
TEST_P(DeepChainTest, IsReleasedWithoutExhaustingTheStack) {
    // Far deeper than a call stack can take with one frame per level.
    ObjectPtr root = build(100000);
    // One frame per level would need several MiB; a release that overflows the stack ends the
    // process here.
    runWithStackOf(std::size_t{1} << 20, [&] { root.reset(); });
    // Also catches a thread that never ran: an ASSERT in runWithStackOf returns only from that
    // helper, and root would still be set here.
    EXPECT_EQ(root.get(), nullptr);
}

TEST_P(DeepChainTest, ReleasingTheRootKeepsASharedTailWhole) {
    // Deep enough for the release to leave plain recursion well before the shared Object.
    const int chainLevels = 2000;
    ObjectPtr root = build(chainLevels);
    ObjectPtr middle = root;
    // Takes 1000 steps down from level 2000, so middle ends at level 1000, with 1000 Objects above
    // it and 999 below.
    for (int i = 0; i < chainLevels / 2; ++i) {
        middle = firstChild(*middle);
    }
    // Read before the release, so the later walk is measured against a number taken while the
    // chain was whole.
    const std::int32_t middleLevel = std::get<std::int32_t>(middle->at("n"));

    root.reset();

    // Every level below the shared Object is still there, with its entries.
    int levels = 0;
    // The walk expects 1000, 999 and so on down to 1, and ends when the leaf, which holds only its
    // number, yields null.
    for (ObjectPtr node = middle; node; node = firstChild(*node)) {
        ASSERT_EQ(std::get<std::int32_t>(node->at("n")), middleLevel - levels);
        ++levels;
    }
    EXPECT_EQ(levels, middleLevel);
    // The references the released parent held must be gone, three of them in the HeldThreeTimes
    // case. Only the local pointer is left, as the loop's own copy has gone out of scope.
    EXPECT_EQ(middle.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Links, DeepChainTest,
    ::testing::Values(
        DeepChainCase{"ObjectValue", [](Object& p, const ObjectPtr& c) { p["c"] = c; }},
        DeepChainCase{"ObjectArray",
                      [](Object& p, const ObjectPtr& c) { p["c"] = std::vector<ObjectPtr>{c}; }},
        DeepChainCase{"HeldThreeTimes",
                      [](Object& p, const ObjectPtr& c) {
                          p["a"] = c;
                          // Together with "a" this makes three references to one child, with a
                          // null between two of them. The release has to skip the null and must
                          // not treat the repeated child as separate Objects.
                          p["b"] = std::vector<ObjectPtr>{c, nullptr, c};
                      }}),
    [](const ::testing::TestParamInfo<DeepChainCase>& info) {
        return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------------------------
// ObjectContainer

TEST(ObjectContainerTest, DefaultContainersHoldDistinctEmptyObjectsThatCompareEqual) {
    const ObjectContainer first;
    const ObjectContainer second;
    ASSERT_NE(first.object().get(), nullptr);
    ASSERT_NE(second.object().get(), nullptr);
    EXPECT_TRUE(first.object()->isEmpty());
    // Different addresses with equal content: a shared default Object would let a write through
    // one new container show up in every other.
    EXPECT_NE(first.object().get(), second.object().get());
    EXPECT_TRUE(first == second);
}

TEST(ObjectContainerTest, CopiesAndWrappedPointersAreViewsOfOneObject) {
    const ObjectContainer original;
    // Copying a container copies the pointer and not the entries. The copy is const, yet its
    // Object can still be changed through object(), as the next line does.
    const ObjectContainer copy = original;
    (*copy.object())["k"] = std::string("v");
    EXPECT_EQ(std::get<std::string>(original.object()->at("k")), "v");

    const ObjectPtr stored = single("n", std::int32_t{1});
    const ObjectContainer wrapped(stored);
    EXPECT_EQ(wrapped.object().get(), stored.get());
    (*wrapped.object())["n"] = std::int32_t{2};
    EXPECT_EQ(std::get<std::int32_t>(stored->at("n")), 2);
}

TEST(ObjectContainerTest, EqualityIsByContentNotIdentity) {
    const ObjectContainer lhs(single("k", 1.5));
    const ObjectContainer rhs(single("k", 1.5));
    EXPECT_TRUE(lhs == rhs);
    (*rhs.object())["k"] = 2.5;
    EXPECT_FALSE(lhs == rhs);
    EXPECT_TRUE(lhs != rhs);
}

TEST(ObjectContainerTest, NullPointerIsRefused) {
    // The braces matter: with parentheses the statement would be parsed as a declaration, nothing
    // would be constructed and nothing thrown.
    EXPECT_THROW(ObjectContainer{ObjectPtr()}, std::invalid_argument);
}

// Moves a record made by \p make both ways (construction and assignment over another record)
// and checks that the source is still a record whose reader \p read works and gives what it gave
// before, while the target reads the same.
template <typename Make, typename Read> void expectMovedFromRecordStaysValid(Make make, Read read) {
    auto source = make();
    // The expected text is taken from this very source and not from a second make(). An image
    // detail's id contains a timestamp, so two details built one after the other may read
    // differently.
    const auto expected = read(source);

    auto constructed(std::move(source));
    // Reading a record goes through its Object, so a null pointer here must stop the helper before
    // read() dereferences it.
    ASSERT_NE(source.object(), nullptr); // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_EQ(read(source), expected);
    EXPECT_EQ(read(constructed), expected);

    auto assigned = make();
    (*assigned.object())["marker"] = true; // a different Object, to tell the two apart
    // The source has already been moved from once, so this also shows that a moved-from record can
    // serve as a source again.
    assigned = std::move(source);
    ASSERT_NE(source.object(), nullptr); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(read(source), expected);
    EXPECT_EQ(read(assigned), expected);
    // The marker belonged to the target's former Object. Its absence shows that assignment
    // replaced that Object and did not merge the source's entries into it.
    EXPECT_FALSE(assigned.object()->contains("marker"));
}

TEST(ObjectContainerTest, MovedFromRecordsOfEveryClassStayValid) {
    namespace sdk = Ostrel::SDK;
    // The records have unrelated types, so each check is wrapped in a callable without arguments,
    // which lets one loop run all of them.
    const std::vector<std::pair<const char*, std::function<void()>>> records{
        {"ObjectContainer",
         [] {
             expectMovedFromRecordStaysValid(
                 [] { return ObjectContainer(single("k", 1.5)); },
                 [](const ObjectContainer& r) { return Object::toString(r.object()); });
         }},
        {"CameraParameter",
         [] {
             expectMovedFromRecordStaysValid(
                 [] {
                     return sdk::CameraParameter::CreateParameter(sdk::ParameterType::Int, "Gain",
                                                                  "3", "gain", false);
                 },
                 [](const sdk::CameraParameter& r) { return r.name() + "=" + r.value(); });
         }},
        {"CameraParameterStatus",
         [] {
             expectMovedFromRecordStaysValid(
                 [] {
                     return sdk::CameraParameterStatus("Gain", "3",
                                                       sdk::CameraParameterStatus::Status::Ok);
                 },
                 [](const sdk::CameraParameterStatus& r) { return r.name() + "=" + r.value(); });
         }},
        {"CameraStatus",
         [] {
             expectMovedFromRecordStaysValid(
                 [] { return sdk::CameraStatus(sdk::CameraStatus::Status::Online); },
                 [](const sdk::CameraStatus& r) { return r.status(); });
         }},
        {"ImageDetail",
         [] {
             expectMovedFromRecordStaysValid(
                 [] {
                     return sdk::ImageDetail(sdk::CameraInformation("cam", "left"),
                                             sdk::ImageInformation(7, 640, 480, "Mono8"),
                                             sdk::PTPInformation("Master", "123"));
                 },
                 [](const sdk::ImageDetail& r) { return r.id() + " " + r.metadata(); });
         }},
        {"ImageMetadata",
         [] {
             expectMovedFromRecordStaysValid(
                 [] {
                     sdk::ImageMetadata document;
                     // Without a custom field the document would read like a freshly made one, and
                     // a move that reset the source to defaults would go unnoticed.
                     document.addCustomField("lens", std::string("f2.8"));
                     return document;
                 },
                 [](const sdk::ImageMetadata& r) { return r.version() + " " + r.customFields(); });
         }},
    };
    for (const auto& [name, check] : records) {
        // All checks fail on the same lines of the shared helper, so the trace is what tells which
        // record class was being tested.
        SCOPED_TRACE(name);
        check();
    }
}

} // namespace
