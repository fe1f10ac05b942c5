// The checks of the images a camera acquires: each acquisition gives an image, every image has
// whole parts, each part's buffer holds what its size and format need, each image is a message
// a receiver accepts, and frame numbers increase.

#include "../Checks.h"
#include "../Support.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/Object.h>
#include <Ostrel/SDK/PixelFormat.h>
#include <Ostrel/Transport/WireFormat.h>
#include <algorithm>
#include <optional>
#include <string_view>

namespace Ostrel::Conformance {

namespace {

using Text::decimal;

// Takes images from a connected camera once and then judges those same images in several ways. The
// acquiring check fills `context.camera->images`, and the later checks only read that list, so
// they must run after it. The part check comes before the size, wire and sequence checks because
// they use part counts, sizes and indexes that it has already tested. Each check returns at the
// first fault it finds, with a label naming the image and mostly the part. The table at the end
// ties each check to its name, the checks it builds on and its texts.
std::string imageLabel(std::size_t index) {
    return "image " + decimal(index + 1);
}

// Images are labelled from 1 but parts keep their index from 0, so `partLabel(0, 0)` gives "image
// 1 part 0".
std::string partLabel(std::size_t image, std::int32_t part) {
    return imageLabel(image) + " part " + decimal(part);
}

Outcome imageAcquire(Context& context) {
    std::vector<std::unique_ptr<SDK::Image>>& images = context.camera->images;
    // Images of an earlier run are dropped first, so the list never mixes two runs, even when an
    // acquisition below fails part way.
    images.clear();
    for (std::uint64_t i = 0; i < context.options.images; ++i) {
        std::unique_ptr<SDK::Image> image =
            call(context, imageLabel(i) + ": safeAcquireImage",
                 [&] { return context.device().safeAcquireImage(); });
        if (!image) {
            return fail(imageLabel(i) + ": safeAcquireImage returned no image");
        }
        // The list takes ownership here. The later checks read buffers through addresses held by
        // these images, so the images must stay in the list until those checks are done.
        images.push_back(std::move(image));
    }
    return pass(counted(images.size(), "image") + " acquired");
}

// Passing this check gives the later ones their ground: at least one part per image, as many
// buffers as parts, and a width and height above 0 for each part.
Outcome imageParts(Context& context) {
    const std::vector<std::unique_ptr<SDK::Image>>& images = context.camera->images;
    std::size_t parts = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        SDK::Image& image = *images[i];
        const std::int32_t count = image.count();
        // Tested before the cast below, since a count of -1 would turn into a huge unsigned number
        // there.
        if (count < 1) {
            return fail(imageLabel(i) + " has no part (an image has at least one)");
        }
        const std::size_t buffers = image.zmqPayload()->buffers.size();
        if (buffers != static_cast<std::size_t>(count)) {
            return fail(imageLabel(i) + " counts " + counted(count, "part") + " but holds " +
                        counted(buffers, "buffer"));
        }
        for (std::int32_t part = 0; part < count; ++part) {
            // The sizes are signed, so zero and negative values are both refused here.
            if (image.width(part) <= 0 || image.height(part) <= 0) {
                return fail(partLabel(i, part) + " is " + decimal(image.width(part)) + " x " +
                            decimal(image.height(part)) + " pixels");
            }
            if (image.pixelFormat(part).empty()) {
                return fail(partLabel(i, part) + " has no pixel format");
            }
        }
        parts += static_cast<std::size_t>(count);
    }
    return pass(counted(parts, "part") + " in " + counted(images.size(), "image") +
                ", each with a buffer, a size and a pixel format");
}

// Compares each buffer with the size its format needs. A format without known info is no fault: it
// is noted for the reason and its part is left out of `checked`.
Outcome imageSizes(Context& context) {
    const std::vector<std::unique_ptr<SDK::Image>>& images = context.camera->images;
    std::vector<std::string> unknown;
    std::size_t checked = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const SDK::Image& image = *images[i];
        for (std::int32_t part = 0; part < image.count(); ++part) {
            const std::string& format = image.pixelFormat(part);
            const auto info = SDK::pixelFormatInfo(format);
            if (!info) {
                // Keeps each unknown format once, in the order first met, so ten parts of one
                // unknown format add a single name to the reason.
                if (std::find(unknown.begin(), unknown.end(), format) == unknown.end()) {
                    unknown.push_back(format);
                }
                continue;
            }
            // The casts to unsigned rely on the part check having refused sizes of 0 or less; a
            // width of -1 would become 2^64 - 1 here.
            const auto width = static_cast<std::uint64_t>(image.width(part));
            const auto height = static_cast<std::uint64_t>(image.height(part));
            const auto expected = info->imageBytes(width, height);
            // An empty `expected` means no byte count could be given for this size. It must be
            // tested before the value is read, and it fails the part as "too many". Otherwise the
            // match is exact: where 8 bytes are needed, a buffer of 7 and one of 9 both fail.
            if (!expected || *expected != image.bufferSize(part)) {
                return fail(partLabel(i, part) + " holds " + decimal(image.bufferSize(part)) +
                            " bytes, but " + decimal(width) + " x " + decimal(height) + " " +
                            format + " takes " + (expected ? decimal(*expected) : "too many"));
            }
            ++checked;
        }
    }
    return pass(counted(checked, "part") + " of a known format, each with exactly its bytes" +
                (unknown.empty() ? std::string()
                                 : "; formats the SDK does not know, not size-checked: " +
                                       Text::joined(unknown, ", ")));
}

