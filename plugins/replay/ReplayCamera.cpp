/*
 * Plays a recording file as if it were a camera. connectCamera() opens the reader, and each
 * acquireImage() then picks a position, waits until that frame is due, rebuilds its image and
 * moves on by one. The parameters write to m_settings, and changing the range or the pace also
 * resets the playing state those steps share: m_position, the next frame to play, and m_due and
 * m_recordedMs, the time base for the next wait. m_reader is null while disconnected, and
 * acquiring needs it set.
 */
#include "ReplayCamera.h"

#include "RecordedImage.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/PluginKit/EndOfStream.h>
#include <Ostrel/SDK/Image.h>
#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

namespace Ostrel::Replay {

namespace {

// The values the "pace" parameter offers. acquireImage() and waitForFrame() compare against the
// same words, so a change here must be made there too.
const std::vector<std::string>& paces() {
    static const std::vector<std::string> s_paces{"recorded", "rate", "fastest"};
    return s_paces;
}

/// Days from 1970-01-01 to the civil date \p year-\p month-\p day (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Years are counted from March, which puts the leap day at the end: January and February
    // belong to the year before.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era is 400 years, or 146097 days, and the last constant moves day 0 to 1970-01-01. That
    // date becomes year 1969: era 4, year of era 369, day of year 306, day of era 135080, and
    // 584388 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

/// Milliseconds since the epoch of a timestamp "YYYY-MM-DDTHH:MM:SS.mmmZ", or none when the text
/// has another form.
std::optional<std::int64_t> millisecondsOf(const std::string& text) {
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
        return std::nullopt;
    }
    const auto field = [&text](std::size_t at, std::size_t length) {
        return Text::wholeNumber<std::int64_t>(std::string_view(text).substr(at, length));
    };
    const auto year = field(0, 4), month = field(5, 2), day = field(8, 2), hour = field(11, 2),
               minute = field(14, 2), second = field(17, 2), milli = field(20, 3);
    if (!year || !month || !day || !hour || !minute || !second || !milli) {
        return std::nullopt;
    }
    // For example, "1970-01-01T00:00:01.250Z" is day 0 and second 1, which gives 1250.
    const std::int64_t seconds =
        daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
    return seconds * 1000 + *milli;
}

} // namespace

ReplayCamera::ReplayCamera(const std::string& path, SDK::PluginLogger& logger)
    : Camera(path), m_logger(logger) {
    setVersion(OSTREL_PLUGIN_VERSION);
    declareParameters();
}

ReplayCamera::~ReplayCamera() = default;

void ReplayCamera::declareParameters() {
    Settings& s = m_settings; // the functions live in m_parameters, as long as the camera
    m_parameters.addEnum(
        "pace",
        "How fast frames play: recorded (the recorded intervals), rate (at frame_rate), fastest",
        paces(), [&s] { return s.pace; },
        [this](const std::string& pace) {
            m_settings.pace = pace;
            // Without a time base the next frame plays at once and starts a new one. "fastest"
            // never updates m_due, so a value kept from before it would be out of date.
            m_due.reset();
        });
    m_parameters
        .addFloat(
            "frame_rate", "Frames per second under the pace 'rate'", [&s] { return s.frameRate; },
            [this](double rate) {
                m_settings.frameRate = rate;
                m_due.reset();
            })
        .max(100000)
        .check([](double rate) {
            // waitForFrame() divides by the rate, so 0 must not get through.
            if (rate <= 0) {
                PluginKit::refuse("'frame_rate' must be above 0, got " + Text::numberText(rate));
            }
        });
    declareRange();
    m_parameters.addBool(
        "loop", "After the last frame, play again from first_frame (else the stream ends)",
        [&s] { return s.loop; }, [&s](bool loop) { s.loop = loop; });
    m_parameters.addInt("frames", "Frames in the recording (0 while disconnected)", [this] {
        // The parameter is an int, so a larger count shows as 2147483647; the same limit applies
        // to "position".
        return static_cast<int>(std::min<std::uint64_t>(frames(), 0x7fffffff));
    });
    m_parameters.addInt("position", "Position of the next frame to play", [this] {
        return static_cast<int>(std::min<std::uint64_t>(m_position, 0x7fffffff));
    });
}

