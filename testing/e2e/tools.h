// The engine clients the end-to-end suite drives, by their Debian paths:
// another build of the same tool may come first on PATH.
#pragma once

#include <string>

#include "base/exec.h"

namespace testing::e2e {

inline constexpr char kDocker[] = "/usr/bin/docker";
inline constexpr char kPython[] = "/usr/bin/python3";
// scripts/install-deps.sh installs Debian's nodejs when nothing is here.
inline constexpr char kNode[] = "/usr/bin/node";

// What a client run gave: its output and exit status (128 + the signal
// for one killed), and how long it took.
struct Out {
  std::string text;  // standard output and error
  int code = 0;
  double secs = 0;
};

// Runs cmd to its end. A client that cannot run at all fails the test:
// both sides of a comparison would agree on it.
Out Run(base::exec::Cmd cmd);

// text's lines in sorted order, each ended by a newline: listings whose
// order the engine does not fix compare equal.
std::string SortedLines(const std::string& text);

}  // namespace testing::e2e