/// Why \p text is not a JSON object under the wire format's rules, or nothing when it is. The
/// transport checks a detail's "metadata" text as exactly that, so the text is checked as the
/// metadata of a one-part message whose format is unknown (which has no size check).
std::optional<std::string> jsonObjectFault(const std::string& text) {
    // Apart from "metadata", the fields hold fixed values, so the outcome varies only with the
    // text under test.
    auto detail = std::make_shared<SDK::Object>();
    (*detail)["id"] = std::string("check_part_0");
    (*detail)["seq"] = std::uint32_t{0};
    (*detail)["timestamp"] = std::string("0");
    (*detail)["width"] = std::int32_t{1};
    (*detail)["height"] = std::int32_t{1};
    (*detail)["format"] = std::string("ostrel-check-unknown-format");
    (*detail)["metadata"] = text;
    auto document = std::make_shared<SDK::Object>();
    (*document)["version"] = std::string("1");
    (*document)["count"] = std::int32_t{1};
    (*document)["detail"] = std::vector<std::shared_ptr<SDK::Object>>{detail};
    // The message is kept in a named string because the check gets only a view of it. The empty
    // view after it stands for the buffer of the one part, matching the count of 1 and the single
    // detail.
    const std::string frame = SDK::Object::toString(document);
    const Transport::MessageCheck check = Transport::checkMessage({frame, std::string_view()});
    // The result is a fault, not a success flag: an empty optional means the text was accepted.
    return check.ok() ? std::nullopt : std::optional<std::string>(check.error);
}

// Lays out each image as the frames of a message, the JSON text first and then one frame per
// buffer in part order, and lets the transport's own check judge it.
Outcome imageWire(Context& context) {
    const std::vector<std::unique_ptr<SDK::Image>>& images = context.camera->images;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::unique_ptr<SDK::ZmqPayload>& payload = images[i]->zmqPayload();
        std::vector<std::string_view> frames{payload->metadataJson};
        for (const auto& [address, size] : payload->buffers) {
            // The buffer is viewed in place, not copied, which holds because the image stays in
            // the camera's list during the check.
            frames.emplace_back(reinterpret_cast<const char*>(address), size);
        }
        const Transport::MessageCheck check = Transport::checkMessage(frames);
        if (!check.ok()) {
            return fail(imageLabel(i) + " is no message a receiver accepts: " + check.error);
        }
        const std::string fields = images[i]->customFields(); // empty: none
        // Empty custom fields mean there are none and skip the JSON test, since an empty text is
        // not a JSON object and would fail it.
        if (auto fault = fields.empty() ? std::nullopt : jsonObjectFault(fields)) {
            return fail(imageLabel(i) + ": its custom fields are no JSON object: " + *fault);
        }
    }
    return pass("every image is a message a receiver accepts (JSON texts, fields, CRC-32 where "
                "given) with custom fields that are a JSON object");
}

