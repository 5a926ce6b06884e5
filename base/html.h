// Escaping text for HTML and XML, as a page or a markup-reading service
// must show it: the five characters that could end an element or an
// attribute become character references.
//
//   page += "<p>" + base::HTMLEscape(message) + "</p>";
#pragma once

#include <string>
#include <string_view>

namespace base {

// s with &, <, >, " and ' replaced by "&amp;", "&lt;", "&gt;", "&#34;" and
// "&#39;"; every other byte as it is.
std::string HTMLEscape(std::string_view s);

}  // namespace base
