#include "vorn_agent/exec/ssh_client.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/files.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/socket.h"
#include "vorn_agent/core/tcp.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/agent_data.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/exec/host_identity.h"
#include "vorn_agent/exec/output_limit.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/exec/ssh_target.h"

namespace vorn::exec {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kConnectSeconds = 8;
constexpr double kBannerSeconds = 8;
constexpr double kAuthSeconds = 12;
constexpr std::size_t kChunk = 4096;
constexpr int kPollMilliseconds = 50;
constexpr int kKeyboardInteractiveRounds = 5;

constexpr const char* kTimedOut = "SSH command timed out";
constexpr const char* kPasswordRefused =
    "Permission denied: Wiren Board did not accept the SSH password";

// A run that ends before the command's exit status: becomes a failure record.
struct RunFailure {
  int exit_code;
  std::string text;
};

struct SessionCloser {
  void operator()(ssh_session session) const {
    ssh_disconnect(session);
    ssh_free(session);
  }
};
using Session = std::unique_ptr<ssh_session_struct, SessionCloser>;

struct ChannelCloser {
  void operator()(ssh_channel channel) const {
    ssh_channel_close(channel);
    ssh_channel_free(channel);
  }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelCloser>;

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
struct CharFree {
  void operator()(char* text) const { ssh_string_free_char(text); }
};
using SshText = std::unique_ptr<char, CharFree>;

std::string error_of(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text != nullptr ? text : "";
}

bool mentions(std::string_view text, std::string_view word) {
  return text::to_lower(text).find(word) != std::string::npos;
}

void set_option(ssh_session session, ssh_options_e option, const void* value) {
  if (ssh_options_set(session, option, value) != SSH_OK) {
    throw RunFailure{255, scrub("cannot set up the SSH session: " + error_of(session))};
  }
}

void set_timeout(ssh_session session, double seconds) {
  // Never zero: libssh reads a zero time-out as "do not wait".
  const double bounded = std::clamp(seconds, 0.001, 86400.0);
  long whole = static_cast<long>(std::floor(bounded));
  long micros = static_cast<long>(std::lround((bounded - static_cast<double>(whole)) * 1e6));
  if (micros >= 1000000) {
    whole += 1;
    micros = 0;
  }
  set_option(session, SSH_OPTIONS_TIMEOUT, &whole);
  set_option(session, SSH_OPTIONS_TIMEOUT_USEC, &micros);
}

// The TCP connection is made here rather than inside libssh, so that a name
// that does not resolve, a refusal and a time-out can each be told apart.
net::Socket connect_socket(const SshTarget& target) {
  tcp::Connection connection =
      tcp::connect(target.identity, static_cast<std::uint16_t>(target.port),
                   Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(kConnectSeconds)));
  switch (connection.problem) {
    case tcp::Problem::none:
      break;
    case tcp::Problem::resolve:
      throw RunFailure{255, "Could not resolve hostname: " + connection.error};
    case tcp::Problem::timeout:
      throw RunFailure{124, kTimedOut};
    case tcp::Problem::connect:
      throw RunFailure{255, scrub(mentions(connection.error, "refused")
                                      ? "Connection refused: " + connection.error
                                      : connection.error)};
  }
  // Commands and their end arrive in small packets; Nagle's delay would add
  // tens of milliseconds to every run.
  net::set_no_delay(connection.socket.get());
  return std::move(connection.socket);
}

// A session on a socket of our own. libssh never closes a socket it was
// handed, so the connection keeps it and closes it after the session is freed
// (members end in reverse order).
struct Connection {
  net::Socket socket;
  Session session;

