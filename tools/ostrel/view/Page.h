#ifndef OSTREL_TOOL_VIEW_PAGE_H
#define OSTREL_TOOL_VIEW_PAGE_H

// The page of `ostrel view`: one HTML document with its style and script, built into the tool
// from view/page.html (no file is read at run time and nothing is fetched from elsewhere).

#include <string>

namespace Ostrel::Tool::View {

const std::string& viewPage();

} // namespace Ostrel::Tool::View

#endif // OSTREL_TOOL_VIEW_PAGE_H
