// Image and ImageData: copied, adopted and handed-over parts (memory a plug-in owns, given back
// through its release function), readers by index, the all-or-nothing addImagePart, and the
// payload that lists the buffers without copying them and is built once.

#include "image_test_util.h"

#include <Ostrel/SDK/Image.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

using namespace image_test;

TEST(ImageDataTest, CopiesTheCallersBytes) {
    std::vector<std::uint8_t> source = bytes(16, 1);
    const sdk::ImageData data(source.data(), source.size());
    // Overwrites the source after construction. If the part merely pointed at the caller's memory,
    // the comparison below would see zeros.
    source.assign(source.size(), 0);

    ASSERT_EQ(data.size(), 16u);
    EXPECT_EQ(std::vector<std::uint8_t>(data.data(), data.data() + 16), bytes(16, 1));
}

TEST(ImageDataTest, EmptyPartsHoldNoArray) {
    const std::uint8_t byte = 7;
    // The parts are created with new because ImageData can be neither copied nor moved, so a list
    // of values is impossible. Each pointer gets an owner as soon as its turn in the loop comes.
    for (const auto* part : {new sdk::ImageData(nullptr, 0), new sdk::ImageData(&byte, 0),
                             new sdk::ImageData(std::uint64_t{0})}) {
        const std::unique_ptr<const sdk::ImageData> owned(part);
        EXPECT_EQ(owned->size(), 0u);
        // Also holds for the part built from &byte with size 0: a copying part with no bytes does
        // not keep the caller's address. Handed-over parts differ, as they keep theirs.
        EXPECT_EQ(owned->data(), nullptr);
    }
}

TEST(ImageDataTest, NullDataWithBytesIsRefused) {
    try {
        sdk::ImageData data(nullptr, 12);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
        // The message has to contain the size that came with the null pointer.
        EXPECT_NE(std::string(error.what()).find("12"), std::string::npos) << error.what();
    }
}

// Parts change hands only by std::unique_ptr: a copied or moved ImageData would give its array
// two owners, and so two releases. Destroying one never throws, whatever thread does it.
static_assert(!std::is_copy_constructible_v<sdk::ImageData> &&
              !std::is_copy_assignable_v<sdk::ImageData>);
static_assert(!std::is_move_constructible_v<sdk::ImageData> &&
              !std::is_move_assignable_v<sdk::ImageData>);
static_assert(std::is_nothrow_destructible_v<sdk::ImageData>);
// An Image is fixed in place as well. Where a test must end its life early, it holds the Image in
// a std::unique_ptr.
static_assert(!std::is_copy_constructible_v<sdk::Image> &&
              !std::is_move_constructible_v<sdk::Image>);
// A release function must be declared noexcept: one that may throw does not even convert.
static_assert(
    std::is_nothrow_invocable_v<sdk::ImageDataRelease, void*, std::uint8_t*, std::uint64_t>);
// Since C++17 noexcept is part of a function's type, so a pointer to a function without it does
// not convert to one with it. Dropping noexcept from ImageDataRelease would make this assertion
// fail.
static_assert(
    !std::is_convertible_v<void (*)(void*, std::uint8_t*, std::uint64_t), sdk::ImageDataRelease>);

// Memory a plug-in hands over: one buffer whose release counts its calls and notes its arguments.
struct LentBuffer {
    // The vector must not be resized while a part is lent out, since the part holds its raw
    // address.
    std::vector<std::uint8_t> memory = bytes(16, 3);
    // A counter rather than a flag, so that a second release shows up as 2.
    int releases = 0;
    void* releasedContext = nullptr;
    const std::uint8_t* releasedData = nullptr;
    std::uint64_t releasedSize = 0;

    // Static, so that it converts to a plain function pointer; the context argument leads back to
    // the LentBuffer. It frees nothing, because the bytes belong to the vector, and the tests can
    // still inspect the buffer after the release.
    static void release(void* context, std::uint8_t* data, std::uint64_t size) noexcept {
        auto* buffer = static_cast<LentBuffer*>(context);
        ++buffer->releases;
        buffer->releasedContext = context;
        buffer->releasedData = data;
        buffer->releasedSize = size;
    }