  ssh_session get() const { return session.get(); }
};

// The host key algorithms the agent accepts (libssh's own default), in the
// order it prefers them when nothing is recorded for the host.
constexpr std::string_view kHostKeyAlgorithms[] = {
    "ssh-ed25519",        "ecdsa-sha2-nistp521",        "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp256", "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com",
    "rsa-sha2-512",       "rsa-sha2-256"};

// The key type ("ssh-rsa") an algorithm ("rsa-sha2-256") signs with.
std::string_view key_type_of(std::string_view algorithm) {
  return algorithm.rfind("rsa-sha2-", 0) == 0 ? "ssh-rsa" : algorithm;
}

// The accepted algorithms, those of the recorded key types first: a host
// that has gained a key of another type beside its recorded one is then
// asked for the recorded one, as OpenSSH and libssh do when they read the
// known hosts themselves.
std::string host_key_algorithms(const std::vector<std::string>& recorded_types) {
  std::string first, rest;
  for (const std::string_view algorithm : kHostKeyAlgorithms) {
    const bool recorded = std::find(recorded_types.begin(), recorded_types.end(),
                                    key_type_of(algorithm)) != recorded_types.end();
    std::string& list = recorded ? first : rest;
    if (!list.empty()) list += ',';
    list += algorithm;
  }
  if (first.empty()) return rest;
  return first + "," + rest;
}

// What the known hosts hold for this connection's host: the lines are read
// by the agent alone (libssh opens files through a narrow path: on Windows
// that is the ANSI code page's, which cannot name a user folder such as
// C:\Users\Иван, and it expands %-sequences in the path).
struct KnownHosts {
  std::string path;
  std::string text;
  std::string name;     // the host field of the host as connected to
  std::string address;  // that of the address it reached, when the host is a name

  std::vector<std::string> recorded_types() const {
    std::vector<std::string> types = known_key_types(text, name);
    if (!address.empty()) {
      for (std::string& type : known_key_types(text, address)) types.push_back(std::move(type));
    }
    return types;
  }
};

std::string read_known_hosts(const std::string& path) {
  if (!files::exists(path)) return "";
  try {
    return core::read_whole_file(path);
  } catch (const std::exception& error) {
    throw RunFailure{255, scrub(std::string("cannot check the host key: ") + error.what())};
  }
}

Connection open_session(const SshTarget& target, KnownHosts& known) {
  Connection connection;
  connection.session.reset(ssh_new());
  if (!connection.session) throw RunFailure{255, "cannot create an SSH session"};
  ssh_session s = connection.get();
  const unsigned int port = static_cast<unsigned int>(target.port);
  const bool process_config = false;
  const int strict = 1;
  // Never a real file: the agent checks the host key itself, and libssh
  // would open it by its own narrow, %-expanded path.
  const char* no_file = platform::path_separator() == '\\' ? "NUL" : "/dev/null";
  set_option(s, SSH_OPTIONS_HOST, target.identity.c_str());
  set_option(s, SSH_OPTIONS_PORT, &port);
  set_option(s, SSH_OPTIONS_USER, target.username.c_str());
  // Only the agent's own settings count: no ~/.ssh/config, no system-wide
  // configuration.
  set_option(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  set_option(s, SSH_OPTIONS_KNOWNHOSTS, no_file);
  set_option(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, no_file);
  set_option(s, SSH_OPTIONS_STRICTHOSTKEYCHECK, &strict);

  connection.socket = connect_socket(target);
  const auto raw = static_cast<socket_t>(connection.socket.get());
  set_option(s, SSH_OPTIONS_FD, &raw);

  known.name = known_hosts_name(target.identity, target.port);
  const std::string peer = canonical_host(net::peer_address(connection.socket.get()));
  if (!peer.empty() && peer != target.identity) known.address = known_hosts_name(peer, target.port);
  known.text = read_known_hosts(known.path);
  set_option(s, SSH_OPTIONS_HOSTKEYS, host_key_algorithms(known.recorded_types()).c_str());

  set_timeout(s, kBannerSeconds);
  if (ssh_connect(s) != SSH_OK) throw RunFailure{255, scrub(error_of(s))};
  return connection;
}

std::string key_description(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr) return "unknown key";
  std::unique_ptr<ssh_key_struct, KeyFree> key(raw);
  std::string text = ssh_key_type_to_char(ssh_key_type(key.get()));
  unsigned char* hash = nullptr;
  std::size_t length = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == 0) {
    SshText fingerprint(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length));
    ssh_clean_pubkey_hash(&hash);
    if (fingerprint) text += std::string(" ") + fingerprint.get();
  }
  return text;
}

