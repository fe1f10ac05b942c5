#ifndef OSTREL_PLUGINKIT_PARAMETERTABLE_H
#define OSTREL_PLUGINKIT_PARAMETERTABLE_H

/// \file
/// A camera's parameters declared once, as a table: name, type, limits or entries, increment,
/// read-only, description, and the functions that read and apply the value. From the table a
/// camera gets its getConfig() records and its setConfig(), with the text of each value parsed
/// for its type, checked against its limits, increment or entries, refused with the standard
/// message, and applied in the order given:
///
/// \code
/// MyCamera::MyCamera(const std::string& id) : Camera(id) {
///     m_parameters.addInt("exposure_us", "Exposure time in microseconds",
///                         [this] { return m_exposure; }, [this](int us) { m_exposure = us; })
///         .min(10).max(100000).increment(10);
///     m_parameters.addEnum("pattern", "Test pattern", {"ramp", "flat"},
///                          [this] { return m_pattern; },
///                          [this](const std::string& entry) { m_pattern = entry; });
/// }
/// std::vector<CameraParameter> MyCamera::getConfig() { return m_parameters.records(); }
/// std::vector<CameraParameterStatus>
/// MyCamera::setConfig(const std::vector<CameraParameter>& parameters) {
///     return m_parameters.setConfig(parameters, logger(), cameraUniqueId());
/// }
/// \endcode
///
/// The standard refusals, each the error message of its parameter's status:
///
/// | refused                       | message                                                    |
/// |-------------------------------|------------------------------------------------------------|
/// | a name not in the table       | unknown parameter 'name'                                   |
/// | a read-only parameter         | 'name' is read-only (or the reason given to readOnly())    |
/// | "Version" (the camera base's) | 'Version' is read-only                                     |
/// | a bool that is no bool        | 'text' is not true, false, 1 or 0 ('name' is a bool)       |
/// | an int that is no integer     | 'text' is not an integer ('name' is an int)                |
/// | a float that is no number     | 'text' is not a finite number ('name' is a float)          |
/// | a number outside its limits   | 'name' must be between MIN and MAX, got text               |
/// |                               | (with one limit: must be at least MIN / at most MAX)       |
/// | off the increment             | 'name' must be a multiple of the increment INC, got text   |
/// | not an entry of an enum       | 'text' is not a value of 'name' (choose from a, b, c)      |
///
/// Numbers are read with std::from_chars (the whole text, no blanks or "+", never the locale);
/// a value that is accepted is answered with its canonical text: an int in decimal, a float as
/// the shortest text that reads back as it (std::to_chars), a bool as "true" or "false".

#include <Ostrel/PluginKit/ApplyInOrder.h>
#include <Ostrel/PluginKit/detail/Text.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Ostrel::PluginKit {

/// Refuses the value being set: throws std::invalid_argument with \p reason, which becomes the
/// error message of the parameter's status. For the check and apply functions of a parameter.
[[noreturn]] inline void refuse(const std::string& reason) {
    throw std::invalid_argument(reason);
}

/// One parameter of a ParameterTable, as the table uses it whatever its type.
///
/// \context Not thread-safe: a camera uses its table under its own lock (the wrappers of Camera
///          serialise getConfig and setConfig). The read, check and apply functions run on the
///          calling thread.
class Parameter {
public:
    virtual ~Parameter() = default;
    Parameter(const Parameter&) = delete;
    Parameter& operator=(const Parameter&) = delete;

    /// The name it was declared with (unique in its table), as its record and setConfig() name
    /// it. Valid as long as the parameter.
    const std::string& name() const { return m_name; }

    /// The record getConfig() lists: CameraParameter::CreateParameter(type, name, value,
    /// description, read-only), and "min", "max", "inc" and "symbolics" where declared.
    /// \throws whatever the read function throws (or the entries function of an enum).
    SDK::CameraParameter record() const {
        SDK::CameraParameter record = SDK::CameraParameter::CreateParameter(
            m_type, m_name, valueText(), m_description, isReadOnly());
        describeLimits(record);
        return record;
    }