    // Passes this as the context, so the LentBuffer has to stay at its address and outlive the
    // part. The tests declare the buffer before the image or part that uses it.
    std::unique_ptr<sdk::ImageData> handOver() {
        return std::make_unique<sdk::ImageData>(memory.data(), memory.size(), &release, this);
    }
};

TEST(HandedOverImageDataTest, IsNeitherCopiedNorReleasedWhileTheImageLives) {
    LentBuffer buffer;
    // Held by pointer so that reset() can end the image's life in the middle of the test, while
    // the buffer still exists to be checked.
    auto image = std::make_unique<sdk::Image>();
    image->addImagePart(buffer.handOver(), makeDetail());
    const std::vector<std::uint8_t> copied = bytes(4, 1);
    // A copied part beside the handed-over one: its destruction must not add to the buffer's
    // release count.
    image->addImagePart(copied.data(), copied.size(), makeDetail());

    EXPECT_EQ(image->buffer(0), buffer.memory.data());
    EXPECT_EQ(image->bufferSize(0), 16u);
    const auto& payload = image->zmqPayload();
    // The payload lists the plug-in's own address, so the bytes were copied neither on the way
    // into the image nor into the payload.
    EXPECT_EQ(payload->buffers[0].first, buffer.memory.data());
    EXPECT_EQ(payload->buffers[0].second, 16u);
    EXPECT_EQ(buffer.releases, 0);

    image.reset();
    EXPECT_EQ(buffer.releases, 1);
}

// However the part ends, its release runs once, with the context, address and size handed over.
TEST(HandedOverImageDataTest, ReleasedExactlyOnceWithWhatWasHandedOver) {
    // Each entry takes ownership of the part and finishes its life before it returns, so the
    // checks can follow directly after the call.
    const std::vector<std::pair<const char*, std::function<void(std::unique_ptr<sdk::ImageData>)>>>
        ends{
            {"destroyed alone", [](std::unique_ptr<sdk::ImageData> part) { part.reset(); }},
            {"destroyed with its image",
             [](std::unique_ptr<sdk::ImageData> part) {
                 sdk::Image image;
                 image.addImagePart(std::move(part), makeDetail());
                 // Building the payload adds a second place that holds the part's address. That
                 // pair is a plain pointer and must not lead to a second release.
                 image.zmqPayload();
             }},
        };
    for (const auto& [name, end] : ends) {
        // A fresh buffer for each way of ending, so the counts start at 0.
        LentBuffer buffer;
        end(buffer.handOver());
        EXPECT_EQ(buffer.releases, 1) << name;
        EXPECT_EQ(buffer.releasedContext, &buffer) << name;
        EXPECT_EQ(buffer.releasedData, buffer.memory.data()) << name;
        EXPECT_EQ(buffer.releasedSize, 16u) << name;
    }
}

TEST(HandedOverImageDataTest, EmptyPartsKeepTheirPointerAndAreReleasedToo) {
    LentBuffer buffer;
    // The cast gives both list elements the same type, without which the loop's initializer list
    // could not be deduced.
    for (std::uint8_t* address : {static_cast<std::uint8_t*>(nullptr), buffer.memory.data()}) {
        buffer.releases = 0;
        {
            // The inner block ends the part's life before the count is read. With size 0 the
            // constructor accepts a null address as well as a real one.
            sdk::ImageData part(address, 0, &LentBuffer::release, &buffer);
            EXPECT_EQ(part.data(), address);
            EXPECT_EQ(part.size(), 0u);
        }
        // The release runs even when there was nothing to lend, so a release function has to cope
        // with a null address and size 0.
        EXPECT_EQ(buffer.releases, 1);
        EXPECT_EQ(buffer.releasedData, address);
        EXPECT_EQ(buffer.releasedSize, 0u);
    }
}

// A refused constructor takes nothing: the memory stays the caller's and no release runs.
TEST(HandedOverImageDataTest, ConstructorRefusalsTakeNothing) {
    LentBuffer buffer;
    // The first case fails for its missing release function although its data is valid. The second
    // has a usable release function but claims 12 bytes at a null address.
    const struct {
        const char* name;
        std::uint8_t* data;
        std::uint64_t size;
        sdk::ImageDataRelease release;
        const char* named; // what the message must name
    } refusals[] = {
        {"null release", buffer.memory.data(), 16, nullptr, "release function"},
        {"null data with bytes", nullptr, 12, &LentBuffer::release, "12"},
    };
    for (const auto& refusal : refusals) {
        try {
            sdk::ImageData part(refusal.data, refusal.size, refusal.release, &buffer);
            ADD_FAILURE() << refusal.name << ": no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(refusal.named), std::string::npos)
                << refusal.name << ": " << error.what();
        }
        // Checked after the try block, when any partly built object is gone, so a release during
        // unwinding would be counted too.
        EXPECT_EQ(buffer.releases, 0) << refusal.name;
    }
}

