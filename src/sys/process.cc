// The platform-neutral half of the process layer: the builder, Run, the exit
// texts, the registry of running children and the line splitter.
#include "sys/process.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sys/process_parts.h"

namespace norvane::sys {

namespace detail {

namespace {

// Callers must hold RegistryMutex while they use the returned list.
std::vector<RunningChild*>& Registry() {
  static auto* children = new std::vector<RunningChild*>;  // never destroyed: threads may outlive main
  return *children;
}

}  // namespace

std::mutex& RegistryMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

void Register(RunningChild* child) { Registry().push_back(child); }

void Unregister(RunningChild* child) {
  std::lock_guard lock(RegistryMutex());
  auto& children = Registry();
  // A child that is not in the list is passed over, so a repeated call does nothing.
  if (auto it = std::find(children.begin(), children.end(), child); it != children.end()) children.erase(it);
}

std::string CleanPathList(std::string_view name, std::string_view dirs, char separator) {
  std::string kept;
  while (true) {
    size_t end = dirs.find(separator);
    // With no separator left, `end` is npos and substr takes the whole rest. "a::b:" is seen as
    // "a", "", "b" and "", of which two are kept.
    std::string_view dir = dirs.substr(0, end);
    if (!dir.empty()) {
      if (!kept.empty()) kept += separator;
      kept += dir;
    }
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return kept.empty() ? "" : std::string(name) + "=" + kept;
}

// Lines completed by one call are gathered in `batch` and reach the sink together. An unfinished
// line stays in line_, and skipping_ likewise carries over to the next call.
void LineSplitter::Feed(const char* data, size_t size) {
  std::string batch;
  const char* end = data + size;
  while (data < end) {
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
    size_t len = static_cast<size_t>((nl != nullptr ? nl : end) - data);
    if (!skipping_) {
      // Cannot wrap around, since line_ never grows past kMaxLine. A line of exactly 65536 bytes
      // still fits; one more byte causes the cut.
      size_t room = kMaxLine - line_.size();
      if (len <= room) {
        line_.append(data, len);
      } else {
        // Cut before a UTF-8 continuation byte, never inside a character.
        while (room > 0 && (static_cast<unsigned char>(data[room]) & 0xC0) == 0x80) --room;
        // data[room] was readable above because len is greater than room. Emptying line_ and
        // setting skipping_ drops the remaining bytes until a line end is found.
        line_.append(data, room);
        batch += line_;
        batch += "…\n";
        line_.clear();
        skipping_ = true;
      }
    }
    if (nl == nullptr) break;
    if (!skipping_) {
      batch += line_;
      batch += '\n';
    }
    // A line end closes a cut line as well: its text has already gone into the batch, so only the
    // state is reset.
    line_.clear();
    skipping_ = false;
    data = nl + 1;
  }
  if (!batch.empty()) sink_(batch);
}

void LineSplitter::Finish() {
  // After a cut line line_ is empty, so its dropped tail yields no extra line here.
  if (!line_.empty()) sink_(line_ + "\n");
  line_.clear();
}

}  // namespace detail

std::string DescribeExit(int exit_code, int signal) {
  if (signal == 0) return fmt::format("exit status {}", exit_code);
  // A signal the platform has no name for is shown by its number.
  if (const char* name = detail::SignalName(signal); name != nullptr) return fmt::format("signal: {}", name);
  return fmt::format("signal: {}", signal);
}

int SignalRunning(int signal) {
  // Holding the lock throughout keeps Unregister waiting, so no child is reaped and its pid reused
  // while it is being signalled.
  std::lock_guard lock(detail::RegistryMutex());
  auto& children = detail::Registry();
  for (detail::RunningChild* child : children) child->Signal(signal);
  return static_cast<int>(children.size());
}

// ---- Process ---------------------------------------------------------------

Process::Process(std::string program) : program_(std::move(program)) {}

Process& Process::Arg(std::string arg) {
  args_.push_back(std::move(arg));
  return *this;
}

Process& Process::Args(const std::vector<std::string>& args) {
  args_.insert(args_.end(), args.begin(), args.end());
  return *this;
}

Process& Process::Dir(std::string dir) {
  dir_ = std::move(dir);
  return *this;
}

Process& Process::Stdout(Stream s) {
  // Standard output cannot be sent to itself, so kStdout falls back to kInherit.
  out_ = s == Stream::kStdout ? Stream::kInherit : s;
  return *this;
}

Process& Process::Stderr(Stream s) {
  err_ = s;
  return *this;
}

Process& Process::Env(std::string entry) {
  env_.push_back(std::move(entry));
  return *this;
}

Process& Process::OwnGroup(bool on) {
  own_group_ = on;
  return *this;
}

Finished Process::Run() const {
  auto child = Start();
  if (!child) {
    // A child that never started keeps the defaults, exit_code -1 and signal 0; only the status
    // carries the reason.
    Finished f;
    f.status = Unexpected(child.error());
    return f;
  }
  return child->Wait();
}

}  // namespace norvane::sys
