// Where a Windows-subsystem program writes what it prints. It never gets a
// console of its own; a standard handle the starting process handed over is
// written as it is, and a missing one goes to the starting process's
// console. One handed-over kind needs a closer look: a GUI child started
// with inherited console handles holds handles of a console it is not
// attached to, and writing to them shows nothing. Such a handle is a
// character device on which the console calls fail. So do other character
// devices (NUL, a serial port), which must keep their output: the console
// calls are asked again once the parent's console is joined, and only a
// handle that answers then is one of that console.
#pragma once

namespace hoplark::host {

// What is known of one standard handle at the start.
struct HandedStream {
  bool present = false;           // a handle that names something in this process
  bool character_device = false;  // a console, NUL, a serial port...
  bool console_answers = false;   // the console calls work on it
};

// Whether deciding needs the parent's console joined first.
bool needs_parent_console(const HandedStream& stream);

enum class StreamWay {
  AsHandedOver,   // written through the handle: a pipe, a file, a console of ours, NUL
  ParentConsole,  // written to the console joined, through CONOUT$
  Nowhere,        // nothing to write to
};

// The way once the parent's console was asked for where needed: `joined`
// when this process has that console now, `console_answers_now` whether the
// console calls work on the handed-over handle once joined.
StreamWay stream_way(const HandedStream& stream, bool joined, bool console_answers_now);

}  // namespace hoplark::host
