#include "vorn_agent/core/child_process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cwctype>
#include <memory>
#include <utility>

#include "vorn_agent/core/platform/windows/handles.h"
#include "vorn_agent/core/platform/windows/wide.h"

namespace vorn::platform {
namespace {

using Clock = std::chrono::steady_clock;
using windows::environment_variable;
using windows::error_text;
using windows::Handle;
using windows::InheritedHandles;
using windows::widen;

// What a failed step reports: its words and the system's reason (taken
// before anything else can change GetLastError's answer).
std::string failure(DWORD code, std::string_view what) {
  return std::string(what) + ": " + error_text(code);
}

// The part of a string a C program would see: up to its first NUL byte, as
// the POSIX form's c_str() hands it to the system.
std::string_view up_to_nul(const std::string& text) { return std::string_view(text.c_str()); }

// Named pipes because only they do overlapped I/O, which lets one thread
// write the input and read both outputs as the POSIX form's poll loop does
// (the sinks are called on the caller's thread). Our end is overlapped and
// not inherited; the child's end is an ordinary blocking stream with the
// access rights CreatePipe would give it. One instance, which must be new
// and which we join at once: a process that joined first would make our open
// fail, and the run with it, before any input is written.
bool make_pipe(bool child_reads, Handle& ours, Handle& theirs, std::string& error) {
  static std::atomic<unsigned long> counter{0};
  LARGE_INTEGER ticks{};
  QueryPerformanceCounter(&ticks);
  const std::wstring name = L"\\\\.\\pipe\\vorn-child-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(counter.fetch_add(1)) + L"-" +
                            std::to_wstring(ticks.QuadPart);
  constexpr DWORD kBufferBytes = 65536;
  ours.reset(
      CreateNamedPipeW(name.c_str(),
                       (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                           FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, kBufferBytes, kBufferBytes, 0, nullptr));
  if (!ours.valid()) {
    error = failure(GetLastError(), "cannot create a pipe");
    return false;
  }
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  theirs.reset(CreateFileW(
      name.c_str(),
      child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
      &inherited, OPEN_EXISTING, 0, nullptr));
  if (!theirs.valid()) {
    error = failure(GetLastError(), "cannot open a pipe");
    return false;
  }
  return true;
}

bool open_null_input(Handle& handle, std::string& error) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  handle.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                           OPEN_EXISTING, 0, nullptr));
  if (handle.valid()) return true;
  error = failure(GetLastError(), "cannot open NUL");
  return false;
}

// --- Finding the program ---------------------------------------------------

std::wstring upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

std::vector<std::wstring> split(std::wstring_view list) {
  std::vector<std::wstring> parts;
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(L';'), list.size());
    std::wstring part(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
    // PATH entries may be quoted, for folders with a ';' in their names.
    part.erase(std::remove(part.begin(), part.end(), L'"'), part.end());
    if (!part.empty()) parts.push_back(std::move(part));
  }
  return parts;
}

// The endings tried after a name, in PATHEXT's order: only those CreateProcess
// starts as programs. Batch files are left out on purpose: the system runs
// them through cmd.exe, which reads the command line by rules of its own, so
// an argument could become a second command.
std::vector<std::wstring> program_extensions() {
  std::vector<std::wstring> extensions;
  std::wstring listed = environment_variable(L"PATHEXT");
  if (listed.empty()) listed = L".COM;.EXE";
  for (std::wstring& extension : split(listed)) {
    extension = upper(std::move(extension));
    if ((extension == L".EXE" || extension == L".COM") &&
        std::find(extensions.begin(), extensions.end(), extension) == extensions.end()) {
      extensions.push_back(std::move(extension));
    }
  }
  if (std::find(extensions.begin(), extensions.end(), L".EXE") == extensions.end()) {
    extensions.push_back(L".EXE");
  }
  return extensions;
}

std::size_t last_component(std::wstring_view path) {
  const std::size_t separator = path.find_last_of(L"\\/:");
  return separator == std::wstring_view::npos ? 0 : separator + 1;
}

