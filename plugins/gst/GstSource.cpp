#include "GstSource.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/PluginKit/EndOfStream.h>
#include <Ostrel/SDK/Camera.h>
#include <dlfcn.h>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

namespace Ostrel::Gst {

namespace SDK = Ostrel::SDK;

namespace {

constexpr const char* kSinkName = "ostrelsink";
constexpr const char* kConvertName = "ostrelconvert";

/// Deletes a GError on leaving scope.
struct ErrorGuard {
    GError* error = nullptr;
    ~ErrorGuard() { g_clear_error(&error); }
    std::string message() const { return error != nullptr ? error->message : "unknown error"; }
};

/// What follows the source: conversion to the delivered caps, then the appsink. Samples are
/// delivered at the pace of their timestamps (sync), and the sink keeps no sample of its own.
std::string conversionPart(const SourcePlan& plan) {
    return std::string("videoconvert name=") + kConvertName + " ! videoscale" +
           (plan.convertRate ? " ! videorate" : "") + " ! " + plan.outputCaps +
           " ! appsink name=" + kSinkName + " sync=true enable-last-sample=false";
}

/// The pipeline of \p description, sunk (owned by the caller), or null with \p error set.
GstElement* parsed(const std::string& description, ErrorGuard& error) {
    GstElement* element = gst_parse_launch_full(description.c_str(), nullptr,
                                                GST_PARSE_FLAG_FATAL_ERRORS, &error.error);
    if (element == nullptr) {
        return nullptr;
    }
    if (error.error != nullptr) { // a partly built pipeline: not usable
        gst_object_unref(gst_object_ref_sink(element));
        return nullptr;
    }
    return GST_ELEMENT(gst_object_ref_sink(element));
}

/// The last line of a GStreamer debug text: the reason ("streaming stopped, reason
/// not-negotiated (-4)"), without the source file and element path before it.
std::string reasonOf(const gchar* debug) {
    if (debug == nullptr) {
        return "";
    }
    std::string_view text(debug);
    const std::size_t newline = text.find_last_of('\n');
    return std::string(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

std::string errorText(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
                       (error != nullptr ? error->message : "error");
    const std::string reason = reasonOf(debug);
    if (!reason.empty()) {
        text += " (" + reason + ")";
    }
    g_clear_error(&error);
    g_free(debug);
    return text;
}

} // namespace

void ensureGstreamer() {
    static std::once_flag s_once;
    static std::string s_failure;
    std::call_once(s_once, [] {
        // GStreamer registers its types with GObject, which is never unloaded; if these
        // libraries went away with this plug-in, loading the plug-in again would register the
        // same types twice. So they stay loaded for the life of the process.
        for (const char* library :
             {"libgstreamer-1.0.so.0", "libgstapp-1.0.so.0", "libgstvideo-1.0.so.0"}) {
            (void)::dlopen(library, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
        ErrorGuard error;
        if (!gst_init_check(nullptr, nullptr, &error.error)) {
            s_failure = "GStreamer cannot be initialised: " + error.message();
        }
    });
    if (!s_failure.empty()) {
        throw SDK::CameraException(s_failure);
    }
}

std::string parseError(const std::string& description) {
    ensureGstreamer();
    ErrorGuard error;
    SourcePlan check;
    check.outputCaps = "video/x-raw";
    GstElement* pipeline = parsed(description + " ! " + conversionPart(check), error);
    if (pipeline == nullptr) {
        return error.message();
    }
    gst_object_unref(pipeline);
    return "";
}

GstSource::GstSource(const SourcePlan& plan)
    : m_queueLength(plan.queueLength < 1 ? 1 : plan.queueLength) {
    ensureGstreamer();
    build(plan);
    try {
        start();
    } catch (...) {
        stop();
        throw;
    }
}

GstSource::~GstSource() {
    stop();
}

void GstSource::build(const SourcePlan& plan) {
    ErrorGuard error;
    if (plan.device == nullptr) {
        m_description = plan.description + " ! " + conversionPart(plan);
        m_pipeline = parsed(m_description, error);
        if (m_pipeline == nullptr) {
            fail("the pipeline does not parse: " + error.message());
        }
    } else {
        m_pipeline = parsed(conversionPart(plan), error);
        if (m_pipeline == nullptr) {
            fail("the pipeline does not parse: " + error.message());
        }
        m_description = addDevice(plan) + " ! " + conversionPart(plan);
    }
    GstBus* bus = gst_element_get_bus(m_pipeline);
    gst_bus_set_sync_handler(bus, &GstSource::onBusMessage, this, nullptr);
    gst_object_unref(bus);

    GstElement* sink = gst_bin_get_by_name(GST_BIN(m_pipeline), kSinkName);
    GstAppSinkCallbacks callbacks{};
    callbacks.eos = &GstSource::onEos;
    callbacks.new_sample = &GstSource::onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
}

std::string GstSource::addDevice(const SourcePlan& plan) {
    GstElement* source = gst_device_create_element(plan.device, nullptr);
    if (source == nullptr || !gst_bin_add(GST_BIN(m_pipeline), source)) {
        stop();
        fail("the device gives no source element");
    }
    GstElementFactory* factory = gst_element_get_factory(source);
    std::string text = factory != nullptr ? GST_OBJECT_NAME(factory) : "device";
    GstElement* filter = nullptr;
    if (!plan.deviceCaps.empty()) {
        GstCaps* caps = gst_caps_from_string(plan.deviceCaps.c_str());
        filter = caps != nullptr ? gst_element_factory_make("capsfilter", nullptr) : nullptr;
        if (filter != nullptr) {
            g_object_set(filter, "caps", caps, nullptr);
            gst_bin_add(GST_BIN(m_pipeline), filter);
        }
        if (caps != nullptr) {
            gst_caps_unref(caps);
        }
        text += " ! " + plan.deviceCaps;
    }
    GstElement* convert = gst_bin_get_by_name(GST_BIN(m_pipeline), kConvertName);
    const bool linked = filter != nullptr
                            ? gst_element_link_many(source, filter, convert, nullptr)
                            : plan.deviceCaps.empty() && gst_element_link(source, convert);
    gst_object_unref(convert);
    if (!linked) {
        stop();
        fail("the device's source cannot be linked to the conversion (" + text + ")");
    }
    return text;
}

void GstSource::start() {
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::string reason;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            reason = m_error;
        }
        fail("the pipeline cannot start" + (reason.empty() ? "" : ": " + reason));
    }
}

void GstSource::stop() noexcept {
    if (m_pipeline == nullptr) {
        return;
    }
    // Setting the pipeline to NULL joins its streaming threads: no callback runs after this.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(m_pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
    for (GstSample* sample : m_samples) {
        gst_sample_unref(sample);
    }
    m_samples.clear();
}

void GstSource::fail(const std::string& what) const {
    throw SDK::CameraException(what);
}

QueuedSample GstSource::next(std::chrono::duration<double> timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_arrived.wait_for(lock, timeout,
                       [this] { return !m_samples.empty() || m_eos || !m_error.empty(); });
    // Samples that arrived before an error or the end are delivered first.
    if (!m_samples.empty()) {
        GstSample* sample = m_samples.front();
        m_samples.pop_front();
        return {sample, m_drops};
    }
    if (!m_error.empty()) {
        fail(m_error);
    }
    if (m_eos) {
        fail(std::string(PluginKit::s_endOfStream) + ": the source has no more images");
    }
    fail("no image within " + Text::fixed(timeout.count(), 1) + " s (see 'timeout')");
}

GstFlowReturn GstSource::onSample(GstAppSink* sink, void* self) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) {
        return GST_FLOW_OK;
    }
    auto* source = static_cast<GstSource*>(self);
    GstSample* dropped = nullptr;
    try {
        const std::lock_guard<std::mutex> lock(source->m_mutex);
        if (source->m_samples.size() >= source->m_queueLength) {
            dropped = source->m_samples.front();
            source->m_samples.pop_front();
            ++source->m_drops;
        }
        source->m_samples.push_back(sample);
    } catch (...) { // no memory for the queue: the sample counts as dropped
        gst_sample_unref(sample);
    }
    source->m_arrived.notify_one();
    if (dropped != nullptr) {
        gst_sample_unref(dropped);
    }
    return GST_FLOW_OK;
}

void GstSource::onEos(GstAppSink*, void* self) {
    auto* source = static_cast<GstSource*>(self);
    {
        const std::lock_guard<std::mutex> lock(source->m_mutex);
        source->m_eos = true;
    }
    source->m_arrived.notify_one();
}

GstBusSyncReply GstSource::onBusMessage(GstBus*, GstMessage* message, void* self) {
    // Nobody reads the bus: errors are kept for the next acquisition, everything else dropped.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        auto* source = static_cast<GstSource*>(self);
        try {
            std::string text = errorText(message);
            const std::lock_guard<std::mutex> lock(source->m_mutex);
            if (source->m_error.empty()) {
                source->m_error = std::move(text);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(source->m_mutex);
            source->m_eos = true; // no memory for the text: the stream ends all the same
        }
        source->m_arrived.notify_one();
    }
    gst_message_unref(message); // a sync handler that drops a message unrefs it
    return GST_BUS_DROP;
}

} // namespace Ostrel::Gst
