#include "vorn_agent/core/web_client.h"

namespace vorn::web {

Answer fetch_in_this_process(const Request&) {
  Answer answer;
  answer.error = "HTTPS requests cannot be made on this system yet";
  return answer;
}

}  // namespace vorn::web
