// Compiles against the umbrella header alone and pins the value semantics and exception types
// that plug-ins and hosts rely on.
#include <Ostrel/SDK.h>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace sdk = Ostrel::SDK::v1;

// Exactly eight alternatives, in the fixed order that ValueTypeIndex names.
static_assert(std::variant_size_v<sdk::ObjectValue> == 8);
static_assert(
    std::is_same_v<std::variant_alternative_t<0, sdk::ObjectValue>, std::shared_ptr<sdk::Object>>);
static_assert(std::is_same_v<std::variant_alternative_t<1, sdk::ObjectValue>, bool>);
static_assert(std::is_same_v<std::variant_alternative_t<2, sdk::ObjectValue>, std::int32_t>);
static_assert(std::is_same_v<std::variant_alternative_t<3, sdk::ObjectValue>, std::uint32_t>);
static_assert(std::is_same_v<std::variant_alternative_t<4, sdk::ObjectValue>, double>);
static_assert(std::is_same_v<std::variant_alternative_t<5, sdk::ObjectValue>, std::string>);
static_assert(std::is_same_v<std::variant_alternative_t<6, sdk::ObjectValue>,
                             std::vector<std::shared_ptr<sdk::Object>>>);
static_assert(
    std::is_same_v<std::variant_alternative_t<7, sdk::ObjectValue>, std::vector<std::string>>);
static_assert(static_cast<int>(sdk::ValueTypeIndex::Object) == 0);
static_assert(static_cast<int>(sdk::ValueTypeIndex::StringArray) == 7);
static_assert(std::is_same_v<std::underlying_type_t<sdk::ValueTypeIndex>, int>);

// Object is a plain value; records are cheap views that copy a pointer.
static_assert(std::is_copy_constructible_v<sdk::Object> && !std::is_polymorphic_v<sdk::Object>);
static_assert(!std::is_polymorphic_v<sdk::ObjectContainer>);
static_assert(std::is_base_of_v<sdk::ObjectContainer, sdk::CameraParameter>);
static_assert(std::is_base_of_v<sdk::ObjectContainer, sdk::CameraParameterStatus>);
static_assert(std::is_base_of_v<sdk::ObjectContainer, sdk::CameraStatus>);
static_assert(std::is_base_of_v<sdk::ObjectContainer, sdk::ImageDetail>);
static_assert(std::is_base_of_v<sdk::ObjectContainer, sdk::ImageMetadata>);
static_assert(sizeof(sdk::CameraParameter) == sizeof(std::shared_ptr<sdk::Object>));

// Images and their buffers are owned exclusively.
static_assert(!std::is_copy_constructible_v<sdk::Image> && !std::is_copy_assignable_v<sdk::Image>);
static_assert(!std::is_copy_constructible_v<sdk::ImageData>);

// The library's exception is a standard runtime error; cameras are abstract and not copyable.
static_assert(std::is_base_of_v<std::runtime_error, sdk::CameraException>);
static_assert(std::is_abstract_v<sdk::Camera> && !std::is_copy_constructible_v<sdk::Camera>);
static_assert(std::has_virtual_destructor_v<sdk::Camera>);

// Log levels travel as 32-bit values.
static_assert(std::is_same_v<std::underlying_type_t<sdk::PluginLogLevel>, std::int32_t>);

TEST(PublicApi, UmbrellaHeaderIsEnoughToUseTheSdk) {
    auto object = std::make_shared<sdk::Object>();
    (*object)["width"] = std::uint32_t{1920};
    EXPECT_EQ(sdk::Object::toString(object), "{\"width\":1920}");
    EXPECT_EQ(sdk::Object::s_toStringConverters.size(), 8u);
}