    /// Sets the parameter from \p text and returns the value's canonical text. Refuses a
    /// read-only parameter before reading the text; then parses it for the type, checks limits,
    /// increment or entries, runs the check function and only then the apply function.
    /// \throws std::invalid_argument with the message of the refusal (see the table in this
    ///         file); the apply function is not called then. Whatever else the check or apply
    ///         function throws passes on.
    std::string set(const std::string& text) const {
        if (isReadOnly()) {
            refuse(m_readOnlyReason.empty() ? detail::quoted(m_name) + " is read-only"
                                            : m_readOnlyReason);
        }
        return setWritable(text);
    }

    /// Whether setting is refused: readOnly() was declared or there is no apply function.
    bool isReadOnly() const { return m_readOnly || !hasApply(); }

protected:
    /// For TypedParameter: \p type is the record's type (an SDK::ParameterType name); \p name
    /// and \p description go to the record as they are. Throws nothing but std::bad_alloc.
    Parameter(const std::string& type, std::string name, std::string description)
        : m_type(type), m_name(std::move(name)), m_description(std::move(description)) {}

    /// The value in force, as the record shows it.
    virtual std::string valueText() const = 0;
    /// Adds the limits, increment or entries to \p record; nothing for a bool or a string.
    virtual void describeLimits(SDK::CameraParameter& record) const = 0;
    /// Parses, checks and applies \p text of a writable parameter; returns the canonical text.
    virtual std::string setWritable(const std::string& text) const = 0;
    /// Whether the parameter has an apply function; without one it is read-only.
    virtual bool hasApply() const = 0;

    /// Makes set() refuse every value with \p reason as the message (empty: the standard
    /// "'<name>' is read-only"), and the record say read-only. For TypedParameter::readOnly().
    void markReadOnly(std::string reason) {
        m_readOnly = true;
        m_readOnlyReason = std::move(reason);
    }

private:
    std::string m_type;
    std::string m_name;
    std::string m_description;
    bool m_readOnly = false;
    std::string m_readOnlyReason; // empty: the standard message
};

/// What the parameters of each type have in common: the read, check and apply functions of a
/// value of type \p Value, and the declarations that return \p Self for chaining.
template <typename Value, typename Self> class TypedParameter : public Parameter {
public:
    /// Returns the value in force. Required.
    using Read = std::function<Value()>;
    /// Applies a value that passed every check. Empty: the parameter is read-only. It may refuse
    /// a value only it can judge by throwing std::invalid_argument (see refuse()), and must then
    /// have changed nothing.
    using Apply = std::function<void(const Value&)>;
    /// Refuses, by throwing std::invalid_argument (see refuse()), a value that passed the
    /// standard checks but that the camera cannot take; returns normally to accept it.
    using Check = std::function<void(const Value&)>;

    /// Refuses every value, with \p reason as the message ("'<name>' is read-only" when empty);
    /// the record says read-only.
    Self& readOnly(std::string reason = std::string()) {
        markReadOnly(std::move(reason));
        return self();
    }
    /// Runs \p check on each parsed value that passed the standard checks, before applying it.
    Self& check(Check check) {
        m_check = std::move(check);
        return self();
    }

protected:
    /// \throws std::invalid_argument when \p read is empty.
    TypedParameter(const std::string& type, std::string name, std::string description, Read read,
                   Apply apply)
        : Parameter(type, std::move(name), std::move(description)), m_read(std::move(read)),
          m_apply(std::move(apply)) {
        if (!m_read) {
            throw std::invalid_argument(detail::quoted(this->name()) + " has no read function");
        }
    }

    /// The value of \p text, or a refusal (std::invalid_argument) with the standard message.
    virtual Value parse(const std::string& text) const = 0;
    /// The canonical text of \p value.
    virtual std::string format(const Value& value) const = 0;

    /// The canonical text of what the read function returns.
    /// \throws whatever the read function throws.
    std::string valueText() const override { return format(m_read()); }
    /// Whether an apply function was declared.
    bool hasApply() const override { return static_cast<bool>(m_apply); }
    /// parse() (the type's, limits' and entries' checks), then the check function when declared,
    /// then the apply function; returns the canonical text of the value applied.
    /// \throws std::invalid_argument with the first refusal; whatever else the check or apply
    ///         function throws passes on.
    std::string setWritable(const std::string& text) const override {
        const Value value = parse(text);
        if (m_check) {
            m_check(value);
        }
        m_apply(value);
        return format(value);
    }

    /// This parameter as its own type \p Self, which the declarations return for chaining.
    Self& self() { return static_cast<Self&>(*this); }

private:
    Read m_read;
    Apply m_apply;
    Check m_check;
};

