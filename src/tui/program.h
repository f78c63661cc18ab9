// Program: runs a model inline on the terminal. Reads keys from standard
// input in raw mode, draws the model's view in place on standard output,
// runs commands (background tasks, timers, quit) and takes messages from
// other threads through Send.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "sys/terminal.h"
#include "tui/msg.h"

namespace norvane::tui {

struct ProgramOptions {
  int input_fd = sys::kStdinFd;
  int output_fd = sys::kStdoutFd;
  // How many messages from other threads (Send, SendDroppable, Print) may
  // wait for the loop; a burst beyond it waits or is thinned out.
  size_t queue_capacity = 1024;
};

class Program {
 public:
  explicit Program(ProgramOptions options = {});
  // Waits for tasks that are still running (their stop token is raised).
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs `model` until a command quits: Init once, Update for every message
  // and the view drawn after each round of updates. The last view stays on
  // screen. Returns the final model, or the runtime's error (the input is not
  // a terminal, the terminal cannot be set up, the terminal input closed).
  // An exception thrown by Update or by a task comes out of Run on the
  // calling thread. The terminal is restored on every way out. A Program
  // runs once.
  template <Model M>
  base::Result<M> Run(M model) {
    M current = std::move(model);
    Hooks hooks{
        .init = [&] { return current.Init(); },
        .update =
            [&](const Msg& msg) {
              auto [next, cmd] = current.Update(msg);
              current = std::move(next);
              return cmd;
            },
        .view = [&] { return std::string(current.View()); },
    };
    if (base::Status status = Loop(hooks); !status) return base::Unexpected(status.error());
    return current;
  }

  // Hands `msg` to the running program from any thread. Messages sent before
  // Run starts are delivered once it does; after Run has ended they are
  // dropped. While the queue is full it waits for the loop to take one; the
  // end of Run (on any way out) or of the program ends that wait too.
  void Send(Msg msg);

  // Like Send, for messages of which only the newest matter (output lines
  // shown in a window of the last few): never waits. While the queue is
  // full, the oldest message queued by SendDroppable gives way to `msg`;
  // when there is none, `msg` itself is dropped.
  void SendDroppable(Msg msg);

  // Prints `text` above the view from any thread: the frame is erased, the
  // text written and the frame drawn again below it. Returns false, printing
  // nothing, when the program is not running (yet or any more).
  bool Print(std::string text);

  // Asks the running program to end, from any thread.
  void Quit();

 private:
  struct Hooks {
    std::function<Cmd()> init;
    std::function<Cmd(const Msg&)> update;
    std::function<std::string()> view;
  };
  struct State;

  base::Status Loop(const Hooks& hooks);
  // Queues `msg` from another thread as Send and SendDroppable describe.
  void Enqueue(Msg msg, bool droppable);

  std::unique_ptr<State> state_;
};

}  // namespace norvane::tui
