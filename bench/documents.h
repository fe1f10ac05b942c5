// The representative images and metadata documents that the benchmarks render, assemble and
// send, built through the public API exactly as a camera plug-in builds them; the equivalent
// trees of the peers (RapidJSON, nlohmann-json); and the checks that prove every renderer writes
// the same text before anything is timed.
#ifndef OSTREL_BENCH_DOCUMENTS_H
#define OSTREL_BENCH_DOCUMENTS_H

#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <Ostrel/SDK/Object.h>
#include <charconv>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <string>
#include <utility>
#include <vector>

namespace ostrel_bench {

namespace sdk = Ostrel::SDK::v1;

/// Geometry of the simulated sensor: one part of 4096 x 2048 Mono8 is 8 MiB.
constexpr std::int32_t kPartWidth = 4096;
constexpr std::int32_t kPartHeight = 2048;
constexpr std::uint64_t kPartBytes = std::uint64_t{kPartWidth} * kPartHeight;

/// One named value of free metadata.
using Field = std::pair<std::string, sdk::ObjectValue>;

/// The ten metadata fields a plug-in attaches to part \p part of frame \p sequence (besides the
/// two PTP fields every detail carries): doubles, ints, an unsigned int, a bool, and strings
/// with double quotes inside. Doubles have at most six decimals, so their "%f" text reads back
/// as the same double. There is no "crc32" among them: the streaming benchmark whose
/// receiver checksums every part adds it through makeImage's extraPartFields.
std::vector<Field> partFields(int part, std::uint32_t sequence);

/// Everything a detail's "metadata" text holds for part \p part of frame \p sequence: the PTP
/// status and timestamp, then partFields().
std::vector<Field> detailFields(int part, std::uint32_t sequence);

/// The image-level custom fields of frame \p sequence.
std::vector<Field> imageFields(std::uint32_t sequence);

/// A detail for part \p part of frame \p sequence with its PTP data and partFields().
sdk::ImageDetail makeDetail(int part, std::uint32_t sequence);

/// An image of \p parts parts, each described by makeDetail() and holding a copy of
/// \p partBytes bytes from \p source (which must hold that many), plus imageFields().
/// \p extraPartFields are added to every part's metadata after partFields() (the streaming
/// benchmarks add the "crc32" of the bytes this way, for the receiver to check).
std::unique_ptr<sdk::Image> makeImage(int parts, std::uint32_t sequence, const std::uint8_t* source,
                                      std::uint64_t partBytes,
                                      const std::vector<Field>& extraPartFields = {});

/// A detail's metadata Object (the one "_metadataObject" holds): the tree that every
/// addMetadata call renders, and the one of our documents that holds numbers of every kind.
std::shared_ptr<sdk::Object> detailMetadataObject(const sdk::ImageDetail& detail);

/// The same tree as a RapidJSON document (hidden keys left out, entries in our key order).
void toRapidJson(const std::shared_ptr<sdk::Object>& object, rapidjson::Document& document);

/// The same tree as an nlohmann::json value (hidden keys left out).
nlohmann::json toNlohmann(const std::shared_ptr<sdk::Object>& object);

/// RapidJSON's writer with doubles written as the C library's "%f" text (six decimals), which
/// is what Object::toString writes; everything else is RapidJSON's own code.
template <typename OutputStream> class SixDecimalWriter : public rapidjson::Writer<OutputStream> {
public:
    using Base = rapidjson::Writer<OutputStream>;
    using Base::Base;

    // Hides Base::Double: Document::Accept calls the handler it is given by its own type.
    bool Double(double value) {
        char text[330];
        const auto result =
            std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
        return Base::RawValue(text, static_cast<std::size_t>(result.ptr - text),
                              rapidjson::kNumberType);
    }
};

/// Renders \p document with SixDecimalWriter into \p buffer (appended to what it holds).
void writeRapidJson(const rapidjson::Document& document, rapidjson::StringBuffer& buffer);

/// Checks, before anything is timed, that for \p object: RapidJSON writes exactly our text;
/// nlohmann-json parses our text back to the values of the tree; and every nested "metadata"
/// and "customfields" text parses back to the fields the plug-in added (\p partFieldsOf gives
/// the expected fields of detail i, \p customFields those of the image). Returns an empty
/// string when all hold, otherwise a description of the first difference.
std::string checkDocument(const std::shared_ptr<sdk::Object>& object,
                          const std::vector<std::vector<Field>>& partFieldsOf,
                          const std::vector<Field>& customFields);

/// The fields as nlohmann::json, the way a receiver reads them.
nlohmann::json fieldsToJson(const std::vector<Field>& fields);

} // namespace ostrel_bench

#endif // OSTREL_BENCH_DOCUMENTS_H