void ReplayCamera::declareRange() {
    m_parameters
        .addInt(
            "first_frame", "Position in the recording of the first frame played",
            [this] { return static_cast<int>(m_settings.firstFrame); },
            [this](int first) {
                m_settings.firstFrame = first;
                // Any change to either end restarts playing at first_frame, even in the middle of
                // the range.
                rewind();
            })
        .min(0)
        .check([this](int first) {
            // Checked only while connected, against the frames seen when the file was last opened.
            // A value set while disconnected may be too high, and nextPosition() then reports it.
            if (m_reader && static_cast<std::uint64_t>(first) >= frames()) {
                PluginKit::refuse("'first_frame' must be below the recording's " +
                                  Text::decimal(frames()) + " frames, got " + Text::decimal(first));
            }
            if (m_settings.lastFrame >= 0 && first > m_settings.lastFrame) {
                PluginKit::refuse("'first_frame' must not be after 'last_frame' (" +
                                  Text::decimal(m_settings.lastFrame) + "), got " +
                                  Text::decimal(first));
            }
        });
    m_parameters
        .addInt(
            "last_frame", "Position in the recording of the last frame played; -1: the last one",
            [this] { return static_cast<int>(m_settings.lastFrame); },
            [this](int last) {
                m_settings.lastFrame = last;
                rewind();
            })
        .min(-1)
        .check([this](int last) {
            // -1 has to be sorted out before the cast, since as an unsigned value it would be
            // above every frame count.
            if (m_reader && last >= 0 && static_cast<std::uint64_t>(last) >= frames()) {
                PluginKit::refuse("'last_frame' must be below the recording's " +
                                  Text::decimal(frames()) + " frames or -1, got " +
                                  Text::decimal(last));
            }
            if (last >= 0 && last < m_settings.firstFrame) {
                PluginKit::refuse("'last_frame' must not be before 'first_frame' (" +
                                  Text::decimal(m_settings.firstFrame) + "), got " +
                                  Text::decimal(last));
            }
        });
}

SDK::CameraStatus ReplayCamera::getStatus() {
    return SDK::CameraStatus(isConnected() ? SDK::CameraStatus::Status::Online
                                           : SDK::CameraStatus::Status::Offline);
}

void ReplayCamera::connectCamera() {
    // The camera's id is the path of the recording. If opening throws, m_reader keeps its former
    // value and the playing state is not touched.
    m_reader = std::make_unique<RecordingReader>(cameraUniqueId());
    rewind();
    OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info,
                   cameraUniqueId() + " opened: " + Text::decimal(frames()) + " frames of " +
                       (m_reader->camera().empty() ? std::string("a camera") : m_reader->camera()));
}

void ReplayCamera::disconnectCamera() {
    m_reader.reset();
}

std::uint64_t ReplayCamera::frames() const {
    return m_reader ? m_reader->frameCount() : 0;
}

// Goes back to first_frame and drops the time base, so the first frame after it plays without a
// wait.
void ReplayCamera::rewind() {
    m_position = static_cast<std::uint64_t>(m_settings.firstFrame);
    m_due.reset();
    m_recordedMs.reset();
}

std::vector<SDK::CameraParameter> ReplayCamera::getConfig() {
    return m_parameters.records();
}

std::vector<SDK::CameraParameterStatus>
ReplayCamera::setConfig(const std::vector<SDK::CameraParameter>& parameters) {
    return m_parameters.setConfig(parameters, m_logger, cameraUniqueId(),
                                  [this](const std::string& name, const std::string& canonical) {
                                      OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info,
                                                     cameraUniqueId() + ": " + name + " = " +
                                                         canonical);
                                  });
}

// The last position to play; with last_frame -1 it grows with the recording. In that case frames()
// must not be 0, or the subtraction wraps around, which is why past() in nextPosition() tests for
// 0 first.
std::uint64_t ReplayCamera::lastPosition() const {
    return m_settings.lastFrame >= 0 ? static_cast<std::uint64_t>(m_settings.lastFrame)
                                     : frames() - 1;
}

