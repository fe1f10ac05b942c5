// Builds a small Object tree as a plug-in would and prints its JSON text.
#include <Ostrel/SDK.h>
#include <cstdio>
#include <memory>

using namespace Ostrel::SDK;

int main() {
    auto child = std::make_shared<Object>();
    (*child)["id"] = std::string("7");
    auto first = std::make_shared<Object>();
    auto second = std::make_shared<Object>();
    (*second)["k"] = false;
    (*child)["list"] = std::vector<std::shared_ptr<Object>>{first, second};

    auto hidden = std::make_shared<Object>();
    (*hidden)["x"] = std::int32_t{1};

    auto object = std::make_shared<Object>();
    (*object)["width"] = std::uint32_t{1920};
    (*object)["offset"] = std::int32_t{-3};
    (*object)["ratio"] = 1.5;
    (*object)["enabled"] = true;
    (*object)["name"] = std::string("cam \"A\"");
    (*object)["tags"] = std::vector<std::string>{"a", "b"};
    (*object)["_metadataObject"] = hidden; // hidden keys never reach the text
    (*object)["child"] = child;

    std::printf("%s\n", Object::toString(object).c_str());
    return 0;
}