// A part that addImagePart refuses is destroyed with the argument: the memory is back with its
// owner (released once, on this thread) by the time the caller sees the exception, and the image
// is as it was.
TEST(HandedOverImageDataTest, RefusedByAddImagePartIsReleasedBeforeTheCallerSeesTheError) {
    // The two cases fail for different reasons: a missing timestamp matters only for the first
    // part, so that case starts with 0 good parts, while the broken list is tried on an image that
    // already holds 2.
    const struct {
        const char* name;
        int goodPartsBefore;
        bool breakDetailList;
    } refusals[] = {{"first part without timestamp", 0, false}, {"detail list broken", 2, true}};
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        LentBuffer buffer;
        sdk::Image image;
        for (int i = 0; i < refusal.goodPartsBefore; ++i) {
            image.addImagePart(std::make_unique<sdk::ImageData>(std::uint64_t{2}), makeDetail());
        }
        sdk::ImageDetail detail = makeDetail();
        if (refusal.breakDetailList) {
            (*image.metadata().object())["detail"] = std::int32_t{0};
        } else {
            detail.object()->erase("timestamp");
        }
        // Taken after the damage was done, so the later comparison shows only what the refused
        // call changed.
        const Snapshot before = snapshot(image.metadata().object());

        try {
            image.addImagePart(buffer.handOver(), detail);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception&) {
            // Checked inside the handler on purpose: the argument has been destroyed by then, so
            // the plug-in already has its memory back when it handles the error.
            EXPECT_EQ(buffer.releases, 1);
            EXPECT_EQ(buffer.releasedData, buffer.memory.data());
        }
        EXPECT_EQ(snapshot(image.metadata().object()), before);
        // This is the first request for the payload, so it is built from the image as it stands
        // after the refusal and lists 0 or 2 buffers. Asking earlier would have fixed the list
        // before the attempt.
        EXPECT_EQ(image.zmqPayload()->buffers.size(),
                  static_cast<std::size_t>(refusal.goodPartsBefore));
    }
}

TEST(ImageTest, EmptyImage) {
    sdk::Image image;
    EXPECT_EQ(image.count(), 0);
    EXPECT_EQ(image.timestamp(), "");
    EXPECT_THROW(image.buffer(0), std::out_of_range);
    // buffer looks among the parts and width among the details; both lists are empty and both
    // readers must refuse index 0.
    EXPECT_THROW(image.width(0), std::out_of_range);

    const auto& payload = image.zmqPayload();
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->metadataJson, R"({"count":0,"detail":[],"timestamp":"","version":"1"})");
    EXPECT_TRUE(payload->buffers.empty());
}

// An image of two copied parts and one adopted part, the adopted one filled in place.
class ThreePartImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        image.addImagePart(first.data(), first.size(), firstDetail);
        image.addImagePart(second.data(), second.size(), makeDetail("cam", 2, "right"));
        // This constructor allocates 5 bytes that the part owns. They are written through data()
        // before the part is handed to the image, which avoids a copy.
        auto owned = std::make_unique<sdk::ImageData>(std::uint64_t{5});
        std::memcpy(owned->data(), "adopt", 5);
        // Has to be read before the move, because owned is null afterwards.
        adopted = owned->data();
        image.addImagePart(std::move(owned), makeDetail("other", 3, "depth"));
    }

    // The parts have different sizes (32, 8 and 5 bytes) and different contents, so mixing up two
    // indexes shows in the tests.
    std::vector<std::uint8_t> first = bytes(32, 10);
    std::vector<std::uint8_t> second = bytes(8, 200);
    // Kept as a member so that a test can change the detail after it was added and watch the image
    // follow.
    sdk::ImageDetail firstDetail = makeDetail("cam", 1, "left");
    const std::uint8_t* adopted = nullptr;
    sdk::Image image;
};

