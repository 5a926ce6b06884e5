// The processes running in a container.
#include "engine/api/types/container/responses.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"

namespace engine::client {

namespace container = api::types::container;

std::pair<container::TopResponse, base::Error> Client::ContainerTop(const base::Context& ctx,
                                                                   std::string_view containerID,
                                                                   const std::vector<std::string>& arguments) {
  auto id = trimID("container", containerID);
  if (!id) return {container::TopResponse{}, id.error()};
  base::url::Values query;
  // Without arguments ps_args is left out of the query altogether instead of being sent empty.
  if (!arguments.empty()) {
    std::string args;
    for (const auto& a : arguments) {
      // Puts one space between arguments and none in front, so {"-e", "-f"} becomes "-e -f".
      // Nothing is quoted: a space inside an argument looks the same as one between two.
      if (!args.empty()) args += ' ';
      args += a;
    }
    query.Set("ps_args", std::move(args));
  }
  return decodeJSONAnswer<container::TopResponse>(get(ctx, "/containers/" + *id + "/top", query));
}

}  // namespace engine::client