bool has_extension(std::wstring_view path) {
  return path.find(L'.', last_component(path)) != std::wstring_view::npos;
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool is_batch_file(std::wstring_view path) {
  const std::size_t dot = path.rfind(L'.');
  if (dot == std::wstring_view::npos || dot < last_component(path)) return false;
  const std::wstring extension = upper(std::wstring(path.substr(dot)));
  return extension == L".BAT" || extension == L".CMD";
}

std::optional<std::wstring> find_as(const std::wstring& base,
                                    const std::vector<std::wstring>& extensions) {
  if (has_extension(base) && is_file(base)) return base;
  for (const std::wstring& extension : extensions) {
    if (is_file(base + extension)) return base + extension;
  }
  return std::nullopt;
}

// Where posix_spawnp would look: a name with a folder in it as it is
// (relative to the current folder), any other name in the folders of this
// process's PATH, in order, and nowhere else. CreateProcess's own search also
// tries the agent's folder and the current one first, which would let a file
// dropped there stand in for ssh.
std::optional<std::wstring> find_program(const std::wstring& name) {
  const std::vector<std::wstring> extensions = program_extensions();
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return find_as(name, extensions);
  std::vector<std::wstring> folders = split(environment_variable(L"PATH"));
  if (folders.empty()) {
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length > 0 && length < MAX_PATH) folders.emplace_back(system, length);
  }
  for (std::wstring& folder : folders) {
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    if (auto found = find_as(folder + name, extensions)) return found;
  }
  return std::nullopt;
}

// --- The command line -------------------------------------------------------

// The program's name as the C runtime reads the first word: up to the first
// blank, or between two quotes, with backslashes taken literally.
void append_program_name(std::wstring& line, std::wstring_view name) {
  if (!name.empty() && name.find_first_of(L" \t") == std::wstring_view::npos) {
    line += name;
    return;
  }
  line += L'"';
  line += name;
  line += L'"';
}

// One argument so that the Microsoft C runtime's parser (and
// CommandLineToArgvW) gives it back unchanged: backslashes are literal except
// in a run before a quote, so such a run is doubled and the quote escaped,
// and a run at the end of a quoted argument is doubled so that it does not
// escape the closing quote.
void append_argument(std::wstring& line, std::wstring_view argument) {
  line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  append_program_name(line, widen(up_to_nul(argv[0])));
  for (std::size_t i = 1; i < argv.size(); ++i) append_argument(line, widen(up_to_nul(argv[i])));
  return line;
}