/// A number with optional limits and increment: the checks and records of int and float.
///
/// Each declaration below is written to the record, returns the parameter for chaining, and
/// throws std::invalid_argument naming the parameter for what it states or (for a float) for a
/// value that is not finite; the declaration refused leaves the parameter as it was.
template <typename Number, typename Self>
class NumberParameter : public TypedParameter<Number, Self> {
public:
    /// The TypedParameter it builds on, whose constructor it takes over.
    using Base = TypedParameter<Number, Self>;

    /// The smallest value taken ("min" in the record).
    /// \throws std::invalid_argument when it is above the max declared.
    Self& min(Number value) {
        m_min = declared(value, m_max && value > *m_max, "min above the max");
        return this->self();
    }
    /// The largest value taken ("max" in the record).
    /// \throws std::invalid_argument when it is below the min declared.
    Self& max(Number value) {
        m_max = declared(value, m_min && value < *m_min, "max below the min");
        return this->self();
    }
    /// The step between values taken, counted from the min (from 0 without a min); "inc" in the
    /// record.
    /// \throws std::invalid_argument when it is not above 0.
    Self& increment(Number value) {
        m_increment = declared(value, !(value > 0), "increment not above 0");
        return this->self();
    }

protected:
    using Base::Base;

    /// A limit in the record's and the messages' form.
    virtual std::string limitText(Number limit) const = 0;
    /// Whether \p value lies a whole number of \p increment away from \p base.
    virtual bool onStep(Number value, Number base, Number increment) const = 0;

    /// Refuses \p value (read from \p text) outside the limits or off the increment.
    void checkLimits(Number value, const std::string& text) const {
        if ((m_min && value < *m_min) || (m_max && value > *m_max)) {
            refuse(detail::quoted(this->name()) + " must be " + rangeText() + ", got " + text);
        }
        if (m_increment && !onStep(value, m_min.value_or(Number{}), *m_increment)) {
            refuse(detail::quoted(this->name()) + " must be a multiple of the increment " +
                   limitText(*m_increment) + ", got " + text);
        }
    }

    /// Writes the min, max and increment declared to \p record; nothing of what was not.
    void describeLimits(SDK::CameraParameter& record) const override {
        if (m_min) {
            record.setMin(limitText(*m_min));
        }
        if (m_max) {
            record.setMax(limitText(*m_max));
        }
        if (m_increment) {
            record.setIncrement(limitText(*m_increment));
        }
    }

private:
    Number declared(Number value, bool wrong, const char* fault) const {
        if (wrong || !std::isfinite(static_cast<double>(value))) {
            throw std::invalid_argument(detail::quoted(this->name()) + ": " +
                                        (wrong ? fault : "a limit that is not finite"));
        }
        return value;
    }

    std::string rangeText() const {
        if (m_min && m_max) {
            return "between " + limitText(*m_min) + " and " + limitText(*m_max);
        }
        return m_min ? "at least " + limitText(*m_min) : "at most " + limitText(*m_max);
    }

    std::optional<Number> m_min;
    std::optional<Number> m_max;
    std::optional<Number> m_increment;
};

