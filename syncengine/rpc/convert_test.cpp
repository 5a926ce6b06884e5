/*
 * Checks the RPC message conversions from two sides. One test inspects the generated descriptors
 * to show that shared records are the endpoint protocol's types and not copies; the other sends a
 * filled session state through serialised bytes and compares what comes back.
 */
#include "syncengine/rpc/convert.h"

#include <gtest/gtest.h>

namespace syncengine::rpc {
namespace {

namespace gp = google::protobuf;

// Compares descriptors by address, which works because the generated code has one descriptor
// object per message type. A look-alike message with the same fields would therefore still fail.
TEST(RPCMessages, SharedRecordsAreTheEndpointProtocolsOwn) {
  struct Case {
    const gp::Descriptor* message;
    const char* field;
    const gp::Descriptor* want;
  } cases[] = {
      {proto::SessionState::descriptor(), "alpha", ::syncengine::proto::URL::descriptor()},
      {proto::SessionState::descriptor(), "beta", ::syncengine::proto::URL::descriptor()},
      {proto::SessionState::descriptor(), "configuration", ::syncengine::proto::Configuration::descriptor()},
      {proto::SessionState::descriptor(), "alpha_problems", ::syncengine::proto::Problem::descriptor()},
      {proto::SessionState::descriptor(), "beta_problems", ::syncengine::proto::Problem::descriptor()},
      {proto::CreationSpecification::descriptor(), "alpha", ::syncengine::proto::URL::descriptor()},
      {proto::CreationSpecification::descriptor(), "configuration",
       ::syncengine::proto::Configuration::descriptor()},
  };
  for (const auto& c : cases) {
    const gp::FieldDescriptor* f = c.message->FindFieldByName(c.field);
    // Fatal, because a renamed or removed field gives null here and the next check dereferences
    // it.
    ASSERT_NE(f, nullptr) << c.message->full_name() << "." << c.field;
    EXPECT_EQ(f->message_type(), c.want) << c.message->full_name() << "." << c.field << " is "
                                         << f->message_type()->full_name();
  }
  // No second copy of them in the RPC's own file.
  const gp::FileDescriptor* file = proto::SessionState::descriptor()->file();
  // Catches a duplicate definition even when no field in the table above uses it.
  for (const char* name : {"URL", "Configuration", "EndpointConfiguration", "Problem"})
    EXPECT_EQ(file->FindMessageTypeByName(name), nullptr) << name;
}

// Alpha and beta get different values throughout, so a conversion that swapped the two sides would
// show up in the comparisons.
TEST(RPCMessages, ASessionStateCrossesTheWireWhole) {
  SessionState s;
  s.identifier = "sync_1";
  s.version = 1;
  // Whole seconds survive the conversion whatever the clock's tick. In nanoseconds this is about
  // 1.7e18, below the signed 64-bit limit of about 9.2e18.
  s.creation_time = base::Time(std::chrono::seconds(1700000000));
  s.alpha = URL{.protocol = Protocol::Local, .path = "/src"};
  s.beta = URL{.protocol = Protocol::SSH, .user = "qv", .host = "worker", .port = 2222, .path = "/dst"};
  s.configuration.synchronization_mode = "two-way-resolved";
  s.configuration.beta.poll_interval = std::chrono::milliseconds(250);
  s.configuration.beta.default_file_mode = 0600;
  s.labels = Labels{{"app", "web"}};
  s.name = "web";
  // Deliberately not Disconnected: that is the fallback for unknown text, so it would hide a
  // failed lookup.
  s.status = Status::Watching;
  s.successful_cycles = 7;
  s.conflicts = {"a.txt"};
  // Only beta has a problem, which lets the final check show that alpha's list stays empty.
  s.beta_problems = {{"b.txt", "permission denied"}};

  proto::SessionState wire;
  ToProto(s, &wire);
  proto::SessionState back_wire;
  // Parsing into a second message makes the values pass through the encoded bytes; reading wire
  // directly would test only the copying.
  ASSERT_TRUE(back_wire.ParseFromString(wire.SerializeAsString()));
  SessionState got = FromProto(back_wire);

  EXPECT_EQ(got.identifier, s.identifier);
  EXPECT_EQ(got.creation_time, s.creation_time);
  EXPECT_EQ(got.beta.protocol, Protocol::SSH);
  EXPECT_EQ(got.beta.user, "qv");
  EXPECT_EQ(got.beta.host, "worker");
  EXPECT_EQ(got.beta.port, 2222);
  EXPECT_EQ(got.beta.path, "/dst");
  EXPECT_EQ(got.alpha.path, "/src");
  EXPECT_EQ(got.configuration.synchronization_mode, "two-way-resolved");
  EXPECT_EQ(got.configuration.beta.poll_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(got.configuration.beta.default_file_mode, mode_t{0600});
  EXPECT_EQ(got.labels, s.labels);
  EXPECT_EQ(got.status, Status::Watching);
  EXPECT_EQ(got.successful_cycles, 7u);
  EXPECT_EQ(got.conflicts, s.conflicts);
  // Fatal on a wrong size, since the next lines index element 0.
  ASSERT_EQ(got.beta_problems.size(), 1u);
  EXPECT_EQ(got.beta_problems[0].path, "b.txt");
  EXPECT_EQ(got.beta_problems[0].error, "permission denied");
  EXPECT_TRUE(got.alpha_problems.empty());
}

}  // namespace
}  // namespace syncengine::rpc
