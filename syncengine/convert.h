// Conversions between the engine's types and its protocol messages. Only the
// engine's .cpp files include this header (it brings the generated code).
#pragma once

#include "syncengine.pb.h"
#include "syncengine/config.h"
#include "syncengine/entry.h"
#include "syncengine/scan.h"
#include "syncengine/url.h"

namespace syncengine {

void ToProto(const std::string& path, const Entry& e, proto::Entry* out);
Entry FromProto(const proto::Entry& e);

void ToProto(const Snapshot& s, proto::Snapshot* out);
Snapshot FromProto(const proto::Snapshot& s);

void ToProto(const Configuration& c, proto::Configuration* out);
Configuration FromProto(const proto::Configuration& c);

void ToProto(const URL& u, proto::URL* out);
URL FromProto(const proto::URL& u);

void ToProto(const Cache& c, proto::Cache* out);
Cache FromProto(const proto::Cache& c);

}  // namespace syncengine