// "NAME=value\0...\0\0" in UTF-16, for CREATE_UNICODE_ENVIRONMENT. An empty
// entry would end the block early, so there is none.
std::wstring environment_block(const std::vector<std::string>& environment) {
  std::wstring block;
  for (const std::string& entry : environment) {
    const std::string_view text = up_to_nul(entry);
    if (text.empty()) continue;
    block += widen(text);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// --- Starting it ------------------------------------------------------------

// The job holds the program and everything it starts, so that a time-out
// ends them all, and so does this process's own end while they run.
class Job {
 public:
  bool create() {
    job_.reset(CreateJobObjectW(nullptr, nullptr));
    return job_.valid() && limit(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
  }
  bool assign(HANDLE process) { return AssignProcessToJobObject(job_.get(), process) != 0; }
  void kill() { TerminateJobObject(job_.get(), 1); }
  // After a normal end what the program left running stays, as on POSIX
  // (an ssh connection master, say): closing the job no longer kills it.
  void release() { limit(0); }

 private:
  bool limit(DWORD flags) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = flags;
    return SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) != 0;
  }

  Handle job_;
};

struct Started {
  Handle process;
  std::string error;
};

// Starts the program suspended, puts it in `job` and only then lets it run,
// so that nothing it starts escapes the job.
Started start(const std::vector<std::string>& argv, const std::vector<std::string>* environment,
              HANDLE in, HANDLE out, HANDLE err, Job& job) {
  Started started;
  const std::string_view name = up_to_nul(argv[0]);
  const std::wstring wide_name = widen(name);
  // No file name holds a quote, and the C runtime would end the name there.
  std::optional<std::wstring> program;
  if (wide_name.find(L'"') == std::wstring::npos) program = find_program(wide_name);
  if (!program) {
    started.error = failure(ERROR_FILE_NOT_FOUND, "cannot run " + std::string(name));
    return started;
  }
  if (is_batch_file(*program)) {
    started.error = "cannot run " + std::string(name) +
                    ": batch files are not started directly; run cmd.exe /c with it";
    return started;
  }
  std::wstring line = command_line(argv);
  std::wstring block;
  if (environment) block = environment_block(*environment);

  InheritedHandles inherited({in, out, err});
  if (!inherited.prepare()) {
    started.error = failure(GetLastError(), "cannot prepare the child process");
    return started;
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  info.lpAttributeList = inherited.list();
  PROCESS_INFORMATION process{};
  if (!windows::start_process([&] {
        return CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE,
                              CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                  EXTENDED_STARTUPINFO_PRESENT,
                              environment ? block.data() : nullptr, nullptr, &info.StartupInfo,
                              &process);
      })) {
    const DWORD code = GetLastError();
    started.error = failure(code, "cannot run " + std::string(name));
    return started;
  }
  started.process.reset(process.hProcess);
  const Handle thread(process.hThread);
  if (!job.assign(process.hProcess)) {
    const DWORD code = GetLastError();
    started.error = failure(code, "cannot put " + std::string(name) + " in a job");
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    started.process.reset();
    return started;
  }
  ResumeThread(process.hThread);
  return started;
}

// --- Its streams ------------------------------------------------------------

// Overlapped I/O on one pipe end: at most one operation pending, whose
// OVERLAPPED and buffer must outlive it, so closing cancels it and waits for
// it to finish.
class Stream {
 public:
  explicit Stream(Handle pipe) : pipe_(std::move(pipe)) {
    event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_.valid()) pipe_.reset();
    overlapped_.hEvent = event_.get();
  }
  ~Stream() { close(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool open() const { return pipe_.valid(); }
  bool pending() const { return pending_; }
  HANDLE event() const { return event_.get(); }

 protected:
  struct Outcome {
    enum { done, pending, ended } state;
    DWORD bytes = 0;
    DWORD error = 0;  // why it ended
  };

  // The pending operation's outcome; waits for it only when told to.
  Outcome result(bool wait) {
    DWORD bytes = 0;
    if (GetOverlappedResult(pipe_.get(), &overlapped_, &bytes, wait ? TRUE : FALSE)) {
      pending_ = false;
      return {Outcome::done, bytes};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return {Outcome::pending};
    pending_ = false;
    return {Outcome::ended, 0, error};
  }

  // The outcome of a ReadFile or WriteFile that answered `done`.
  Outcome started(BOOL done) {
    if (!done) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) return {Outcome::ended, 0, error};
    }
    pending_ = true;
    return result(false);
  }

  // A pending operation that already has its bytes completes with them.
  Outcome cancel() {
    CancelIoEx(pipe_.get(), &overlapped_);
    return result(true);
  }

  void close() {
    if (pending_) cancel();
    pipe_.reset();
  }

  Handle pipe_;
  Handle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
};

// Our end of the child's standard output or standard error.
class Reader : public Stream {
 public:
  Reader(Handle pipe, std::string& gathered, const std::function<void(std::string_view)>* sink)
      : Stream(std::move(pipe)),
        gathered_(gathered),
        sink_(sink),
        buffer_(std::make_unique<char[]>(kBufferBytes)) {}

  // Takes every read that completes at once, until one is left pending or
  // the stream has ended (the last writer closed it).
  void read() {
    while (open() && !pending_) {
      take(started(ReadFile(pipe_.get(), buffer_.get(), kBufferBytes, nullptr, &overlapped_)));
    }
  }

  // The pending read completed (or not yet): takes it and reads on.
  void completed() {
    const Outcome outcome = result(false);
    if (outcome.state == Outcome::pending) return;
    take(outcome);
    read();
  }

  // Everything the program wrote before it ended is in the pipe now: takes
  // that without waiting for more, which could only come from processes it
  // left behind.
  void finish() {
    if (pending_) {
      const Outcome outcome = cancel();
      if (outcome.state == Outcome::done) deliver(outcome.bytes);
      if (outcome.state == Outcome::ended && outcome.error != ERROR_OPERATION_ABORTED) close();
    }
    while (open()) {
      DWORD available = 0;
      if (!PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr) || available == 0) {
        break;
      }
      Outcome outcome = started(ReadFile(pipe_.get(), buffer_.get(),
                                         std::min(available, kBufferBytes), nullptr, &overlapped_));
      // The bytes are there, so the read completes.
      if (outcome.state == Outcome::pending) outcome = result(true);
      if (outcome.state != Outcome::done) break;
      deliver(outcome.bytes);
    }
    close();
  }

 private:
  static constexpr DWORD kBufferBytes = 65536;

  void take(const Outcome& outcome) {
    if (outcome.state == Outcome::done) deliver(outcome.bytes);
    if (outcome.state == Outcome::ended) close();
  }

  void deliver(DWORD count) {
    // A read of no bytes is a writer's empty write, not the end.
    if (count == 0) return;
    const std::string_view bytes(buffer_.get(), count);
    if (sink_ != nullptr && *sink_) {
      (*sink_)(bytes);
    } else {
      gathered_.append(bytes);
    }
  }

  std::string& gathered_;
  const std::function<void(std::string_view)>* sink_;
  std::unique_ptr<char[]> buffer_;
};