/// An "int" parameter: a whole number in the range of long long.
class IntParameter : public NumberParameter<long long, IntParameter> {
public:
    /// Declared through ParameterTable::addInt().
    IntParameter(std::string name, std::string description, Read read, Apply apply)
        : NumberParameter(SDK::ParameterType::Int, std::move(name), std::move(description),
                          std::move(read), std::move(apply)) {}

protected:
    long long parse(const std::string& text) const override {
        const std::optional<long long> value = detail::wholeNumber<long long>(text);
        if (!value) {
            refuse(detail::quoted(text) + " is not an integer (" + detail::quoted(name()) +
                   " is an int)");
        }
        checkLimits(*value, text);
        return *value;
    }
    std::string format(const long long& value) const override { return detail::decimal(value); }
    std::string limitText(long long limit) const override { return detail::decimal(limit); }
    bool onStep(long long value, long long base, long long increment) const override {
        // In unsigned arithmetic: the distance between any two long longs fits.
        const auto distance =
            value >= base
                ? static_cast<unsigned long long>(value) - static_cast<unsigned long long>(base)
                : static_cast<unsigned long long>(base) - static_cast<unsigned long long>(value);
        return distance % static_cast<unsigned long long>(increment) == 0;
    }
};

/// A "float" parameter: a finite double. Limits and increment are written in plain decimals
/// ("1000000", never "1e+06"); values as the shortest text that reads back as them.
class FloatParameter : public NumberParameter<double, FloatParameter> {
public:
    /// Declared through ParameterTable::addFloat().
    FloatParameter(std::string name, std::string description, Read read, Apply apply)
        : NumberParameter(SDK::ParameterType::Float, std::move(name), std::move(description),
                          std::move(read), std::move(apply)) {}

    /// Writes the value with \p count digits after the point (0 to 17) instead of the shortest
    /// text: a reading shown as "35.0".
    FloatParameter& decimals(int count) {
        m_decimals = count;
        return *this;
    }

protected:
    double parse(const std::string& text) const override {
        const std::optional<double> value = detail::wholeNumber<double>(text);
        if (!value || !std::isfinite(*value)) {
            refuse(detail::quoted(text) + " is not a finite number (" + detail::quoted(name()) +
                   " is a float)");
        }
        checkLimits(*value, text);
        return *value;
    }
    std::string format(const double& value) const override {
        return m_decimals ? detail::fixed(value, *m_decimals) : detail::shortest(value);
    }
    std::string limitText(double limit) const override { return detail::plain(limit); }
    bool onStep(double value, double base, double increment) const override {
        const double steps = (value - base) / increment;
        return std::fabs(steps - std::round(steps)) <= 1e-6;
    }

private:
    std::optional<int> m_decimals;
};

/// A "bool" parameter: "true" or "1", "false" or "0"; answered as "true" or "false".
class BoolParameter : public TypedParameter<bool, BoolParameter> {
public:
    /// Declared through ParameterTable::addBool().
    BoolParameter(std::string name, std::string description, Read read, Apply apply)
        : TypedParameter(SDK::ParameterType::Bool, std::move(name), std::move(description),
                         std::move(read), std::move(apply)) {}

protected:
    bool parse(const std::string& text) const override {
        if (text == "true" || text == "1") {
            return true;
        }
        if (text != "false" && text != "0") {
            refuse(detail::quoted(text) + " is not true, false, 1 or 0 (" + detail::quoted(name()) +
                   " is a bool)");
        }
        return false;
    }
    std::string format(const bool& value) const override { return value ? "true" : "false"; }
    void describeLimits(SDK::CameraParameter&) const override {}
};