std::string host_label(const SshTarget& target) {
  if (target.port == 22) return target.host;
  return "[" + target.host + "]:" + std::to_string(target.port);
}

// The host's key as a known-hosts line would hold it ("TYPE BASE64").
std::string offered_key(ssh_session session) {
  char* raw = nullptr;
  if (ssh_session_export_known_hosts_entry(session, &raw) != SSH_OK || raw == nullptr) {
    throw RunFailure{255, scrub("cannot check the host key: " + error_of(session))};
  }
  SshText entry(raw);
  const std::string_view line = text::trim(entry.get());
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) throw RunFailure{255, "cannot check the host key"};
  return std::string(text::trim(line.substr(space + 1)));
}

// The line to record for a host seen for the first time, whose key is then
// trusted; nothing for a known one; throws for a key that differs from the
// recorded one, before any password is sent. A host given by name is
// checked under the address it reached as well, as OpenSSH's CheckHostIP
// does: a name never lets in a key that its address would refuse. A new
// name is recorded together with that address when the address is new too.
std::optional<std::string> check_host_key(ssh_session session, const SshTarget& target,
                                          const KnownHosts& known) {
  const std::string key = offered_key(session);
  const KnownKey by_name = known_key(known.text, known.name + " " + key);
  const KnownKey by_address =
      known.address.empty() ? KnownKey::unknown : known_key(known.text, known.address + " " + key);
  if (by_name == KnownKey::changed || by_address == KnownKey::changed) {
    throw RunFailure{255, "Host key verification failed: the host key of " + host_label(target) +
                              " has changed: the server offers " + key_description(session) +
                              ", which differs from the key in " + known.path};
  }
  if (by_name == KnownKey::same) {
    if (known.address.empty() || by_address != KnownKey::unknown) return std::nullopt;
    return known.address + " " + key;
  }
  if (by_name == KnownKey::unknown && by_address != KnownKey::other_type) {
    if (by_address == KnownKey::same || known.address.empty()) return known.name + " " + key;
    return known.name + "," + known.address + " " + key;
  }
  throw RunFailure{255, "Host key verification failed: " + host_label(target) +
                            " offers a key of another type (" + key_description(session) +
                            ") than the one in " + known.path};
}

int keyboard_interactive(ssh_session session, const std::string& password) {
  int rc = ssh_userauth_kbdint(session, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO && round < kKeyboardInteractiveRounds; ++round) {
    const int prompts = ssh_userauth_kbdint_getnprompts(session);
    for (int i = 0; i < prompts; ++i) {
      if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned int>(i), password.c_str()) <
          0) {
        return SSH_AUTH_ERROR;
      }
    }
    rc = ssh_userauth_kbdint(session, nullptr, nullptr);
  }
  return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

void log_in(ssh_session session, const std::string& password) {
  set_timeout(session, kAuthSeconds);
  // The password at once, without asking first which methods the server
  // offers: one round trip less for every connection, which over a slow
  // site link is most of a login. A refusal names the methods the server
  // does offer; one that offers keyboard-interactive instead gets the
  // password there.
  int rc = ssh_userauth_password(session, nullptr, password.c_str());
  if (rc == SSH_AUTH_DENIED) {
    const int methods = ssh_userauth_list(session, nullptr);
    if (!(methods & SSH_AUTH_METHOD_PASSWORD) && (methods & SSH_AUTH_METHOD_INTERACTIVE)) {
      rc = keyboard_interactive(session, password);
    }
  }
  if (rc == SSH_AUTH_SUCCESS) return;
  const std::string error = error_of(session);
  if (rc == SSH_AUTH_ERROR && !mentions(error, "timeout") && !mentions(error, "timed out")) {
    throw RunFailure{255, scrub(error)};
  }
  throw RunFailure{255, kPasswordRefused};
}

