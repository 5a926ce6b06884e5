// The engine clients the end-to-end suite drives, by their Debian paths:
// another build of the same tool may come first on PATH.
#pragma once

namespace testing::e2e {

inline constexpr char kDocker[] = "/usr/bin/docker";
inline constexpr char kPython[] = "/usr/bin/python3";
// scripts/install-deps.sh installs Debian's nodejs when nothing is here.
inline constexpr char kNode[] = "/usr/bin/node";

}  // namespace testing::e2e
