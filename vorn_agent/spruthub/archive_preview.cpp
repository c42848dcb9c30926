#include "vorn_agent/spruthub/archive_preview.h"

#include "vorn_agent/core/failure.h"
#include "vorn_agent/exec/ssh_target.h"

namespace vorn::spruthub {

Json spruthub_preview(const Json& request) {
  exec::ssh_target(request);
  throw Failure("spruthub_preview is not available in this build of VORN Agent yet");
}

}  // namespace vorn::spruthub