// Our end of the child's standard input: written until all of `input` is in
// or the program no longer reads (it closed its end, which is no failure of
// the run), then closed so that the program sees the end.
class Writer : public Stream {
 public:
  Writer(Handle pipe, std::string_view input) : Stream(std::move(pipe)), input_(input) {}

  void write() {
    while (open() && !pending_) {
      if (written_ == input_.size()) {
        close();
        return;
      }
      const DWORD chunk =
          static_cast<DWORD>(std::min<std::size_t>(input_.size() - written_, 1 << 20));
      take(started(WriteFile(pipe_.get(), input_.data() + written_, chunk, nullptr, &overlapped_)));
    }
  }

  void completed() {
    const Outcome outcome = result(false);
    if (outcome.state == Outcome::pending) return;
    take(outcome);
    write();
  }

  void stop() { close(); }

 private:
  void take(const Outcome& outcome) {
    if (outcome.state == Outcome::done) written_ += outcome.bytes;
    if (outcome.state == Outcome::ended) close();
  }

  std::string_view input_;
  std::size_t written_ = 0;
};

DWORD wait_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, INT_MAX));
}

bool signalled(HANDLE handle) { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                   Clock::time_point deadline, const std::vector<std::string>* environment,
                   const ChildStreams* streams) {
  ChildRun run;
  const auto* out_sink = streams != nullptr ? &streams->out : nullptr;
  const auto* err_sink = streams != nullptr ? &streams->err : nullptr;
  if (argv.empty()) {
    run.error = "empty argument vector";
    return run;
  }

  Handle in_ours, in_theirs, out_ours, out_theirs, err_ours, err_theirs;
  if (!(input ? make_pipe(true, in_ours, in_theirs, run.error)
              : open_null_input(in_theirs, run.error)) ||
      !make_pipe(false, out_ours, out_theirs, run.error) ||
      !make_pipe(false, err_ours, err_theirs, run.error)) {
    return run;
  }
  Job job;
  if (!job.create()) {
    run.error = failure(GetLastError(), "cannot create a job object");
    return run;
  }
  Started started =
      start(argv, environment, in_theirs.get(), out_theirs.get(), err_theirs.get(), job);
  if (!started.process.valid()) {
    run.error = std::move(started.error);
    return run;
  }
  const HANDLE process = started.process.get();
  // Only the child keeps these ends; the end of a stream then means the
  // child (and whatever inherited them) closed it.
  in_theirs.reset();
  out_theirs.reset();
  err_theirs.reset();

  Reader out(std::move(out_ours), run.out, out_sink);
  Reader err(std::move(err_ours), run.err, err_sink);
  Writer in(std::move(in_ours), input ? std::string_view(*input) : std::string_view());
  if (!out.open() || !err.open() || (input && !in.open())) {
    run.error = failure(GetLastError(), "cannot set up the child's streams");
    job.kill();
    WaitForSingleObject(process, INFINITE);
    return run;
  }
  out.read();
  err.read();
  in.write();

  bool exited = false;
  while (!exited) {
    if (Clock::now() >= deadline) {
      job.kill();
      WaitForSingleObject(process, INFINITE);
      run.end = ChildRun::End::timed_out;
      return run;
    }
    HANDLE waits[4] = {process};
    DWORD count = 1;
    const Stream* const pipes[] = {&out, &err, &in};
    for (const Stream* stream : pipes) {
      if (stream->pending()) waits[count++] = stream->event();
    }
    if (WaitForMultipleObjects(count, waits, FALSE, wait_ms(deadline)) == WAIT_FAILED) {
      run.error = failure(GetLastError(), "cannot wait for the child process");
      job.kill();
      WaitForSingleObject(process, INFINITE);
      return run;
    }
    if (out.pending()) out.completed();
    if (err.pending()) err.completed();
    if (in.pending()) in.completed();
    exited = signalled(process);
  }
  DWORD code = 0;
  run.exit_status = GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
  in.stop();
  out.finish();
  err.finish();
  job.release();
  run.end = ChildRun::End::exited;
  return run;
}

std::optional<std::string> local_program_text(std::string_view bytes, std::string* problem) {
  if (bytes.empty()) return std::string();
  // Strictly, as UTF-8 is read elsewhere: bytes the code page has no
  // character for fail the run instead of becoming replacement characters.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(),
                          static_cast<int>(bytes.size()), nullptr, 0) == 0) {
    if (problem != nullptr) {
      *problem = "bytes that are not text in code page " + std::to_string(GetACP());
    }
    return std::nullopt;
  }
  return windows::from_ansi_code_page(bytes);
}

}  // namespace vorn::platform