/// A "string" parameter: any text (a check function may refuse some).
class StringParameter : public TypedParameter<std::string, StringParameter> {
public:
    /// Declared through ParameterTable::addString().
    StringParameter(std::string name, std::string description, Read read, Apply apply)
        : TypedParameter(SDK::ParameterType::String, std::move(name), std::move(description),
                         std::move(read), std::move(apply)) {}

protected:
    std::string parse(const std::string& text) const override { return text; }
    std::string format(const std::string& value) const override { return value; }
    void describeLimits(SDK::CameraParameter&) const override {}
};

/// An "enum" parameter: one of its entries, compared byte for byte.
class EnumParameter : public TypedParameter<std::string, EnumParameter> {
public:
    /// The entries in force, for entries that change (the formats a device offers, say).
    using Entries = std::function<std::vector<std::string>()>;

    /// Declared through ParameterTable::addEnum().
    /// \throws std::invalid_argument when \p entries is empty.
    EnumParameter(std::string name, std::string description, Entries entries, Read read,
                  Apply apply)
        : TypedParameter(SDK::ParameterType::Enum, std::move(name), std::move(description),
                         std::move(read), std::move(apply)),
          m_entries(std::move(entries)) {
        if (!m_entries) {
            throw std::invalid_argument(detail::quoted(this->name()) + " has no entries");
        }
    }

protected:
    std::string parse(const std::string& text) const override {
        const std::vector<std::string> entries = m_entries();
        if (std::find(entries.begin(), entries.end(), text) == entries.end()) {
            refuse(detail::quoted(text) + " is not a value of " + detail::quoted(name()) +
                   " (choose from " + detail::joined(entries, ", ") + ")");
        }
        return text;
    }
    std::string format(const std::string& value) const override { return value; }
    void describeLimits(SDK::CameraParameter& record) const override {
        record.setSymbolics(m_entries());
    }

private:
    Entries m_entries;
};

/// A camera's parameters, in the order getConfig() lists them and setConfig() knows them.
///
/// Each add function declares one parameter and returns it, to declare its limits, increment,
/// read-only or check function on (the reference stays valid as long as the table). The read
/// and apply functions usually capture the camera (`this`): keep the table in the camera it
/// reads, as a member, and declare it in the camera's constructor.
///
/// \context Not thread-safe: declare the parameters before the camera is used; the camera then
///          uses the table under its own lock (the wrappers of Camera serialise getConfig and
///          setConfig). The read, check and apply functions run on the calling thread.
class ParameterTable {
public:
    /// Called with the name and canonical text of each value applied (for the plug-in's log).
    using Applied = std::function<void(const std::string& name, const std::string& canonical)>;

    ParameterTable() = default;
    ParameterTable(const ParameterTable&) = delete;
    ParameterTable& operator=(const ParameterTable&) = delete;
    /// Moves the parameters into this table and leaves the other empty; a table moved onto
    /// destroys its own parameters first (the references to them go invalid). Throws nothing.
    /// References to the parameters moved stay valid, and their read, check and apply functions
    /// still refer to what they captured: the camera that declared them, say.
    ///@{
    ParameterTable(ParameterTable&&) = default;
    ParameterTable& operator=(ParameterTable&&) = default;
    ///@}

