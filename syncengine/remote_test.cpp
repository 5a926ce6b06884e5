// The endpoint protocol in-process: the agent's server on one end of a
// stream pair, the remote endpoint on the other.
#include "syncengine/remote.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/net/socket.h"
#include "base/task.h"
#include "syncengine/hash.h"
#include "syncengine/local.h"
#include "syncengine/version.h"
#include "syncengine/wire.h"
#include "testing/support/tempdir.h"

namespace syncengine {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Digest(const std::string& s) {
  Hasher h;
  h.Update(s);
  return h.Final();
}

// Gathers what Supply delivers, by index, and records how each file ended: "ok" or the failure's
// message. It accepts everything, so Supply returns no sink error here.
class Collect : public ContentSink {
 public:
  base::Error Data(size_t index, std::string_view data) override {
    got[index].append(data);
    return base::Error();
  }
  base::Error End(size_t index, base::Error failure) override {
    ended[index] = failure ? failure.Message() : "ok";
    return base::Error();
  }
  std::map<size_t, std::string> got;
  std::map<size_t, std::string> ended;
};

// Joins a real agent and a real endpoint in one process. SetUp runs ServeAgent as a task on one
// end of a stream pair, while ConnectAgent does the handshakes and the initialisation from the
// other; a test then works through ep_ and looks at the files under root_ directly.
class RemoteEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = base::net::StreamPair();
    ASSERT_TRUE(pair.ok());
    auto [client, server] = *pair;
    server_ = server;
    agent_ = base::Go([server] {
      base::Error e = ServeAgent(*server, *server, Logger());
      server->Close().Ignore();
    });
    Configuration cfg;
    // The endpoint is set up as beta (the last argument of ConnectAgent is false), so these modes
    // apply. They are wider than what files made under a umask of 022 would get, so the mode
    // checks show that the modes are set explicitly.
    cfg.beta = {.default_file_mode = 0666, .default_directory_mode = 0777};
    auto ep = ConnectAgent(ctx_, client, Logger(), root_, "sync_test", VersionNumber(), cfg, false);
    ASSERT_TRUE(ep.ok()) << ep.error().Message();
    ep_ = std::move(*ep);
  }
  void TearDown() override {
    // The endpoint goes first: dropping it ends the agent's input and lets ServeAgent return.
    // Waiting first would block for ever.
    ep_.reset();
    agent_.Wait();
  }

  // Sends content in pieces of chunk bytes, which must be above zero for the loop to advance:
  // "alpha" by 2 goes as "al", "ph" and "a". Success means that it was sent, not that the agent
  // accepted it.
  base::Error StageAll(const std::string& path, const std::string& content, size_t chunk) {
    auto w = ep_->Stage(ctx_, path, Digest(content));
    if (!w) return w.error();
    for (size_t i = 0; i < content.size(); i += chunk)
      if (auto e = (*w)->Write(std::string_view(content).substr(i, chunk))) return e;
    return (*w)->Finish();
  }

  base::Context ctx_ = base::Background();
  testing::support::TempDir dir_{"syncengine_remote"};
  std::string root_ = dir_.Path("root");
  base::net::StreamPtr server_;
  base::Task agent_;
  std::unique_ptr<Endpoint> ep_;
};

