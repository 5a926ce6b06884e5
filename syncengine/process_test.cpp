// The program behind a process stream ends with the stream: dropping it
// leaves nothing running, whether the program leaves at the end of its
// input or lingers.
#include "syncengine/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace syncengine {
namespace {

// Reads the first line the program writes.
std::string ReadLine(base::net::Stream& s) {
  std::string line;
  char c;
  while (true) {
    auto n = s.Read(&c, 1);
    if (!n || *n == 0 || c == '\n') return line;
    line += c;
  }
}

TEST(ProcessStreamTest, DroppingTheStreamEndsItsProgram) {
  struct Case {
    const char* name;
    const char* script;  // prints its pid first
  };
  const Case cases[] = {
      {"leaves at the end of its input", "echo $$; exec cat >/dev/null"},
      {"lingers past the end of its input", "echo $$; exec sleep 600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = StartProcessStream({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    const std::string line = ReadLine(**s);
    ASSERT_FALSE(line.empty());
    const pid_t pid = std::stoi(line);
    ASSERT_EQ(::kill(pid, 0), 0) << "the program is not running";
    s->reset();
    // Gone and reaped: no process (not even a zombie) has its pid.
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace syncengine
