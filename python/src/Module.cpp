// The compiled part of the `ostrel` package (ostrel._ostrel): plug-ins, cameras and the stream
// receiver on the host library and the transport. The package's __init__.py adds the pure-Python
// parts (typed parameters, statuses, the logging bridge's Python end).
//
// Every call that may wait (a camera operation, a receive, any call to an isolated plug-in's
// helper process) runs without the GIL. Every C++
// exception is translated: plug-in failures to PluginError, camera failures to CameraError,
// receiver failures to ReceiveError (all derived from ostrel.Error; a sender that ended its stream
// to its subclass StreamEndedError), bad arguments to ValueError.

#include "Acquirer.h"
#include "Images.h"
#ifdef OSTREL_PYTHON_RECORDING
#include "Recording.h"
#endif

#include <Ostrel/Host/CameraSession.h>
#include <Ostrel/Host/IsolatedPlugin.h>
#include <Ostrel/Host/PluginHandle.h>
#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <Ostrel/SDK/Object.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <Ostrel/Transport/Carrier.h>
#include <Ostrel/Transport/FrameMemory.h>
#include <chrono>
#include <cmath>
#include <optional>
#include <pybind11/stl.h>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Ostrel::Python {

namespace {

namespace SDK = Ostrel::SDK;
namespace Host = Ostrel::Host;
namespace Transport = Ostrel::Transport;

// The C++ sides of ostrel.PluginError, CameraError and ReceiveError.
struct PluginFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct CameraFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct ReceiveFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
/// The C++ side of ostrel.StreamEndedError: the sender ended its stream or went away.
struct StreamEnded : ReceiveFailure {
    using ReceiveFailure::ReceiveFailure;
};

/// Runs \p call and rethrows any failure but a bad argument or lack of memory as \p Failure,
/// with the original message. error_already_set (Python's own) passes unchanged.
template <typename Failure, typename Call> auto translated(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const py::error_already_set&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const Failure&) {
        throw;
    } catch (const std::exception& failure) {
        throw Failure(failure.what());
    } catch (...) {
        throw Failure("unknown exception (not derived from std::exception)");
    }
}

/// Runs \p call without the GIL, translating failures as translated() does.
template <typename Failure, typename Call> auto released(Call&& call) -> decltype(call()) {
    py::gil_scoped_release unlocked;
    return translated<Failure>(std::forward<Call>(call));
}

// --- logging -------------------------------------------------------------------------------------

/// Whether the interpreter is shutting down: a plug-in thread must not take the GIL then.
bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

/// The plug-ins' log callback: hands each line to ostrel._log (logging.getLogger("ostrel.<name>")).
/// Runs on any thread, the plug-in's own included (for an isolated plug-in: the thread whose call
/// to the helper read the line), holding the GIL or not: it takes the GIL itself (a no-op when
/// held), and nothing it does may throw into the plug-in (a Python failure is reported as
/// unraisable and dropped).
void logToPython(SDK::PluginLogLevel level, const std::string& message, const std::string& file,
                 std::int32_t line) {
    try {
        if (!Py_IsInitialized() || interpreterFinalizing()) {
            return;
        }
        py::gil_scoped_acquire locked;
        try {
            py::module_::import("ostrel").attr("_log")(static_cast<int>(level), py::bytes(message),
                                                       file, line);
        } catch (py::error_already_set& failure) {
            failure.discard_as_unraisable("ostrel: plug-in log line");
        }
    } catch (...) {
        // The line is lost rather than the plug-in's call.
    }
}

/// Runs \p work without the GIL when this thread holds it, unless the interpreter is shutting
/// down (another thread must not run then). For destructors, which Python may run anywhere.
template <typename Work> void withoutGil(Work&& work) {
    if (PyGILState_Check() == 0 || interpreterFinalizing()) {
        work();
        return;
    }
    py::gil_scoped_release unlocked;
    work();
}

// --- plug-ins ------------------------------------------------------------------------------------