TEST_F(RemoteEndpointTest, StagesLargeFilesAndAppliesChangesWithTheSidesModes) {
  std::string big(3 * (1 << 20) + 17, 'q');
  // The content is cut into three chunks of 1 MiB and one of 17 bytes. Marks at every 4093rd byte
  // fall at other offsets in each chunk, so swapped or lost chunks would change the content.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  ASSERT_FALSE(StageAll("d/big.bin", big, 1 << 20));
  ASSERT_FALSE(StageAll("d/small", "s", 1));
  Entry dir{.kind = EntryKind::Directory};
  // Parents stand before their contents, since a file needs its folder to be there. The files were
  // staged before d existed.
  std::vector<Change> changes = {
      {"", {}, dir},
      {"d", {}, dir},
      {"d/big.bin", {}, {.kind = EntryKind::File, .size = big.size(), .digest = Digest(big)}},
      {"d/small", {}, {.kind = EntryKind::File, .executable = true, .size = 1, .digest = Digest("s")}},
      {"d/link", {}, {.kind = EntryKind::Symlink, .target = "small"}},
  };
  auto r = ep_->Transition(ctx_, changes);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->applied, std::vector<bool>(5, true));
  EXPECT_TRUE(r->problems.empty());
  EXPECT_EQ(Read(root_ + "/d/big.bin"), big);
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/d/small").c_str(), &st), 0);
  // The default file mode 0666 gains the execute bits of the entry and becomes 0777.
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  ASSERT_EQ(::stat((root_ + "/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  EXPECT_FALSE(fs::exists(root_ + "/.qvsync-staging"));

  auto scan = ep_->Scan(ctx_);
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(Lookup(*scan->snapshot, "d/big.bin").digest, Digest(big));
  EXPECT_EQ(Lookup(*scan->snapshot, "d/link").target, "small");
  // An unchanged tree comes back as the same snapshot, without entries.
  auto again = ep_->Scan(ctx_);
  ASSERT_TRUE(again.ok());
  // Compares the pointers, not the contents: it holds because Scan handed out its kept snapshot
  // again.
  EXPECT_EQ(again->snapshot, scan->snapshot);

  Collect sink;
  // Supply as a whole succeeds although one path does not exist; that failure is told through End
  // for index 1, and the file after it still arrives.
  ASSERT_FALSE(ep_->Supply(ctx_, {"d/big.bin", "missing", "d/small"}, sink));
  EXPECT_EQ(sink.got[0], big);
  EXPECT_EQ(sink.ended[0], "ok");
  EXPECT_NE(sink.ended[1].find("no such file"), std::string::npos) << sink.ended[1];
  EXPECT_EQ(sink.got[2], "s");
}

TEST_F(RemoteEndpointTest, RefusesChangesToWhatChangedSinceTheScanAndContentThatDoesNotMatch) {
  fs::create_directories(root_);
  std::ofstream(root_ + "/f") << "scanned";
  auto scan = ep_->Scan(ctx_);
  ASSERT_TRUE(scan.ok());
  Entry seen = Lookup(*scan->snapshot, "f");
  std::ofstream(root_ + "/f", std::ios::trunc) << "edited after the scan";

  ASSERT_FALSE(StageAll("f", "incoming", 4));
  // A file that appears after the scan is not overwritten by a creation.
  std::ofstream(root_ + "/h") << "made meanwhile";
  ASSERT_FALSE(StageAll("h", "incoming", 4));
  // Content whose digest is not the one announced never lands.
  auto w = ep_->Stage(ctx_, "g", Digest("announced"));
  ASSERT_TRUE(w.ok());
  // Sending wrong content raises no error here, as no answer is read for staged data; the mismatch
  // shows as applied being false after Transition.
  ASSERT_FALSE((*w)->Write("something else"));
  ASSERT_FALSE((*w)->Finish());
  auto r = ep_->Transition(
      ctx_, {{"f", seen, {.kind = EntryKind::File, .size = 8, .digest = Digest("incoming")}},
             {"g", {}, {.kind = EntryKind::File, .size = 9, .digest = Digest("announced")}},
             {"h", {}, {.kind = EntryKind::File, .size = 8, .digest = Digest("incoming")}}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->applied, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(Read(root_ + "/h"), "made meanwhile");
  EXPECT_EQ(Read(root_ + "/f"), "edited after the scan");
  EXPECT_FALSE(fs::exists(root_ + "/g"));
  ASSERT_GE(r->problems.size(), 3u);
}

TEST_F(RemoteEndpointTest, NeverWritesThroughAFolderReplacedByALink) {
  fs::create_directories(root_ + "/d");
  fs::create_directories(dir_.Path("outside"));
  auto scan = ep_->Scan(ctx_);
  ASSERT_TRUE(scan.ok());
  // Someone on the remote side swaps the folder for a link to elsewhere.
  fs::remove(root_ + "/d");
  fs::create_directory_symlink(dir_.Path("outside"), root_ + "/d");
  // Staging is accepted even so; it is Transition that must not follow the link.
  ASSERT_FALSE(StageAll("d/planted", "x", 1));
  auto r = ep_->Transition(ctx_, {{"d/planted", {}, {.kind = EntryKind::File, .size = 1, .digest = Digest("x")}}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->applied, std::vector<bool>{false});
  EXPECT_FALSE(fs::exists(dir_.Path("outside/planted")));
}

TEST_F(RemoteEndpointTest, TheScanAfterATransitionShowsItsChangesAndWhateverElseHappenedOnTheSide) {
  auto first = ep_->Scan(ctx_);
  ASSERT_TRUE(first.ok());
  // The root does not exist yet, so there is not even an entry for "" in the snapshot.
  EXPECT_TRUE(first->snapshot->empty());
  Entry dir{.kind = EntryKind::Directory};
  auto file = [](const std::string& s) { return Entry{.kind = EntryKind::File, .size = s.size(), .digest = Digest(s)}; };
  ASSERT_FALSE(StageAll("a", "alpha", 2));
  ASSERT_FALSE(StageAll("b", "bravo", 2));
  auto r = ep_->Transition(ctx_, {{"", {}, dir}, {"a", {}, file("alpha")}, {"b", {}, file("bravo")}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto after = ep_->Scan(ctx_);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->snapshot->size(), 3u);
  EXPECT_EQ(Lookup(*after->snapshot, "a").digest, Digest("alpha"));
  EXPECT_EQ(Lookup(*after->snapshot, "b").digest, Digest("bravo"));

  // A second transition removes a, adds c and refuses d (its content does
  // not match); meanwhile someone edits b and adds e on the side.
  ASSERT_FALSE(StageAll("c", "charlie", 3));
  auto w = ep_->Stage(ctx_, "d", Digest("delta"));
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Write("not delta"));
  ASSERT_FALSE((*w)->Finish());
  r = ep_->Transition(ctx_, {{"a", file("alpha"), {}}, {"c", {}, file("charlie")}, {"d", {}, file("delta")}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->applied, (std::vector<bool>{true, true, false}));
  // Edited after the transition, so a scan that relied on the moved-on copy alone would miss both
  // b and e.
  std::ofstream(root_ + "/b", std::ios::trunc) << "bravo, edited on the side";
  std::ofstream(root_ + "/e") << "echo";
  auto last = ep_->Scan(ctx_);
  ASSERT_TRUE(last.ok());
  const Snapshot& s = *last->snapshot;
  EXPECT_EQ(s.count("a"), 0u);
  EXPECT_EQ(Lookup(s, "b").digest, Digest("bravo, edited on the side"));
  EXPECT_EQ(Lookup(s, "c").digest, Digest("charlie"));
  EXPECT_EQ(s.count("d"), 0u);
  EXPECT_EQ(Lookup(s, "e").digest, Digest("echo"));
  // The root, b, c and e: nothing is left of a or d.
  EXPECT_EQ(s.size(), 4u);
}

TEST(HandshakeTest, ReadsGreetingAndVersion) {
  struct Case {
    std::string bytes;
    const char* error;  // empty: accepted
  } cases[] = {
      {std::string(kAgentGreeting) + std::string("\0\0\0\0\0\0\0\1\0\0\0\0", 12), ""},
      {"", "agent exited before its greeting"},
      {"sh: 1: qvsync: not found\n", "unexpected agent greeting"},
      {std::string(kAgentGreeting) + std::string("\0\0\0\1\0\0\0\0\0\0\0\0", 12),
       "agent version 1.0.0 does not match engine version 0.1.0"},
      {std::string(kAgentGreeting) + "\0\0", "read agent version"},
  };
  for (const auto& c : cases) {
    base::StringReader r(c.bytes);
    // Both handshakes read from the same reader, so the accepted case also shows that the greeting
    // check takes no byte of the version.
    base::Error e = ClientAgentHandshake(r);
    if (!e) e = ClientVersionHandshake(r);
    if (std::string(c.error).empty()) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      ASSERT_TRUE(e);
      EXPECT_TRUE(base::IsKind(e, kHandshakeError)) << e.Message();
      EXPECT_NE(e.Message().find(c.error), std::string::npos) << e.Message();
    }
  }
}

TEST(FrameTest, RoundTripsAndRefusesOversizedFrames) {
  base::StringWriter out;
  FrameWriter w(out);
  std::string big(1 << 20, 'b');
  ASSERT_FALSE(w.Write("one"));
  ASSERT_FALSE(w.Write(""));
  ASSERT_FALSE(w.Write(big));
  ASSERT_FALSE(w.Flush());
  base::StringReader in(out.str());
  FrameReader r(in);
  EXPECT_EQ(*r.Read(), "one");
  EXPECT_EQ(*r.Read(), "");
  EXPECT_EQ(*r.Read(), big);
  // An end between frames is ErrEOF, which Receive reports as a closed connection, while an end
  // within a frame is ErrUnexpectedEOF, as checked below.
  EXPECT_TRUE(base::Is(r.Read().error(), base::ErrEOF()));

  base::StringReader huge(std::string("\x7f\xff\xff\xff", 4));
  FrameReader hr(huge);
  EXPECT_NE(hr.Read().error().Message().find("too large"), std::string::npos);
  // Announces 9 bytes and brings 3. The literal is split because a, b and c are hex digits and
  // would be read as part of the \x09 escape.
  base::StringReader cut(std::string("\0\0\0\x09" "abc", 7));
  FrameReader cr(cut);
  EXPECT_TRUE(base::Is(cr.Read().error(), base::ErrUnexpectedEOF()));
}

// Hands out its data a few KiB at a time and notes the largest buffer it
// was given to fill: what the frame reader had allocated ahead of the data.
class TrickleReader : public base::Reader {
 public:
  explicit TrickleReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    largest_ask = std::max(largest_ask, n);
    if (off_ == data_.size()) return base::ErrEOF();
    size_t k = std::min({n, data_.size() - off_, size_t{4096}});
    std::memcpy(p, data_.data() + off_, k);
    off_ += k;
    return k;
  }
  size_t largest_ask = 0;

 private:
  std::string data_;
  size_t off_ = 0;
};

// Puts a four-byte big-endian length before body: Framed(2, "ok") gives 0 0 0 2 and then ok. The
// length is passed apart from the body so that a test can announce more than it sends.
std::string Framed(size_t announced, std::string_view body) {
  uint32_t n = static_cast<uint32_t>(announced);
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + std::string(body);
}

TEST(FrameTest, LargeFramesGrowWithTheBytesThatArrive) {
  // A peer announces the largest frame allowed and stops after a few bytes.
  TrickleReader liar(Framed(kMaxFrame, std::string(100000, 'x')));
  FrameReader lr(liar);
  EXPECT_TRUE(base::Is(lr.Read().error(), base::ErrUnexpectedEOF()));
  // The body that arrives is 100000 bytes, so a reader that grows with it asks for far less than 1
  // MiB, whatever length was announced.
  EXPECT_LT(liar.largest_ask, size_t{1} << 20);

  // A large frame that does arrive, in small pieces, is whole.
  std::string big(3 << 20, '\0');
  // i * 13 alone repeats every 256 bytes; i >> 10 shifts it by one each KiB, so a 4096-byte piece
  // lost or put in twice would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + (i >> 10));
  TrickleReader honest(Framed(big.size(), big) + Framed(2, "ok"));
  FrameReader hr(honest);
  auto got = hr.Read();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == big) << got->size();
  EXPECT_EQ(*hr.Read(), "ok");
  EXPECT_TRUE(base::Is(hr.Read().error(), base::ErrEOF()));
}

}  // namespace
}  // namespace syncengine
