#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vorn_agent/core/json.h"

// The secret values of the request under way on this thread: the passwords
// and tokens it brought, and the tokens the agent read for it from a
// controller or the cloud. Masking by patterns ("password": "...") misses a
// value written any other way (an escaped name, an escaped quote inside the
// value, a peer that echoes it under another name); a value remembered here is
// masked wherever it appears in what the request answers or prints, whatever
// surrounds it. A request runs on one thread, and a child process that does
// part of its work remembers the secrets of the input it was given.
namespace vorn::secrets {

// The secrets of one request: starts with none, forgets them at its end.
// Outside a scope nothing is remembered (a thread that serves no request has
// no request's secrets to keep).
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  struct Remembered;

 private:
  // The scope owns what it remembers; the thread only points at it. A
  // thread_local with a destructor of its own would be destroyed as its
  // thread ends, and the Windows program's threads run such destructors
  // after the C++ runtime has already freed their thread_local storage
  // (MinGW's emulated TLS), writing into whatever the heap gave that memory
  // to since.
  std::unique_ptr<Remembered> remembered_;
  Remembered* outer_;
};

// Values shorter than this are not remembered: masking every "abc" of an
// answer would hide what it says and hide nothing of worth.
inline constexpr std::size_t kMinSecretBytes = 4;

// Remembers a secret value, as it is and as a JSON string would write it.
void remember(std::string_view value);

// Remembers every string (and integer) value under a member whose name looks
// secret (token, password, secret, key, credential, ...), at any depth.
void remember_members(const Json& value);

// Whether any secret is remembered on this thread.
bool any_remembered();

// Whether a member of this name holds a secret.
bool is_secret_name(std::string_view name);

// The text with every remembered secret replaced by "***"; the text itself
// when none is remembered.
std::string masked(std::string_view text);

// Replaces every remembered secret in the value's strings and member names
// by "***", in place.
void mask(Json& value);

}  // namespace vorn::secrets