/// A Host::PluginHandle (in this process or in its own helper process: the same cameras and
/// images either way) with Python's rules on top: every call that may reach the helper runs
/// without the GIL, as the helper's calls run one at a time and the thread in one takes the GIL
/// for each log line; a helper is ended without the GIL, as ending it waits for it to exit.
class Plugin {
public:
    explicit Plugin(std::shared_ptr<Host::PluginHandle> handle) : m_handle(std::move(handle)) {}
    ~Plugin() {
        withoutGil([&] { m_handle.reset(); });
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    const std::string& name() const { return m_handle->name(); }
    const std::string& version() const { return m_handle->version(); }
    const std::string& path() const { return m_handle->path(); }
    bool isolated() const { return m_handle->isolated(); }

    /// The camera ids, without the GIL. \throws PluginFailure.
    std::vector<std::string> cameraIds() const {
        return released<PluginFailure>([&] { return m_handle->cameraIds(); });
    }
    /// Creates camera \p id, without the GIL. \throws PluginFailure.
    std::shared_ptr<SDK::Camera> createCamera(const std::string& id) {
        return released<PluginFailure>([&] { return m_handle->createCamera(id); });
    }
    /// What an image of its cameras keeps (Host::PluginHandle::keeper).
    std::shared_ptr<const void> keeper() const { return m_handle->keeper(); }

private:
    std::shared_ptr<Host::PluginHandle> m_handle;
};

/// Opens \p nameOrPath in this process, or in its helper when \p isolated, without the GIL (a
/// helper's log lines while loading take it). The search path is read from the environment on
/// each call, so that a change of OSTREL_PLUGIN_PATH counts from the next load.
/// \throws PluginFailure.
std::shared_ptr<Plugin> loadPlugin(const std::string& nameOrPath, bool isolated) {
    Host::PluginOpenOptions options;
    options.isolated = isolated;
    options.log = &logToPython;
    options.logName = "python";
    const Host::PluginLoader loader;
    return std::make_shared<Plugin>(released<PluginFailure>(
        [&] { return Host::PluginHandle::open(nameOrPath, options, loader); }));
}

/// name, version, path, cameras, error of every plug-in the search path holds, each loaded as
/// \p isolated says; one that cannot be opened (or, isolated, crashes while loading) has its file
/// name's plug-in name, no version, no cameras and the reason.
std::vector<py::tuple> listPlugins(bool isolated) {
    const std::vector<std::string> files = Host::PluginLoader().discover();
    std::vector<py::tuple> plugins;
    for (const std::string& file : files) {
        try {
            std::shared_ptr<Plugin> plugin = loadPlugin(file, isolated);
            plugins.push_back(py::make_tuple(plugin->name(), plugin->version(), file,
                                             plugin->cameraIds(), py::none()));
        } catch (const std::exception& failure) {
            std::string name = file.substr(file.rfind('/') + 1);
            plugins.push_back(py::make_tuple(name, py::none(), file, py::list(), failure.what()));
        }
    }
    return plugins;
}

// --- cameras -------------------------------------------------------------------------------------

/// A camera and the plug-in that made it. Disconnects a camera left connected when the last
/// Python reference goes, as a host must before destroying it; both without the GIL, as every
/// other call of the camera. Images come from the camera's Acquirer, so that Ctrl-C reaches a
/// waiting grab(); every other call first waits (as interruptibly) for an acquisition that an
/// interrupted grab() left running.
class CameraHandle {
public:
    CameraHandle(std::shared_ptr<Plugin> plugin, const std::string& id)
        : m_plugin(std::move(plugin)), m_camera(m_plugin->createCamera(id)),
          m_acquirer(m_camera, m_plugin->keeper()) {}
    ~CameraHandle() {
        withoutGil([&] {
            // When an acquisition still runs, its worker disconnects the camera once it ends.
            if (!m_acquirer.stop()) {
                try {
                    if (connected()) {
                        m_camera->disconnect();
                    }
                } catch (...) {
                    // A failing disconnect cannot be reported from a destructor; the plug-in
                    // still closes the device when the camera is destroyed.
                }
            }
            m_camera.reset();
        });
    }
    CameraHandle(const CameraHandle&) = delete;
    CameraHandle& operator=(const CameraHandle&) = delete;