struct ExitState {
  bool arrived = false;
  int status = -1;  // stays -1 for a command ended by a signal
  bool closed = false;
};

void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
  auto* state = static_cast<ExitState*>(userdata);
  state->arrived = true;
  state->status = status;
}

void on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*,
                    void* userdata) {
  static_cast<ExitState*>(userdata)->arrived = true;
}

void on_close(ssh_session, ssh_channel, void* userdata) {
  static_cast<ExitState*>(userdata)->closed = true;
}

class CommandChannel {
 public:
  CommandChannel(ssh_session session, double timeout_seconds)
      : session_(session), timeout_(std::chrono::duration<double>(timeout_seconds)) {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = &exit_;
    callbacks_.channel_exit_status_function = on_exit_status;
    callbacks_.channel_exit_signal_function = on_exit_signal;
    callbacks_.channel_close_function = on_close;
  }

  // Opens the channel, starts the command and hands it its input.
  void start(const std::string& command, const std::optional<std::string>& input) {
    started_ = Clock::now();
    set_timeout(session_, timeout_.count());
    channel_.reset(ssh_channel_new(session_));
    if (!channel_) fail(SSH_ERROR, "cannot open an SSH channel");
    if (ssh_set_channel_callbacks(channel_.get(), &callbacks_) != SSH_OK) {
      fail(SSH_ERROR, "cannot watch the SSH channel");
    }
    check(ssh_channel_open_session(channel_.get()), "cannot open an SSH channel");
    check(ssh_channel_request_exec(channel_.get(), command.c_str()), "cannot start the command");
    if (input) {
      std::size_t written = 0;
      while (written < input->size()) {
        const std::size_t piece = std::min<std::size_t>(input->size() - written, 32768);
        const int n = ssh_channel_write(channel_.get(), input->data() + written,
                                        static_cast<uint32_t>(piece));
        if (n < 0) fail(n, "cannot send the command's input");
        written += static_cast<std::size_t>(n);
      }
    }
    check(ssh_channel_send_eof(channel_.get()), "cannot end the command's input");
  }

  // Reads both streams until the exit status has arrived and both streams
  // have ended; false when the time-out passed first (the channel is then
  // closed). sshd may send the exit status before the last of the output it
  // still holds, so the status alone does not end the reading.
  bool wait_for_exit() {
    const Clock::time_point written = Clock::now();
    for (;;) {
      const auto left = timeout_ - (Clock::now() - written);
      if (left < Clock::duration::zero()) {
        channel_.reset();
        return false;
      }
      // Both streams are drained each time round.
      const bool got_out = drain(0, out_);
      const bool got_err = drain(1, err_);
      const bool got = got_out || got_err;
      const bool closed = exit_.closed || ssh_channel_is_closed(channel_.get());
      const bool ended = closed || ssh_channel_is_eof(channel_.get());
      if (ended && (exit_.arrived || closed)) break;
      if (ended) {
        // Both streams have ended, so nothing but the exit status can come;
        // reads no longer take in packets after the end of the streams, so
        // wait for the status itself, within what is left of the time-out.
        set_timeout(session_, std::chrono::duration<double>(left).count());
        ssh_channel_get_exit_status(channel_.get());
        continue;
      }
      if (!got) wait_for_socket(written);
    }
    drain(0, out_);
    drain(1, err_);
    return true;
  }

  int exit_status() const { return exit_.status; }
  std::string out() const { return out_.text(); }
  std::string err() const { return err_.text(); }

 private:
  [[noreturn]] void fail(int rc, const std::string& what) {
    if (rc == SSH_AGAIN || Clock::now() - started_ >= timeout_) throw RunFailure{124, kTimedOut};
    throw RunFailure{255, scrub(what + ": " + error_of(session_))};
  }
  void check(int rc, const std::string& what) {
    if (rc != SSH_OK) fail(rc, what);
  }

