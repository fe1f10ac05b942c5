// Allocation-failure injection: every operation of the SDK that allocates is run again and again,
// with the 1st, 2nd, 3rd ... allocation it makes failing, until it runs without meeting the
// failure. Each failed run must
//   - end in std::bad_alloc (not another exception, not a crash, not a swallowed failure),
//   - leave the objects it worked on exactly as they were (or as the operation's guarantee says),
//   - and release everything it allocated: the test counts live allocations itself, and the asan
//     preset adds LeakSanitizer on top.
// The global operator new and delete of this program (every form: plain, array, nothrow,
// aligned, sized) are replaced to count allocations and to fail the armed one; the SDK, being a
// shared library, allocates through them too.

#include "stdout_capture.h"

#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <Ostrel/SDK/Object.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

// -------------------------------------------------------------------------------------------------
// The replaced allocation functions

namespace injection {

// Allocations counted since arm(); the one numbered t_failAt fails (0: none). Per thread, so that
// nothing another thread allocates can trip or shift the injection.
thread_local long t_failAt = 0;
// Advances only while a failure is armed, because the test in allocate() short-circuits when
// t_failAt is 0. Allocations made by make(), look() and the checks therefore do not shift the
// numbering.
thread_local long t_count = 0;
// Tells an injected failure from a genuine one. sweep() expects it true after a std::bad_alloc and
// false after a success, so an operation that absorbs the failure is noticed as well.
thread_local bool t_fired = false;
// Blocks from operator new not yet given back: the leak check.
std::atomic<long> g_live{0};

// Starts a new count, so arm(1) fails the very next allocation of the calling thread. The previous
// run's t_fired is cleared here and not in disarm().
void arm(long failAt) {
    t_count = 0;
    t_fired = false;
    t_failAt = failAt;
}

// Leaves t_fired and t_count alone, since sweep() reads t_fired after disarming.
void disarm() {
    t_failAt = 0;
}

// Null when this allocation is the one that must fail.
void* allocate(std::size_t size, std::size_t alignment) {
    // With arm(3), the first two calls raise t_count to 1 and 2 and get memory, and the third gets
    // null. From then on t_failAt is 0, so t_count stays at 3 and later calls succeed.
    if (t_failAt != 0 && ++t_count == t_failAt) {
        t_failAt = 0; // one failure per run: what follows (unwinding, cleanup) may allocate
        t_fired = true;
        return nullptr;
    }
    // malloc(0) may return null, which the callers would take for a failed allocation, while
    // operator new has to return a non-null pointer even for zero bytes.
    if (size == 0) {
        size = 1;
    }
    void* block = nullptr;
    // The plain forms pass alignment 0 and so land here, as malloc already aligns for
    // std::max_align_t. Only stricter alignments go to posix_memalign, which also demands a power
    // of two that is a multiple of sizeof(void*).
    if (alignment <= alignof(std::max_align_t)) {
        block = std::malloc(size);
    } else if (::posix_memalign(&block, alignment, size) != 0) {
        // After an error the content of the output pointer is not to be relied on, so it is set to
        // null, the one failure value the callers test for.
        block = nullptr;
    }
    // Only memory really handed out is counted. An injected or genuine failure leaves g_live as it
    // was, which keeps it in step with release().
    if (block != nullptr) {
        g_live.fetch_add(1, std::memory_order_relaxed);
    }
    return block;
}

// The common end of every delete form. Blocks from malloc and from posix_memalign are both given
// back with free(), so neither size nor alignment is needed. Deleting null is legal and must not
// lower the count, as no allocation raised it.
void release(void* block) noexcept {
    if (block != nullptr) {
        g_live.fetch_sub(1, std::memory_order_relaxed);
        std::free(block);
    }
}

// Turns the null of allocate() into the exception that the throwing forms of operator new must
// raise. The nothrow forms call allocate() directly and pass the null on.
void* allocateOrThrow(std::size_t size, std::size_t alignment) {
    void* block = allocate(size, alignment);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

} // namespace injection

// Alignment 0 stands for "no special alignment" and selects the malloc branch of allocate().
void* operator new(std::size_t size) {
    return injection::allocateOrThrow(size, 0);
}
void* operator new[](std::size_t size) {
    return injection::allocateOrThrow(size, 0);
}
// An injected failure reaches the caller as null here, not as an exception. Code that copes with
// that null and carries on ends its run normally with t_fired set, which sweep() reports as a
// failure that was swallowed.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return injection::allocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return injection::allocate(size, 0);
}
// Chosen by the compiler for types aligned more strictly than the default for new. These requests
// share the counter with the plain forms, so they are numbered in the same sequence.
void* operator new(std::size_t size, std::align_val_t alignment) {
    return injection::allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return injection::allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return injection::allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return injection::allocate(size, static_cast<std::size_t>(alignment));
}
// Has to be replaced together with operator new: a block counted on allocation but freed elsewhere
// would look like a leak to sweep().
void operator delete(void* block) noexcept {
    injection::release(block);
}
void operator delete[](void* block) noexcept {
    injection::release(block);
}
// The size is ignored because free() does not need it. The sized forms exist so that a sized
// delete lowers g_live like the unsized one.
void operator delete(void* block, std::size_t) noexcept {
    injection::release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    injection::release(block);
}
// Called by the language when a constructor throws inside a new(std::nothrow) expression, so a
// partly built object is counted as given back too.
void operator delete(void* block, const std::nothrow_t&) noexcept {
    injection::release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    injection::release(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    injection::release(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    injection::release(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    injection::release(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    injection::release(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    injection::release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    injection::release(block);
}

namespace {

using namespace Ostrel::SDK;
using ObjectPtr = std::shared_ptr<Object>;

// -------------------------------------------------------------------------------------------------
// Describing state exactly

// Everything about a tree, hidden keys included: keys, kinds, values (doubles by their bits) and
// the identity of every nested Object, so that a replaced Object shows even when its content is
// equal.
void describe(std::ostream& out, const ObjectPtr& object, int depth = 0) {
    // A null pointer is a legal value in a tree, both under a key and inside an array, and is
    // written differently from an empty Object, which gives an address and "{}".
    if (!object) {
        out << "null";
        return;
    }
    out << "@" << object.get() << "{";
    // Bounds the recursion, so that a tree containing itself still ends. The root has depth 0,
    // hence 32 levels below it are written in full and an Object at depth 33 is cut to its address
    // and "...".
    if (depth > 32) {
        out << "...}";
        return;
    }
    for (const auto& [key, value] : object->values()) {
        // The length in front of the key keeps the text unambiguous even when a key holds "=" or
        // ";". The variant index separates equal-looking values of different kinds, such as a Bool
        // true, an Int 1 and a UInt 1.
        out << key.size() << ":" << key << "=" << value.index() << ":";
        // Relies on ValueTypeIndex numbering the kinds in the order of the variant's alternatives.
        // If the two drift apart, std::get in the chosen case throws std::bad_variant_access.
        switch (static_cast<ValueTypeIndex>(value.index())) {
        case ValueTypeIndex::Object:
            describe(out, std::get<ObjectPtr>(value), depth + 1);
            break;
        case ValueTypeIndex::Bool:
            out << std::get<bool>(value);
            break;
        case ValueTypeIndex::Int:
            out << std::get<std::int32_t>(value);
            break;
        case ValueTypeIndex::UInt:
            out << std::get<std::uint32_t>(value);
            break;
        case ValueTypeIndex::Double: {
            // Streaming the double itself would round it to six significant digits and hide small
            // changes. The bit pattern also tells 0.0 from -0.0 and one NaN from another.
            std::uint64_t bits = 0;
            const double number = std::get<double>(value);
            std::memcpy(&bits, &number, sizeof bits);
            out << bits;
            break;
        }
        case ValueTypeIndex::String: {
            const auto& text = std::get<std::string>(value);
            out << text.size() << ":" << text;
            break;
        }
        case ValueTypeIndex::ObjectArray:
            out << "[";
            // Elements are described like any nested Object. One that occurs twice shows the same
            // address twice, so losing the sharing changes the text.
            for (const auto& element : std::get<std::vector<ObjectPtr>>(value)) {
                describe(out, element, depth + 1);
                out << ",";
            }
            out << "]";
            break;
        case ValueTypeIndex::StringArray:
            out << "[";
            for (const auto& text : std::get<std::vector<std::string>>(value)) {
                out << text.size() << ":" << text << ",";
            }
            out << "]";
            break;
        }
        out << ";";
    }
    out << "}";
}

// Allocates freely while building the text, so it belongs outside the armed stretch of a run.
// sweep() calls look() before arm() and after disarm() for this reason.
std::string describe(const ObjectPtr& object) {
    std::ostringstream out;
    describe(out, object);
    return out.str();
}

// An image: its document, and every part's address, size and bytes.
std::string describe(Image& image) {
    std::ostringstream out;
    describe(out, image.metadata().object());
    // The loop has no count to go by: it asks for parts 0, 1, 2 ... until buffer() throws
    // std::out_of_range. For an image of two parts, the call with i = 2 ends it.
    for (std::int32_t i = 0;; ++i) {
        try {
            const std::uint8_t* data = image.buffer(i);
            const std::uint64_t size = image.bufferSize(i);
            // The address is part of the text, so a buffer that was reallocated with the same
            // bytes still counts as a change.
            out << "|part " << i << " @" << static_cast<const void*>(data) << " " << size << ":";
            out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        } catch (const std::out_of_range&) {
            break;
        }
    }
    return out.str();
}

// -------------------------------------------------------------------------------------------------
// The sweep

constexpr long kMaxAllocationPoints = 2000;

// One operation under test: make() builds fresh state with injection off; run() is the operation,
// run with one allocation failing; look() describes what a failure must leave unchanged;
// afterFailure() and afterSuccess() check more (injection off again).
template <typename State> struct Operation {
    std::string name;
    // Called for the warm-up and again for every n, so no run sees what an earlier one did to its
    // state, unless make() itself shares something between runs.
    std::function<std::unique_ptr<State>()> make;
    // Must let std::bad_alloc escape. Everything allocated in here on the calling thread is
    // numbered, including temporaries that the test's own lambda builds.
    std::function<void(State&)> run;
    // Compared before and after a failed run only. The default returns an empty text, so an
    // operation without its own look() gets no check of unchanged state, just those for the
    // exception, leaks and afterFailure().
    std::function<std::string(State&)> look = [](State&) { return std::string(); };
    std::function<void(State&)> afterFailure = [](State&) {};
    std::function<void(State&)> afterSuccess = [](State&) {};
};

// Runs \p operation with allocation n failing, for n = 1, 2, ... until it succeeds; returns the
// number of allocation points that were tried and failed.
template <typename State> long sweep(const Operation<State>& operation) {
    // Once without injection, so that one-time set-ups (static tables, stream buffers) are done
    // before allocations are counted.
    {
        // The state goes at the end of this block, so only what the operation sets up for good
        // remains. Without this pass, such a lasting allocation would raise g_live during a
        // counted run and look like a leak.
        auto state = operation.make();
        operation.run(*state);
    }
    // An operation with three allocations fails for n = 1, 2 and 3. With n = 4 nothing reaches the
    // armed number, the run succeeds, and the result is n - 1 = 3.
    for (long n = 1; n <= kMaxAllocationPoints; ++n) {
        // Taken before make(), and compared after the inner block has destroyed both the state and
        // the text in "before". What is checked is thus the complete life of the state, including
        // its destruction after a failure.
        const long liveBefore = injection::g_live.load();
        bool succeeded = false;
        {
            auto state = operation.make();
            const std::string before = operation.look(*state);
            // Armed as the last step before run(), after make() and look() have done their own
            // allocating. Any allocating statement placed between here and run() would be counted
            // as part of the operation.
            injection::arm(n);
            try {
                operation.run(*state);
                // Comes first on every way out of run(), so that the messages, look() and the
                // checks below can allocate without tripping the injection.
                injection::disarm();
                succeeded = true;
            } catch (const std::bad_alloc&) {
                injection::disarm();
                // A std::bad_alloc may also be genuine or thrown by the operation for its own
                // reasons. Only t_fired shows that it stems from the armed allocation.
                EXPECT_TRUE(injection::t_fired)
                    << operation.name << ": std::bad_alloc without an injected failure (n=" << n
                    << ")";
            } catch (const std::exception& error) {
                // std::bad_alloc derives from std::exception, so this handler has to stay behind
                // the one above. Here succeeded remains false, and the state is still checked for
                // changes and leaks.
                injection::disarm();
                ADD_FAILURE() << operation.name << ": allocation " << n << " failing raised "
                              << typeid(error).name() << " (" << error.what()
                              << ") instead of std::bad_alloc";
            }
            if (succeeded) {
                EXPECT_FALSE(injection::t_fired) << operation.name << ": allocation " << n
                                                 << " failed, yet the operation reported success";
                operation.afterSuccess(*state);
            } else {
                // Both texts hold addresses, so equality means the same objects with the same
                // content and not just an equal copy.
                EXPECT_EQ(operation.look(*state), before)
                    << operation.name << ": changed by a failure at allocation " << n;
                operation.afterFailure(*state);
            }
        }
        EXPECT_EQ(injection::g_live.load(), liveBefore)
            << operation.name << ": blocks leaked by a run with allocation " << n << " failing";
        // HasFailure() covers the whole running test, including sweeps done earlier in it.
        // Stopping at the first failure avoids repeating the same message for up to 2000 values of
        // n, and the count returned is then that of the runs before this one.
        if (succeeded || ::testing::Test::HasFailure()) {
            std::cout << "[ alloc    ] " << operation.name << ": " << (n - 1)
                      << " allocation points tried\n";
            return n - 1;
        }
    }
    // Reached when no run succeeded within the limit, for instance because an operation allocates
    // more often than that or fails for a reason unrelated to n.
    ADD_FAILURE() << operation.name << ": still failing after " << kMaxAllocationPoints
                  << " allocation points";
    return kMaxAllocationPoints;
}

// Holds all eight kinds of value that describe() distinguishes, plus a null Object, an empty one,
// a key starting with an underscore and texts with characters that need escaping. The
// 300-character tail makes the name too long for a short-string buffer.
ObjectPtr sampleTree() {
    auto root = std::make_shared<Object>();
    auto child = std::make_shared<Object>();
    auto shared = std::make_shared<Object>(); // written twice
    (*shared)["k"] = false;
    (*child)["id"] = std::string("7");
    (*child)["list"] = std::vector<ObjectPtr>{std::make_shared<Object>(), shared, shared};
    (*root)["child"] = child;
    (*root)["flag"] = true;
    (*root)["offset"] = std::int32_t{-3};
    (*root)["width"] = std::uint32_t{1920};
    (*root)["ratio"] = 1.5;
    (*root)["huge"] = 1e300; // a long "%f" text
    (*root)["name"] = std::string("cam \"A\"\twith\\escapes\n") + std::string(300, 'x');
    (*root)["tags"] = std::vector<std::string>{"a", std::string(100, '"'), ""};
    (*root)["_metadataObject"] = std::make_shared<Object>();
    (*root)["nothing"] = ObjectPtr();
    return root;
}

// The dimensions 4 x 2 in Mono8 amount to 8 bytes, the size of the buffers in sampleImage(). The
// sequence number is the only thing in which two sample details differ.
ImageDetail sampleDetail(std::uint32_t sequence = 1) {
    return ImageDetail(CameraInformation("cam-0042", "left"),
                       ImageInformation(sequence, 4, 2, "Mono8"),
                       PTPInformation("Slave", "1709647629041998000"));
}

// Part i is filled with bytes of value i and carries sequence i, so the parts can be told apart.
// Zero parts gives an empty image.
std::unique_ptr<Image> sampleImage(int parts) {
    auto image = std::make_unique<Image>();
    for (int i = 0; i < parts; ++i) {
        // Lives for one turn of the loop only, so this relies on addImagePart() copying the bytes
        // when it is given a pointer and a size.
        const std::vector<std::uint8_t> bytes(8, static_cast<std::uint8_t>(i));
        image->addImagePart(bytes.data(), bytes.size(),
                            sampleDetail(static_cast<std::uint32_t>(i)));
    }
    return image;
}

// -------------------------------------------------------------------------------------------------
// Value model

struct ObjectState {
    ObjectPtr object;
    // Kept in the state so that the key exists before arm(). Building it inside run() would add an
    // allocation for long keys that has nothing to do with the Object.
    std::string key;
    std::string text;
};

TEST(AllocationFailure, ObjectSubscriptInsertsAllOrNothing) {
    struct Case {
        const char* name;
        int entries;     // entries already in the Object
        std::string key; // the key looked up
        long points;     // allocation points expected, -1 for any above zero
    };
    const std::vector<Case> cases = {
        {"into an empty Object", 0, "key", -1},
        {"between existing keys", 6, "key3x", -1},
        {"a key too long for the short-string buffer", 3, std::string(200, 'k'), -1},
        {"an existing key", 6, "key3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Operation<ObjectState> operation;
        operation.name = std::string("Object::operator[] ") + c.name;
        operation.make = [&c] {
            auto state = std::make_unique<ObjectState>();
            state->object = std::make_shared<Object>();
            // Six entries give key0 to key5, so "key3x" is inserted between key3 and key4 in
            // sorted order, while "key3" is found as it is.
            for (int i = 0; i < c.entries; ++i) {
                (*state->object)["key" + std::to_string(i)] = std::int32_t{i};
            }
            state->key = c.key;
            return state;
        };
        // The returned reference is dropped: the subscript alone inserts the missing key, and that
        // insertion is what is being tested.
        operation.run = [](ObjectState& s) { (*s.object)[s.key]; };
        operation.look = [](ObjectState& s) { return describe(s.object); };
        operation.afterSuccess = [&c](ObjectState& s) {
            EXPECT_TRUE(s.object->contains(s.key));
            // Inserting "key3x" into six entries must give 7, and looking up the existing "key3"
            // must leave 6.
            EXPECT_EQ(s.object->values().size(),
                      static_cast<std::size_t>(c.entries) + (c.points == 0 ? 0 : 1));
        };
        const long points = sweep(operation);
        if (c.points >= 0) {
            // Zero points means that the run with n = 1 already succeeded, which proves that
            // subscripting an existing key allocates nothing.
            EXPECT_EQ(points, c.points);
        } else {
            EXPECT_GT(points, 0);
        }
    }
}

TEST(AllocationFailure, RenderingLeavesTheTreeAsItWas) {
    const ObjectPtr tree = sampleTree();
    // Rendered before any failure is injected and compared again at the end, so damage that builds
    // up over all the sweeps would show as well.
    const std::string expected = Object::toString(tree);
    struct Case {
        const char* name;
        std::function<std::string()> render;
    };
    const std::vector<Case> cases = {
        {"Object::toString", [&] { return Object::toString(tree); }},
        {"Object::objectArrayToString",
         [&] {
             return Object::objectArrayToString(ObjectValue(std::vector<ObjectPtr>{tree, tree}));
         }},
        {"Object::stringArrayToString",
         [&] { return Object::stringArrayToString(tree->at("tags")); }},
        {"Object::doubleToString", [&] { return Object::doubleToString(tree->at("huge")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Operation<ObjectState> operation;
        operation.name = c.name;
        operation.make = [&] {
            auto state = std::make_unique<ObjectState>();
            // Every run of every case works on the same tree, not on a fresh one. This is sound
            // only because rendering is expected to leave it alone, which look() confirms after
            // each failure.
            state->object = tree;
            return state;
        };
        // The text is assigned only once render() has returned, so after a failure s.text must
        // still be empty, as it was when look() first ran.
        operation.run = [&c](ObjectState& s) { s.text = c.render(); };
        operation.look = [](ObjectState& s) { return describe(s.object) + "|" + s.text; };
        EXPECT_GT(sweep(operation), 0);
    }
    EXPECT_EQ(Object::toString(tree), expected);
}

// -------------------------------------------------------------------------------------------------
// Image metadata

struct Records {
    // The strings of 40 and 64 characters do not fit a short-string buffer, so copying them
    // allocates and gives the sweep more places to fail inside the constructor.
    CameraInformation camera{"cam-0042", std::string(40, 'c')};
    ImageInformation image{17, 1920, 1080, "Mono16"};
    PTPInformation ptp{"Slave", std::string(64, '9')};
    std::unique_ptr<ImageDetail> detail;
};

TEST(AllocationFailure, ImageDetailConstructionReleasesThePartlyBuiltDetail) {
    Operation<Records> operation;
    operation.name = "ImageDetail construction";
    operation.make = [] { return std::make_unique<Records>(); };
    operation.run = [](Records& r) {
        // The memory for the detail comes first, then whatever its constructor allocates. A
        // failure in the constructor makes the new expression free that memory again, and r.detail
        // stays null because the assignment is not reached.
        r.detail = std::make_unique<ImageDetail>(r.camera, r.image, r.ptp);
    };
    operation.look = [](Records& r) {
        // The comparison yields 1 while no detail exists, so a failed run that had set r.detail
        // would turn the leading 1 into 0.
        return std::to_string(r.detail == nullptr) + r.camera.cameraUniqueId + r.ptp.ptpTimestamp;
    };
    operation.afterSuccess = [](Records& r) {
        EXPECT_EQ(r.detail->ptpTimestamp(), r.ptp.ptpTimestamp);
        // The metadata exists twice, as a structured Object under "_metadataObject" and as text.
        // Both have to agree once construction has succeeded.
        EXPECT_EQ(r.detail->metadata(),
                  Object::toString(std::get<ObjectPtr>(r.detail->object()->at("_metadataObject"))));
    };
    EXPECT_GT(sweep(operation), 0);
}

struct DetailState {
    // The three members are separate targets: a case changes one of them, while look() describes
    // all three, so a side effect on the others is caught too.
    ImageDetail detail = sampleDetail();
    std::unique_ptr<Image> image;
    std::unique_ptr<ImageMetadata> document;
};

TEST(AllocationFailure, MetadataAndCustomFieldChangesAreAllOrNothing) {
    struct Case {
        const char* name;
        std::function<void(DetailState&)> change;
        std::function<void(DetailState&)> prepare = [](DetailState&) {}; // before injection
    };
    // Shared by all runs and cases, since an ObjectValue made from an ObjectPtr holds the pointer.
    // Adding it to a detail must not alter it.
    const ObjectValue nested = sampleTree();
    const std::vector<Case> cases = {
        {"ImageDetail::addMetadata, new key",
         [](DetailState& s) { s.detail.addMetadata("gain", 2.5); }},
        {"ImageDetail::addMetadata, replacing text with an Object",
         [&](DetailState& s) { s.detail.addMetadata("ptpstatus", nested); }},
        {"ImageDetail::addMetadata, long text",
         [](DetailState& s) { s.detail.addMetadata(std::string(50, 'k'), std::string(500, '"')); }},
        {"ImageDetail::removeMetadata",
         [](DetailState& s) { s.detail.removeMetadata("ptpstatus"); }},
        {"ImageDetail::addMetadata, an object array",
         [&](DetailState& s) {
             // The null element checks that an array with a gap in it is handled as completely as
             // one without.
             s.detail.addMetadata("list",
                                  std::vector<ObjectPtr>{std::get<ObjectPtr>(nested), nullptr});
         }},
        {"ImageDetail::removeMetadata, last key",
         [](DetailState& s) { s.detail.removeMetadata("ptptimestamp"); },
         [](DetailState& s) { s.detail.removeMetadata("ptpstatus"); }},
        {"Image::addImageDetailMetadata",
         [](DetailState& s) { s.image->addImageDetailMetadata(1, "crc32", std::uint32_t{42}); }},
        {"Image::addCustomField", [](DetailState& s) { s.image->addCustomField("lens", "f2.8"); }},
        {"Image::addCustomField, a string array",
         [](DetailState& s) {
             s.image->addCustomField("modes", std::vector<std::string>{std::string(40, 'a'), "b"});
         }},
        {"Image::removeCustomField",
         [](DetailState& s) { s.image->removeCustomField("exposure"); }},
        {"ImageMetadata::addImageDetail",
         [](DetailState& s) { s.document->addImageDetail(s.detail); }},
        // Both keys are inserted again: the second insertion failing must take the first back
        // (but not a "count" that was there before).
        {"ImageMetadata::addImageDetail without count and timestamp",
         [](DetailState& s) { s.document->addImageDetail(s.detail); },
         [](DetailState& s) {
             s.document->object()->erase("count");
             s.document->object()->erase("timestamp");
         }},
        {"ImageMetadata::addImageDetail without timestamp",
         [](DetailState& s) { s.document->addImageDetail(s.detail); },
         [](DetailState& s) { s.document->object()->erase("timestamp"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Operation<DetailState> operation;
        operation.name = c.name;
        operation.make = [&c] {
            auto state = std::make_unique<DetailState>();
            // Two parts make index 1 valid for Image::addImageDetailMetadata.
            state->image = sampleImage(2);
            // Gives removeCustomField("exposure") something to remove, while "mode" stays behind,
            // so that case ends with a custom field object that is not empty.
            state->image->addCustomField("exposure", std::int32_t{1200});
            state->image->addCustomField("mode", "fast");
            state->document = std::make_unique<ImageMetadata>();
            // The document already has one detail, so the cases that add another must take its
            // count from 1 to 2 and, on failure, leave it at 1.
            state->document->addImageDetail(sampleDetail(9));
            // Runs last in make(), because it takes away parts of what was just built, such as the
            // "count" key of the document.
            c.prepare(*state);
            return state;
        };
        operation.run = c.change;
        operation.look = [](DetailState& s) {
            return describe(s.detail.object()) + "|" + describe(*s.image) + "|" +
                   describe(s.document->object());
        };
        // Whatever changed, the visible texts still match the structured Objects.
        operation.afterSuccess = [](DetailState& s) {
            const auto metadata = std::get<ObjectPtr>(s.detail.object()->at("_metadataObject"));
            // An empty metadata Object is expected to show as an empty text, not as the rendering
            // of an empty Object. The case that removes the last key depends on this branch.
            EXPECT_EQ(s.detail.metadata(),
                      metadata->isEmpty() ? std::string() : Object::toString(metadata));
            const auto custom =
                std::get<ObjectPtr>(s.image->metadata().object()->at("_customFieldsObject"));
            EXPECT_EQ(s.image->customFields(),
                      custom->isEmpty() ? std::string() : Object::toString(custom));
            // The document's timestamp has to be that of its first detail, also when the key was
            // erased beforehand and had to be inserted again while the second detail was added.
            EXPECT_EQ(
                s.document->timestamp(),
                ImageDetail(
                    std::get<std::vector<ObjectPtr>>(s.document->object()->at("detail")).front())
                    .timestamp());
            EXPECT_EQ(
                s.document->count(),
                static_cast<std::int32_t>(
                    std::get<std::vector<ObjectPtr>>(s.document->object()->at("detail")).size()));
        };
        EXPECT_GT(sweep(operation), 0);
    }
}

// -------------------------------------------------------------------------------------------------
// Image

struct ImageState {
    int releases = 0; // of the handed-over part; first, so that it outlives the image
    std::unique_ptr<Image> image;
    // Sequence 99 does not occur in sampleImage(), so finding it at the new index proves that the
    // right detail arrived.
    ImageDetail detail = sampleDetail(99);
    // Owned by the state throughout. Handing it over lends the address to an ImageData, whose
    // release merely counts and frees nothing.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(64, 0xAB);
    // Declared after releases and bytes and therefore destroyed before them, so a release
    // triggered by the destructor still finds a live counter.
    std::unique_ptr<ImageData> data;
    int partsBefore = 0;
};

// The release function of the parts handed over below: counts on the test's state.
void countRelease(void* context, std::uint8_t*, std::uint64_t) noexcept {
    // The context is the state's own address, so the state must stay where it is while a part
    // refers to it. The tests keep it behind a unique_ptr.
    ++static_cast<ImageState*>(context)->releases;
}

// The ImageData over the state's bytes: copied, or handed over with countRelease.
std::unique_ptr<ImageData> partOf(ImageState& state, bool handedOver) {
    if (handedOver) {
        return std::make_unique<ImageData>(state.bytes.data(), state.bytes.size(), &countRelease,
                                           &state);
    }
    return std::make_unique<ImageData>(state.bytes.data(), state.bytes.size());
}

// A handed-over part is taken only by an ImageData that was made: when allocating the ImageData
// fails, the memory is still the caller's and its release never runs.
TEST(AllocationFailure, HandedOverMemoryIsTakenOnlyByAConstructedImageData) {
    Operation<ImageState> operation;
    operation.name = "ImageData taking handed-over memory";
    operation.make = [] { return std::make_unique<ImageState>(); };
    // s.data changes only if partOf() returns, so it is still null after a failure.
    operation.run = [](ImageState& s) { s.data = partOf(s, true); };
    operation.afterFailure = [](ImageState& s) {
        EXPECT_EQ(s.data, nullptr);
        EXPECT_EQ(s.releases, 0);
    };
    operation.afterSuccess = [](ImageState& s) {
        EXPECT_EQ(s.data->data(), s.bytes.data());
        EXPECT_EQ(s.releases, 0);
        // Destroying the ImageData is what must trigger the release. The count goes from 0 before
        // to exactly 1 after.
        s.data.reset();
        EXPECT_EQ(s.releases, 1);
    };
    EXPECT_GT(sweep(operation), 0);
}

TEST(AllocationFailure, AddImagePartLeavesTheImageAsItWas) {
    enum class Part { Copied, Adopted, HandedOver };
    const std::pair<Part, const char*> kinds[] = {
        {Part::Copied, "copying"}, {Part::Adopted, "adopting"}, {Part::HandedOver, "handing over"}};
    // 0 and 4 parts: the part list grows (its capacity goes 4, 8, ...); 1 part: it does not.
    for (const auto& [kind, kindName] : kinds) {
        for (const int parts : {0, 1, 4}) {
            const std::string name = std::string("Image::addImagePart (") + kindName + ") after " +
                                     std::to_string(parts) + " parts";
            SCOPED_TRACE(name);
            // Adopted and HandedOver both pass a finished ImageData into the image and differ only
            // in who owns the bytes. Copied passes a pointer and a size.
            const bool adopting = kind != Part::Copied;
            const bool handedOver = kind == Part::HandedOver;
            Operation<ImageState> operation;
            operation.name = name;
            operation.make = [parts, handedOver] {
                auto state = std::make_unique<ImageState>();
                state->image = sampleImage(parts);
                state->partsBefore = parts;
                // Made before arm(), so its allocation is not counted as one of addImagePart().
                // The copying variant builds it as well but does not use it.
                state->data = partOf(*state, handedOver);
                return state;
            };
            if (adopting) {
                operation.run = [](ImageState& s) {
                    s.image->addImagePart(std::move(s.data), s.detail);
                };
            } else {
                operation.run = [](ImageState& s) {
                    s.image->addImagePart(s.bytes.data(), s.bytes.size(), s.detail);
                };
            }
            // The caller's detail is shared with the image: a failure leaves it untouched too.
            operation.look = [](ImageState& s) {
                return describe(*s.image) + "|" + describe(s.detail.object());
            };
            // A refused part was destroyed with the argument: handed-over memory is back with
            // its owner, released once.
            operation.afterFailure = [handedOver](ImageState& s) {
                EXPECT_EQ(s.image->count(), s.partsBefore);
                // Index partsBefore is where the new part would have gone, so it must still be out
                // of range: with 4 parts, buffer(4) throws.
                EXPECT_THROW(s.image->buffer(s.partsBefore), std::out_of_range);
                EXPECT_EQ(s.releases, handedOver ? 1 : 0);
            };
            operation.afterSuccess = [handedOver](ImageState& s) {
                // The image now holds the part, so its memory must not have been released yet.
                EXPECT_EQ(s.releases, 0);
                if (handedOver) {
                    // The same address shows that handing over copied nothing.
                    EXPECT_EQ(s.image->buffer(s.partsBefore), s.bytes.data());
                }
                EXPECT_EQ(s.image->count(), s.partsBefore + 1);
                // An ASSERT, because the memcmp below reads s.bytes.size() bytes and would run
                // past the end of a shorter buffer.
                ASSERT_EQ(s.image->bufferSize(s.partsBefore), s.bytes.size());
                EXPECT_EQ(
                    std::memcmp(s.image->buffer(s.partsBefore), s.bytes.data(), s.bytes.size()), 0);
                EXPECT_EQ(s.image->sequence(s.partsBefore), 99u);
            };
            const long points = sweep(operation);
            // Adopting into an image with 1 part needs neither a new buffer nor a longer list, so
            // zero allocation points are acceptable there and only the other combinations must
            // show some.
            if (!adopting || parts != 1) {
                EXPECT_GT(points, 0); // copying allocates the buffer; growing allocates the list
            }
        }
    }
}

TEST(AllocationFailure, ZmqPayloadIsBuiltWholeOrNotAtAll) {
    Operation<ImageState> operation;
    operation.name = "Image::zmqPayload";
    operation.make = [] {
        auto state = std::make_unique<ImageState>();
        state->image = sampleImage(3);
        state->image->addCustomField("lens", std::string(200, 'f'));
        return state;
    };
    operation.run = [](ImageState& s) { static_cast<void>(s.image->zmqPayload()); };
    operation.look = [](ImageState& s) { return describe(*s.image); };
    const auto expectComplete = [](ImageState& s) {
        const std::string json = Object::toString(s.image->metadata().object());
        // After a failed run this call must build a complete payload, which would not work if the
        // failure had left a half-filled one behind for reuse.
        const auto& payload = s.image->zmqPayload(); // a retry after a failure
        ASSERT_NE(payload, nullptr);
        EXPECT_EQ(payload->metadataJson, json);
        ASSERT_EQ(payload->buffers.size(), 3u);
        for (std::int32_t i = 0; i < 3; ++i) {
            // Compares addresses, not bytes: the payload has to point into the image's own buffers
            // instead of holding copies.
            EXPECT_EQ(payload->buffers[static_cast<std::size_t>(i)].first, s.image->buffer(i));
            EXPECT_EQ(payload->buffers[static_cast<std::size_t>(i)].second, s.image->bufferSize(i));
        }
    };
    operation.afterFailure = expectComplete;
    operation.afterSuccess = expectComplete;
    EXPECT_GT(sweep(operation), 0);
}

// -------------------------------------------------------------------------------------------------
// Configuration and camera

struct ParameterState {
    std::vector<CameraParameter> made;
};

TEST(AllocationFailure, CreateParameterReleasesThePartlyBuiltParameter) {
    Operation<ParameterState> operation;
    operation.name = "CameraParameter::CreateParameter";
    operation.make = [] { return std::make_unique<ParameterState>(); };
    operation.run = [](ParameterState& s) {
        // The vector starts empty, so push_back() must allocate too. If that fails, the finished
        // parameter is destroyed with its temporary, and the leak check covers this path as well.
        s.made.push_back(CameraParameter::CreateParameter(ParameterType::String, "Version",
                                                          std::string(100, 'v'),
                                                          "Camera plugin version", true));
    };
    operation.look = [](ParameterState& s) { return std::to_string(s.made.size()); };
    operation.afterSuccess = [](ParameterState& s) {
        ASSERT_EQ(s.made.size(), 1u);
        EXPECT_EQ(s.made[0].object()->values().size(), 5u);
        EXPECT_TRUE(s.made[0].readOnly());
    };
    EXPECT_GT(sweep(operation), 0);
}

// A camera whose configuration is three stored parameters; getConfig hands out views of them.
class ConfiguredCamera final : public Camera {
public:
    ConfiguredCamera() : Camera("cam-alloc") {
        // At 46 characters the version does not fit a short-string buffer, so copying it into a
        // parameter allocates.
        setVersion("2.4.1-" + std::string(40, 'r'));
        m_parameters.push_back(CameraParameter::CreateParameter("int", "Width", "640", "", false));
        m_parameters.push_back(CameraParameter::CreateParameter("float", "Gain", "1.5", "", false));
        m_parameters.push_back(
            CameraParameter::CreateParameter("enum", "Pattern", "gradient", "", false));
        // Applies to the parameter added last, the enum "Pattern", and must therefore directly
        // follow its push_back().
        m_parameters.back().setSymbolics({"gradient", "checkerboard"});
    }
    CameraStatus getStatus() override { return CameraStatus(CameraStatus::Status::Online); }
    // Lets look() read the stored parameters without going through safeGetConfig(), the operation
    // under test.
    const std::vector<CameraParameter>& stored() const { return m_parameters; }

protected:
    std::unique_ptr<Image> acquireImage() override { return nullptr; }
    // Returning by value copies the vector, which is an allocation that can fail while
    // safeGetConfig() is at work.
    std::vector<CameraParameter> getConfig() override { return m_parameters; }
    std::vector<CameraParameterStatus> setConfig(const std::vector<CameraParameter>&) override {
        return {};
    }
    void connectCamera() override {}
    void disconnectCamera() override {}

private:
    std::vector<CameraParameter> m_parameters;
};

struct CameraState {
    ConfiguredCamera camera;
    std::vector<CameraParameter> config;
};

TEST(AllocationFailure, SafeGetConfigDiscardsThePartialListAndUnlocks) {
    Operation<CameraState> operation;
    operation.name = "Camera::safeGetConfig";
    operation.make = [] { return std::make_unique<CameraState>(); };
    operation.run = [](CameraState& s) { s.config = s.camera.safeGetConfig(); };
    operation.look = [](CameraState& s) {
        std::string text = std::to_string(s.config.size()) + s.camera.getVersion() +
                           std::to_string(s.camera.isConnected());
        // Includes the addresses of the stored Objects, so a failure that replaced or altered one
        // of the camera's own parameters would be seen.
        for (const auto& parameter : s.camera.stored()) {
            text += describe(parameter.object());
        }
        return text;
    };
    const auto expectConfig = [](CameraState& s) {
        // The camera's mutex is free again: this would block forever otherwise.
        const auto config = s.camera.safeGetConfig();
        // The three stored parameters plus "Version", which safeGetConfig() puts last. The ASSERT
        // guards the access to config[3].
        ASSERT_EQ(config.size(), 4u);
        EXPECT_EQ(config[3].name(), "Version");
        EXPECT_EQ(config[3].value(), s.camera.getVersion());
    };
    operation.afterFailure = expectConfig;
    operation.afterSuccess = expectConfig;
    EXPECT_GT(sweep(operation), 0);
}

// -------------------------------------------------------------------------------------------------
// Logger

std::atomic<int> g_calls{0};
// Mismatches are counted here and checked after the run, because a failing gtest assertion inside
// the callback would allocate while the injection may still be armed.
std::atomic<int> g_wrongCalls{0};
// Built at program start, so comparing against it in the callback needs no allocation.
const std::string g_expectedMessage = "[demo] " + std::string(100, 'm');

// Allocates nothing, so that every injected failure is the logger's own.
void recordingCallback(PluginLogLevel level, const std::string& message, const std::string& file,
                       std::int32_t line) {
    g_calls.fetch_add(1);
    // The file is expected as "grab.cpp" although the test passes a long path, so the logger must
    // strip the directories. Comparing a std::string with a literal does not allocate.
    if (level != PluginLogLevel::Error || message != g_expectedMessage || file != "grab.cpp" ||
        line != 120) {
        g_wrongCalls.fetch_add(1);
    }
}

struct LoggerState {
    PluginLogger logger{"demo"};
    std::string message = std::string(100, 'm');
    // Far longer than a short-string buffer, so a copy of the path made inside the logger is an
    // allocation point of its own.
    std::string file = "/home/build/plugins/demo/" + std::string(30, 'd') + "/grab.cpp";
};

TEST(AllocationFailure, LogCallsNoCallbackWhenItFailsToBuildTheMessage) {
    Operation<LoggerState> operation;
    operation.name = "PluginLogger::log to two callbacks";
    operation.make = [] {
        auto state = std::make_unique<LoggerState>();
        state->logger.registerCallback("first", recordingCallback);
        state->logger.registerCallback("second", recordingCallback);
        // The counters are global and would carry over from the previous run. Reset here, look()
        // starts from "0|2" every time.
        g_calls = 0;
        g_wrongCalls = 0;
        return state;
    };
    operation.run = [](LoggerState& s) {
        s.logger.log(PluginLogLevel::Error, s.message, s.file, 120);
    };
    operation.look = [](LoggerState& s) {
        // After a failure the call count must still be 0. A logger that called the first callback
        // and then ran out of memory preparing the second would give 1 and be caught.
        return std::to_string(g_calls.load()) + "|" + std::to_string(s.logger.callbacks().size());
    };
    operation.afterSuccess = [](LoggerState&) {
        EXPECT_EQ(g_calls.load(), 2);
        EXPECT_EQ(g_wrongCalls.load(), 0);
    };
    EXPECT_GT(sweep(operation), 0);
}

struct ConsoleState {
    PluginLogger logger{"demo"};
    // Created in make(), so that what the run writes is captured from the start. sweep() prints
    // its own summary only after the state has been destroyed.
    std::unique_ptr<StdoutCapture> capture = std::make_unique<StdoutCapture>();
};

TEST(AllocationFailure, LogToTheConsoleWritesOnlyWholeLines) {
    Operation<ConsoleState> operation;
    operation.name = "PluginLogger::log to the console";
    operation.make = [] { return std::make_unique<ConsoleState>(); };
    operation.run = [](ConsoleState& s) {
        // The argument strings are built inside run(), so their allocations are numbered too. When
        // one of them fails, log() is not even entered and no line may appear.
        s.logger.log(PluginLogLevel::Error, std::string(100, 'm'), "a/grab.cpp", 120);
    };
    // A failure may come after the warning line was written, never inside a line.
    operation.afterFailure = [](ConsoleState& s) {
        const auto lines = s.capture->finishLines();
        // A complete run writes two lines, the warning and the message. A failed one may have
        // written none or just the warning.
        ASSERT_LE(lines.size(), 1u);
        for (const auto& line : lines) {
            // The expected text contains the position in PluginLogger.cpp from which the warning
            // is logged, so moving that statement means changing the number here.
            EXPECT_NE(line.find("[WARNING] {PluginLogger.cpp:53}: [demo] No registered logger"),
                      std::string::npos)
                << line;
        }
    };
    operation.afterSuccess = [](ConsoleState& s) {
        const auto lines = s.capture->finishLines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find("[ERROR] {grab.cpp:120}: [demo] mmm"), std::string::npos);
    };
    EXPECT_GT(sweep(operation), 0);
}

} // namespace
