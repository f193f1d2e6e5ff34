// The two calls that code below the filter of standard input makes up into
// it, registered in one place. A lower layer may not include the one above
// it, so it calls through these pointers; the filter (lookup/bulk.cpp) sets
// them for the time of its run and takes them away after.
#pragma once

namespace marlowkest {

class BufferedOutput;

struct Upcalls {
  // Called by BufferedOutput (base/buffered_output.cpp) on the thread that
  // appends, when the buffer is full and before it is written out. It may
  // block until this output's turn to write has come: the filter's threads
  // answer chunks of the input into buffers of their own and write them
  // out in input order. True writes the buffer; false drops what it holds
  // unwritten (the run is ending). Null, or an output it does not know:
  // the buffer is written at once.
  bool (*output_full)(const BufferedOutput& out) = nullptr;

  // Called by the read-fault handler of platform/mapped_file.cpp, IN THE
  // SIGBUS HANDLER, on the thread whose read of the database faulted, just
  // before it writes the error line and ends the process: writes out the
  // answers that the run holds and that come before the faulting line, so
  // that the output stops at the line that could not be answered. Only
  // async-signal-safe calls (write(2), nanosleep(2)) and reads of what the
  // thread set up before the fault; no memory allocated, no lock taken.
  void (*write_pending)() = nullptr;
};

// Sets the calls for the time of a run, or takes them away (nullptr);
// `calls` must outlive the registration. Set before the run's threads start
// and taken away after they end, so a plain load sees it on every thread;
// the pointer is atomic because a signal handler reads it.
void RegisterUpcalls(const Upcalls* calls);

// The calls registered, or nullptr. Async-signal-safe.
const Upcalls* RegisteredUpcalls();

}  // namespace marlowkest