    /// Declare a parameter read by \p read and, unless \p apply is empty (a read-only one),
    /// applied by \p apply. An enum takes its \p entries as a list, or as a function asked each
    /// time the entries are needed.
    /// \throws std::invalid_argument when \p name is empty, "Version" (the parameter the camera
    ///         base appends) or already declared, or \p read is empty; nothing is added then.
    ///@{
    BoolParameter& addBool(std::string name, std::string description, BoolParameter::Read read,
                           BoolParameter::Apply apply = {}) {
        return add<BoolParameter>(std::move(name), std::move(description), std::move(read),
                                  std::move(apply));
    }
    IntParameter& addInt(std::string name, std::string description, IntParameter::Read read,
                         IntParameter::Apply apply = {}) {
        return add<IntParameter>(std::move(name), std::move(description), std::move(read),
                                 std::move(apply));
    }
    FloatParameter& addFloat(std::string name, std::string description, FloatParameter::Read read,
                             FloatParameter::Apply apply = {}) {
        return add<FloatParameter>(std::move(name), std::move(description), std::move(read),
                                   std::move(apply));
    }
    StringParameter& addString(std::string name, std::string description,
                               StringParameter::Read read, StringParameter::Apply apply = {}) {
        return add<StringParameter>(std::move(name), std::move(description), std::move(read),
                                    std::move(apply));
    }
    EnumParameter& addEnum(std::string name, std::string description,
                           std::vector<std::string> entries, EnumParameter::Read read,
                           EnumParameter::Apply apply = {}) {
        return addEnum(
            std::move(name), std::move(description),
            [entries = std::move(entries)] { return entries; }, std::move(read), std::move(apply));
    }
    EnumParameter& addEnum(std::string name, std::string description,
                           EnumParameter::Entries entries, EnumParameter::Read read,
                           EnumParameter::Apply apply = {}) {
        return add<EnumParameter>(std::move(name), std::move(description), std::move(entries),
                                  std::move(read), std::move(apply));
    }
    ///@}

    /// The records of getConfig(), one per parameter in the order declared (see
    /// Parameter::record()). \throws whatever a read function throws.
    std::vector<SDK::CameraParameter> records() const {
        std::vector<SDK::CameraParameter> records;
        records.reserve(m_parameters.size());
        for (const auto& parameter : m_parameters) {
            records.push_back(parameter->record());
        }
        return records;
    }

    /// Sets the parameter \p name from \p text (see Parameter::set()) and returns the canonical
    /// text. \throws std::invalid_argument with the refusal's message, for an unknown name and
    /// "Version" too; whatever else a check or apply function throws passes on.
    std::string set(const std::string& name, const std::string& text) const {
        const Parameter* parameter = find(name);
        if (parameter == nullptr) {
            refuse(name == s_version ? detail::quoted(name) + " is read-only"
                                     : "unknown parameter " + detail::quoted(name));
        }
        return parameter->set(text);
    }

    /// setConfig() of the camera: applyInOrder() with set(), so one status per parameter in
    /// order, each refusal logged to \p logger at Info as "<cameraId>: <reason>", and \p applied
    /// (when not empty) told of each value applied.
    /// \throws whatever a check or apply function throws besides std::invalid_argument.
    std::vector<SDK::CameraParameterStatus>
    setConfig(const std::vector<SDK::CameraParameter>& parameters, SDK::PluginLogger& logger,
              const std::string& cameraId, const Applied& applied = {}) const {
        return applyInOrder(
            parameters,
            [this](const std::string& name, const std::string& text) { return set(name, text); },
            [&applied](const std::string& name, const std::string& canonical) {
                if (applied) {
                    applied(name, canonical);
                }
            },
            logger, cameraId);
    }

private:
    /// The parameter that Camera::safeGetConfig() appends; no table may declare it.
    static constexpr const char* s_version = "Version";

    template <typename Declared, typename... Arguments>
    Declared& add(std::string name, Arguments&&... arguments) {
        if (name.empty() || name == s_version || find(name) != nullptr) {
            throw std::invalid_argument("cannot declare the parameter " + detail::quoted(name) +
                                        (name.empty()        ? " (the name is empty)"
                                         : name == s_version ? " (the camera base adds it)"
                                                             : " (it is declared already)"));
        }
        auto parameter =
            std::make_unique<Declared>(std::move(name), std::forward<Arguments>(arguments)...);
        Declared& declared = *parameter;
        m_parameters.push_back(std::move(parameter));
        return declared;
    }

    const Parameter* find(const std::string& name) const {
        for (const auto& parameter : m_parameters) {
            if (parameter->name() == name) {
                return parameter.get();
            }
        }
        return nullptr;
    }

    std::vector<std::unique_ptr<Parameter>> m_parameters;
};

} // namespace Ostrel::PluginKit

#endif // OSTREL_PLUGINKIT_PARAMETERTABLE_H