    const std::string& id() const { return m_camera->cameraUniqueId(); }
    const std::shared_ptr<Plugin>& plugin() const { return m_plugin; }
    /// Connected, and (isolated) its helper still runs: a camera whose helper ended has nothing
    /// left to disconnect.
    bool connected() const {
        return m_camera->isConnected() && !Host::IsolatedPlugin::helperStopped(*m_camera);
    }
    void connect() {
        m_acquirer.settle(false);
        released<CameraFailure>([&] { m_camera->connect(); });
    }
    /// Disconnects; the image an interrupted grab() left is dropped.
    void disconnect() {
        m_acquirer.settle(true);
        released<CameraFailure>([&] { m_camera->disconnect(); });
    }
    /// The end of a `with` block, \p failing when it ends by an exception: disconnects when
    /// connected. An acquisition an interrupted grab() left running is not waited for then: the
    /// camera disconnects once it ends, so that Ctrl-C leaves the block at once.
    void leave(bool failing) {
        if (connected() && !(failing && m_acquirer.disconnectWhenDone())) {
            disconnect();
        }
    }

    /// One tuple per parameter: name, value, type, min, max, increment, choices, read only,
    /// description; texts as the camera gives them ("" for a missing one).
    std::vector<py::tuple> config() {
        m_acquirer.settle(false);
        const std::vector<SDK::CameraParameter> parameters =
            released<CameraFailure>([&] { return m_camera->safeGetConfig(); });
        std::vector<py::tuple> rows;
        for (const SDK::CameraParameter& parameter : parameters) {
            rows.push_back(py::make_tuple(
                Host::textField(parameter, "parameter_name"),
                Host::textField(parameter, "parameter_value"), Host::textField(parameter, "type"),
                Host::textField(parameter, "min"), Host::textField(parameter, "max"),
                Host::textField(parameter, "inc"), texts(parameter, "symbolics"),
                flag(parameter, "read_only"), Host::textField(parameter, "description")));
        }
        return rows;
    }

    /// Applies (name, value text) pairs; one (name, ok, value or message) per setting. The
    /// message of a name that is none of the camera's parameters ends with the hint
    /// `ostrel set` gives (Host::applySettings).
    /// \throws CameraFailure when the camera does not answer one status per setting.
    std::vector<std::tuple<std::string, bool, std::string>>
    set(const std::vector<std::pair<std::string, std::string>>& settings) {
        const std::vector<SDK::CameraParameter> parameters = Host::settingsOf(settings);
        m_acquirer.settle(false);
        const Host::SettingsAnswer answer =
            released<CameraFailure>([&] { return Host::applySettings(*m_camera, parameters); });
        if (!answer.complete()) {
            throw CameraFailure("camera " + id() + " answered " +
                                std::to_string(answer.statuses.size()) + " statuses for " +
                                std::to_string(parameters.size()) + " settings");
        }
        std::vector<std::tuple<std::string, bool, std::string>> answers;
        for (std::size_t index = 0; index < answer.statuses.size(); ++index) {
            const Host::SettingRefusal* refusal = answer.refusalOf(index);
            answers.emplace_back(settings[index].first, refusal == nullptr,
                                 refusal == nullptr
                                     ? Host::textField(answer.statuses[index], "parameter_value")
                                     : refusal->message + refusal->hint);
        }
        return answers;
    }

    /// One image (see Acquirer::grab), waited for without the GIL; Ctrl-C raises
    /// KeyboardInterrupt while it waits.
    Image grab() {
        return Image{translated<CameraFailure>([&] { return m_acquirer.grab(); })};
    }