  // Reads everything that is ready on one stream; true when anything came.
  bool drain(int is_stderr, KeptOutput& sink) {
    char buffer[kChunk];
    bool got = false;
    for (;;) {
      const int n = ssh_channel_read_nonblocking(channel_.get(), buffer, kChunk, is_stderr);
      if (n > 0) {
        sink.append(std::string_view(buffer, static_cast<std::size_t>(n)));
        got = true;
        continue;
      }
      if (n == SSH_ERROR) fail(n, "the SSH connection failed");
      return got;  // nothing ready yet, or end of stream
    }
  }

  // Waits at most one poll interval for the server to send anything, so a
  // quick command is not held back by a fixed sleep.
  void wait_for_socket(Clock::time_point written) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout_ - (Clock::now() - written));
    const auto wait =
        std::chrono::milliseconds(std::clamp<long long>(left.count() + 1, 1, kPollMilliseconds));
    (void)net::wait(static_cast<net::Handle>(ssh_get_fd(session_)), net::Direction::read,
                    Clock::now() + wait);
  }

  ssh_session session_;
  std::chrono::duration<double> timeout_;
  Clock::time_point started_;
  ExitState exit_;
  ssh_channel_callbacks_struct callbacks_{};
  Channel channel_;
  // A host that prints without end is read to the end of its command, but
  // only a bounded part of it is kept.
  KeptOutput out_;
  KeptOutput err_;
};

Json completed_record(int status, const std::string& out_bytes, const std::string& err_bytes) {
  const std::string out(text::trim(process_output_text(out_bytes)));
  const std::string err(text::trim(process_output_text(err_bytes)));
  Json record = Json::object();
  record["ok"] = status == 0;
  record["exit_code"] = status;
  if (status == 0) {
    record["stdout"] = scrub(out);
    record["stderr"] = "";
    record["stdout_raw"] = out;
    record["stderr_raw"] = "";
    return record;
  }
  std::string merged = out;
  if (!merged.empty() && !err.empty()) merged += '\n';
  merged += err;
  const std::string masked = scrub(merged);
  record["stdout"] = masked;
  record["stderr"] = masked;
  record["stdout_raw"] = out;
  record["stderr_raw"] = err;
  return record;
}

Json timeout_record(const std::string& out_bytes, const std::string& err_bytes) {
  const std::string out(text::trim(process_output_text(out_bytes)));
  Json record = Json::object();
  record["ok"] = false;
  record["exit_code"] = 124;
  record["stdout"] = scrub(out);
  record["stderr"] = kTimedOut;
  record["stdout_raw"] = out;
  record["stderr_raw"] = std::string(text::trim(process_output_text(err_bytes)));
  return record;
}

}  // namespace

Json run_password_ssh_in_this_process(const Json& request, const std::string& command,
                                      double timeout_seconds,
                                      const std::optional<std::string>& input) {
  const SshTarget target = ssh_target(request);
  KnownHosts known;
  try {
    known.path = known_hosts_path();
  } catch (const Failure& failure) {
    // No host's key can be checked without the file: no connection at all.
    return failure_record(255, std::string("Host key verification failed: ") + failure.what());
  }
  try {
    const Connection session = open_session(target, known);
    const std::optional<std::string> new_line = check_host_key(session.get(), target, known);
    log_in(session.get(), target.password);
    // A failure to write only means the key is asked about again next time;
    // a file another program keeps locked ends the run rather than hold it.
    if (new_line && add_known_host(known.path, *new_line) == Added::busy) {
      throw RunFailure{255, "the known hosts file " + known.path +
                                " is busy: another program holds its lock " + known.path +
                                ".lock"};
    }

    CommandChannel channel(session.get(), timeout_seconds);
    channel.start(command, input);
    if (!channel.wait_for_exit()) return timeout_record(channel.out(), channel.err());
    return completed_record(channel.exit_status(), channel.out(), channel.err());
  } catch (const RunFailure& failure) {
    return failure_record(failure.exit_code, failure.text);
  }
}

}  // namespace vorn::exec
