// A scripted DNS server for tests, over UDP and TCP on one address: names in
// its table get one A record, every other question an empty NOERROR answer.
//
//   auto dns = testing::vmnet::DNSServer::Start("127.0.0.2:53", {{"scripted.test", "10.1.2.3"}});
//   dns->Queries();   // names asked so far, "udp:" or "tcp:" in front
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace testing::vmnet {

class DNSServer {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<DNSServer>> Start(const std::string& ip, int port,
                                                                      std::map<std::string, std::string> a);
  ~DNSServer();
  std::vector<std::string> Queries() const;

 private:
  DNSServer() = default;
  void Serve();
  std::string Answer(const std::string& query, const char* proto);

  std::map<std::string, std::string> a_;
  int udp_ = -1, tcp_ = -1, stop_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;  // guards queries_
  std::vector<std::string> queries_;
};

}  // namespace testing::vmnet
