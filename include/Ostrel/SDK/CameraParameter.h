#ifndef OSTREL_SDK_CAMERAPARAMETER_H
#define OSTREL_SDK_CAMERAPARAMETER_H

/// \file
/// Configuration records: CameraParameter with the ParameterType names, CameraParameterStatus
/// (the outcome of setting one parameter) and CameraStatus (online or offline).

#include <Ostrel/SDK/Export.h>
#include <Ostrel/SDK/Object.h>
#include <memory>
#include <string>
#include <vector>

namespace Ostrel::SDK {
inline namespace v1 {

/// The five type names a parameter's "type" field uses. Set when the library is loaded.
struct OSTREL_SDK_API ParameterType {
    static const std::string Bool;   ///< "bool"
    static const std::string Int;    ///< "int"
    static const std::string Float;  ///< "float"
    static const std::string String; ///< "string"
    static const std::string Enum;   ///< "enum"
};

/// One configuration setting of a camera, a typed view of an Object.
///
/// Keys: "parameter_name", "description", "parameter_value", "type", "read_only" (bool), "min",
/// "max", "inc", "symbolics" (list of texts). Value and limits are texts whatever the type; the
/// record never parses, checks or enforces them (read-only included).
///
/// Readers return references into the Object and throw std::out_of_range ("map::at") for a
/// missing key, std::bad_variant_access for a key of another kind. Writers create or replace
/// their key and throw only std::bad_alloc.
///
/// A parameter and its copies (moved-from ones included) share one Object.
///
/// \context Not thread-safe: a writer must have the parameter, and its copies, to itself.
class OSTREL_SDK_API CameraParameter : public ObjectContainer {
public:
    /// A parameter on a fresh, empty Object.
    CameraParameter();
    /// A view of an existing Object, unchanged.
    /// \throws std::invalid_argument when \p object is null.
    explicit CameraParameter(const std::shared_ptr<Object>& object);

    /// A parameter holding exactly "type", "parameter_name", "parameter_value", "description"
    /// and "read_only".
    static CameraParameter CreateParameter(const std::string& type, const std::string& name,
                                           const std::string& value, const std::string& description,
                                           bool readOnly);

    const std::string& name() const;                   ///< "parameter_name"
    const std::string& description() const;            ///< "description"
    const std::string& value() const;                  ///< "parameter_value"
    const std::string& type() const;                   ///< "type", one of the ParameterType names
    bool readOnly() const;                             ///< "read_only"
    const std::string& min() const;                    ///< "min"
    const std::string& max() const;                    ///< "max"
    const std::string& increment() const;              ///< "inc"
    const std::vector<std::string>& symbolics() const; ///< "symbolics", the names of an enum

    /// Writers: each creates or replaces the key that the getter of the same name reads.
    ///@{
    void setName(const std::string& name);
    void setDescription(const std::string& description);
    void setValue(const std::string& value);
    void setType(const std::string& type);
    void setReadOnly(bool readOnly);
    void setMin(const std::string& min);
    void setMax(const std::string& max);
    void setIncrement(const std::string& increment);
    void setSymbolics(const std::vector<std::string>& symbolics);
    ///@}
};

/// The outcome of setting one parameter: "parameter_name", "status" ("OK" or "ERROR") and either
/// "parameter_value" (on success) or "error_message" (on failure). Built once, no writers.
///
/// Readers throw std::out_of_range ("map::at") for a missing key and std::bad_variant_access for
/// a key of another kind (possible only after a change made through object()).
///
/// \context Any number of threads may read one status at once; a change through object() must
///          have it to itself.
class OSTREL_SDK_API CameraParameterStatus : public ObjectContainer {
public:
    /// The outcome, stored as the text "ERROR" or "OK".
    enum class Status : int {
        Error = 0, ///< "ERROR": the parameter was refused; value() is the error message.
        Ok = 1,    ///< "OK": the parameter was applied; value() is the value in force.
    };

    /// \p valueOrMessage is the value in force when \p status is Status::Ok, the error message
    /// for any other status.
    CameraParameterStatus(const std::string& name, const std::string& valueOrMessage,
                          Status status);

    /// "parameter_name": the parameter this status is about.
    const std::string& name() const;
    /// Status::Ok exactly when "status" holds "OK"; Status::Error for any other text.
    Status status() const;
    /// "parameter_value" when status() is Ok, otherwise "error_message".
    const std::string& value() const;
};

/// Whether a camera is online: one key, "camera_status", holding "ONLINE" or "OFFLINE".
///
/// status() throws std::out_of_range ("map::at") when the key is missing and
/// std::bad_variant_access when it holds another kind (possible only after a change made through
/// object()); setStatus() throws only std::bad_alloc.
///
/// \context Not thread-safe: setStatus() must have the record, and its copies, to itself.
class OSTREL_SDK_API CameraStatus : public ObjectContainer {
public:
    /// The state, stored as the text "ONLINE" or "OFFLINE".
    enum class Status : int {
        Online = 0,  ///< "ONLINE"
        Offline = 1, ///< "OFFLINE"
    };

    /// A status record holding \p status (see setStatus()).
    explicit CameraStatus(Status status);

    /// Stores "ONLINE" for Status::Online, "OFFLINE" for any other value.
    void setStatus(Status status);
    /// Status::Online exactly when the text is "ONLINE"; Status::Offline for any other text.
    Status status() const;
    /// Compares status() with \p status.
    ///@{
    bool operator==(const Status& status) const;
    bool operator!=(const Status& status) const { return !(*this == status); }
    ///@}
};

} // namespace v1
} // namespace Ostrel::SDK

#endif // OSTREL_SDK_CAMERAPARAMETER_H