// Decides which frame comes next, or throws when there is none. Looking for new frames comes
// before looping, so a file still being recorded is played on to its newest frame before it starts
// over.
std::uint64_t ReplayCamera::nextPosition() {
    // A function rather than a stored flag, because both the refresh and the rewind below change
    // its answer.
    const auto past = [this] { return frames() == 0 || m_position > lastPosition(); };
    if (past() && !m_reader->finished()) {
        // If this throws, the reader has no frames and is not finished, so the next call comes
        // here and tries again.
        m_reader->refresh(); // a file being recorded may have more frames by now
    }
    // At first_frame already, a rewind would lead back to the same place, so the errors below
    // report it. Otherwise, with first_frame 2 and 10 frames, position 10 goes back to 2.
    if (past() && m_settings.loop &&
        m_position != static_cast<std::uint64_t>(m_settings.firstFrame)) {
        rewind();
    }
    if (m_position >= frames()) {
        // Standing at a first_frame above 0 that the recording does not reach is reported as a
        // matter of that setting: first_frame 50 with 20 frames, for instance. Other cases, an
        // empty recording included, are the end of the stream.
        throw SDK::CameraException(
            m_position == static_cast<std::uint64_t>(m_settings.firstFrame) && m_position > 0
                ? "first_frame " + Text::decimal(m_position) + " is past the recording's end (" +
                      Text::decimal(frames()) + " frames)"
                : std::string(PluginKit::s_endOfStream) + ": the recording has no more frames (" +
                      Text::decimal(frames()) + ")");
    }
    // Only a set last_frame leads here: position 10 with last_frame 9 in a recording of 100
    // frames.
    if (past()) {
        throw SDK::CameraException(std::string(PluginKit::s_endOfStream) +
                                   ": played to last_frame " + Text::decimal(lastPosition()));
    }
    return m_position;
}

// Sleeps until the frame is due, measured from when the previous one was due or played. Without a
// usable time base there is no wait.
void ReplayCamera::waitForFrame(std::uint64_t position) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> due;
    if (m_settings.pace == "rate" && m_due) {
        // A rate of 25 puts the frame 40 ms after the last one. The cast is needed because the
        // clock counts in whole ticks.
        due = *m_due + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(1.0 / m_settings.frameRate));
    }
    if (m_settings.pace == "recorded") {
        const std::optional<std::int64_t> recorded = millisecondsOf(m_reader->timestamp(position));
        // Recorded times of 1000 and 1040 ms put this frame 40 ms after the last. If the recorded
        // time goes backwards or cannot be parsed, the frame plays at once.
        if (m_due && m_recordedMs && recorded && *recorded >= *m_recordedMs) {
            due = *m_due + std::chrono::milliseconds(*recorded - *m_recordedMs);
        }
        // Stored even when empty: after a timestamp that cannot be parsed, the following frame has
        // nothing to measure from and plays at once too.
        m_recordedMs = recorded;
    }
    if (due && now < *due) {
        std::this_thread::sleep_until(*due);
    }
    // A frame on time passes on its due time, not the moment of waking, so small oversleeps do not
    // add up. A late one starts a new base: due at 1040 ms but reached at 1075, with 40 ms
    // intervals, it makes the next due at 1115 rather than in a burst to catch up.
    m_due = due && now < *due ? *due : now;
}

std::unique_ptr<SDK::Image> ReplayCamera::imageAt(std::uint64_t position) const {
    std::vector<RecordedPart> parts;
    // The reference stays valid through the loop because nothing here refreshes the reader.
    const std::vector<PartShape>& shapes = m_reader->parts(position);
    for (std::size_t index = 0; index < shapes.size(); ++index) {
        // Read straight into the part's own buffer: no copy.
        auto data = std::make_unique<SDK::ImageData>(shapes[index].frameBytes);
        m_reader->readPart(position, index, data->data());
        parts.push_back({std::move(data), shapes[index].label});
    }
    // Covers reading the metadata text and rebuilding the image. Errors from readPart() above pass
    // unchanged, with the file, part and frame already in their text.
    try {
        return recordedImage(m_reader->metadata(position), std::move(parts), m_reader->camera());
    } catch (const std::runtime_error& failure) {
        throw SDK::CameraException(cameraUniqueId() + ": frame " + Text::decimal(position) + ": " +
                                   failure.what());
    }
}

std::unique_ptr<SDK::Image> ReplayCamera::acquireImage() {
    const std::uint64_t position = nextPosition();
    if (m_settings.pace != "fastest") {
        waitForFrame(position);
    }
    // The position moves on only after the image is complete, so if this throws, the next call
    // tries the same frame again.
    std::unique_ptr<SDK::Image> image = imageAt(position);
    increaseImageSequenceCounter();
    ++m_position;
    return image;
}

} // namespace Ostrel::Replay