    /// Acquires \p count images and touches the first byte of each part, all in C++: the
    /// reference the benchmark compares grab() with. Returns the seconds taken.
    double grabLoop(int count) {
        m_acquirer.settle(false);
        return released<CameraFailure>([&] {
            const auto start = std::chrono::steady_clock::now();
            volatile std::uint8_t sink = 0;
            for (int round = 0; round < count; ++round) {
                const std::unique_ptr<SDK::Image> image = m_camera->safeAcquireImage();
                for (std::int32_t part = 0; part < image->count(); ++part) {
                    sink = static_cast<std::uint8_t>(sink + *image->buffer(part));
                }
            }
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
    }

private:
    static std::vector<std::string> texts(const SDK::ObjectContainer& record,
                                          const std::string& key) {
        const SDK::Object& object = *record.object();
        const auto* found =
            object.contains(key) ? std::get_if<std::vector<std::string>>(&object.at(key)) : nullptr;
        return found != nullptr ? *found : std::vector<std::string>();
    }
    static bool flag(const SDK::ObjectContainer& record, const std::string& key) {
        const SDK::Object& object = *record.object();
        const auto* found = object.contains(key) ? std::get_if<bool>(&object.at(key)) : nullptr;
        return found != nullptr && *found;
    }

    std::shared_ptr<Plugin> m_plugin;
    std::shared_ptr<SDK::Camera> m_camera;
    Acquirer m_acquirer; // stopped first: its worker may still use the camera
};

// --- the stream receiver -------------------------------------------------------------------------

/// The receiver of any carrier (Transport::openReceiver: ZeroMQ, or shared memory for "shm://")
/// with its own ZeroMQ context. receive() waits in slices, without the GIL, and looks for Ctrl-C
/// (and any other pending signal handler) between them.
class Receiver {
public:
    explicit Receiver(Transport::ReceiverOptions options)
        : m_receiver(Transport::openReceiver(m_context, std::move(options))) {}

    const std::string& endpoint() const { return m_receiver->endpoint(); }

    /// The next valid image within \p timeout seconds (negative: no limit), or None. Bad
    /// messages are counted and skipped; the last one's fault is kept in lastError().
    /// \throws StreamEnded once the sender ended and everything it sent was taken.
    std::optional<Image> receive(double timeout) {
        if (std::isnan(timeout)) {
            throw std::invalid_argument("timeout must be a number of seconds, not nan");
        }
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(timeout < 0 ? 0 : timeout));
        for (;;) {
            std::optional<Transport::ReceivedMessage> message =
                released<ReceiveFailure>([&] { return next(slice(deadline, timeout < 0)); });
            if (message && message->check.ok()) {
                return Image{std::make_shared<ImageStore>(std::move(*message))};
            }
            if (message) {
                m_lastError = message->check.error;
            }
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
            if (!message && timeout >= 0 && std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
        }
    }

    void interrupt() noexcept { m_receiver->interrupt(); }
    const Transport::ReceiverStats& stats() const noexcept { return m_receiver->stats(); }
    const std::string& lastError() const noexcept { return m_lastError; }

private:
    /// One receive() of the carrier; its ReceiverClosed becomes StreamEnded.
    std::optional<Transport::ReceivedMessage> next(std::chrono::milliseconds wait) {
        try {
            return m_receiver->receive(wait);
        } catch (const Transport::ReceiverClosed& closed) {
            throw StreamEnded(closed.what());
        }
    }

    /// The next wait: at most 100 ms, so that signals are seen, and never past the deadline.
    static std::chrono::milliseconds slice(std::chrono::steady_clock::time_point deadline,
                                           bool endless) {
        constexpr std::chrono::milliseconds longest(100);
        if (endless) {
            return longest;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return std::clamp(left, std::chrono::milliseconds(0), longest);
    }

    zmq::context_t m_context; // outlives the receiver's socket
    std::unique_ptr<Transport::Receiver> m_receiver;
    std::string m_lastError;
};

/// The receiver's options from the Python arguments.
/// \throws std::invalid_argument (ValueError) for a \p policy other than lossless or latest.
Transport::ReceiverOptions receiverOptions(const std::string& endpoint, bool bind, bool sub,
                                           int highWaterMark, std::int64_t maxFrameBytes,
                                           const std::string& policy) {
    Transport::ReceiverOptions options;
    options.endpoint = endpoint;
    options.bind = bind;
    options.pattern = sub ? Transport::ReceiverPattern::Sub : Transport::ReceiverPattern::Pull;
    options.highWaterMark = highWaterMark;
    options.maxFrameBytes = maxFrameBytes;
    const std::optional<Transport::ConsumerPolicy> named = Transport::consumerPolicyNamed(policy);
    if (!named) {
        throw std::invalid_argument("policy must be \"lossless\" or \"latest\", not \"" + policy +
                                    "\"");
    }
    options.policy = *named;
    return options;
}

std::unique_ptr<Receiver> makeReceiver(const std::string& endpoint, bool bind, bool sub, int hwm,
                                       std::int64_t maxFrameBytes, const std::string& policy) {
    Transport::ReceiverOptions options =
        receiverOptions(endpoint, bind, sub, hwm, maxFrameBytes, policy);
    try {
        return std::make_unique<Receiver>(std::move(options));
    } catch (const std::invalid_argument&) {
        throw;
    } catch (const std::exception& failure) {
        throw ReceiveFailure(failure.what());
    }
}

void bindErrors(py::module_& module) {
    py::exception<std::runtime_error> error(module, "Error"); // kept by the module
    error.doc() = "Base of every error the ostrel package raises itself.";
    py::register_exception<PluginFailure>(module, "PluginError", error.ptr());
    py::register_exception<CameraFailure>(module, "CameraError", error.ptr());
    const auto& receive =
        py::register_exception<ReceiveFailure>(module, "ReceiveError", error.ptr());
    // Registered after its base, so that its translator is tried first.
    py::register_exception<StreamEnded>(module, "StreamEndedError", receive.ptr());
}

void bindCamera(py::module_& module) {
    // Both classes first, so that every signature names them as ostrel.Plugin and ostrel.Camera.
    py::class_<Plugin, std::shared_ptr<Plugin>> plugin(
        module, "Plugin", "A loaded camera plug-in (ostrel.load), in this process or isolated.");
    py::class_<CameraHandle> camera(
        module, "Camera", "A camera of a plug-in; `with camera:` connects and disconnects.");
    plugin.def_property_readonly("name", &Plugin::name, "The plug-in's name.")
        .def_property_readonly("version", &Plugin::version, "The plug-in's own version.")
        .def_property_readonly("path", &Plugin::path, "The plug-in's library file.")
        .def_property_readonly("isolated", &Plugin::isolated,
                               "Whether the plug-in runs in its own helper process.")
        .def("cameras", &Plugin::cameraIds, "The ids of the cameras the plug-in offers.")
        .def(
            "camera",
            [](const std::shared_ptr<Plugin>& self, const std::string& id) {
                return std::make_unique<CameraHandle>(self, id);
            },
            py::arg("id"),
            "Creates the camera `id` (disconnected). Raises PluginError for an id the plug-in "
            "does not offer, suggesting the closest one it does.");

    camera.def_property_readonly("id", &CameraHandle::id, "The camera's unique id.")
        .def_property_readonly("plugin", &CameraHandle::plugin, "The plug-in that made the camera.")
        .def_property_readonly("connected", &CameraHandle::connected,
                               "Whether connected; False once an isolated camera's helper ended.")
        .def("connect", &CameraHandle::connect, "Connects to the camera.")
        .def("disconnect", &CameraHandle::disconnect,
             "Disconnects; an image an interrupted grab() left is dropped.")
        .def(
            "__enter__",
            [](CameraHandle& self) -> CameraHandle& {
                self.connect();
                return self;
            },
            py::return_value_policy::reference, "Connects; returns the camera.")
        .def(
            "__exit__",
            [](CameraHandle& self, const py::object& type, const py::object&, const py::object&) {
                self.leave(!type.is_none());
            },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
            "Disconnects when connected.")
        .def("_config", &CameraHandle::config)
        .def("_set", &CameraHandle::set, py::arg("settings"))
        .def("grab", &CameraHandle::grab,
             "Acquires one image (the GIL is released meanwhile). Ctrl-C raises "
             "KeyboardInterrupt at once; the acquisition goes on, and the next grab() returns "
             "its image (disconnect() drops it), so no frame is lost.")
        .def("_grab_loop", &CameraHandle::grabLoop, py::arg("count"));
}

void bindReceiver(py::module_& module) {
    py::class_<Transport::ReceiverStats>(module, "ReceiverStats",
                                         "What a Receiver has counted so far.")
        .def_readonly("images", &Transport::ReceiverStats::images, "Valid images received.")
        .def_readonly("bytes", &Transport::ReceiverStats::bytes, "Bytes of the images received.")
        .def_readonly("missing", &Transport::ReceiverStats::missing,
                      "Frames lost (gaps in the frame numbers).")
        .def_readonly("bad_messages", &Transport::ReceiverStats::badMessages,
                      "Messages that failed the checks and were skipped.")
        .def_readonly("dropped_connections", &Transport::ReceiverStats::droppedConnections,
                      "Connections that ended.")
        .def_readonly("skipped", &Transport::ReceiverStats::skipped,
                      "Images skipped for newer ones (policy \"latest\").")
        .def_readonly("dropped", &Transport::ReceiverStats::dropped,
                      "Images a shared-memory sender dropped for this receiver, its queue full.");

    py::class_<Receiver>(module, "_Receiver")
        .def(py::init(&makeReceiver), py::arg("endpoint"), py::arg("bind"), py::arg("sub"),
             py::arg("hwm"), py::arg("max_frame_bytes"), py::arg("policy"))
        .def_property_readonly("endpoint", &Receiver::endpoint)
        .def("receive", &Receiver::receive, py::arg("timeout"))
        .def("interrupt", &Receiver::interrupt)
        .def_property_readonly("stats", [](const Receiver& self) { return self.stats(); })
        .def_property_readonly("last_error", &Receiver::lastError);
}

void bindFunctions(py::module_& module) {
    module.def("load", &loadPlugin, py::arg("name_or_path"), py::kw_only(),
               py::arg("isolated") = false,
               "Loads a plug-in by name (searched as the ostrel tool searches) or by path. "
               "isolated=True runs it in its own helper process (ostrel-plugin-host): a crash or "
               "hang of the plug-in then raises CameraError (PluginError while loading or "
               "creating a camera) naming how the helper ended, and this interpreter lives on; "
               "images still arrive without a copy, over shared memory. Raises PluginError for a "
               "name the search path does not hold, suggesting the closest one it does.");
    module.def("_plugins", &listPlugins, py::arg("isolated"));
    module.def("keep_frame_memory", &Transport::keepFrameMemory,
               py::arg("kept_bytes") = Transport::defaultKeptFrameBytes,
               "Makes this process keep freed memory for the next frames, so that received parts "
               "of 32 MiB and more land in memory used before instead of fresh pages (the "
               "kernel zeroes every fresh page). A setting of the whole process, which the "
               "package never makes itself: call it first thing, before the program starts "
               "threads (a thread that allocated before keeps its own heap). After a burst up to "
               "kept_bytes (256 MiB by default) of free memory stay in the process, and all "
               "threads share one heap. Returns False when the C library is not the GNU one.");
    module.def(
        "search_path", [] { return Ostrel::Host::PluginLoader().searchPath(); },
        "The folders searched for plug-ins, in order.");
}

} // namespace

} // namespace Ostrel::Python

PYBIND11_MODULE(_ostrel, module) {
    using namespace Ostrel::Python;
    module.doc() = "The compiled part of the ostrel package; use `import ostrel`.";
    module.attr("__version__") = OSTREL_PYTHON_VERSION;
    // Classes, errors and functions take their __module__ from the module's name while they are
    // made: as "ostrel" they show as ostrel.X (in help(), signatures and tracebacks), where users
    // find them.
    module.attr("__name__") = "ostrel";
    bindErrors(module);
    bindImages(module);
    Acquirer::noteSignalThread();
    bindCamera(module);
    bindReceiver(module);
#ifdef OSTREL_PYTHON_RECORDING
    bindRecording(module, module.attr("Error"));
#endif
    bindFunctions(module);
    module.attr("__name__") = "ostrel._ostrel";
}
