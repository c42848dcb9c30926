#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "vorn_agent/cloud/api_base.h"
#include "vorn_agent/cloud/cloud_client.h"
#include "vorn_agent/core/json.h"
#include "vorn_agent/core/request.h"
#include "vorn_agent/exec/command_runner.h"

// The cloud's side of one install or removal: the job's install token and
// the API base its calls go to, both taken from the request.
namespace vorn::cloud {

struct InstallJob {
  std::string token;
  std::string api_base;

  // The request's token (required) and the API base of its install_url;
  // throws Failure with their texts.
  static InstallJob of(const Json& request) {
    InstallJob job;
    job.token = request::require_string(request, "token");
    job.api_base = safe_api_base(install_url_of(request));
    return job;
  }

  // A progress report; never fails.
  void report(std::string_view stage, std::string_view status, std::string_view message) const {
    installer_progress(api_base, token, stage, status, message);
  }

  // The record of a run that succeeded; for any other run reports `stage`
  // "failed" with `message` first, then throws as exec::require_success.
  Json require_success(Json run, std::string_view stage, std::string_view message) const {
    if (!exec::succeeded(run)) report(stage, "failed", message);
    return exec::require_success(std::move(run));
  }
};

}  // namespace vorn::cloud
