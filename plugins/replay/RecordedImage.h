#ifndef OSTREL_REPLAY_RECORDEDIMAGE_H
#define OSTREL_REPLAY_RECORDEDIMAGE_H

// A recorded frame made an image again: its parts' bytes under the SDK records rebuilt from the
// recorded metadata text, so that the image renders that text byte for byte.

#include <Ostrel/SDK/Image.h>
#include <memory>
#include <string>
#include <vector>

namespace Ostrel::Replay {

/// One part of a recorded frame: its bytes and its label (the part group's "label").
struct RecordedPart {
    std::unique_ptr<SDK::ImageData> data;
    std::string label;
};

/// The image of a recorded frame: \p parts in order (taken over, not copied), each under the
/// detail rebuilt from the matching entry of \p metadataText's "detail" list, and the document's
/// fields ("version", "count", "timestamp", "customfields" and any other) as recorded.
///
/// Values keep their kinds: integers become Int (UInt when above the Int range; "seq" always
/// UInt, "width", "height" and "count" always Int), numbers with a point Double, texts String,
/// null a null Object, lists of texts StringArray (the empty list too), lists of objects
/// ObjectArray. The free metadata of each detail ("metadata") and the custom fields
/// ("customfields") are also parsed into the records' hidden Objects, so that the SDK's getters
/// (ptpTimestamp(), ptpStatus()) and later changes work. A detail's hidden camera id is its "id"
/// without "_<label>_<timestamp>" when the id ends so, otherwise \p fallbackCameraId.
///
/// \throws std::runtime_error saying what cannot be rebuilt: text that is not JSON (or not UTF-8,
///         which the parser refuses), a "detail" list whose length is not the number of parts, a
///         list mixing kinds, or an integer outside the SDK's 32-bit values.
std::unique_ptr<SDK::Image> recordedImage(const std::string& metadataText,
                                          std::vector<RecordedPart> parts,
                                          const std::string& fallbackCameraId);

} // namespace Ostrel::Replay

#endif // OSTREL_REPLAY_RECORDEDIMAGE_H