// Compares each image with the one before it, part by part, so a fault names the first image whose
// number did not grow.
Outcome imageSequence(Context& context) {
    const std::vector<std::unique_ptr<SDK::Image>>& images = context.camera->images;
    if (images.size() < 2) {
        return skip("one image only, nothing to compare (--images)");
    }
    // Images may differ in their number of parts, so only the parts that all of them have are
    // compared: with counts of 2 and 3, parts 0 and 1. The early return above ensures that
    // `front()` exists.
    std::int32_t parts = images.front()->count();
    for (const auto& image : images) {
        parts = std::min(parts, image->count());
    }
    for (std::int32_t part = 0; part < parts; ++part) {
        for (std::size_t i = 1; i < images.size(); ++i) {
            const std::uint32_t before = images[i - 1]->sequence(part);
            const std::uint32_t now = images[i]->sequence(part);
            // Unsigned subtraction lets the number wrap. From 4294967295 to 0 the step is 1 and
            // passes; from 5 to 4 it is 4294967295, at least 2^31, and counts as going back; equal
            // numbers give 0. Gaps are accepted, so 5 to 9 passes.
            const std::uint32_t step = now - before; // modulo 2^32, as receivers count
            if (step == 0 || step >= (std::uint32_t{1} << 31)) {
                return fail(partLabel(i, part) + " has the frame number " + decimal(now) +
                            " after " + decimal(before) + " (frame numbers must increase)");
            }
        }
    }
    std::vector<std::string> numbers;
    // The reason lists the numbers of part 0 only, which every image has once the part check has
    // passed.
    for (const auto& image : images) {
        numbers.push_back(decimal(image->sequence(0)));
    }
    return pass("frame numbers increase: " + Text::joined(numbers, ", "));
}

} // namespace

// The list of names after the scope gives the checks that each entry builds on. A check that
// starts to rely on another's result needs that name added here.
Area imageChecks() {
    constexpr Scope C = Scope::Camera;
    return {
        "images",
        {
            {"image.acquire",
             C,
             {"camera.connect"},
             imageAcquire,
             "each of `--images` acquisitions returns an image",
             "an acquisition that throws or returns no image on a connected camera"},
            {"image.parts",
             C,
             {"image.acquire"},
             imageParts,
             "each image has at least one part, a buffer per part, a width and height above 0 and "
             "a pixel format",
             "images that hosts cannot read: no part, a part without its buffer, size or pixel "
             "format"},
            {"image.sizes",
             C,
             {"image.parts"},
             imageSizes,
             "each part of a format `<Ostrel/SDK/PixelFormat.h>` knows holds exactly "
             "`imageBytes(width, height)` bytes; other formats are named in the reason",
             "buffers shorter or longer than their width, height and format need, which readers "
             "read past or misalign"},
            {"image.wire",
             C,
             {"image.sizes"},
             imageWire,
             "each image is a message a receiver accepts (`Ostrel::Transport::checkMessage`: JSON "
             "texts, fields, CRC-32 where given), and its custom fields are a JSON object",
             "images that receivers refuse once sent: malformed JSON texts or fields, a wrong "
             "CRC-32, custom fields that are no JSON object"},
            {"image.sequence",
             C,
             {"image.parts"},
             imageSequence,
             "the frame number of each part grows from image to image",
             "frame numbers that stand still or go back, so that receivers count images as lost "
             "or repeated"},
        }};
}

} // namespace Ostrel::Conformance
