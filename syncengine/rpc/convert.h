// Conversions between the engine's records and the RPC messages. The
// records the RPC shares with the endpoint protocol (URL, Configuration,
// Problem) convert as the engine's own (syncengine/convert.h). Included by
// this folder's .cpp files only (it brings the generated code).
#pragma once

#include "service.pb.h"
#include "syncengine/convert.h"
#include "syncengine/selection.h"
#include "syncengine/session.h"

namespace syncengine::rpc {

void ToProto(const Selection& s, proto::Selection* out);
Selection FromProto(const proto::Selection& s);
void ToProto(const SessionState& s, proto::SessionState* out);
SessionState FromProto(const proto::SessionState& s);
void ToProto(const CreationSpecification& s, proto::CreationSpecification* out);
CreationSpecification FromProto(const proto::CreationSpecification& s);

}  // namespace syncengine::rpc
