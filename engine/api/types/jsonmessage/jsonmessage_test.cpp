/*
 * Compares whole rendered strings for progress texts, single messages, the JSON form and a message
 * stream, so spaces, escape sequences and line ends count as much as words. The helpers pin what
 * would vary between runs: Progress sets the width, At the clock and ZoneGuard the time zone.
 * Shown renders one message into a string and can hand back the error as well. A test that expects
 * a printed time needs a ZoneGuard alive while it renders.
 */
#include "engine/api/types/jsonmessage/jsonmessage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "base/json/codec.h"

namespace engine::api::types::jsonmessage {
namespace {

using namespace std::chrono_literals;

// Sets the process's time zone for one test (a POSIX rule, so no zone
// files are needed) and puts the old one back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The comma puts both assignments under the if. The value is copied before setenv runs,
    // because the pointer from getenv may not survive a change of the variable.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Nested guards unwind in reverse order, so an inner one brings back the outer one's zone before
  // the outer one restores the process's own.
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  // Tells a TZ that was set but empty, which is put back, from one that was not set, which is
  // removed again.
  bool had_ = false;
};

// A width other than 0 keeps the result independent of the terminal the tests run in. Start stays
// 0, so no time left appears unless a test sets it.
JSONProgress Progress(int64_t current, int64_t total, int width) {
  JSONProgress p;
  p.Current = current;
  p.Total = total;
  p.winSize = width;
  return p;
}

// A clock fixed at seconds after the epoch.
std::function<base::Time()> At(int64_t seconds) {
  // Captures by value, since the clock is called after At has returned.
  return [seconds] { return base::Time(std::chrono::seconds(seconds)); };
}

std::string Shown(const JSONMessage& m, bool terminal, base::Error* err = nullptr) {
  base::StringWriter out;
  base::Error e = m.Display(out, terminal);
  // Assigned on success too, so a caller that reuses one variable sees this call's outcome and not
  // an earlier one.
  if (err) *err = e;
  return out.str();
}

TEST(JSONProgress, RendersBarCountsAndTimeLeftByWidth) {
  // Between the brackets there are 51 characters at any fill: 50 shared by '=' and spaces, plus
  // the '>'. 50 of 100 gives 25 and 25, a full bar 50 and none. The space after the bracket
  // belongs to the bar.
  const std::string half = "[" + std::string(25, '=') + ">" + std::string(25, ' ') + "] ";
  const std::string full = "[" + std::string(50, '=') + ">] ";
  // Byte counts are right-aligned in eight columns, so "50B" gets five spaces and "12.34kB" one.
  // The unit is chosen before rounding to four digits: 999999 is 999.999 kB and shows as 1000kB,
  // not 1MB.
  struct Case {
    std::string name;
    JSONProgress p;
    std::string want;
  } cases[] = {
      {"nothing done, nothing known", Progress(0, 0, 120), ""},
      {"half with a bar", Progress(50, 100, 120), half + "     50B/100B"},
      {"sizes in decimal units", Progress(1500000, 3000000, 80), "   1.5MB/3MB"},
      {"no bar at 110", Progress(50, 100, 110), "     50B/100B"},
      {"above the total drops the total and caps the bar", Progress(150, 100, 120), full + "    150B"},
      {"unknown total", Progress(12340, 0, 120), " 12.34kB"},
      {"rounding after division", Progress(999999, 0, 120), "  1000kB"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.String(), c.want) << c.name;

  // With Units set the counts are plain numbers, neither padded nor scaled. 12 of 10 drops the
  // total as it does for bytes, and a total of 0 counts as unknown.
  JSONProgress units = Progress(5, 10, 80);
  units.Units = "files";
  EXPECT_EQ(units.String(), "5/10 files");
  units.Current = 12;
  EXPECT_EQ(units.String(), "12 files");
  units.Total = 0;
  EXPECT_EQ(units.String(), "12 files");

  // With the counts hidden and no start time, the bar and its closing space are all that remains.
  JSONProgress hidden = Progress(50, 100, 120);
  hidden.HideCounts = true;
  EXPECT_EQ(hidden.String(), half);
}

TEST(JSONProgress, ShowsTimeLeftAboveWidth50WhileUnfinished) {
  // 50 of 100 bytes in 10 s: 200 ms a byte, 10 s to go.
  auto started = [](int width, int64_t current) {
    // Start at 1000 and the clock at 1010 make 10 s elapsed. The time left is the elapsed time per
    // unit, multiplied by the units still to go.
    JSONProgress p = Progress(current, 100, width);
    p.Start = 1000;
    p.nowFunc = At(1010);
    return p;
  };
  EXPECT_EQ(started(80, 50).String(), "     50B/100B 10s");
  EXPECT_EQ(started(120, 50).String(), "[" + std::string(25, '=') + ">" + std::string(25, ' ') + "]      50B/100B 10s");
  // The limit itself is excluded: exactly 50 columns shows no time.
  EXPECT_EQ(started(50, 50).String(), "     50B/100B");
  // Finished or beyond: no time left.
  EXPECT_EQ(started(80, 100).String(), "    100B/100B");
  EXPECT_EQ(started(80, 150).String(), "    150B");
  // 1 byte in 10 s, 99 to go: 16m30s.
  EXPECT_EQ(started(80, 1).String(), "      1B/100B 16m30s");
  // 3 of 100 in 10 s: 3.333333333 s a byte, 97 to go = 323.333 s, rounded.
  EXPECT_EQ(started(80, 3).String(), "      3B/100B 5m23s");

  // Start of 0 means no start time. Taken as the epoch it would give 1010 s for 50 bytes and show
  // 16m50s left.
  JSONProgress unstarted = Progress(50, 100, 80);
  unstarted.nowFunc = At(1010);
  EXPECT_EQ(unstarted.String(), "     50B/100B");
}

TEST(JSONProgress, MeasuresTheTerminalAndFallsBackTo200) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Width 0 asks for a measurement. The expected text has a bar, which needs more than 110
  // columns, so it proves that the fallback width was used.
  JSONProgress p = Progress(50, 100, 0);
  p.terminalFd = static_cast<uintptr_t>(fds[0]);  // a pipe has no width
  EXPECT_EQ(p.String(), "[" + std::string(25, '=') + ">" + std::string(25, ' ') + "]      50B/100B");
  close(fds[0]);
  close(fds[1]);
}

TEST(JSONProgress, ANegativeCurrentDoesNotFail) {
  // The fill stops at zero, leaving the '>' and 50 spaces, while the count keeps its sign and its
  // eight columns.
  EXPECT_EQ(Progress(-10, 100, 120).String(), "[>" + std::string(50, ' ') + "]     -10B/100B");
}

TEST(Display, WritesEachKindOfMessageByteForByte) {
  // The rows with a time expect the "Z" suffix, which holds only while the local zone is UTC.
  ZoneGuard utc("UTC0");
  // Present but without any progress: its text is empty, so the message is shown like one that has
  // no progress. A total alone, as in the "Waiting" row, already makes the text non-empty.
  JSONProgress zero;
  // On a terminal a progress line starts with the sequence that erases the line and a carriage
  // return, and ends with another carriage return instead of a newline, so the next message
  // overwrites it.
  struct Case {
    std::string name;
    JSONMessage m;
    bool terminal;
    std::string want;
  } cases[] = {
      {"status only", {.Status = "Downloaded newer image for nginx"}, false, "Downloaded newer image for nginx\n"},
      {"status on a terminal", {.Status = "Pulling"}, true, "Pulling\n"},
      {"id and origin", {.Status = "Pull complete", .ID = "a1b2", .From = "nginx"}, false,
       "a1b2: (from nginx) Pull complete\n"},
      {"stream as it is", {.Stream = "Step 1/2 : FROM x\n"}, false, "Step 1/2 : FROM x\n"},
      {"stream without newline gets none", {.Stream = "partial"}, false, "partial"},
      {"old progress text off a terminal has no line end",
       {.Status = "Downloading", .ProgressMessage = "[==>  ] 1MB/2MB", .ID = "l1"}, false,
       "l1: Downloading [==>  ] 1MB/2MB"},
      {"progress off a terminal skipped whole",
       {.Status = "Downloading", .Progress = Progress(5, 10, 120), .ID = "l1"}, false, ""},
      {"only a total is progress too", {.Status = "Waiting", .Progress = Progress(0, 10, 120)}, false, ""},
      {"empty progress off a terminal shows the status", {.Status = "Extracting", .Progress = zero}, false,
       "Extracting\n"},
      {"progress on a terminal rewrites the line",
       {.Status = "Downloading", .Progress = Progress(5, 10, 80), .ID = "l1"}, true,
       "\x1b[2K\rl1: Downloading       5B/10B\r"},
      {"stream with progress on a terminal is skipped",
       {.Stream = "out", .Progress = Progress(5, 10, 80)}, true, ""},
      {"seconds", {.Status = "s", .Time = 1700000000}, false, "2023-11-14T22:13:20.000000000Z s\n"},
      {"nanoseconds win", {.Status = "s", .Time = 1, .TimeNano = 1700000000123456789}, false,
       "2023-11-14T22:13:20.123456789Z s\n"},
      {"error text alone is no error", {.Status = "s", .ErrorMessage = "bad"}, false, "s\n"},
  };
  for (const auto& c : cases) {
    base::Error err;
    EXPECT_EQ(Shown(c.m, c.terminal, &err), c.want) << c.name;
    EXPECT_FALSE(err) << c.name;
  }
}

TEST(Display, WritesTimesInTheLocalZone) {
  // POSIX rules count hours west of Greenwich as positive, so -5:30 lies east: 22:13:20 UTC
  // becomes 03:43:20 on the next day.
  ZoneGuard india("XST-5:30");
  JSONMessage m{.Status = "s", .TimeNano = 1700000000000000000};
  EXPECT_EQ(Shown(m, false), "2023-11-15T03:43:20.000000000+05:30 s\n");
  // Seven hours west turns 22:13:20 into 15:13:20 on the same day. Switching zones within one test
  // also shows that the zone is not kept from the first display.
  ZoneGuard west("YST7");
  EXPECT_EQ(Shown(m, false), "2023-11-14T15:13:20.000000000-07:00 s\n");
}

TEST(Display, AnErrorRecordWritesNothingAndIsTheError) {
  JSONMessage m{.Status = "ignored", .Error = JSONError(401, "unauthorized: authentication required")};
  base::Error err;
  EXPECT_EQ(Shown(m, true, &err), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unauthorized: authentication required");
  // The typed record must survive inside the general error, because the code is not part of its
  // text.
  const auto* je = base::As<JSONError>(err);
  ASSERT_NE(je, nullptr);
  EXPECT_EQ(je->Code, 401);
  EXPECT_EQ(je->Error(), "unauthorized: authentication required");

  // The presence of the record makes the error, not its code: 0 still fails.
  JSONMessage noCode{.Error = JSONError(0, "failed")};
  EXPECT_EQ(Shown(noCode, false, &err), "");
  EXPECT_EQ(err.Message(), "failed");
}

TEST(JSONMessage, TheWireFormatLeavesOutEmptyFieldsAndKeepsAux) {
  JSONMessage status{.Status = "Downloaded newer image for velkor.io/library/nginx:latest"};
  EXPECT_EQ(*base::json::Marshal(status), R"({"status":"Downloaded newer image for velkor.io/library/nginx:latest"})");

  const std::string full =
      R"({"stream":"s","status":"Downloading","progressDetail":{"current":5,"total":10,"start":1700000000,"hidecounts":true,"units":"files"},)"
      R"("progress":"[=\u003e  ]","id":"l1","from":"x","time":1700000000,"timeNano":1700000000000000001,)"
      R"("errorDetail":{"code":2,"message":"m"},"error":"m","aux":{"ID":"sha256:abc","Tags":["a"]}})";
  JSONMessage m;
  ASSERT_FALSE(base::json::Unmarshal(full, &m));
  ASSERT_TRUE(m.Progress.has_value());
  EXPECT_EQ(m.Progress->Current, 5);
  EXPECT_TRUE(m.Progress->HideCounts);
  ASSERT_TRUE(m.Error.has_value());
  EXPECT_EQ(*m.Error, JSONError(2, "m"));
  ASSERT_TRUE(m.Aux.has_value());
  EXPECT_EQ(m.Aux->bytes, R"({"ID":"sha256:abc","Tags":["a"]})");
  EXPECT_EQ(*base::json::Marshal(m), full);

  JSONMessage empty;
  EXPECT_EQ(*base::json::Marshal(empty), "{}");
  // For an optional field, empty means absent: a present progress is written as {} even though
  // each of its own fields is left out.
  JSONMessage emptyProgress{.Progress = JSONProgress{}};
  EXPECT_EQ(*base::json::Marshal(emptyProgress), R"({"progressDetail":{}})");
}

TEST(DisplayJSONMessagesStream, ShowsMessagesInOrderAndStopsAtTheFirstError) {
  // The records are separated by a newline or by nothing at all, so the end of a message comes
  // from the JSON itself. The progress record leaves no output off a terminal, and the record
  // after the error must stay unread.
  base::StringReader in(
      R"({"status":"Pulling from library/nginx","id":"latest"})"
      "\n"
      R"({"status":"Downloading","progressDetail":{"current":1,"total":2},"id":"l1"})"
      R"({"status":"Digest: sha256:abc"})"
      R"({"errorDetail":{"message":"no space left"},"error":"no space left"})"
      R"({"status":"never shown"})");
  base::StringWriter out;
  base::Error err = DisplayJSONMessagesStream(in, out, false);
  EXPECT_EQ(out.str(), "latest: Pulling from library/nginx\nDigest: sha256:abc\n");
  EXPECT_EQ(err.Message(), "no space left");

  base::StringReader clean(R"({"status":"a"} {"status":"b"})");
  base::StringWriter out2;
  EXPECT_FALSE(DisplayJSONMessagesStream(clean, out2, false));
  EXPECT_EQ(out2.str(), "a\nb\n");

  // The input ends inside the second record. The first is already written by then, since messages
  // are shown as they are decoded.
  base::StringReader broken(R"({"status":"a"} {"status")");
  base::StringWriter out3;
  base::Error berr = DisplayJSONMessagesStream(broken, out3, false);
  EXPECT_TRUE(berr);
  EXPECT_EQ(out3.str(), "a\n");
}

}  // namespace
}  // namespace engine::api::types::jsonmessage