TEST_F(ThreePartImageTest, CopiesAreDistinctAndAdoptedBuffersKeepTheirAddress) {
    EXPECT_EQ(image.count(), 3);
    EXPECT_NE(image.buffer(0), first.data());
    EXPECT_NE(image.buffer(1), second.data());
    // The adopted part keeps the address noted in SetUp, while the two copied parts must not have
    // the caller's.
    EXPECT_EQ(image.buffer(2), adopted);

    std::fill(first.begin(), first.end(), 0); // the caller reuses its buffer
    EXPECT_EQ(std::vector<std::uint8_t>(image.buffer(0), image.buffer(0) + image.bufferSize(0)),
              bytes(32, 10));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.buffer(2)), image.bufferSize(2)),
              "adopt");
}

TEST_F(ThreePartImageTest, PayloadPairsAreTheBuffers) {
    const auto& payload = image.zmqPayload();
    ASSERT_EQ(payload->buffers.size(), 3u);
    for (std::int32_t i = 0; i < 3; ++i) {
        // Compares addresses, not bytes: the payload refers to the image's memory. The pairs are
        // therefore usable only as long as the image keeps its parts.
        EXPECT_EQ(payload->buffers[static_cast<std::size_t>(i)].first, image.buffer(i));
        EXPECT_EQ(payload->buffers[static_cast<std::size_t>(i)].second, image.bufferSize(i));
    }
    // Holds because nothing changed after the payload was built. Later changes appear in the
    // document's text but not in the payload's.
    EXPECT_EQ(payload->metadataJson, sdk::Object::toString(image.metadata().object()));
}

TEST_F(ThreePartImageTest, PerPartReadersForwardToTheDetailOfThatPart) {
    EXPECT_EQ(image.cameraUniqueId(2), "other");
    // The id joins its pieces with underscores: "cam", then "right", then the timestamp of that
    // same part.
    EXPECT_EQ(image.id(1), "cam_right_" + image.timestamp(1));
    EXPECT_EQ(image.sequence(1), 2u);
    EXPECT_EQ(image.width(0), 640);
    EXPECT_EQ(image.height(0), 480);
    EXPECT_EQ(image.pixelFormat(0), "Mono8");
    EXPECT_EQ(image.ptpStatus(0), "Master");
    EXPECT_EQ(image.ptpTimestamp(0), "123");
    // Without an index, timestamp() gives the image's timestamp, which is the one of part 0.
    EXPECT_EQ(image.timestamp(), image.timestamp(0));

    // Part 1 starts with "ptpstatus" and "ptptimestamp" in its metadata. Adding "gain" and
    // removing "ptpstatus" leaves {"gain":3,"ptptimestamp":"123"}, sorted by key.
    image.addImageDetailMetadata(1, "gain", std::int32_t{3});
    image.removeImageDetailMetadata(1, "ptpstatus");
    EXPECT_EQ(image.imageDetailMetadata(1), R"({"gain":3,"ptptimestamp":"123"})");
    EXPECT_EQ(image.imageDetailMetadata(0), firstDetail.metadata()); // part 0 untouched

    // The image shares the caller's detail Object.
    firstDetail.addMetadata("late", true);
    EXPECT_EQ(image.imageDetailMetadata(0), firstDetail.metadata());
}

