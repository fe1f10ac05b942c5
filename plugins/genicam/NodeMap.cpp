/*
 * Turns a device's GenICam nodes into named parameters with text values, and writes such texts
 * back to the device. A feature is looked up by name and sorted into a kind by its node type; the
 * kind then selects the Aravis calls that read, describe or write it. Listing walks the categories
 * for names and leaves out features that cannot be read at the moment, whereas setting throws with
 * the reason. Apart from the pixel format names gathered on construction, nothing is remembered
 * here: each call asks the nodes again, so its answer follows the device's present state.
 */
#include "NodeMap.h"

#include "FeatureRules.h"
#include "GlibError.h"

#include <Ostrel/Common/Text.h>
#include <limits>
#include <set>
#include <stdexcept>

namespace Ostrel::Genicam {

namespace SDK = Ostrel::SDK;

namespace {

/// The kinds of feature that hold a value a user reads or sets.
enum class Kind { None, Integer, Float, Enumeration, Boolean, String };

// Sorts a node by the Aravis interfaces it implements; its name plays no part. A null node gives
// None, so the result of a lookup can be passed in unchecked. Categories and commands are feature
// nodes too, and are turned away first because neither holds a value.
Kind kindOf(ArvGcNode* node) {
    if (node == nullptr || !ARV_IS_GC_FEATURE_NODE(node) || ARV_IS_GC_CATEGORY(node) ||
        ARV_IS_GC_COMMAND(node)) {
        return Kind::None;
    }
    // An enumeration also answers to the integer interface, so it is asked first.
    if (ARV_IS_GC_ENUMERATION(node)) {
        return Kind::Enumeration;
    }
    if (ARV_IS_GC_BOOLEAN(node)) {
        return Kind::Boolean;
    }
    if (ARV_IS_GC_INTEGER(node)) {
        return Kind::Integer;
    }
    if (ARV_IS_GC_FLOAT(node)) {
        return Kind::Float;
    }
    if (ARV_IS_GC_STRING(node)) {
        return Kind::String;
    }
    return Kind::None; // raw registers, ports, converters without a value interface
}

// String and None share the default branch; describe, which calls this, has turned None away by
// then.
const std::string& typeName(Kind kind) {
    switch (kind) {
    case Kind::Integer:
        return SDK::ParameterType::Int;
    case Kind::Float:
        return SDK::ParameterType::Float;
    case Kind::Enumeration:
        return SDK::ParameterType::Enum;
    case Kind::Boolean:
        return SDK::ParameterType::Bool;
    default:
        return SDK::ParameterType::String;
    }
}

using Text::quoted;

// Being noreturn, it ends the caller as well: code after a failed check needs no else and can rely
// on what was checked.
[[noreturn]] void refuse(const std::string& message) {
    throw std::invalid_argument(message);
}

/// Standard features that users set but that some devices keep outside every category.
constexpr const char* kStandardFeatures[] = {"AcquisitionFrameRate",
                                             "AcquisitionFrameRateEnable",
                                             "ExposureTime",
                                             "ExposureAuto",
                                             "Gain",
                                             "GainAuto",
                                             "BlackLevel",
                                             "Gamma",
                                             "TriggerMode",
                                             "TriggerSource",
                                             "TestPattern",
                                             "PtpEnable"};

/// An available entry list as texts (the device's order).
std::vector<std::string> availableEntries(ArvGcNode* node, Error& error) {
    guint count = 0;
    const char** values = arv_gc_enumeration_dup_available_string_values(ARV_GC_ENUMERATION(node),
                                                                         &count, error.out());
    std::vector<std::string> entries;
    // A failed call gives a null array; the loop is then skipped and the caller gets an empty list
    // with error set.
    for (guint index = 0; values != nullptr && index < count; ++index) {
        entries.emplace_back(values[index] != nullptr ? values[index] : "");
    }
    // Just the array is freed. The strings in it still belong to the enumeration's nodes, which is
    // why they were copied above.
    g_free(static_cast<gpointer>(values));
    return entries;
}

/// The value of a feature as text; empty with \p error set when it cannot be read.
std::string valueText(ArvGcNode* node, Kind kind, Error& error) {
    // The kind must be the one kindOf gave for this same node, as the casts depend on it. Callers
    // have to test error rather than the text, since a string feature may rightly be empty.
    switch (kind) {
    case Kind::Integer:
        return Text::decimal(arv_gc_integer_get_value(ARV_GC_INTEGER(node), error.out()));
    case Kind::Float:
        return floatText(arv_gc_float_get_value(ARV_GC_FLOAT(node), error.out()));
    case Kind::Enumeration: {
        const char* value =
            arv_gc_enumeration_get_string_value(ARV_GC_ENUMERATION(node), error.out());
        return value != nullptr ? value : "";
    }
    case Kind::Boolean:
        return arv_gc_boolean_get_value(ARV_GC_BOOLEAN(node), error.out()) ? "true" : "false";
    case Kind::String: {
        const char* value = arv_gc_string_get_value(ARV_GC_STRING(node), error.out());
        return value != nullptr ? value : "";
    }
    default:
        return {};
    }
}

/// A float feature's increment, 0 when it has none (Aravis answers the smallest double then).
double floatIncrement(ArvGcNode* node) {
    // The error stays local: a device that cannot tell its increment counts as having none, and
    // the caller's other limits still stand.
    Error error;
    const double increment = arv_gc_float_get_inc(ARV_GC_FLOAT(node), error.out());
    // The comparison is strict so that the placeholder itself, about 2.2e-308, becomes 0.0, while
    // a real step such as 0.5 passes unchanged.
    return !error && increment > std::numeric_limits<double>::min() ? increment : 0.0;
}

// Serves a write that is about to happen, so a failure throws: without limits the text could not
// be checked. The three reads share one Error and run in the order written, so the message is that
// of the first to fail.
IntegerLimits integerLimits(ArvGcNode* node, const std::string& name) {
    Error error;
    auto* integer = ARV_GC_INTEGER(node);
    const IntegerLimits limits{arv_gc_integer_get_min(integer, error.out()),
                               arv_gc_integer_get_max(integer, error.out()),
                               arv_gc_integer_get_inc(integer, error.out())};
    if (error) {
        refuse("cannot read the limits of " + quoted(name) + ": " + error.message());
    }
    return limits;
}

// Minimum and maximum must be readable or this throws. The increment need not be, as
// floatIncrement turns its own failure into 0.
FloatLimits floatLimits(ArvGcNode* node, const std::string& name) {
    Error error;
    auto* number = ARV_GC_FLOAT(node);
    const FloatLimits limits{arv_gc_float_get_min(number, error.out()),
                             arv_gc_float_get_max(number, error.out()), floatIncrement(node)};
    if (error) {
        refuse("cannot read the limits of " + quoted(name) + ": " + error.message());
    }
    return limits;
}

// The display side of the limits: where integerLimits and floatLimits throw, this leaves the
// bounds unset so that the feature can still be listed. Kinds other than Integer and Float pass
// through untouched.
void addLimits(SDK::CameraParameter& parameter, ArvGcNode* node, Kind kind) {
    Error error;
    if (kind == Kind::Integer) {
        auto* integer = ARV_GC_INTEGER(node);
        const std::int64_t min = arv_gc_integer_get_min(integer, error.out());
        const std::int64_t max = arv_gc_integer_get_max(integer, error.out());
        const std::int64_t increment = arv_gc_integer_get_inc(integer, error.out());
        // One failed read drops all three, because the shared Error does not tell which of the
        // numbers are good.
        if (!error) {
            parameter.setMin(Text::decimal(min));
            parameter.setMax(Text::decimal(max));
            parameter.setIncrement(Text::decimal(increment));
        }
    } else if (kind == Kind::Float) {
        auto* number = ARV_GC_FLOAT(node);
        const double min = arv_gc_float_get_min(number, error.out());
        const double max = arv_gc_float_get_max(number, error.out());
        if (!error) {
            parameter.setMin(floatText(min));
            parameter.setMax(floatText(max));
        }
        // Judged apart from minimum and maximum. An increment of 0 means there is none, so it is
        // left unset and not shown as a step of zero.
        if (const double increment = floatIncrement(node); increment > 0.0) {
            parameter.setIncrement(floatText(increment));
        }
    }
}

// Takes the first non-empty text among description, tooltip and display name, then adds the unit
// in brackets: "Exposure time" with the unit "us" gives "Exposure time [us]", and with no text at
// all just "[us]".
std::string descriptionOf(ArvGcNode* node, Kind kind) {
    auto* feature = ARV_GC_FEATURE_NODE(node);
    const char* text = arv_gc_feature_node_get_description(feature);
    if (text == nullptr || *text == '\0') {
        text = arv_gc_feature_node_get_tooltip(feature);
    }
    if (text == nullptr || *text == '\0') {
        text = arv_gc_feature_node_get_display_name(feature);
    }
    std::string description = text != nullptr ? text : "";
    const char* unit = kind == Kind::Integer ? arv_gc_integer_get_unit(ARV_GC_INTEGER(node))
                       : kind == Kind::Float ? arv_gc_float_get_unit(ARV_GC_FLOAT(node))
                                             : nullptr;
    if (unit != nullptr && *unit != '\0') {
        description += (description.empty() ? "" : " ") + std::string("[") + unit + "]";
    }
    return description;
}

/// Whether the feature can be used at all now: implemented and available.
bool usable(ArvGcNode* node) {
    Error error;
    auto* feature = ARV_GC_FEATURE_NODE(node);
    // Availability matters only for a feature that is implemented, so that is asked first. An
    // error in either answer counts as no.
    const bool implemented = arv_gc_feature_node_is_implemented(feature, error.out());
    if (error || !implemented) {
        return false;
    }
    const bool available = arv_gc_feature_node_is_available(feature, error.out());
    return !error && available;
}

// Whether a write could go through at this moment. A lock state that cannot be read counts as
// locked. A write-only feature passes, since read-only is the one access mode excluded.
bool writable(ArvGcNode* node) {
    auto* feature = ARV_GC_FEATURE_NODE(node);
    Error error;
    const bool locked = arv_gc_feature_node_is_locked(feature, error.out());
    return arv_gc_feature_node_get_actual_access_mode(feature) != ARV_GC_ACCESS_MODE_RO && !error &&
           !locked;
}

// Fails in two ways: limits or entries that cannot be read throw before anything is written, while
// a write the device rejects comes back in error. Limits and entries are fetched afresh because
// they can move with other features, as the largest Width often does with OffsetX.
void write(ArvGcNode* node, Kind kind, const std::string& name, const std::string& text,
           Error& error) {
    switch (kind) {
    case Kind::Integer:
        arv_gc_integer_set_value(ARV_GC_INTEGER(node),
                                 checkInteger(name, text, integerLimits(node, name)), error.out());
        break;
    case Kind::Float:
        arv_gc_float_set_value(ARV_GC_FLOAT(node), checkFloat(name, text, floatLimits(node, name)),
                               error.out());
        break;
    case Kind::Enumeration: {
        // Kept apart from error, which the caller reports as the device refusing the value; at
        // this point nothing has been sent.
        Error listError;
        const std::vector<std::string> entries = availableEntries(node, listError);
        if (listError) {
            refuse("cannot read the entries of " + quoted(name) + ": " + listError.message());
        }
        checkEntry(name, text, entries);
        arv_gc_enumeration_set_string_value(ARV_GC_ENUMERATION(node), text.c_str(), error.out());
        break;
    }
    case Kind::Boolean:
        arv_gc_boolean_set_value(ARV_GC_BOOLEAN(node), checkBoolean(name, text) ? TRUE : FALSE,
                                 error.out());
        break;
    // Reached for String alone, as set refuses None before calling this.
    default:
        arv_gc_string_set_value(ARV_GC_STRING(node), text.c_str(), error.out());
        break;
    }
}

} // namespace

// Builds the table from code to name that pixelFormatName searches. The GenICam object belongs to
// the device, so the device has to outlive this map. Without a PixelFormat enumeration the table
// stays empty and the other methods work as usual.
NodeMap::NodeMap(ArvDevice* device) : m_genicam(arv_device_get_genicam(device)) {
    ArvGcNode* formats = arv_gc_get_node(m_genicam, "PixelFormat");
    if (formats == nullptr || !ARV_IS_GC_ENUMERATION(formats)) {
        return;
    }
    // Entries are taken whether or not they are available now, so the table still holds when the
    // device's state changes what can be selected.
    for (const GSList* entry = arv_gc_enumeration_get_entries(ARV_GC_ENUMERATION(formats));
         entry != nullptr; entry = entry->next) {
        if (!ARV_IS_GC_ENUM_ENTRY(entry->data)) {
            continue;
        }
        Error error;
        auto* node = ARV_GC_ENUM_ENTRY(entry->data);
        const std::int64_t code = arv_gc_enum_entry_get_value(node, error.out());
        const char* name = arv_gc_feature_node_get_name(ARV_GC_FEATURE_NODE(node));
        if (!error && name != nullptr) {
            m_pixelFormats.emplace(code, name);
        }
    }
}

// Collects names in three passes that share the seen set, so a feature listed under two categories
// appears once, at its first place. Values and availability are not looked at here; describe does
// that.
std::vector<std::string> NodeMap::featureNames() const {
    std::vector<std::string> names;
    std::set<std::string> seen;
    std::set<std::string> categories;
    // Depth first through the categories, in their order.
    auto walk = [&](const std::string& category, auto&& self) -> void {
        ArvGcNode* node = arv_gc_get_node(m_genicam, category.c_str());
        // The insertion is tested last, so just real categories are recorded. A second visit stops
        // here, which also ends the recursion should categories refer to each other in a circle.
        if (node == nullptr || !ARV_IS_GC_CATEGORY(node) || !categories.insert(category).second) {
            return;
        }
        for (const GSList* item = arv_gc_category_get_features(ARV_GC_CATEGORY(node));
             item != nullptr; item = item->next) {
            const std::string name = static_cast<const char*>(item->data);
            ArvGcNode* child = arv_gc_get_node(m_genicam, name.c_str());
            if (child != nullptr && ARV_IS_GC_CATEGORY(child)) {
                // A lambda cannot call itself by name, so it is handed itself as an argument.
                self(name, self);
            } else if (kindOf(child) != Kind::None && seen.insert(name).second) {
                names.push_back(name);
            }
        }
    };
    walk("Root", walk);
    // Categories that Root does not reach, in document order.
    ArvDomElement* top = arv_dom_document_get_document_element(ARV_DOM_DOCUMENT(m_genicam));
    for (ArvDomNode* child = top != nullptr ? arv_dom_node_get_first_child(ARV_DOM_NODE(top))
                                            : nullptr;
         child != nullptr; child = arv_dom_node_get_next_sibling(child)) {
        // Categories the walk from Root has covered return at once, so only the strays add names.
        if (ARV_IS_GC_CATEGORY(child)) {
            walk(arv_gc_feature_node_get_name(ARV_GC_FEATURE_NODE(child)), walk);
        }
    }
    for (const char* name : kStandardFeatures) {
        // A name this device lacks looks up as null, gives None and is skipped.
        if (kindOf(arv_gc_get_node(m_genicam, name)) != Kind::None && seen.insert(name).second) {
            names.emplace_back(name);
        }
    }
    return names;
}

// Gives nothing for a feature that holds no value, is not usable now or can only be written, since
// there would be no value to show.
std::optional<SDK::CameraParameter> NodeMap::describe(const std::string& name) const {
    ArvGcNode* node = arv_gc_get_node(m_genicam, name.c_str());
    const Kind kind = kindOf(node);
    if (kind == Kind::None || !usable(node) ||
        arv_gc_feature_node_get_actual_access_mode(ARV_GC_FEATURE_NODE(node)) ==
            ARV_GC_ACCESS_MODE_WO) {
        return std::nullopt;
    }
    Error error;
    const std::string value = valueText(node, kind, error);
    if (error) {
        return std::nullopt; // a feature the device cannot read now is not shown
    }
    const bool readOnly = !writable(node);
    SDK::CameraParameter parameter = SDK::CameraParameter::CreateParameter(
        typeName(kind), name, value, descriptionOf(node, kind), readOnly);
    // A read-only feature takes no input, so its limits are not read.
    if (!readOnly) {
        addLimits(parameter, node, kind);
    }
    if (kind == Kind::Enumeration) {
        Error listError;
        // A failure here is not fatal: the value has been read already, so the parameter is
        // returned with an empty list.
        parameter.setSymbolics(availableEntries(node, listError));
    }
    return parameter;
}

std::vector<SDK::CameraParameter> NodeMap::parameters() const {
    std::vector<SDK::CameraParameter> parameters;
    for (const std::string& name : featureNames()) {
        if (auto parameter = describe(name)) {
            parameters.push_back(std::move(*parameter));
        }
    }
    return parameters;
}

// Returns the value as read back from the device. The checks run from general to particular so
// that the message names the actual obstacle, and a throw before the call to write leaves the
// feature as it was.
std::string NodeMap::set(const std::string& name, const std::string& text) {
    ArvGcNode* node = arv_gc_get_node(m_genicam, name.c_str());
    if (node == nullptr) {
        // No "did you mean" here: hosts add it from the parameter names, for every plug-in.
        refuse("unknown feature " + quoted(name));
    }
    const Kind kind = kindOf(node);
    if (kind == Kind::None) {
        refuse(quoted(name) + " holds no value to set (a command, category or register)");
    }
    if (!usable(node)) {
        refuse(quoted(name) + " is not available now");
    }
    if (arv_gc_feature_node_get_actual_access_mode(ARV_GC_FEATURE_NODE(node)) ==
        ARV_GC_ACCESS_MODE_RO) {
        refuse(quoted(name) + " is read-only");
    }
    // Read-only was ruled out just above, so what remains is a lock, or a lock state that could
    // not be read.
    if (!writable(node)) {
        refuse(quoted(name) + " is not writable now (locked, for example while acquiring)");
    }
    Error error;
    write(node, kind, name, text, error);
    if (error) {
        refuse("the device refused " + quoted(name) + " = " + text + ": " + error.message());
    }
    // The device may settle on something other than the text sent, so its own reading is the
    // answer. The error slot is still empty, as refuse would have thrown. A throw from here on
    // does not undo the write.
    const std::string value = valueText(node, kind, error);
    if (error) {
        refuse(quoted(name) + " was written but cannot be read back: " + error.message());
    }
    return value;
}

// Searches the constructor's table without asking the device; an unknown code gives an empty
// string.
std::string NodeMap::pixelFormatName(std::int64_t code) const {
    const auto found = m_pixelFormats.find(code);
    return found != m_pixelFormats.end() ? found->second : std::string();
}

// The first pair whose enabling feature is a usable boolean decides; the next pair is tried only
// when that feature is missing or unusable.
std::string NodeMap::ptpStatus() const {
    // The current name first, then the GigE Vision 1.x one.
    constexpr const char* kFeatures[][2] = {{"PtpEnable", "PtpStatus"},
                                            {"GevIEEE1588", "GevIEEE1588Status"}};
    for (const auto& feature : kFeatures) {
        ArvGcNode* enable = arv_gc_get_node(m_genicam, feature[0]);
        if (kindOf(enable) != Kind::Boolean || !usable(enable)) {
            continue;
        }
        Error error;
        // An enabling feature that is off or cannot be read ends the search, even if the older
        // name exists too.
        if (!arv_gc_boolean_get_value(ARV_GC_BOOLEAN(enable), error.out()) || error) {
            return "Disabled";
        }
        ArvGcNode* status = arv_gc_get_node(m_genicam, feature[1]);
        const Kind kind = kindOf(status);
        if (kind == Kind::None || !usable(status)) {
            return "Enabled";
        }
        // With PtpEnable missing, GevIEEE1588 true and GevIEEE1588Status reading "Slave", the
        // result is "Slave"; if that status were unreadable or empty, it would be "Enabled".
        const std::string text = valueText(status, kind, error);
        return error || text.empty() ? "Enabled" : text;
    }
    return "Disabled";
}

} // namespace Ostrel::Genicam
