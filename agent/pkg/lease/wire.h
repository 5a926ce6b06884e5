// The request and answer bodies of the lease service, and the denial built
// from a 402 answer. Internal to this folder.
#pragma once

#include <map>
#include <string>

#include "agent/pkg/lease/client.h"
#include "agent/pkg/lease/routing.h"
#include "agent/pkg/logs/logger.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace agent::lease {

inline constexpr const char* kJSON = "application/json";

struct SSHPubKey {
  std::string KeyType;
  std::string Key;  // standard Base64 with padding
};
QV_JSON_RECORD(SSHPubKey, QV_FIELD(KeyType, "keyType"), QV_FIELD(Key, "key"));

SSHPubKey ToSSHPubKey(const SSHPublicKey& key);

struct LeaseRequest {
  std::string PreviousLeaseID;  // always written, empty when none
  lease::SSHPubKey SSHPubKey;
};
QV_JSON_RECORD(LeaseRequest, QV_FIELD(PreviousLeaseID, "previousLeaseId"), QV_FIELD(SSHPubKey, "sshPubKey"));

struct ConnectionRequest {
  lease::SSHPubKey SSHPubKey;
};
QV_JSON_RECORD(ConnectionRequest, QV_FIELD(SSHPubKey, "sshPubKey"));

struct ProblemResponse {
  std::string Title;
  std::map<std::string, base::json::Value> Details;
};
QV_JSON_RECORD(ProblemResponse, QV_FIELD(Title, "title"), QV_FIELD(Details, "details"));

// The LeaseDeniedError a 402 answer's body stands for.
base::Error DenialFromProblem(const logs::Slog& logger, const std::string& body);

}  // namespace agent::lease
