#include "syncengine/rpc/convert.h"

#include <chrono>

namespace syncengine::rpc {
namespace {

void ToProto(const EndpointConfiguration& e, proto::EndpointConfiguration* out) {
  out->set_poll_interval_ms(e.poll_interval.count());
  out->set_default_file_mode(e.default_file_mode);
  out->set_default_directory_mode(e.default_directory_mode);
}

EndpointConfiguration FromProto(const proto::EndpointConfiguration& e) {
  return {.poll_interval = std::chrono::milliseconds(e.poll_interval_ms()),
          .default_file_mode = static_cast<mode_t>(e.default_file_mode()),
          .default_directory_mode = static_cast<mode_t>(e.default_directory_mode())};
}

const Status kStatuses[] = {Status::Disconnected, Status::HaltedOnRootDeletion, Status::ConnectingAlpha,
                            Status::ConnectingBeta, Status::Watching,          Status::Scanning,
                            Status::Reconciling,  Status::Staging,            Status::Transitioning,
                            Status::Saving};

Status StatusFromText(const std::string& t) {
  for (Status s : kStatuses)
    if (t == StatusText(s)) return s;
  return Status::Disconnected;
}

void ToProto(const std::vector<Problem>& ps, google::protobuf::RepeatedPtrField<proto::Problem>* out) {
  for (const auto& p : ps) {
    auto* q = out->Add();
    q->set_path(p.path);
    q->set_error(p.error);
  }
}

std::vector<Problem> FromProto(const google::protobuf::RepeatedPtrField<proto::Problem>& ps) {
  std::vector<Problem> out;
  for (const auto& p : ps) out.push_back({p.path(), p.error()});
  return out;
}

}  // namespace

void ToProto(const URL& u, proto::URL* out) {
  out->set_protocol(ProtocolName(u.protocol));
  out->set_user(u.user);
  out->set_host(u.host);
  out->set_port(u.port);
  out->set_path(u.path);
}

URL FromProto(const proto::URL& u) {
  return {.protocol = u.protocol() == "ssh" ? Protocol::SSH : Protocol::Local,
          .user = u.user(),
          .host = u.host(),
          .port = static_cast<uint16_t>(u.port()),
          .path = u.path()};
}

void ToProto(const Configuration& c, proto::Configuration* out) {
  out->set_synchronization_mode(c.synchronization_mode);
  out->set_watch_mode(c.watch_mode);
  out->set_permissions_mode(c.permissions_mode);
  ToProto(c.alpha, out->mutable_alpha());
  ToProto(c.beta, out->mutable_beta());
}

Configuration FromProto(const proto::Configuration& c) {
  return {.synchronization_mode = c.synchronization_mode(),
          .watch_mode = c.watch_mode(),
          .permissions_mode = c.permissions_mode(),
          .alpha = FromProto(c.alpha()),
          .beta = FromProto(c.beta())};
}

void ToProto(const Selection& s, proto::Selection* out) {
  out->set_all(s.all);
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
  out->set_creation_time_unix_nano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(s.creation_time.time_since_epoch()).count());
  ToProto(s.alpha, out->mutable_alpha());
  ToProto(s.beta, out->mutable_beta());
  ToProto(s.configuration, out->mutable_configuration());
  for (const auto& [k, v] : s.labels) (*out->mutable_labels())[k] = v;
  out->set_name(s.name);
  out->set_paused(s.paused);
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
  out.creation_time = base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::nanoseconds(s.creation_time_unix_nano())));
  out.alpha = FromProto(s.alpha());
  out.beta = FromProto(s.beta());
  out.configuration = FromProto(s.configuration());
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
  ToProto(s.alpha, out->mutable_alpha());
  ToProto(s.beta, out->mutable_beta());
  ToProto(s.configuration, out->mutable_configuration());
  for (const auto& [k, v] : s.labels) (*out->mutable_labels())[k] = v;
  out->set_paused(s.paused);
  out->set_name(s.name);
}

CreationSpecification FromProto(const proto::CreationSpecification& s) {
  return {.alpha = FromProto(s.alpha()),
          .beta = FromProto(s.beta()),
          .configuration = FromProto(s.configuration()),
          .labels = Labels(s.labels().begin(), s.labels().end()),
          .paused = s.paused(),
          .name = s.name()};
}

}  // namespace syncengine::rpc
