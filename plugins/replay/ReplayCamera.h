#ifndef OSTREL_REPLAY_REPLAYCAMERA_H
#define OSTREL_REPLAY_REPLAYCAMERA_H

// The replay camera: the frames of one recording file played back as images, as recorded.

#include "RecordingReader.h"

#include <Ostrel/PluginKit/ParameterTable.h>
#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ostrel::Replay {

/// What the camera's parameters say, in typed form (docs/plugins/replay.md).
struct Settings {
    std::string pace = "recorded"; ///< "recorded", "rate" or "fastest"
    double frameRate = 10.0;       ///< frames per second under the pace "rate"
    std::int64_t firstFrame = 0;   ///< position of the first frame played
    std::int64_t lastFrame = -1;   ///< position of the last frame played; -1: the last one
    bool loop = false;             ///< after the last frame, play again from firstFrame
};

/// One recording file as a camera, its id the file's path. Connecting opens the file (refused,
/// naming the file, when it is no recording); each acquisition returns the next frame in range,
/// paced as "pace" says, and after the last one ends the stream (PluginKit::s_endOfStream) or,
/// with "loop", starts again at "first_frame".
class ReplayCamera : public SDK::Camera {
public:
    /// A camera for the recording at \p path (relative to the working folder); opens nothing.
    ReplayCamera(const std::string& path, SDK::PluginLogger& logger);
    ~ReplayCamera() override;

    SDK::CameraStatus getStatus() override;

protected:
    std::unique_ptr<SDK::Image> acquireImage() override;
    std::vector<SDK::CameraParameter> getConfig() override;
    std::vector<SDK::CameraParameterStatus>
    setConfig(const std::vector<SDK::CameraParameter>& parameters) override;
    void connectCamera() override;
    void disconnectCamera() override;

private:
    void declareParameters();
    void declareRange();
    /// Frames in the file (0 while disconnected).
    std::uint64_t frames() const;
    /// The position to play next: the one after the last played, or firstFrame again after the
    /// end with loop. \throws SDK::CameraException at the end of the stream or for a range past
    /// the recording's end.
    std::uint64_t nextPosition();
    /// The last position of the range: lastFrame, or the file's last frame.
    std::uint64_t lastPosition() const;
    /// Waits until the frame at \p position is due under the pace.
    void waitForFrame(std::uint64_t position);
    /// The image of the frame at \p position.
    std::unique_ptr<SDK::Image> imageAt(std::uint64_t position) const;
    /// Plays from firstFrame again, the pace's clock restarted.
    void rewind();

    SDK::PluginLogger& m_logger;
    Settings m_settings;
    std::unique_ptr<RecordingReader> m_reader;
    std::uint64_t m_position = 0; ///< the next position to play
    /// The pace's clock: when the previous frame played, and its recorded time in milliseconds
    /// since the epoch (none: the next frame plays at once and sets them).
    std::optional<std::chrono::steady_clock::time_point> m_due;
    std::optional<std::int64_t> m_recordedMs;
    PluginKit::ParameterTable m_parameters;
};

} // namespace Ostrel::Replay

#endif // OSTREL_REPLAY_REPLAYCAMERA_H