// The readers of a const image (what a host gets through a const reference) give exactly what
// the non-const ones give.
TEST_F(ThreePartImageTest, ConstReadersGiveWhatTheOthersGive) {
    const sdk::Image& view = image;
    EXPECT_EQ(view.count(), image.count());
    // Compares addresses, so both overloads must return a reference to the same string and not
    // equal copies.
    EXPECT_EQ(&view.timestamp(), &image.timestamp());
    using Reader = std::function<std::string(const sdk::Image&, std::int32_t)>;
    using MutableReader = std::function<std::string(sdk::Image&, std::int32_t)>;
    // Each reader is listed twice because the constness of the parameter i selects the overload.
    // Numbers are turned into text so that a single table can hold every reader; the lambdas
    // return copies, so this table compares values and not addresses.
    const std::vector<std::tuple<const char*, Reader, MutableReader>> readers{
        {"cameraUniqueId", [](const sdk::Image& i, std::int32_t n) { return i.cameraUniqueId(n); },
         [](sdk::Image& i, std::int32_t n) { return i.cameraUniqueId(n); }},
        {"id", [](const sdk::Image& i, std::int32_t n) { return i.id(n); },
         [](sdk::Image& i, std::int32_t n) { return i.id(n); }},
        {"sequence",
         [](const sdk::Image& i, std::int32_t n) { return std::to_string(i.sequence(n)); },
         [](sdk::Image& i, std::int32_t n) { return std::to_string(i.sequence(n)); }},
        {"width", [](const sdk::Image& i, std::int32_t n) { return std::to_string(i.width(n)); },
         [](sdk::Image& i, std::int32_t n) { return std::to_string(i.width(n)); }},
        {"height", [](const sdk::Image& i, std::int32_t n) { return std::to_string(i.height(n)); },
         [](sdk::Image& i, std::int32_t n) { return std::to_string(i.height(n)); }},
        {"pixelFormat", [](const sdk::Image& i, std::int32_t n) { return i.pixelFormat(n); },
         [](sdk::Image& i, std::int32_t n) { return i.pixelFormat(n); }},
        {"timestamp", [](const sdk::Image& i, std::int32_t n) { return i.timestamp(n); },
         [](sdk::Image& i, std::int32_t n) { return i.timestamp(n); }},
        {"ptpTimestamp", [](const sdk::Image& i, std::int32_t n) { return i.ptpTimestamp(n); },
         [](sdk::Image& i, std::int32_t n) { return i.ptpTimestamp(n); }},
        {"ptpStatus", [](const sdk::Image& i, std::int32_t n) { return i.ptpStatus(n); },
         [](sdk::Image& i, std::int32_t n) { return i.ptpStatus(n); }},
        {"imageDetailMetadata",
         [](const sdk::Image& i, std::int32_t n) { return i.imageDetailMetadata(n); },
         [](sdk::Image& i, std::int32_t n) { return i.imageDetailMetadata(n); }},
    };
    // Makes the metadata of part 2 differ from that of the other parts, so a reader that looked at
    // the wrong part would be noticed.
    image.addImageDetailMetadata(2, "gain", std::int32_t{3});
    for (const auto& [name, readConst, read] : readers) {
        for (std::int32_t part = 0; part < 3; ++part) {
            EXPECT_EQ(readConst(view, part), read(image, part)) << name << "(" << part << ")";
        }
        // 3 is one past the last part.
        EXPECT_THROW(readConst(view, 3), std::out_of_range) << name;
    }
    EXPECT_EQ(view.imageDetailMetadata(2),
              R"({"gain":3,"ptpstatus":"Master","ptptimestamp":"123"})");
    // Text readers return references into the detail, whichever form is called.
    EXPECT_EQ(&view.pixelFormat(1), &image.pixelFormat(1));
}

TEST_F(ThreePartImageTest, IndexesOutsideThePartsAreOutOfRange) {
    // Mixes readers of the parts (buffer, bufferSize) with readers of the details, and adds one
    // writer, so that both kinds of lookup must refuse a bad index in the same way.
    const std::vector<std::pair<const char*, std::function<void(std::int32_t)>>> readers{
        {"buffer", [&](std::int32_t i) { image.buffer(i); }},
        {"bufferSize", [&](std::int32_t i) { image.bufferSize(i); }},
        {"width", [&](std::int32_t i) { image.width(i); }},
        {"width of a const image", [&](std::int32_t i) { std::as_const(image).width(i); }},
        {"imageDetailMetadata", [&](std::int32_t i) { image.imageDetailMetadata(i); }},
        {"addImageDetailMetadata",
         [&](std::int32_t i) { image.addImageDetailMetadata(i, "k", true); }},
    };
    const std::string before = sdk::Object::toString(image.metadata().object());
    for (const auto& [name, read] : readers) {
        // One index on each side of the valid range 0 to 2.
        for (const std::int32_t index : {-1, 3}) {
            try {
                read(index);
                ADD_FAILURE() << name << "(" << index << "): no exception";
            } catch (const std::out_of_range& error) {
                const std::string message = error.what();
                // The index is shown as an unsigned 64-bit value, so -1 appears as 2^64 - 1.
                const std::string shown = index < 0 ? "18446744073709551615" : "3";
                EXPECT_NE(message.find("(which is " + shown + ")"), std::string::npos)
                    << name << ": " << message;
                // Here the 3 is the number of parts, which the message must name beside the index.
                EXPECT_NE(message.find("(which is 3)"), std::string::npos)
                    << name << ": " << message;
            }
        }
    }
    // Matters for addImageDetailMetadata, the one writer in the list: a refused index must not
    // leave the key in some other part.
    EXPECT_EQ(sdk::Object::toString(image.metadata().object()), before);
}

