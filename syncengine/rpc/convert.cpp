/*
 * Copies the engine's selections, session states and creation specifications into RPC messages and
 * back, field by field. The client and the server use opposite directions of the same pair, so a
 * field added to one function needs its counterpart in the other or it is silently lost. Nothing
 * here reports an error: absent message fields arrive as defaults, and ValidateListing does the
 * checking of received states.
 */
#include "syncengine/rpc/convert.h"

#include <chrono>

namespace syncengine::rpc {
namespace {

using Problems = google::protobuf::RepeatedPtrField<::syncengine::proto::Problem>;

// The statuses that can be read back from the wire. One missing from this list would still be
// sent, but would arrive as Disconnected.
const Status kStatuses[] = {Status::Disconnected, Status::HaltedOnRootDeletion, Status::ConnectingAlpha,
                            Status::ConnectingBeta, Status::Watching,          Status::Scanning,
                            Status::Reconciling,  Status::Staging,            Status::Transitioning,
                            Status::Saving};

// Inverse of StatusText by linear search, so both directions share one set of names. Text that
// matches none, including an empty string, gives Disconnected rather than a failure.
Status StatusFromText(const std::string& t) {
  for (Status s : kStatuses)
    if (t == StatusText(s)) return s;
  return Status::Disconnected;
}

// Appends in order and does not clear out first, so the target list should be empty.
void ToProto(const std::vector<Problem>& ps, Problems* out) {
  for (const auto& p : ps) {
    auto* q = out->Add();
    q->set_path(p.path);
    q->set_error(p.error);
  }
}

std::vector<Problem> FromProto(const Problems& ps) {
  std::vector<Problem> out;
  for (const auto& p : ps) out.push_back({p.path(), p.error()});
  return out;
}

}  // namespace

void ToProto(const Selection& s, proto::Selection* out) {
  out->set_all(s.all);
  // Identifiers are appended: converting a selection of two into the same message twice would
  // leave four, while the two plain fields would just be overwritten.
  for (const auto& id : s.specifications) out->add_specifications(id);
  out->set_label_selector(s.label_selector);
}

Selection FromProto(const proto::Selection& s) {
  return {.all = s.all(),
          .specifications = {s.specifications().begin(), s.specifications().end()},
          .label_selector = s.label_selector()};
}

void ToProto(const SessionState& s, proto::SessionState* out) {
  out->set_identifier(s.identifier);
  out->set_version(s.version);
  // Sent as a count of nanoseconds since the clock's epoch, so the wire value does not depend on
  // the clock's own tick; one second after the epoch is 1000000000.
  out->set_creation_time_unix_nano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(s.creation_time.time_since_epoch()).count());
  syncengine::ToProto(s.alpha, out->mutable_alpha());
  syncengine::ToProto(s.beta, out->mutable_beta());
  syncengine::ToProto(s.configuration, out->mutable_configuration());
  // Assigning by key overwrites an existing label of the same name but leaves other keys already
  // in the message.
  for (const auto& [k, v] : s.labels) (*out->mutable_labels())[k] = v;
  out->set_name(s.name);
  out->set_paused(s.paused);
  // The status travels as its text, not as the enum's number, so reordering the enum does not
  // change what is sent.
  out->set_status(StatusText(s.status));
  out->set_alpha_connected(s.alpha_connected);
  out->set_beta_connected(s.beta_connected);
  out->set_last_error(s.last_error);
  out->set_successful_cycles(s.successful_cycles);
  for (const auto& c : s.conflicts) out->add_conflicts(c);
  ToProto(s.alpha_problems, out->mutable_alpha_problems());
  ToProto(s.beta_problems, out->mutable_beta_problems());
}

SessionState FromProto(const proto::SessionState& s) {
  SessionState out;
  out.identifier = s.identifier();
  out.version = s.version();
  // Converts back to the clock's own tick. If that is coarser than a nanosecond, the remainder is
  // cut off.
  out.creation_time = base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::nanoseconds(s.creation_time_unix_nano())));
  out.alpha = syncengine::FromProto(s.alpha());
  out.beta = syncengine::FromProto(s.beta());
  out.configuration = syncengine::FromProto(s.configuration());
  out.labels = Labels(s.labels().begin(), s.labels().end());
  out.name = s.name();
  out.paused = s.paused();
  out.status = StatusFromText(s.status());
  out.alpha_connected = s.alpha_connected();
  out.beta_connected = s.beta_connected();
  out.last_error = s.last_error();
  out.successful_cycles = s.successful_cycles();
  out.conflicts.assign(s.conflicts().begin(), s.conflicts().end());
  out.alpha_problems = FromProto(s.alpha_problems());
  out.beta_problems = FromProto(s.beta_problems());
  return out;
}

void ToProto(const CreationSpecification& s, proto::CreationSpecification* out) {
  syncengine::ToProto(s.alpha, out->mutable_alpha());
  syncengine::ToProto(s.beta, out->mutable_beta());
  syncengine::ToProto(s.configuration, out->mutable_configuration());
  for (const auto& [k, v] : s.labels) (*out->mutable_labels())[k] = v;
  out->set_paused(s.paused);
  out->set_name(s.name);
}

CreationSpecification FromProto(const proto::CreationSpecification& s) {
  // Designated initialisers must follow the struct's declaration order, and a member left out
  // would quietly keep its default.
  return {.alpha = syncengine::FromProto(s.alpha()),
          .beta = syncengine::FromProto(s.beta()),
          .configuration = syncengine::FromProto(s.configuration()),
          .labels = Labels(s.labels().begin(), s.labels().end()),
          .paused = s.paused(),
          .name = s.name()};
}

}  // namespace syncengine::rpc
