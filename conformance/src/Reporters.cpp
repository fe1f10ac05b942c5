// The reporters of the public interface: lines as results come, or one JSON document at the end.

#include <Ostrel/Common/Text.h>
#include <Ostrel/Conformance/Conformance.h>
#include <Ostrel/SDK/Object.h>
#include <algorithm>
#include <memory>
#include <ostream>

namespace Ostrel::Conformance {

std::string printable(const std::string& text) {
    return Text::printable(text);
}

std::string resultText(const Result& result) {
    // The camera is empty for the plug-in's own checks, so their text starts with the reason.
    std::string text = result.camera.empty() ? "" : Text::printable(result.camera) + ": ";
    text += Text::printable(result.reason);
    for (const std::string& logged : result.log) {
        text += "\n      log: " + logged; // made printable already
    }
    return text;
}

// Measures the whole table up front, since results are written one by one and the column width
// must be known before the first.
TextReporter::TextReporter(std::ostream& out) : m_out(out) {
    for (const CheckInfo& check : checkList()) {
        m_width = std::max(m_width, check.name.size());
    }
}

void TextReporter::result(const Result& result) {
    // The min keeps the unsigned subtraction from wrapping if a name is longer than m_width. With
    // a width of 18, "plugin.load" (11 characters) gets 18 - 11 + 2 = 9 spaces.
    const std::size_t padding = m_width - std::min(m_width, result.check.size()) + 2;
    m_out << verdictName(result.verdict) << "  " << result.check << std::string(padding, ' ')
          << resultText(result) << '\n';
    m_out.flush();
}

void TextReporter::finish(const Summary& summary) {
    m_out << "summary: " << Text::decimal(summary.passed) << " passed, "
          << Text::decimal(summary.failed) << " failed, " << Text::decimal(summary.skipped)
          << " skipped" << std::endl;
}

struct JsonReporter::Checks {
    std::vector<std::shared_ptr<SDK::Object>> list;
};

JsonReporter::JsonReporter(std::ostream& out) : m_out(out), m_checks(std::make_unique<Checks>()) {}

// Defaulted here, where Checks is complete, because the unique_ptr has to delete it.
JsonReporter::~JsonReporter() = default;

// Only collects the result; nothing reaches the stream until finish, so the output is one
// document.
void JsonReporter::result(const Result& result) {
    auto check = std::make_shared<SDK::Object>();
    (*check)["check"] = result.check;
    (*check)["camera"] = Text::printable(result.camera);
    (*check)["result"] = std::string(verdictName(result.verdict));
    (*check)["reason"] = Text::printable(result.reason);
    (*check)["log"] = result.log; // made printable already
    m_checks->list.push_back(check);
}

void JsonReporter::finish(const Summary& summary) {
    auto document = std::make_shared<SDK::Object>();
    (*document)["plugin"] = Text::printable(summary.plugin);
    (*document)["file"] = Text::printable(summary.file);
    (*document)["checks"] = m_checks->list;
    (*document)["passed"] = static_cast<std::uint32_t>(summary.passed);
    (*document)["failed"] = static_cast<std::uint32_t>(summary.failed);
    (*document)["skipped"] = static_cast<std::uint32_t>(summary.skipped);
    // The flush by std::endl matters when an in-process run hangs: the runner calls std::_Exit
    // soon after finish, which destroys no streams, and its fflush covers only C streams.
    m_out << SDK::Object::toString(document) << std::endl;
}

} // namespace Ostrel::Conformance
