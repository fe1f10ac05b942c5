// The table of checks: the areas' entries one after the other, in the order they run, and what
// the public interface tells of them.

#include "Checks.h"

#include <stdexcept>

namespace Ostrel::Conformance {

namespace {

/// Each check with the area it belongs to.
struct Entry {
    const char* area;
    Check check;
};

const std::vector<Entry>& entries() {
    static const std::vector<Entry> s_entries = [] {
        std::vector<Entry> all;
        for (Area (*area)() :
             {pluginChecks, cameraOpeningChecks, configurationChecks, imageChecks, threadChecks,
              lifecycleChecks, cameraClosingChecks, resourceChecks}) {
            Area checks = area();
            for (Check& check : checks.checks) {
                all.push_back({checks.name, std::move(check)});
            }
        }
        return all;
    }();
    return s_entries;
}

} // namespace

const std::vector<Check>& checks() {
    static const std::vector<Check> s_checks = [] {
        std::vector<Check> all;
        for (const Entry& entry : entries()) {
            all.push_back(entry.check);
        }
        return all;
    }();
    return s_checks;
}

Scope scopeOf(const std::string& name) {
    for (const Check& check : checks()) {
        if (name == check.name) {
            return check.scope;
        }
    }
    throw std::logic_error("no check named " + name);
}

std::vector<CheckInfo> checkList() {
    std::vector<CheckInfo> list;
    for (const Entry& entry : entries()) {
        list.push_back({entry.check.name, entry.area, entry.check.passes, entry.check.protects});
    }
    return list;
}

const char* verdictName(Verdict verdict) {
    switch (verdict) {
    case Verdict::Pass:
        return "PASS";
    case Verdict::Fail:
        return "FAIL";
    case Verdict::Skip:
        return "SKIP";
    }
    return "SKIP";
}

} // namespace Ostrel::Conformance
