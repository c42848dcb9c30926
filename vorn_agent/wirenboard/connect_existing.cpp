#include "vorn_agent/wirenboard/connect_existing.h"

#include <string>

#include "vorn_agent/cloud/api_base.h"
#include "vorn_agent/cloud/cloud_client.h"
#include "vorn_agent/cloud/cloud_json.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/request.h"
#include "vorn_agent/exec/scrub.h"

namespace vorn::wirenboard {

Json connect_existing(const Json& request) {
  const Json* mode = request::member(request, "install_mode");
  if (mode == nullptr || !mode->is_string() || *mode != "connect_existing") {
    throw Failure("Этот режим не является подключением существующего Gateway");
  }
  const std::string token = request::require_string(request, "token");
  const cloud::GatewayCredentials credentials = cloud::read_cloud_json_secret(request);
  // Only now: a refused install URL is noticed after the controller was
  // read, and nothing goes to the cloud then.
  const std::string api_base = cloud::safe_api_base(cloud::install_url_of(request));

  Json body = Json::object();
  body["existing_gateway_id"] = credentials.gateway_id;
  body["existing_gateway_token"] = credentials.gateway_token;
  Json answer =
      cloud::post_json(cloud::install_endpoint(api_base, token, "/connect-existing"), body);

  Json result = Json::object();
  result["ok"] = true;
  result["mode"] = "connect_existing";
  result["gateway_id"] = credentials.gateway_id;
  // The cloud's answer goes back masked like every text the agent hands out:
  // a cloud that repeats what it was sent would hand the gateway token over.
  exec::scrub_value(answer);
  result["cloud"] = std::move(answer);
  return result;
}

}  // namespace vorn::wirenboard
