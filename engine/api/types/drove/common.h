// The pieces every cluster object shares: its version (what updates send
// back so the engine can refuse a stale change), its creation and update
// times, its name and labels, and the small driver, platform and TLS
// records.
//
//   drove::Version v{.Index = node.Version.Index};
//   query.Set("version", v.String());
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "engine/api/types/drove/time.h"

namespace engine::api::types::drove {

// An object's version; update requests carry it as the query key "version".
struct Version {
  uint64_t Index = 0;

  // The decimal text of Index.
  std::string String() const { return std::to_string(Index); }

  friend bool operator==(const Version&, const Version&) = default;
};
QV_JSON_RECORD(Version, QV_FIELD(Index, OmitEmpty));

// The version and times of an object; its fields stand at the object's level.
struct Meta {
  drove::Version Version;
  Time CreatedAt;
  Time UpdatedAt;

  friend bool operator==(const Meta&, const Meta&) = default;
};
QV_JSON_RECORD(Meta, QV_FIELD(Version), QV_FIELD(CreatedAt), QV_FIELD(UpdatedAt));

// An object's name and labels; its fields stand at the embedding record's level.
struct Annotations {
  std::string Name;
  std::map<std::string, std::string> Labels;  // written (null when empty)

  friend bool operator==(const Annotations&, const Annotations&) = default;
};
QV_JSON_RECORD(Annotations, QV_FIELD(Name, OmitEmpty), QV_FIELD(Labels));

// A driver (logging, network, secret store, templating) and its options.
struct Driver {
  std::string Name;
  std::map<std::string, std::string> Options;

  friend bool operator==(const Driver&, const Driver&) = default;
};
QV_JSON_RECORD(Driver, QV_FIELD(Name, OmitEmpty), QV_FIELD(Options, OmitEmpty));

struct Platform {
  std::string Architecture;
  std::string OS;

  friend bool operator==(const Platform&, const Platform&) = default;
};
QV_JSON_RECORD(Platform, QV_FIELD(Architecture, OmitEmpty), QV_FIELD(OS, OmitEmpty));

// Where a node sits, by topology segment ("region" -> "eu").
struct Topology {
  std::map<std::string, std::string> Segments;

  friend bool operator==(const Topology&, const Topology&) = default;
};
QV_JSON_RECORD(Topology, QV_FIELD(Segments, OmitEmpty));

// The cluster's trust root and the issuer of its node certificates.
struct TLSInfo {
  std::string TrustRoot;                     // PEM
  std::vector<uint8_t> CertIssuerSubject;    // base64 in JSON
  std::vector<uint8_t> CertIssuerPublicKey;  // base64 in JSON

  friend bool operator==(const TLSInfo&, const TLSInfo&) = default;
};
QV_JSON_RECORD(TLSInfo, QV_FIELD(TrustRoot, OmitEmpty), QV_FIELD(CertIssuerSubject, OmitEmpty),
               QV_FIELD(CertIssuerPublicKey, OmitEmpty));

}  // namespace engine::api::types::drove