TEST_F(ThreePartImageTest, PayloadIsBuiltOnceAndKept) {
    // A reference to the image's own smart pointer, not a copy, so the address comparison below
    // can show that the same holder comes back.
    const auto& holder = image.zmqPayload();
    const sdk::ZmqPayload* payload = holder.get();
    // The text and the pairs are copied out. Comparing the payload with itself later would hide a
    // change made in place.
    const std::string json = payload->metadataJson;
    const auto buffers = payload->buffers;

    const std::vector<std::uint8_t> fourth = bytes(4, 99);
    // The image changes in three ways after the payload was built: a new part, a custom field and
    // metadata in an existing detail. None of them may reach the payload, so whatever is to be
    // sent has to be added before the first call of zmqPayload().
    image.addImagePart(fourth.data(), fourth.size(), makeDetail("cam", 4, "late"));
    image.addCustomField("lens", std::string("f2.8"));
    image.addImageDetailMetadata(0, "gain", std::int32_t{1});

    const auto& again = image.zmqPayload();
    EXPECT_EQ(&again, &holder);
    EXPECT_EQ(again.get(), payload);
    EXPECT_EQ(again->metadataJson, json);
    EXPECT_EQ(again->buffers, buffers);
    EXPECT_EQ(again->metadataJson.find("customfields"), std::string::npos);

    // The image itself shows the current state.
    EXPECT_EQ(image.count(), 4);
    EXPECT_EQ(image.bufferSize(3), 4u);
    EXPECT_EQ(image.buffer(3)[0], 99);
    EXPECT_EQ(image.customFields(), R"({"lens":"f2.8"})");

    // Adding parts moved none of the listed buffers.
    EXPECT_EQ(std::vector<std::uint8_t>(buffers[0].first, buffers[0].first + buffers[0].second),
              bytes(32, 10));
    // The adopted part is still at its old address although the image now has a fourth part.
    EXPECT_EQ(buffers[2].first, adopted);
}

TEST(ImageTest, ZeroBytePart) {
    sdk::Image image;
    // A null pointer is accepted here because the size is 0; with a size of 4 the same call is
    // refused.
    image.addImagePart(nullptr, 0, makeDetail());
    image.addImagePart(std::make_unique<sdk::ImageData>(std::uint64_t{0}), makeDetail());

    EXPECT_EQ(image.count(), 2);
    const auto& payload = image.zmqPayload();
    // Empty parts still get an entry each. Leaving them out would shift the later pairs against
    // the entries in the detail list.
    ASSERT_EQ(payload->buffers.size(), 2u);
    for (std::int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(image.bufferSize(i), 0u);
        EXPECT_EQ(payload->buffers[static_cast<std::size_t>(i)].second, 0u);
    }
}

// addImagePart is all-or-nothing: a refused part leaves no part, no detail and the same count.
struct RefusedPart {
    const char* name;
    // Tells whether the refused part would be the first one, and afterwards how many parts the
    // image must still have.
    int goodPartsBefore;
    std::function<void(sdk::Image&)> prepare; // breaks the image before the attempt
    std::function<void(sdk::Image&)> attempt;
    // A reference because std::type_info cannot be copied. The objects that typeid refers to live
    // until the program ends, so the parameter may keep it.
    const std::type_info& error;
};

void PrintTo(const RefusedPart& refused, std::ostream* out) {
    *out << refused.name;
}

class AddImagePartFailureTest : public ::testing::TestWithParam<RefusedPart> {};

// Builds a new detail and erases the key from its Object. The returned detail refers to that
// changed Object, and the other tests' details are not touched.
sdk::ImageDetail detailWithout(const std::string& key) {
    sdk::ImageDetail detail = makeDetail();
    detail.object()->erase(key);
    return detail;
}

