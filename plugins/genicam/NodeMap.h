#ifndef OSTREL_GENICAM_NODEMAP_H
#define OSTREL_GENICAM_NODEMAP_H

// A device's GenICam node map as camera parameters: the features a user reads and sets, found
// by walking the map's categories, and writing one feature with the reason for a refusal.

#include <Ostrel/SDK/CameraParameter.h>
#include <arv.h>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Ostrel::Genicam {

class NodeMap {
public:
    /// The node map of \p device, which must outlive this object.
    explicit NodeMap(ArvDevice* device);

    /// Every feature a user reads or sets, in category order: integers, floats, enumerations,
    /// booleans and strings that are implemented and available now (commands, categories and
    /// raw registers left out), with value, limits, increment, available entries, whether it is
    /// read-only now, and the node's description.
    std::vector<SDK::CameraParameter> parameters() const;

    /// Writes \p text to the feature \p name; returns the value read back.
    /// \throws std::invalid_argument with the reason: unknown feature, one that holds no value,
    ///         not available or not writable now, a value outside the limits or off the
    ///         increment, an unavailable entry, or the device's own error.
    std::string set(const std::string& name, const std::string& text);

    /// The GenICam name of a pixel format code, from the device's PixelFormat entries;
    /// empty when the device has no entry with that code.
    std::string pixelFormatName(std::int64_t code) const;

    /// The device's PTP state: the text of its PTP status feature when PTP is enabled,
    /// "Disabled" otherwise (also for a device without PTP).
    std::string ptpStatus() const;

    /// The names parameters() lists.
    std::vector<std::string> featureNames() const;

private:
    std::optional<SDK::CameraParameter> describe(const std::string& name) const;

    ArvGc* m_genicam;
    std::map<std::int64_t, std::string> m_pixelFormats;
};

} // namespace Ostrel::Genicam

#endif // OSTREL_GENICAM_NODEMAP_H
