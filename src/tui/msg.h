// Messages and commands of the terminal UI runtime. A Msg is an immutable,
// type-erased box around any copyable value; a Cmd tells the runtime what to
// do next (nothing, quit, run a task on a background thread, deliver a message
// after a delay, or several of these at once).
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace norvane::tui {

// One message for a model's Update. Copies share the same immutable value, so
// a Msg may be handed between threads freely.
class Msg {
 public:
  Msg() = default;

  template <typename T>
    requires(!std::same_as<std::decay_t<T>, Msg>)
  Msg(T value)  // NOLINT: implicit on purpose, any value is a message
      : box_(std::make_shared<const Box<std::decay_t<T>>>(std::move(value))) {}

  // The value when it has type T, else nullptr.
  template <typename T>
  const T* As() const {
    auto* box = dynamic_cast<const Box<T>*>(box_.get());
    return box == nullptr ? nullptr : &box->value;
  }

  // True for the empty message (a task that has nothing to report).
  bool empty() const { return box_ == nullptr; }

 private:
  struct BoxBase {
    virtual ~BoxBase() = default;
  };
  template <typename T>
  struct Box final : BoxBase {
    explicit Box(T v) : value(std::move(v)) {}
    T value;
  };
  std::shared_ptr<const BoxBase> box_;
};

// A key press. `name` is the rune itself for printable keys ("q", "é") and a
// name otherwise ("enter", "esc", "backspace", "ctrl+c", "up", "alt+x",
// "space"); `text` holds what a printable key types and is empty otherwise.
struct KeyMsg {
  std::string name;
  std::string text;
};

// The terminal's size in columns and rows; sent at start and on every resize.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// A task run on a background thread; its result, unless empty, comes back as
// a message. The stop token is raised when the program ends: a task that may
// run long should watch it, since the program waits for its tasks.
using Task = std::function<Msg(std::stop_token)>;

// What the runtime does after Init or an Update.
class Cmd {
 public:
  enum class Kind { kNone, kQuit, kBatch, kTask, kTick };

  // Nothing to do.
  Cmd() = default;

  // Ends the program after drawing the current view one last time.
  static Cmd Quit() { return Cmd(Kind::kQuit); }

  // Starts every command at once.
  static Cmd Batch(std::vector<Cmd> cmds) {
    Cmd c(Kind::kBatch);
    c.batch_ = std::move(cmds);
    return c;
  }

  // Runs `task` on a background thread of its own.
  static Cmd Run(Task task) {
    Cmd c(Kind::kTask);
    c.task_ = std::move(task);
    return c;
  }

  // Delivers `msg` to Update once `after` has passed (on the UI thread).
  static Cmd Tick(std::chrono::milliseconds after, Msg msg) {
    Cmd c(Kind::kTick);
    c.after_ = after;
    c.msg_ = std::move(msg);
    return c;
  }

  Kind kind() const { return kind_; }
  bool IsNone() const { return kind_ == Kind::kNone; }
  bool IsQuit() const { return kind_ == Kind::kQuit; }
  const std::vector<Cmd>& batch() const { return batch_; }
  const Task& task() const { return task_; }
  std::chrono::milliseconds after() const { return after_; }
  const Msg& msg() const { return msg_; }

 private:
  explicit Cmd(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::kNone;
  std::vector<Cmd> batch_;
  Task task_;
  std::chrono::milliseconds after_{0};
  Msg msg_;
};

// A model of the runtime: Init once, then Update for every message (pure:
// the model in, the next model and a command out) and View after each update.
template <typename M>
concept Model = std::copy_constructible<M> && std::is_move_assignable_v<M> &&
                requires(const M m, const Msg& msg) {
                  { m.Init() } -> std::same_as<Cmd>;
                  { m.Update(msg) } -> std::same_as<std::pair<M, Cmd>>;
                  { m.View() } -> std::convertible_to<std::string>;
                };

}  // namespace norvane::tui
