// Cleaning and joining of slash-separated paths, as Go's path.Clean and
// path.Join, and the cleaning an HTTP router applies to request paths.
//
//   url::CleanPath("a/../b//c/")       // "b/c"
//   url::CleanRequestPath("/a/../b/")  // "/b/"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base::url {

// The shortest equivalent path: repeated slashes merged, "." dropped, ".."
// removed with the element before it (or dropped at the root). "" gives ".".
std::string CleanPath(std::string_view p);
// CleanPath for a request path: always rooted, and a trailing slash stays
// ("/a/../b/" gives "/b/"; "" gives "/").
std::string CleanRequestPath(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; "" when all
// are empty.
std::string JoinPaths(const std::vector<std::string_view>& elems);

}  // namespace base::url
