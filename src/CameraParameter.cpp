/*
 * Presents the entries of an Object as typed accessors for one camera parameter. The getters and
 * setters hold no state of their own: they read and write m_object under fixed keys, setters
 * through store and getters through std::get, so a key must be read as the same type it was
 * written with. The value, limits and increment are text whatever type name the parameter carries,
 * and no accessor checks one entry against another.
 */
#include <Ostrel/SDK/CameraParameter.h>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Ostrel::SDK {
inline namespace v1 {

// Strings with static storage may be built at run time, in an order that is not fixed between
// source files, so static objects elsewhere must not rely on these during their own
// initialisation.
const std::string ParameterType::Bool = "bool";
const std::string ParameterType::Int = "int";
const std::string ParameterType::Float = "float";
const std::string ParameterType::String = "string";
const std::string ParameterType::Enum = "enum";

namespace {

const std::string kName = "parameter_name";
const std::string kDescription = "description";
const std::string kValue = "parameter_value";
const std::string kType = "type";
const std::string kReadOnly = "read_only";
const std::string kMin = "min";
const std::string kMax = "max";
const std::string kIncrement = "inc";
const std::string kSymbolics = "symbolics";

// Returns a reference to the string inside the Object, not a copy, so a later store under the same
// key also affects what the caller holds. An entry of another type makes std::get throw
// std::bad_variant_access.
const std::string& textAt(const Object& object, const std::string& key) {
    return std::get<std::string>(object.at(key));
}

// The new value is built before the key is looked up, and moved in afterwards (a move that
// cannot throw), so a failed copy leaves the Object exactly as it was.
template <typename T> void store(Object& object, const std::string& key, const T& value) {
    // Naming T selects the alternative outright, so a bool is held as a bool and readOnly() can
    // get it back as one.
    ObjectValue replacement(std::in_place_type<T>, value);
    object[key] = std::move(replacement);
}

} // namespace

CameraParameter::CameraParameter() = default;

CameraParameter::CameraParameter(const std::shared_ptr<Object>& object) : ObjectContainer(object) {}

// Fills five entries through the setters; min, max, inc and symbolics are left to the caller. The
// value is not compared with the type: "int" with value "5" stores the text "5".
CameraParameter CameraParameter::CreateParameter(const std::string& type, const std::string& name,
                                                 const std::string& value,
                                                 const std::string& description, bool readOnly) {
    CameraParameter parameter;
    parameter.setType(type);
    parameter.setName(name);
    parameter.setValue(value);
    parameter.setDescription(description);
    parameter.setReadOnly(readOnly);
    return parameter;
}

const std::string& CameraParameter::name() const {
    return textAt(*m_object, kName);
}
const std::string& CameraParameter::description() const {
    return textAt(*m_object, kDescription);
}
const std::string& CameraParameter::value() const {
    return textAt(*m_object, kValue);
}
const std::string& CameraParameter::type() const {
    return textAt(*m_object, kType);
}
bool CameraParameter::readOnly() const {
    return std::get<bool>(m_object->at(kReadOnly));
}
const std::string& CameraParameter::min() const {
    return textAt(*m_object, kMin);
}
const std::string& CameraParameter::max() const {
    return textAt(*m_object, kMax);
}
const std::string& CameraParameter::increment() const {
    return textAt(*m_object, kIncrement);
}

const std::vector<std::string>& CameraParameter::symbolics() const {
    return std::get<std::vector<std::string>>(m_object->at(kSymbolics));
}

void CameraParameter::setName(const std::string& name) {
    store(*m_object, kName, name);
}

void CameraParameter::setDescription(const std::string& description) {
    store(*m_object, kDescription, description);
}

void CameraParameter::setValue(const std::string& value) {
    store(*m_object, kValue, value);
}
void CameraParameter::setType(const std::string& type) {
    store(*m_object, kType, type);
}
void CameraParameter::setReadOnly(bool readOnly) {
    store(*m_object, kReadOnly, readOnly);
}
void CameraParameter::setMin(const std::string& min) {
    store(*m_object, kMin, min);
}
void CameraParameter::setMax(const std::string& max) {
    store(*m_object, kMax, max);
}

void CameraParameter::setIncrement(const std::string& increment) {
    store(*m_object, kIncrement, increment);
}

void CameraParameter::setSymbolics(const std::vector<std::string>& symbolics) {
    store(*m_object, kSymbolics, symbolics);
}

} // namespace v1
} // namespace Ostrel::SDK
