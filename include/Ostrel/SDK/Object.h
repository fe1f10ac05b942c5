#ifndef OSTREL_SDK_OBJECT_H
#define OSTREL_SDK_OBJECT_H

/// \file
/// The value model: the string-keyed store Object, its eight-kind value ObjectValue, the record
/// base ObjectContainer, and the compact JSON text of an Object.

#include <Ostrel/SDK/Export.h>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace Ostrel::SDK {
inline namespace v1 {

class Object;

/// One value of an Object: exactly one of eight kinds, never empty.
///
/// The order of the alternatives is part of the ABI and of the rendering (ValueTypeIndex selects
/// the converter). A default-constructed value holds a null Object pointer. Copies share nested
/// Objects (alternatives 0 and 6 copy pointers, never content).
using ObjectValue = std::variant<std::shared_ptr<Object>,              // 0 Object
                                 bool,                                 // 1 Bool
                                 std::int32_t,                         // 2 Int
                                 std::uint32_t,                        // 3 UInt
                                 double,                               // 4 Double
                                 std::string,                          // 5 String
                                 std::vector<std::shared_ptr<Object>>, // 6 ObjectArray
                                 std::vector<std::string>>;            // 7 StringArray

/// The kind of an ObjectValue: `static_cast<ValueTypeIndex>(value.index())`.
enum class ValueTypeIndex : int {
    Object = 0,
    Bool = 1,
    Int = 2,
    UInt = 3,
    Double = 4,
    String = 5,
    ObjectArray = 6,
    StringArray = 7,
};

/// An ordered store of named values; keys are byte strings compared byte by byte (as unsigned
/// bytes), so iteration is in that order whatever the order of insertion.
///
/// Objects nest through shared pointers and are never cloned by the library: an Object owns its
/// entries, and shares the nested Objects with every other holder of their pointers.
///
/// \par Rendering
/// toString() writes an Object as one line of compact JSON text: entries in key order, the three
/// hidden keys of ignoredFields left out at every depth, strings escaped as RFC 8259 requires
/// (the quote, the backslash and the control bytes below 0x20; other bytes, 0x7F and 128..255
/// included, raw),
/// doubles as the C library's "%f" text with "." as separator whatever the locale, not-a-number
/// and the infinities as `null`, a null Object pointer as `null`.
///
/// \par Errors
/// Rendering and deep equality throw std::runtime_error when an Object is reachable from itself
/// (a cycle) or when Objects nest deeper than s_maxNestingDepth; no partial text is returned.
///
/// \context Readers (lookups, equality, rendering) may run on any number of threads at once.
/// \context Not thread-safe for writers: operator[], erase and assignment through a returned
///          reference must have the Object, and everything nested in it that readers reach, to
///          themselves.
class OSTREL_SDK_API Object {
public:
    /// A converter renders one value of its own alternative as JSON text.
    using Converter = std::string (*)(const ObjectValue& value);

    /// The deepest nesting of Objects that rendering and equality accept (the root is level 1).
    static constexpr int s_maxNestingDepth = 2048;

    /// A new, empty Object.
    Object() = default;
    /// Releases the entries, and with them every nested Object that no one else holds, however
    /// deep the tree: past a small fixed depth the nested Objects are released one after the
    /// other instead of one inside the other, so the depth of a tree never exhausts the stack.
    /// Objects that are also held elsewhere are left whole. Throws nothing.
    /// \context Other threads may hold, copy and drop pointers to the nested Objects meanwhile;
    ///          they must not lock a std::weak_ptr to a nested Object that this one holds alone.
    ~Object();
    /// Copies and moves are those of the entries: a copy shares the nested Objects.
    ///@{
    Object(const Object& other) = default;
    Object(Object&& other) = default;
    Object& operator=(const Object& other) = default;
    Object& operator=(Object&& other) = default;
    ///@}

    /// The value under \p key.
    /// \throws std::out_of_range with the message "map::at" when the key is missing; the Object
    ///         is unchanged.
    const ObjectValue& at(const std::string& key) const;

    /// The value under \p key; a missing key is first inserted holding a null Object pointer.
    /// The reference stays valid until that entry is erased or the Object is destroyed.
    /// \throws std::bad_alloc when inserting fails; the Object is then unchanged.
    ObjectValue& operator[](const std::string& key);

    /// True when an entry with exactly this key exists.
    bool contains(const std::string& key) const;

    /// Removes the entry with this key; a missing key changes nothing and throws nothing.
    void erase(const std::string& key);

    /// All entries, in key order.
    const std::map<std::string, ObjectValue>& values() const;

    /// True when the Object holds no entry.
    bool isEmpty() const;

    /// Deep equality: same keys and, key by key, values of the same alternative that are equal.
    /// Nested Objects compare by content; a null Object pointer is unequal to everything, itself
    /// included; doubles compare as doubles (NaN != NaN, 0.0 == -0.0).
    /// \throws std::runtime_error when a cycle or nesting beyond s_maxNestingDepth is met.
    bool operator==(const Object& other) const;
    /// `!(*this == other)`, with the same errors.
    bool operator!=(const Object& other) const { return !(*this == other); }

    /// The JSON text of \p object (`null` for a null pointer).
    /// \throws std::runtime_error on a cycle or nesting beyond s_maxNestingDepth.
    static std::string toString(const std::shared_ptr<Object>& object);

    /// Converters, one per alternative. Each requires a value of its own alternative.
    /// \throws std::bad_variant_access when \p value holds another alternative.
    ///@{
    static std::string objectToString(const ObjectValue& value);
    static std::string boolToString(const ObjectValue& value);
    static std::string intToString(const ObjectValue& value);
    static std::string uintToString(const ObjectValue& value);
    static std::string doubleToString(const ObjectValue& value);
    static std::string stringToString(const ObjectValue& value);
    static std::string objectArrayToString(const ObjectValue& value);
    static std::string stringArrayToString(const ObjectValue& value);
    ///@}

    /// The converter of each alternative: exactly eight entries, filled when the library is
    /// loaded and never changed.
    static const std::map<ValueTypeIndex, Converter> s_toStringConverters;

    /// The keys that rendering never writes, at any depth: "_cameraUniqueId",
    /// "_customFieldsObject" and "_metadataObject". Built on first use (thread-safe).
    static const std::set<std::string>& ignoredFields();

private:
    std::map<std::string, ObjectValue> m_values;
};

/// Deep equality of two Object pointers: false when either is null (two nulls included),
/// otherwise `*lhs == *rhs`. Pointers are compared by content, never by address.
/// \throws std::runtime_error when a cycle or nesting beyond Object::s_maxNestingDepth is met.
OSTREL_SDK_API bool operator==(const std::shared_ptr<Object>& lhs,
                               const std::shared_ptr<Object>& rhs);
/// `!(lhs == rhs)`: true when either pointer is null. Same errors as operator==.
OSTREL_SDK_API bool operator!=(const std::shared_ptr<Object>& lhs,
                               const std::shared_ptr<Object>& rhs);

/// Base of every record class: holds the shared pointer to the record's Object.
///
/// Copying or moving a container copies the pointer, so copies are views of one Object, which
/// lives as long as any of them (or anything else holding its pointer). A container never holds
/// a null pointer, not even after it was moved from.
///
/// \context Records sharing an Object may be copied, moved and destroyed on different threads.
/// \context Not thread-safe for writers: a writer must have the Object to itself (see Object).
class OSTREL_SDK_API ObjectContainer {
public:
    /// Holds a new, empty Object of its own.
    ObjectContainer();

    /// A view of \p object, which is shared, not copied.
    /// \throws std::invalid_argument when \p object is null.
    explicit ObjectContainer(const std::shared_ptr<Object>& object);

    /// Copying makes another view of the same Object.
    ///@{
    ObjectContainer(const ObjectContainer& other) = default;
    ObjectContainer& operator=(const ObjectContainer& other) = default;
    ///@}
    /// Moving copies the pointer too: the source stays a valid view of the same Object (never
    /// null), so a moved-from record can still be read and written. Costs a reference-count
    /// increment, never an allocation.
    ///@{
    ObjectContainer(ObjectContainer&& other) noexcept : m_object(other.m_object) {}
    ObjectContainer& operator=(ObjectContainer&& other) noexcept {
        m_object = other.m_object;
        return *this;
    }
    ///@}
    ~ObjectContainer() = default;

    /// The record's Object pointer (never null).
    const std::shared_ptr<Object>& object() const { return m_object; }

    /// Deep equality of the two Objects (not identity).
    bool operator==(const ObjectContainer& other) const;
    /// `!(*this == other)`.
    bool operator!=(const ObjectContainer& other) const { return !(*this == other); }

protected:
    /// The record's Object, shared with every copy of the record; never null.
    std::shared_ptr<Object> m_object;
};

} // namespace v1
} // namespace Ostrel::SDK

#endif // OSTREL_SDK_OBJECT_H