TEST_P(AddImagePartFailureTest, LeavesTheImageAsItWas) {
    sdk::Image image;
    const std::vector<std::uint8_t> data = bytes(4, 1);
    for (int i = 0; i < GetParam().goodPartsBefore; ++i) {
        image.addImagePart(data.data(), data.size(), makeDetail());
    }
    // The damage comes before the snapshot, so it counts as part of the state that must be
    // preserved.
    GetParam().prepare(image);
    const Snapshot before = snapshot(image.metadata().object());

    try {
        GetParam().attempt(image);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& error) {
        // typeid on the reference gives the type of the object actually thrown and must match
        // exactly; an exception of a derived class would fail, unlike with EXPECT_THROW.
        EXPECT_EQ(typeid(error), GetParam().error) << error.what();
    }

    EXPECT_EQ(snapshot(image.metadata().object()), before);
    const auto parts = static_cast<std::int32_t>(GetParam().goodPartsBefore);
    // The index where the refused part would have landed. The bytes must be gone as well as the
    // detail, otherwise buffers and details would no longer line up.
    EXPECT_THROW(image.buffer(parts), std::out_of_range);
    EXPECT_EQ(image.zmqPayload()->buffers.size(), static_cast<std::size_t>(parts));
}

// Two cases offer no usable bytes, two offer a first part whose detail has no timestamp (once
// copied, once adopted), and one meets a damaged detail list. The error depends on the cause:
// invalid_argument for the bytes, out_of_range for the missing key, bad_variant_access for the
// value of the wrong kind.
INSTANTIATE_TEST_SUITE_P(
    Refusals, AddImagePartFailureTest,
    ::testing::Values(
        RefusedPart{"EmptyOwner", 1, [](sdk::Image&) {},
                    [](sdk::Image& image) {
                        image.addImagePart(std::unique_ptr<sdk::ImageData>(), makeDetail());
                    },
                    typeid(std::invalid_argument)},
        RefusedPart{"NullBytes", 1, [](sdk::Image&) {},
                    [](sdk::Image& image) { image.addImagePart(nullptr, 4, makeDetail()); },
                    typeid(std::invalid_argument)},
        RefusedPart{"CopiedFirstPartWithoutTimestamp", 0, [](sdk::Image&) {},
                    [](sdk::Image& image) {
                        const std::uint8_t byte = 1;
                        image.addImagePart(&byte, 1, detailWithout("timestamp"));
                    },
                    typeid(std::out_of_range)},
        RefusedPart{"AdoptedFirstPartWithoutTimestamp", 0, [](sdk::Image&) {},
                    [](sdk::Image& image) {
                        image.addImagePart(std::make_unique<sdk::ImageData>(std::uint64_t{3}),
                                           detailWithout("timestamp"));
                    },
                    typeid(std::out_of_range)},
        RefusedPart{
            "DetailListBroken", 2,
            [](sdk::Image& image) { (*image.metadata().object())["detail"] = std::int32_t{0}; },
            [](sdk::Image& image) {
                image.addImagePart(std::make_unique<sdk::ImageData>(std::uint64_t{3}),
                                   makeDetail());
            },
            typeid(std::bad_variant_access)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageTest, ManyPartsKeepPartAndDetailOrder) {
    // With 256 parts the values 0 to 255 fit a byte exactly, so each part has a first byte of its
    // own.
    constexpr int kParts = 256;
    sdk::Image image;
    for (int i = 0; i < kParts; ++i) {
        // Part i is i + 1 bytes long and begins with the value i: part 0 holds one byte, part 255
        // holds 256. The vector dies at the end of each round, so the image must have its own copy
        // by then.
        const std::vector<std::uint8_t> data =
            bytes(static_cast<std::size_t>(i) + 1, static_cast<std::uint8_t>(i));
        image.addImagePart(data.data(), data.size(),
                           makeDetail("cam", static_cast<std::uint32_t>(i)));
    }

    ASSERT_EQ(image.count(), kParts);
    const auto& payload = image.zmqPayload();
    ASSERT_EQ(payload->buffers.size(), static_cast<std::size_t>(kParts));
    // Read back through a JSON parser, so the order of the details is checked in the text that is
    // sent and not just through the image's readers.
    const auto document = nlohmann::json::parse(payload->metadataJson);
    ASSERT_EQ(document["detail"].size(), static_cast<std::size_t>(kParts));
    EXPECT_EQ(document["count"], kParts);
    // One index must lead to the same part in four places: the image's buffers, its details, the
    // payload's pairs and the "detail" array of the text.
    for (std::int32_t i = 0; i < kParts; ++i) {
        const auto index = static_cast<std::size_t>(i);
        EXPECT_EQ(image.bufferSize(i), index + 1);
        EXPECT_EQ(image.buffer(i)[0], static_cast<std::uint8_t>(i));
        EXPECT_EQ(image.sequence(i), static_cast<std::uint32_t>(i));
        EXPECT_EQ(payload->buffers[index].first, image.buffer(i));
        EXPECT_EQ(document["detail"][index]["seq"], i);
    }
}

// The payload text is real JSON, and so is every "metadata" and "customfields" string inside
// it: parsing twice gives back exactly the values that were added, awkward bytes included.
TEST(ImageTest, PayloadTextAndNestedTextsParseBackToTheValuesAdded) {
    // Combines quotes, single backslashes, a newline, a tab, the control byte 1 and text that is
    // itself JSON with escaped quotes. It ends in a backslash, which would swallow the closing
    // quote if it were not escaped.
    const std::string awkward = "say \"hi\" \\ back\\slash\nnew line\ttab\x01 "
                                "{\"json\":\"in \\\"text\\\"\"} \\";
    const auto nested = std::make_shared<sdk::Object>();
    (*nested)["inner"] = awkward;

    sdk::Image image;
    for (std::uint32_t part = 0; part < 2; ++part) {
        // Built directly instead of with makeDetail, so that the awkward text also goes through
        // the PTP fields. The 4 by 1 image in Mono8 needs 4 bytes, which matches the pixels array
        // below.
        const sdk::ImageDetail detail(sdk::CameraInformation("cam", "part"),
                                      sdk::ImageInformation(part, 4, 1, "Mono8"),
                                      sdk::PTPInformation(awkward, "1\n2"));
        const std::uint8_t pixels[4] = {1, 2, 3, 4};
        image.addImagePart(pixels, sizeof pixels, detail);
        // The metadata is added after the part, by index, and still reaches the payload because
        // that is first requested further down.
        image.addImageDetailMetadata(static_cast<std::int32_t>(part), "text", awkward);
    }
    image.addImageDetailMetadata(1, "numbers", std::vector<std::string>{awkward, "", "\"\""});
    image.addImageDetailMetadata(1, "nested", nested);
    image.addImageDetailMetadata(1, "int", std::int32_t{-5});
    image.addImageDetailMetadata(1, "double", 2.5);
    image.addCustomField("note", awkward);
    image.addCustomField("flag", true);
    // 2^32 - 1, the largest value of the type. Rendered as a signed 32-bit number it would come
    // out as -1.
    image.addCustomField("unsigned", std::uint32_t{4294967295u});

    // First of the two parses. It gives the document, in which "metadata" and "customfields" are
    // still plain strings.
    const auto document = nlohmann::json::parse(image.zmqPayload()->metadataJson);
    EXPECT_EQ(document["count"], 2);
    EXPECT_EQ(document["version"], "1");
    EXPECT_EQ(document["timestamp"], image.timestamp());

    const nlohmann::json first{{"ptpstatus", awkward}, {"ptptimestamp", "1\n2"}, {"text", awkward}};
    // Both parts share the first three entries; the extra fields were added to part 1 only, so
    // part 0 must not show them.
    nlohmann::json second = first;
    second["numbers"] = {awkward, "", "\"\""};
    // A nested Object is expected as a JSON object inside the metadata, not as a string that would
    // need a third parse.
    second["nested"] = {{"inner", awkward}};
    second["int"] = -5;
    second["double"] = 2.5;
    ASSERT_EQ(document["detail"].size(), 2u);
    // get<std::string>() yields the inner text with one level of escaping removed, and the second
    // parse removes the other. The awkward bytes must survive both.
    EXPECT_EQ(nlohmann::json::parse(document["detail"][0]["metadata"].get<std::string>()), first);
    EXPECT_EQ(nlohmann::json::parse(document["detail"][1]["metadata"].get<std::string>()), second);
    EXPECT_EQ(nlohmann::json::parse(document["customfields"].get<std::string>()),
              (nlohmann::json{{"note", awkward}, {"flag", true}, {"unsigned", 4294967295u}}));
}

} // namespace
